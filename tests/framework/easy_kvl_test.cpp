// The kvl codec: records to one line and back, pinned by lines written by
// hand (the example record, a nested record as quoted XML, enums, bit sets and
// UTF-8 bytes), the quoting rules, lookups and the re-write of parsed pairs,
// the text rules a peer's line must meet, and the buffer the reader works in.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/md_object.h"
#include "console_capture.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "md_packages/kvl_sample.h"
#include "md_packages/test_alias_pkg.h"
#include "strova/easy_xml.h"
#include "strova/metadata.h"
#include "no_destroy.h"
#include "strova_root.h"
#include "temp_dir.h"
#include "test_clock.h"

namespace easy_kvl_test {
namespace {

// The example record and its line. The byte vector is first made into the
// field text \01\\A, whose backslashes the quoting doubles; the int vector has
// no text form and is left out.
constexpr const char *kSampleLine =
    R"(class=KvlSample, id=7, name="a b", note="it\'s 5%", ok=true, tags="KVL_T_A | KVL_T_B", )"
    R"(blob="\\01\\\\A")";

// A card with a nested note: the note travels as its XML text (attribute form
// with the declaration, CR LF line ends) quoted; the owner's UTF-8 bytes as
// escapes; the vector of notes is left out.
constexpr const char *kCardLine =
    R"(class=KvlCard, port=8080, shade=KVL_SHADE_LIGHT, tags=KVL_T_B, )"
    R"(note="<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<KvlNote code = \"5\" )"
    R"(text = \"it&apos;s\" />\r\n", owner="\E6\9D\8E\E9\9B\B7")";

constexpr const char *kOwner = "\xE6\x9D\x8E\xE9\x9B\xB7";

KvlSample MakeSample() {
  KvlSample s;
  s.id = 7;
  std::strcpy(s.name, "a b");
  s.note = "it's 5%";
  s.ok = true;
  s.tags = static_cast<KvlSampleTags>(KVL_T_A | KVL_T_B);
  s.blob = {'\x01', '\x5C', 'A'};
  s.points = {1, 2, 3};
  return s;
}

KvlCard MakeCard() {
  KvlCard c;
  c.port = 8080;
  c.shade = KVL_SHADE_LIGHT;
  c.tags = KVL_T_B;
  c.note.code = 5;
  c.note.text = "it's";
  std::strcpy(c.owner, kOwner);
  c.notes.resize(2);
  return c;
}

// A heap copy of exactly len + 1 bytes whose last byte is not a NUL, so the
// sanitizer build sees any access past the reader's rule.
class ExactBuffer {
 public:
  explicit ExactBuffer(const std::string &text)
      : len_(static_cast<int>(text.size())), bytes_(new char[text.size() + 1]) {
    std::memcpy(bytes_.get(), text.data(), text.size());
    bytes_[text.size()] = '#';
  }
  char *data() { return bytes_.get(); }
  int len() const { return len_; }

 private:
  int len_;
  std::unique_ptr<char[]> bytes_;
};

// Clears a package's registration word for the scope, as if it had never
// been registered, and puts the old word back afterwards.
class Unregistered {
 public:
  explicit Unregistered(const md::md_package &package)
      : slot_(package.slot), saved_(*package.slot) {
    *slot_ = nullptr;
  }
  ~Unregistered() { *slot_ = saved_; }
  Unregistered(const Unregistered &) = delete;
  Unregistered &operator=(const Unregistered &) = delete;

 private:
  void **slot_;
  void *saved_;
};

// The root every test here shares, on the test clock, with the kvl packages
// registered. The XML layer keeps the first root's metadata manager for the
// rest of the process, so the root must outlive every test of a run.
CStrovaRoot *SharedRoot() {
  static NoDestroy<CStrovaRoot> root(testsupport::MakeTestClock().owner);
  static const bool registered = [] {
    IMetaDataManager *manager = root->GetMetaDataManager();
    return manager && manager->RegisterPackage(&kvl_sample::package()) &&
           manager->RegisterPackage(&test_alias_pkg::package());
  }();
  return registered ? &root.get() : nullptr;
}

// An XML prototype for the codec: the root of a static build offers no XML
// factory.
class KvlCodec : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    root_ = SharedRoot();
    ASSERT_NE(root_, nullptr);
    IEasyXML *xml = nullptr;
    ASSERT_TRUE(NewEasyXML(root_, &xml));
    xml_.reset(xml);
  }

  template <class R>
  std::string Encode(const R &record, IEasyXML *prototype) {
    CEasyKvl kvl(prototype);
    const char *text = kvl.Encode(md::md_object{&md::class_of<R>(), const_cast<R *>(&record)});
    EXPECT_NE(text, nullptr);
    if (!text) return "<null>";
    EXPECT_EQ(kvl.GetTextLen(), static_cast<int>(std::strlen(text)));
    return text;
  }
  template <class R>
  std::string Encode(const R &record) {
    return Encode(record, xml_.get());
  }

  // Decodes a copy of text; the record is released by the caller's guard.
  md::md_object Decode(const std::string &text) {
    ExactBuffer buf(text);
    CEasyKvl kvl(xml_.get());
    md::md_object out{&md::class_of<KvlNote>(), nullptr};  // overwritten
    EXPECT_EQ(kvl.Decode(&out, root_, buf.data(), buf.len()), &out);
    return out;
  }

  template <class R>
  R *As(const md::md_object &object) {
    EXPECT_EQ(object.cls, &md::class_of<R>());
    return object.cls == &md::class_of<R>() ? static_cast<R *>(object.obj) : nullptr;
  }

  CStrovaRoot *root_ = nullptr;
  std::unique_ptr<IEasyXML> xml_;
};

// ---- Canned lines, both ways ------------------------------------------------------

TEST_F(KvlCodec, ExampleRecordEncodesToItsLine) {
  EXPECT_EQ(Encode(MakeSample()), kSampleLine);
}

TEST_F(KvlCodec, ExampleLineDecodesToTheRecord) {
  md::md_object object = Decode(kSampleLine);
  md::md_object_guard release(&object);
  const KvlSample *s = As<KvlSample>(object);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->id, 7);
  EXPECT_STREQ(s->name, "a b");
  EXPECT_EQ(s->note, "it's 5%");
  EXPECT_TRUE(s->ok);
  EXPECT_EQ(s->tags, 3);
  EXPECT_EQ(s->blob, (std::vector<char>{'\x01', '\x5C', 'A'}));
  EXPECT_TRUE(s->points.empty());
}

TEST_F(KvlCodec, NestedRecordEncodesAsQuotedXml) {
  EXPECT_EQ(Encode(MakeCard()), kCardLine);
}

TEST_F(KvlCodec, NestedRecordDecodesFromQuotedXml) {
  md::md_object object = Decode(kCardLine);
  md::md_object_guard release(&object);
  const KvlCard *c = As<KvlCard>(object);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->port, 8080);
  EXPECT_EQ(c->shade, KVL_SHADE_LIGHT);
  EXPECT_EQ(c->tags, KVL_T_B);
  EXPECT_EQ(c->note.code, 5);
  EXPECT_EQ(c->note.text, "it's");
  EXPECT_STREQ(c->owner, kOwner);
  EXPECT_TRUE(c->notes.empty());
}

// Enumerations by name, bit sets as their names joined by " | " (quoted for
// the blanks), a value no item names as its number, texts with bytes from
// 0x80 as escapes; every line reads back to the same values.
TEST_F(KvlCodec, EnumsBitSetsAndUtf8Bytes) {
  constexpr const char *kZeroNote =
      R"(note="<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<KvlNote code = \"0\" )"
      R"(text = \"\" />\r\n")";
  struct Case {
    KvlSampleShade shade;
    int tags;
    const char *owner;
    const char *enums;        // the line's shade and tags
    const char *owner_entry;  // and its owner
  };
  const Case cases[] = {
      {KVL_SHADE_DARK, 0, "", "shade=KVL_SHADE_DARK, tags=0", R"(owner="")"},
      {KVL_SHADE_LIGHT, 1, "ascii", "shade=KVL_SHADE_LIGHT, tags=KVL_T_A", "owner=ascii"},
      {static_cast<KvlSampleShade>(7), 3, "\xE4\xB8\xAD x", R"(shade=7, tags="KVL_T_A | KVL_T_B")",
       R"(owner="\E4\B8\AD x")"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.enums);
    KvlCard card;
    card.shade = c.shade;
    card.tags = static_cast<KvlSampleTags>(c.tags);
    std::strcpy(card.owner, c.owner);
    const std::string line = Encode(card);
    EXPECT_EQ(line, std::string("class=KvlCard, port=0, ") + c.enums + ", " + kZeroNote + ", " +
                        c.owner_entry);

    md::md_object object = Decode(line);
    md::md_object_guard release(&object);
    const KvlCard *back = As<KvlCard>(object);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->shade, c.shade);
    EXPECT_EQ(back->tags, c.tags);
    EXPECT_STREQ(back->owner, c.owner);
  }
}

// A class in a package with an alias is named "alias::Class" and found again
// by that name; its nested record is looked up in its own package.
TEST_F(KvlCodec, AliasedClassRoundTrips) {
  TestAliasHolder holder;
  holder.serial = 4000000000u;
  holder.item.id = -3;
  std::strcpy(holder.item.label, "x<y");
  const std::string line = Encode(holder);
  EXPECT_EQ(line.rfind("class=tp_alias::TestAliasHolder, serial=4000000000, item=\"<?xml ", 0), 0u)
      << line;

  md::md_object object = Decode(line);
  md::md_object_guard release(&object);
  const TestAliasHolder *back = As<TestAliasHolder>(object);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->serial, 4000000000u);
  EXPECT_EQ(back->item.id, -3);
  EXPECT_STREQ(back->item.label, "x<y");
}

// ---- Nested records that cannot travel --------------------------------------------

TEST_F(KvlCodec, UnregisteredPackageLeavesTheNestedFieldOut) {
  Unregistered unregistered(kvl_sample::package());
  EXPECT_EQ(Encode(MakeCard()), R"(class=KvlCard, port=8080, shade=KVL_SHADE_LIGHT, tags=KVL_T_B, )"
                                R"(owner="\E6\9D\8E\E9\9B\B7")");
}

TEST_F(KvlCodec, NoXmlObjectLeavesTheNestedFieldOut) {
  ASSERT_EQ(root_->GetEasyXMLFactory(), nullptr);
  EXPECT_EQ(Encode(MakeCard(), nullptr),
            R"(class=KvlCard, port=8080, shade=KVL_SHADE_LIGHT, tags=KVL_T_B, )"
            R"(owner="\E6\9D\8E\E9\9B\B7")");

  // Nor can such a codec read one: the field keeps its value.
  ExactBuffer buf(kCardLine);
  CEasyKvl kvl(nullptr);
  md::md_object object;
  kvl.Decode(&object, root_, buf.data(), buf.len());
  md::md_object_guard release(&object);
  const KvlCard *c = As<KvlCard>(object);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->port, 8080);
  EXPECT_EQ(c->note.code, 0);
  EXPECT_EQ(c->note.text, "");
}

// Nested XML that does not load, or loads a record of another class, leaves
// the field as it was; the other fields are still set.
TEST_F(KvlCodec, NestedXmlOfAnotherClassOrBrokenKeepsTheField) {
  const char *lines[] = {
      R"(class=KvlCard, port=1, note="<?xml version=\"1.0\"?><KvlSample id = \"9\" />")",
      R"(class=KvlCard, port=1, note="<KvlNote code = \"9\"")",
      R"(class=KvlCard, port=1, note=nonsense)",
  };
  for (const char *line : lines) {
    SCOPED_TRACE(line);
    ExactBuffer buf(line);
    CEasyKvl kvl(xml_.get());
    ASSERT_TRUE(kvl.Parse(buf.data(), buf.len()));
    KvlCard card;
    card.note.code = 77;
    testsupport::CaptureConsole();  // the XML layer's report of a bad document
    kvl.FillObject(md::md_object{&md::class_of<KvlCard>(), &card});
    testsupport::CapturedConsole();
    EXPECT_EQ(card.port, 1);
    EXPECT_EQ(card.note.code, 77);
  }
}

// ---- What a line may hold -------------------------------------------------------

TEST_F(KvlCodec, UnknownKeysAreIgnoredAndMissingFieldsStayZero) {
  md::md_object object = Decode("nosuch=5, class=KvlSample, 'id'=3, points=\"1 2\"");
  md::md_object_guard release(&object);
  const KvlSample *s = As<KvlSample>(object);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->id, 3);
  EXPECT_STREQ(s->name, "");
  EXPECT_EQ(s->note, "");
  EXPECT_FALSE(s->ok);
  EXPECT_EQ(s->tags, 0);
  EXPECT_TRUE(s->blob.empty());
  EXPECT_TRUE(s->points.empty());
}

TEST_F(KvlCodec, FillObjectKeepsFieldsTheLineDoesNotName) {
  KvlSample s = MakeSample();
  ExactBuffer buf("id=9, class=Whatever, note=\"\"");
  CEasyKvl kvl;
  ASSERT_TRUE(kvl.Parse(buf.data(), buf.len()));
  kvl.FillObject(md::md_object{&md::class_of<KvlSample>(), &s});
  EXPECT_EQ(s.id, 9);
  EXPECT_EQ(s.note, "");
  EXPECT_STREQ(s.name, "a b");
  EXPECT_EQ(s.points, (std::vector<int>{1, 2, 3}));
}

TEST_F(KvlCodec, LinesThatGiveNoRecord) {
  const std::string lines[] = {
      "",
      " \t\r\n",
      "id=7",
      "class=NoSuchClass, id=7",
      "class=kvl_sample::KvlSample",  // the package name is no scope
      "class=" + std::string(200, 'K'),
      "class=KvlSample, id=",         // syntax error
      "\"\"=1, class=KvlSample",      // empty key
      "\"k\\q\"=1, class=KvlSample",  // bad escape in a key
  };
  for (const std::string &line : lines) {
    SCOPED_TRACE(line);
    md::md_object object = Decode(line);
    md::md_object_guard release(&object);
    EXPECT_EQ(object.cls, nullptr);
    EXPECT_EQ(object.obj, nullptr);
  }
  ExactBuffer buf(kSampleLine);
  CEasyKvl kvl;
  md::md_object object{&md::class_of<KvlNote>(), nullptr};
  kvl.Decode(&object, nullptr, buf.data(), buf.len());
  EXPECT_EQ(object.cls, nullptr) << "no root, no class";
}

// ---- Writing entries ------------------------------------------------------------

// Each entry is written, then read back: the parser must give the same bytes.
TEST(KvlWriter, QuotesWhereNeededAndReadsBack) {
  struct Case {
    std::string key;
    std::string value;
    const char *written;
  };
  const Case cases[] = {
      {"a", "1", "a=1"},
      {"a:b/c-d.e", "x_y+z(1)", "a:b/c-d.e=x_y+z(1)"},
      {"a", "", R"(a="")"},
      {"a", "x=y", R"(a="x=y")"},
      {"a", "x y", R"(a="x y")"},
      {"a", "x,y", R"(a="x,y")"},
      {"a", "x;y", R"(a="x;y")"},
      {"a", "x&y", R"(a="x&y")"},
      {"a", "it's", R"(a="it\'s")"},
      {"a", "say \"hi\"", R"(a="say \"hi\"")"},
      {"a", "c:\\dir", R"(a="c:\\dir")"},
      {"a", "l1\nl2\r", R"(a="l1\nl2\r")"},
      {"a", "tab\there", "a=\"tab\there\""},
      {"a", std::string("\x00\x01\x1f\x7f", 4), R"(a="\00\01\1F\7F")"},
      {"a", "\xE4\xB8\xAD\xFF", R"(a="\E4\B8\AD\FF")"},
      {"k y", "v", R"("k y"=v)"},
      {"k=", "v", R"("k="=v)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.written);
    CEasyKvl kvl;
    ASSERT_TRUE(kvl.AddPairN(c.key.data(), static_cast<int>(c.key.size()), c.value.data(),
                             static_cast<int>(c.value.size())));
    ASSERT_STREQ(kvl.GetText(), c.written);

    ExactBuffer buf(c.written);
    CEasyKvl reader;
    ASSERT_TRUE(reader.Parse(buf.data(), buf.len()));
    int len = -1;
    const char *value = reader.FindValue(c.key.c_str(), &len);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value, static_cast<size_t>(len)), c.value);
    EXPECT_EQ(value[len], '\0');
  }
}

TEST(KvlWriter, NeedQuote) {
  EXPECT_TRUE(CEasyKvl::NeedQuote("", 0));
  EXPECT_FALSE(CEasyKvl::NeedQuote("abc", 3));
  EXPECT_FALSE(CEasyKvl::NeedQuote("ab c", 2)) << "only the given length counts";
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    const bool expected = c < 0x20 || c >= 0x7F || std::strchr(" \"&',;=\\", c) != nullptr;
    EXPECT_EQ(CEasyKvl::NeedQuote(&byte, 1), expected) << c;
  }
}

TEST(KvlWriter, JoinsEntriesAndStartsOverOnClear) {
  CEasyKvl kvl;
  EXPECT_EQ(kvl.GetText(), nullptr);
  EXPECT_EQ(kvl.GetTextLen(), 0);
  ASSERT_TRUE(kvl.AddPair("a", "1"));
  ASSERT_TRUE(kvl.AddPair("b", "x y"));
  ASSERT_TRUE(kvl.WriteQuoted("q", 1));
  EXPECT_STREQ(kvl.GetText(), R"(a=1, b="x y""q")");
  kvl.Clear();
  EXPECT_EQ(kvl.GetText(), nullptr);
  ASSERT_TRUE(kvl.AddPair("c", "3"));
  EXPECT_STREQ(kvl.GetText(), "c=3");
  EXPECT_FALSE(kvl.AddPairN("c", -1, "3", 1));
}

// Past the 512-byte inline area the text moves to the heap; nothing is lost.
TEST(KvlWriter, LongValuesGrowTheText) {
  const std::string value(5000, '\x01');
  CEasyKvl kvl;
  ASSERT_TRUE(kvl.AddPair("k", value.c_str()));
  std::string expected = "k=\"";
  for (size_t i = 0; i < value.size(); ++i) expected += "\\01";
  expected += '"';
  EXPECT_EQ(kvl.GetText(), expected);
}

// ---- Reading entries ------------------------------------------------------------

TEST(KvlReader, LookupSortsThePairsAndGetTextWritesThemInKeyOrder) {
  ExactBuffer buf(R"(c=3; b="\41"& a='x y')");
  CEasyKvl kvl;
  ASSERT_TRUE(kvl.Parse(buf.data(), buf.len()));
  EXPECT_STREQ(kvl.GetValue("b"), "A");
  EXPECT_EQ(kvl.GetValue("B"), nullptr);
  EXPECT_STREQ(kvl.GetText(), R"(a="x y", b=A, c=3)");
}

TEST(KvlReader, GetTextWithoutLookupQuotesAnew) {
  ExactBuffer buf(R"('k'='v', x = "\E4\B8\AD")");
  CEasyKvl kvl;
  ASSERT_TRUE(kvl.Parse(buf.data(), buf.len()));
  const char *text = kvl.GetText();
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(std::strcmp(text, R"(k=v, x="\E4\B8\AD")") == 0 ||
              std::strcmp(text, R"(x="\E4\B8\AD", k=v)") == 0)
      << text;
}

// A value whose escape is bad reads as the empty text, ended at its own start,
// and does not run on into the next entry.
TEST(KvlReader, BadlyEscapedValueReadsAsEmpty) {
  ExactBuffer buf(R"(a="bad\q", b=2, c="\4")");
  CEasyKvl kvl;
  ASSERT_TRUE(kvl.Parse(buf.data(), buf.len()));
  int len = -1;
  const char *a = kvl.FindValue("a", &len);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "");
  EXPECT_EQ(len, 0);
  EXPECT_STREQ(kvl.GetValue("b"), "2");
  EXPECT_STREQ(kvl.GetValue("c"), "");
  EXPECT_STREQ(kvl.GetText(), R"(a="", b=2, c="")");
}

TEST(KvlReader, FailedParseLeavesNoPairs) {
  ExactBuffer good("a=1");
  ExactBuffer bad("a=1, b=");
  CEasyKvl kvl;
  ASSERT_TRUE(kvl.Parse(good.data(), good.len()));
  EXPECT_FALSE(kvl.Parse(bad.data(), bad.len()));
  EXPECT_EQ(kvl.GetValue("a"), nullptr);
  EXPECT_EQ(kvl.GetText(), nullptr);
}

// The caller's buffer is exactly len + 1 bytes and the last value is bare:
// it is terminated in that last byte and nothing past it is touched.
TEST_F(KvlCodec, ReaderStaysInsideLenPlusOne) {
  const std::string line = "class=KvlSample, name=abc, id=12";
  ExactBuffer buf(line);
  CEasyKvl kvl(xml_.get());
  md::md_object object;
  kvl.Decode(&object, root_, buf.data(), buf.len());
  md::md_object_guard release(&object);
  EXPECT_EQ(buf.data()[buf.len()], '\0');
  const KvlSample *s = As<KvlSample>(object);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->id, 12);
  EXPECT_STREQ(s->name, "abc");
  EXPECT_STREQ(kvl.GetValue("id"), "12");
  EXPECT_STREQ(kvl.GetText(), "class=KvlSample, id=12, name=abc");
}

// One object may switch sides: encoding drops parsed pairs, parsing drops the
// written text.
TEST_F(KvlCodec, OneObjectEncodesAndParsesInTurn) {
  CEasyKvl kvl(xml_.get());
  KvlSample s = MakeSample();
  ASSERT_NE(kvl.Encode(md::md_object{&md::class_of<KvlSample>(), &s}), nullptr);
  ExactBuffer buf("z=1");
  ASSERT_TRUE(kvl.Parse(buf.data(), buf.len()));
  EXPECT_STREQ(kvl.GetText(), "z=1");
  EXPECT_STREQ(kvl.Encode(md::md_object{&md::class_of<KvlSample>(), &s}), kSampleLine);
  EXPECT_EQ(kvl.GetValue("z"), nullptr);
  EXPECT_EQ(kvl.Encode(md::md_object{}), nullptr);
}

TEST_F(KvlCodec, SubCodecIsACloneOfThePrototype) {
  CEasyKvl with(xml_.get());
  std::unique_ptr<IEasyXML> sub(with.CreateSubCodec(root_));
  ASSERT_NE(sub, nullptr);
  EXPECT_NE(sub.get(), xml_.get());
  CEasyKvl without;
  EXPECT_EQ(without.CreateSubCodec(root_), nullptr);
}

// Damaged card lines (nested XML included) decode to a record or to nothing,
// never past the buffer (checked by the sanitizer build).
TEST_F(KvlCodec, SeededMutationsOfNestedLinesDecodeSafely) {
  const std::string base = kCardLine;
  const char alphabet[] = "=,\" '\\<>/?&;rn0aZ";
  std::mt19937 rng(77u);
  int decoded = 0;
  testsupport::CaptureConsole();  // the XML layer reports each bad document
  for (int round = 0; round < 400; ++round) {
    std::string line = base;
    for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) {
      const size_t at = rng() % line.size();
      if (rng() % 2) {
        line[at] = alphabet[rng() % (sizeof alphabet - 1)];
      } else {
        line.erase(at, 1 + rng() % 4);
      }
      if (line.empty()) line = "x";
    }
    md::md_object object = Decode(line);
    md::md_object_guard release(&object);
    if (object.obj) ++decoded;
  }
  testsupport::CapturedConsole();
  EXPECT_GT(decoded, 50);
}

}  // namespace
}  // namespace easy_kvl_test
