/*
 * Tests the metadata-driven XML object: records are written as text in element or attribute form,
 * loaded back and compared, and the reader's rules for escapes, bytes, vectors, fixed arrays,
 * unknown or mismatched elements, errors and declarations are pinned on hand-written documents.
 * Every test fixture first registers the three test packages once per process, then makes its own
 * object on the process root. Text and Fragment free each made string through the object that made
 * it. Load and TakeRecord move the loaded record out of the object into an MdRecord whose deleter
 * carries the record's class. Later sections cover saves and file loads, filters, result
 * ownership, factories, two loading threads, and a round trip of every class in both forms.
 */
#include "easy_xml.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/md_text.h"
#include "console_capture.h"
#include "md_package_copy.h"
#include "md_packages/easy_xml_sample.h"
#include "md_packages/test_alias_pkg.h"
#include "md_packages/test_pkg.h"
#include "md_round_trip.h"
#include "strova/lock_factory.h"
#include "strova/log.h"
#include "strova/metadata.h"
#include "strova/root.h"
#include "temp_dir.h"
#include "xml_events.h"

namespace easy_xml_test {
namespace {

using testsupport::MdRecord;

// The declaration the writer puts first, ended by CR LF; prepended to a fragment so that Load sees
// a whole document.
constexpr char kDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// The process's root: the XML context is fixed to the first root an object
// sees, so every test uses the one that lives as long as the process.
IStrovaRoot *ProcessRoot() {
  // Starts null, so a call to __strova_create that fills nothing gives a null root; nothing is
  // cached here, every caller goes through __strova_create again.
  IStrovaRoot *root = nullptr;
  __strova_create(&root, nullptr);
  return root;
}

// These packages are registered once and also feed RoundTripCases, so a package added here is
// registered and every one of its classes is round-tripped in both forms.
const md::md_package *const kPackages[] = {&easy_xml_sample::package(), &test_pkg::package(),
                                           &test_alias_pkg::package()};

// The process's logs go to a folder of their own that outlives every test's
// working folder, so the log checks hold when one process runs many tests.
class ProcessLogFolder {
 public:
  ProcessLogFolder() {
    const char *base = getenv("TMPDIR");
    // Falls back to /tmp when TMPDIR is unset or empty; mkdtemp rewrites the XXXXXX in place,
    // hence the writable data() buffer.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tovix-xml-log-XXXXXX";
    // On failure path_ stays empty, so path() gives an empty string and the destructor removes
    // nothing.
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ProcessLogFolder() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Not copyable, so only one object owns the folder and removes it.
  ProcessLogFolder(const ProcessLogFolder &) = delete;
  ProcessLogFolder &operator=(const ProcessLogFolder &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

void RegisterPackages() {
  // A function-local static initialised by the lambda, so the registration runs once per process
  // even when tests run on several threads; later calls only re-check the stored result.
  static const bool registered = [] {
    // Static inside the lambda, so the folder lives until the process ends and outlasts every
    // test's working folder.
    static const ProcessLogFolder log_folder;
    if (ILogFactory *logs = ProcessRoot()->GetLogFactory()) {
      // The log folder is set before any package is registered; with no log factory the folder is
      // still made but goes unused.
      logs->SetLogFolder(log_folder.path().c_str());
    }
    IMetaDataManager *metadata = ProcessRoot()->GetMetaDataManager();
    // With no metadata manager the stored result is false, and every test's SetUp then fails at
    // the assertion below.
    if (!metadata) return false;
    for (const md::md_package *package : kPackages) metadata->RegisterPackage(package);
    return true;
  }();
  ASSERT_TRUE(registered) << "no metadata manager";
}

bool SameRecord(const md::md_class &cls, const void *a, const void *b) {
  // Two records are the same when neither orders before the other under obj_less, that is, when
  // obj_less finds no field that tells them apart.
  return !md::obj_less(&cls, a, b) && !md::obj_less(&cls, b, a);
}

size_t CountOf(const std::string &text, const std::string &piece) {
  size_t n = 0;
  // The next search starts one past the last hit, so matches may overlap: "aaa" with piece "aa"
  // counts 2.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The error log's file as it stands.
std::string ErrorLogText() {
  IEasyLog *log = GetXmlContext().error_log;
  // The whole file is read on each call; the tests compare counts taken before and after an
  // action, since the shared process log also holds earlier tests' lines.
  return log ? testsupport::ReadFile(log->GetFilePath()) : std::string();
}

// The worked example's record.
Sample WorkedSample() {
  Sample s;
  s.id = 7;
  // "a<b" makes the writer escape the '<'.
  std::strcpy(s.name, "a<b");
  // Two bits set, which the writer joins as "T_A | T_B".
  s.tags = static_cast<EasyXmlSampleTags>(T_A | T_B);
  // A zero time is written as empty text.
  s.t = 0;
  s.note.code = 5;
  // The apostrophe makes the writer use &apos;.
  s.note.text = "it's";
  // Two entries, which the writer puts as two repeated ids elements.
  s.ids = {1, 2};
  return s;
}

// One element per field, a tab per depth and CR LF line ends; the nested note opens its own block,
// and each vector entry is its own element.
constexpr char kWorkedElementForm[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<Sample>\r\n"
    "\t<id>7</id>\r\n"
    "\t<name>a&lt;b</name>\r\n"
    "\t<tags>T_A | T_B</tags>\r\n"
    "\t<t></t>\r\n"
    "\t<note>\r\n"
    "\t\t<code>5</code>\r\n"
    "\t\t<text>it&apos;s</text>\r\n"
    "\t</note>\r\n"
    "\t<ids>1</ids>\r\n"
    "\t<ids>2</ids>\r\n"
    "</Sample>\r\n";

// Scalar fields become attributes written as name = "value" with blanks around '='; the note,
// holding only scalars, closes itself on one line, while the ids vector stays as elements.
constexpr char kWorkedAttributeForm[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<Sample id = \"7\" name = \"a&lt;b\" tags = \"T_A | T_B\" t = \"\">\r\n"
    "\t<note code = \"5\" text = \"it&apos;s\" />\r\n"
    "\t<ids>1</ids>\r\n"
    "\t<ids>2</ids>\r\n"
    "</Sample>\r\n";

class EasyXmlTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    // Packages go in before the object is made, so every class the tests name can be found.
    RegisterPackages();
    IEasyXML *xml = nullptr;
    ASSERT_TRUE(NewEasyXML(ProcessRoot(), &xml));
    // The fixture owns the object and deletes it when the test ends.
    xml_.reset(xml);
  }

  // The text made, freed through the object; "<null>" for none.
  std::string Text(IEasyXML *xml, const md::md_class &cls, const void *record,
                   bool attribute_form) {
    // Preset to -1; Take reads it only when text came back.
    int len = -1;
    char *text = xml->ToText(&cls, record, attribute_form, &len);
    // Take frees the text through the same object that made it.
    return Take(xml, text, len);
  }
  std::string Text(const md::md_class &cls, const void *record, bool attribute_form) {
    return Text(xml_.get(), cls, record, attribute_form);
  }
  std::string Fragment(const md::md_class &cls, const void *record, bool attribute_form,
                       const char *element, int depth) {
    int len = -1;
    // A null element names the fragment by its class, and depth sets the leading tabs; no
    // declaration comes with it.
    char *text = xml_->ToTextFragment(&cls, record, attribute_form, element, depth, &len);
    return Take(xml_.get(), text, len);
  }

  // The record a load made, owned by the test; empty when the load failed or
  // made none.
  MdRecord Load(const std::string &text, bool *loaded = nullptr) {
    // The loader's own result goes to loaded apart from the record, since a document whose root
    // names no class loads true yet makes no record.
    const bool ok = xml_->LoadText(text.data(), static_cast<int>(text.size()));
    if (loaded) *loaded = ok;
    return TakeRecord(ok);
  }
  MdRecord TakeRecord(bool ok) {
    EasyXMLResult result{};
    // TakeResult moves the record out of the object, so from here the MdRecord's deleter frees it;
    // a failed load, a failed take or a null record all give the empty MdRecord.
    if (!ok || !xml_->TakeResult(&result) || !result.record) return MdRecord(nullptr, {nullptr});
    return MdRecord(result.record, {result.md_class});
  }

  std::unique_ptr<IEasyXML> xml_;

 private:
  static std::string Take(IEasyXML *xml, char *text, int len) {
    // The "<null>" marker lets a null result be compared as a string.
    if (!text) return "<null>";
    std::string out(text, static_cast<size_t>(len));
    // The reported length must equal the C-string length, so made text holds no NUL byte before
    // its end.
    EXPECT_EQ(std::strlen(text), out.size());
    xml->FreeText(text);
    return out;
  }
};

// ---- The worked example and canned forms ---------------------------------------

// A form and the exact text it gives.
struct CannedForm {
  const char *name;
  bool attribute_form;
  const char *text;
};

// Gives gtest the case's name in place of a byte dump of the struct.
void PrintTo(const CannedForm &c, std::ostream *out) {
  *out << c.name;
}

class EasyXmlCannedTest : public EasyXmlTest, public testing::WithParamInterface<CannedForm> {};

TEST_P(EasyXmlCannedTest, WorkedExampleWritesAndReadsBack) {
  const Sample sample = WorkedSample();
  const md::md_class &cls = md::class_of<Sample>();
  // The writer's text must match the canned text exactly, line ends and tabs included.
  EXPECT_EQ(Text(cls, &sample, GetParam().attribute_form), GetParam().text);

  MdRecord loaded = Load(GetParam().text);
  ASSERT_TRUE(loaded);
  // The deleter's class is the one the loader chose from the root element's name.
  EXPECT_EQ(loaded.get_deleter().cls, &cls);
  EXPECT_TRUE(SameRecord(cls, &sample, loaded.get()));
  const Sample &back = *static_cast<const Sample *>(loaded.get());
  // The escapes written above decode back to the raw characters.
  EXPECT_STREQ(back.name, "a<b");
  EXPECT_EQ(back.note.text, "it's");
  EXPECT_EQ(back.ids, (std::vector<int32_t>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Forms, EasyXmlCannedTest,
                         testing::Values(CannedForm{"Element", false, kWorkedElementForm},
                                         CannedForm{"Attribute", true, kWorkedAttributeForm}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(EasyXmlTest, LoadKeepsDeclarationAndRootName) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"GBK\" standalone=\"yes\"?>\r\n"
      "<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?>\r\n<Sample id = \"3\" />";
  // Loaded directly rather than through Load, so the result stays in the object to be read.
  ASSERT_TRUE(xml_->LoadText(text.data(), static_cast<int>(text.size())));
  const EasyXMLResult *result = xml_->GetResult();
  EXPECT_STREQ(result->version, "1.0");
  EXPECT_STREQ(result->encoding, "GBK");
  EXPECT_STREQ(result->standalong, "yes");
  EXPECT_STREQ(result->root_name, "Sample");
  EXPECT_EQ(result->md_class, &md::class_of<Sample>());
  ASSERT_NE(result->record, nullptr);
  EXPECT_EQ(static_cast<const Sample *>(result->record)->id, 3);
}

class EasyXmlScalarsTest : public EasyXmlTest, public testing::WithParamInterface<CannedForm> {};

// Every scalar kind's text, signed and unsigned; a record without nested
// records or vectors is one line in the attribute form.
TEST_P(EasyXmlScalarsTest, EveryScalarKindPinned) {
  TestScalars s;
  s.b_flag = true;
  s.s_value = -5;
  s.port = 65535;
  s.i_value = -70000;
  s.l_value = -2;
  s.size = 4294967295u;
  s.ratio = 1.5;
  s.t_stamp = 1700000000;
  s.guid = {0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};
  // color's value writes as its enumerator's name, while log_type's zero comes out as the digit 0
  // in the canned texts.
  s.color = TC_BLUE;
  s.log_type = static_cast<TestLogType>(0);
  const md::md_class &cls = md::class_of<TestScalars>();
  // A fragment at depth 0 with no element name gives the bare record named by its class, which
  // needs kDecl added before it loads.
  EXPECT_EQ(Fragment(cls, &s, GetParam().attribute_form, nullptr, 0), GetParam().text);

  MdRecord loaded = Load(std::string(kDecl) + GetParam().text);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(SameRecord(cls, &s, loaded.get()));
}

// The ratio is written with six decimals, 1.5 as 1.500000, and the attribute form's record, having
// no nested record or vector, closes itself on one line.
INSTANTIATE_TEST_SUITE_P(
    Forms, EasyXmlScalarsTest,
    testing::Values(
        CannedForm{"Element", false,
                   "<TestScalars>\r\n"
                   "\t<b_flag>true</b_flag>\r\n"
                   "\t<s_value>-5</s_value>\r\n"
                   "\t<port>65535</port>\r\n"
                   "\t<i_value>-70000</i_value>\r\n"
                   "\t<l_value>-2</l_value>\r\n"
                   "\t<size>4294967295</size>\r\n"
                   "\t<ratio>1.500000</ratio>\r\n"
                   "\t<t_stamp>2023-11-14 22:13:20</t_stamp>\r\n"
                   "\t<guid>a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90</guid>\r\n"
                   "\t<color>TC_BLUE</color>\r\n"
                   "\t<log_type>0</log_type>\r\n"
                   "</TestScalars>\r\n"},
        CannedForm{"Attribute", true,
                   "<TestScalars b_flag = \"true\" s_value = \"-5\" port = \"65535\" i_value = "
                   "\"-70000\" l_value = \"-2\" size = \"4294967295\" ratio = \"1.500000\" "
                   "t_stamp = \"2023-11-14 22:13:20\" guid = "
                   "\"a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90\" color = \"TC_BLUE\" log_type = "
                   "\"0\" />\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The writer puts every integer digit of a double; all of them are read
// back, however many.
TEST_F(EasyXmlTest, LargeDoublesReadBackAsWritten) {
  const md::md_class &cls = md::class_of<TestScalars>();
  // DBL_MAX has over 300 integer digits, far past the 63 characters an integer is read from;
  // 123456789.25 checks the fraction, exact in binary, which six decimals write as
  // 123456789.250000.
  for (const double value : {1e62, 1e63, -1e63, 1e100, DBL_MAX, -DBL_MAX, 123456789.25}) {
    for (const bool attribute_form : {false, true}) {
      TestScalars s;
      s.ratio = value;
      MdRecord loaded = Load(std::string(kDecl) + Fragment(cls, &s, attribute_form, nullptr, 0));
      ASSERT_TRUE(loaded);
      // Equality, not nearness, is required, so every written digit has to be read.
      EXPECT_EQ(static_cast<const TestScalars *>(loaded.get())->ratio, value)
          << value << (attribute_form ? " as an attribute" : " as an element");
    }
  }
}

// A bool is true only for "true" in any case, false for any other text, in
// an element and in an attribute alike.
TEST_F(EasyXmlTest, BoolIsTrueOnlyForTheWordTrue) {
  struct Case {
    const char *text;
    bool flag;
  } cases[] = {
      {"true", true},   {"TRUE", true}, {"True", true}, {"1", false},
      {"false", false}, {"0", false},   {"yes", false}, {"", false},
  };
  for (const Case &c : cases) {
    // Each text goes into an element and into an attribute, neither with a declaration.
    const std::string forms[] = {
        std::string("<TestScalars><b_flag>") + c.text + "</b_flag></TestScalars>",
        std::string("<TestScalars b_flag = \"") + c.text + "\" />",
    };
    for (const std::string &doc : forms) {
      SCOPED_TRACE(doc);
      MdRecord loaded = Load(doc);
      ASSERT_TRUE(loaded);
      // Only the word true in any case gives true; "1" and "yes" give false, like empty text.
      EXPECT_EQ(static_cast<const TestScalars *>(loaded.get())->b_flag, c.flag);
    }
  }
}

// ---- Escapes ------------------------------------------------------------------

// "&XX" for every byte from `from` to `to`.
std::string HexEscapes(int from, int to) {
  std::string out;
  // From 0x00 to 0x02 this gives "&00&01&02"; both bounds are included.
  for (int b = from; b <= to; ++b) {
    char escape[8];
    // Two uppercase hex digits after '&'; the 8-byte buffer holds the four characters and the
    // terminator.
    std::snprintf(escape, sizeof escape, "&%02X", b);
    out += escape;
  }
  return out;
}

TEST_F(EasyXmlTest, TextAndByteRulesInBothForms) {
  TestTexts t;
  // Each of the five characters the writer turns into an entity.
  std::strcpy(t.name, "q\"a&p'l<g>");
  t.description = "x\"&'<>y \xE4\xB8\xAD\xE6\x96\x87";
  // Every byte value 0 to 255 once, in order.
  for (int b = 0; b < 256; ++b) t.vec_bytes.push_back(static_cast<char>(b));
  // The expected escaping: control bytes other than tab, LF and CR become &XX, printable ASCII
  // stays except the five entity characters, and 0x7F through 0xFF become &XX.
  const std::string all_bytes =
      HexEscapes(0x00, 0x08) + "\t\n" + HexEscapes(0x0B, 0x0C) + "\r" + HexEscapes(0x0E, 0x1F) +
      " !&quot;#$%&amp;&apos;()*+,-./0123456789:;&lt;=&gt;?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
      "abcdefghijklmnopqrstuvwxyz{|}~" +
      HexEscapes(0x7F, 0xFF);
  const md::md_class &cls = md::class_of<TestTexts>();

  const std::string element = Text(cls, &t, false);
  EXPECT_NE(element.find("\t<name>q&quot;a&amp;p&apos;l&lt;g&gt;</name>\r\n"), std::string::npos);
  // UTF-8 text is written byte for byte.
  EXPECT_NE(element.find("\t<description>x&quot;&amp;&apos;&lt;&gt;y \xE4\xB8\xAD\xE6\x96\x87"
                         "</description>\r\n"),
            std::string::npos);
  EXPECT_NE(element.find("\t<vec_bytes>" + all_bytes + "</vec_bytes>\r\n"), std::string::npos);

  const std::string attribute = Text(cls, &t, true);
  EXPECT_NE(attribute.find(" name = \"q&quot;a&amp;p&apos;l&lt;g&gt;\""), std::string::npos);
  EXPECT_NE(attribute.find(" vec_bytes = \"" + all_bytes + "\""), std::string::npos);

  // Both texts must load back into a record equal to t.
  for (const std::string &text : {element, attribute}) {
    MdRecord loaded = Load(text);
    ASSERT_TRUE(loaded) << text;
    EXPECT_TRUE(SameRecord(cls, &t, loaded.get())) << text;
  }
}

// A byte vector of some hundred KiB comes back whole in both forms: every
// byte value at random, then a run of each value (long runs of blanks, '='
// and entities make many short tokens in a row).
TEST_F(EasyXmlTest, LargeByteVectorComesBackWhole) {
  TestTexts t;
  // A fixed seed, so the same bytes come every run.
  std::mt19937 random(5);
  for (int i = 0; i < 128 * 1024; ++i) t.vec_bytes.push_back(static_cast<char>(random()));
  // 131072 random bytes and 256 runs of 300 bytes make 207872 bytes in all.
  for (int b = 0; b < 256; ++b) t.vec_bytes.insert(t.vec_bytes.end(), 300, static_cast<char>(b));
  const md::md_class &cls = md::class_of<TestTexts>();
  for (bool attribute_form : {false, true}) {
    SCOPED_TRACE(attribute_form ? "attribute form" : "element form");
    const std::string text = Text(cls, &t, attribute_form);
    MdRecord loaded = Load(text);
    ASSERT_TRUE(loaded);
    const std::vector<char> &back = static_cast<const TestTexts *>(loaded.get())->vec_bytes;
    ASSERT_EQ(back.size(), t.vec_bytes.size());
    // mismatch gives the first differing position in back; the second iterator is left unused.
    const auto [differs, unused] = std::mismatch(back.begin(), back.end(), t.vec_bytes.begin());
    // The first difference sits at the end exactly when no byte differs.
    EXPECT_EQ(differs - back.begin(), back.end() - back.begin()) << "first differing byte";
  }
}

// ---- Vectors and arrays ---------------------------------------------------------

TEST_F(EasyXmlTest, EmptyVectorsWriteNothingAndOneByteVectorKeepsItsByte) {
  TestTexts t;
  // A single NUL byte, which a C-string reading would lose.
  t.vec_bytes = {'\0'};
  const md::md_class &cls = md::class_of<TestTexts>();
  for (bool attribute_form : {false, true}) {
    const std::string text = Text(cls, &t, attribute_form);
    // These vectors are empty, and an empty vector writes no element and no attribute.
    for (const char *name : {"vec_ids", "vec_names", "vec_scalars"}) {
      EXPECT_EQ(text.find(name), std::string::npos) << name << " in\n" << text;
    }
    EXPECT_NE(text.find(attribute_form ? " vec_bytes = \"&00\"" : "<vec_bytes>&00</vec_bytes>"),
              std::string::npos)
        << text;
    MdRecord loaded = Load(text);
    ASSERT_TRUE(loaded);
    const TestTexts &back = *static_cast<const TestTexts *>(loaded.get());
    // The vector comes back with length 1, not empty.
    EXPECT_EQ(back.vec_bytes, std::vector<char>{'\0'});
    EXPECT_TRUE(back.vec_ids.empty());
    EXPECT_TRUE(SameRecord(cls, &t, loaded.get()));
  }
  // Emptied, vec_bytes also vanishes from both forms.
  t.vec_bytes.clear();
  EXPECT_EQ(Text(cls, &t, false).find("vec_bytes"), std::string::npos);
  EXPECT_EQ(Text(cls, &t, true).find("vec_bytes"), std::string::npos);
}

// A copy of the sample package whose Sample is "EasyXmlPairs" with its name's
// 16 bytes read as an int[2] "pair", and whose note names a class that does
// not exist. Registered once; it lives as long as the process's registry.
class AlteredPackage {
 public:
  static AlteredPackage &Get() {
    // Built and registered on the first Get only, so every later test reuses the same registered
    // copy.
    static AlteredPackage altered;
    return altered;
  }
  // The class is looked up under its new name in the copy.
  const md::md_class &Pairs() { return copy_.Class("EasyXmlPairs"); }

  static int32_t Pair(const void *record, int i) {
    int32_t v;
    // Reads the i-th 4-byte int out of the name buffer; memcpy avoids an unaligned int read, and i
    // = 1 takes bytes 4 to 7.
    std::memcpy(&v, static_cast<const Sample *>(record)->name + 4 * i, sizeof v);
    return v;
  }

 private:
  AlteredPackage() : copy_(easy_xml_sample::package()) {
    copy_.package.name = "easy_xml_altered";
    // Only the copy is changed; the registered original package keeps its Sample.
    md::md_class &cls = copy_.Class("Sample");
    cls.name = "EasyXmlPairs";
    md::md_field &pair = copy_.Field("EasyXmlPairs", "name");
    pair.name = "pair";
    pair.type = md::TYPE_INT;
    pair.type_name = "int";
    pair.elem_size = 4;
    // Two 4-byte elements take the first 8 of name's 16 bytes.
    pair.count = 2;
    pair.dims[0] = 2;
    // The note field now names a class that no registered package holds.
    copy_.Field("EasyXmlPairs", "note").type_name = "NoSuchNote";
    copy_.Class("Note").name = "EasyXmlAlteredNote";
    // A failed registration is reported in whichever test first calls Get.
    EXPECT_TRUE(ProcessRoot()->GetMetaDataManager()->RegisterPackage(&copy_.package));
  }

  testsupport::PackageCopy copy_;
};

TEST_F(EasyXmlTest, FixedArrayCountsOccurrencesAndVectorAppends) {
  AlteredPackage &altered = AlteredPackage::Get();
  // Three pair elements for a two-slot array, interleaved with three ids elements.
  const std::string text =
      "<EasyXmlPairs><pair>11</pair><ids>1</ids><pair>22</pair><ids>2</ids><pair>33</pair>"
      "<ids>3</ids></EasyXmlPairs>";
  MdRecord loaded = Load(text);
  ASSERT_TRUE(loaded);
  // Slot 0 keeps the first occurrence, 11.
  EXPECT_EQ(AlteredPackage::Pair(loaded.get(), 0), 11);
  // Slot 1 ends as 33, not 22: the third occurrence lands on the last slot.
  EXPECT_EQ(AlteredPackage::Pair(loaded.get(), 1), 33);
  // Vector entries are appended in document order.
  EXPECT_EQ(static_cast<const Sample *>(loaded.get())->ids, (std::vector<int32_t>{1, 2, 3}));

  // A fixed array of numbers repeats its name once per element.
  Sample s;
  const int32_t pair[2] = {-4, 5};
  std::memcpy(s.name, pair, sizeof pair);
  const std::string element = Fragment(altered.Pairs(), &s, false, nullptr, 0);
  // Each array element is written as its own element, in slot order.
  EXPECT_NE(element.find("\t<pair>-4</pair>\r\n\t<pair>5</pair>\r\n"), std::string::npos)
      << element;
  const std::string attribute = Fragment(altered.Pairs(), &s, true, nullptr, 0);
  // In the attribute form the array stays as elements, while the zero id and tags write "0" and
  // the zero time writes empty.
  EXPECT_NE(
      attribute.find("<EasyXmlPairs id = \"0\" tags = \"0\" t = \"\">\r\n\t<pair>-4</pair>\r\n"
                     "\t<pair>5</pair>\r\n"),
      std::string::npos)
      << attribute;
}

TEST_F(EasyXmlTest, MissingNestedClassIsLeftOutAndReported) {
  AlteredPackage &altered = AlteredPackage::Get();
  // Taken before both writes, so the checks below count lines added by either one.
  const std::string before = ErrorLogText();
  Sample s;
  s.id = 4;
  s.note.code = 9;
  const std::string element = Fragment(altered.Pairs(), &s, false, nullptr, 0);
  const std::string attribute = Fragment(altered.Pairs(), &s, true, nullptr, 0);
  // A field whose class cannot be found is left out of both forms, and the other fields are still
  // written.
  EXPECT_EQ(element.find("note"), std::string::npos) << element;
  EXPECT_EQ(attribute.find("note"), std::string::npos) << attribute;
  EXPECT_NE(element.find("\t<id>4</id>\r\n"), std::string::npos);
  const std::string log = ErrorLogText();
  // Across the two writes, each of these two lines is added exactly once.
  for (const char *line : {"xml_error\tcan't find md class: NoSuchNote",
                           "xml_error\tcan't find type in md package:NoSuchNote"}) {
    EXPECT_EQ(CountOf(log, line), CountOf(before, line) + 1) << line << " in\n" << log;
  }

  // The error log's echo of the lines above reaches the console before the
  // capture starts.
  testsupport::CaptureConsole();
  MdRecord loaded =
      Load("<EasyXmlPairs><note><code>9</code></note><id>4</id><ids>8</ids></EasyXmlPairs>");
  const std::string console = testsupport::CapturedConsole();
  // Only the package and class named in the message reach the console during the load.
  EXPECT_EQ(console, "in package: 'easy_xml_altered', fail to find md class: 'NoSuchNote'\n");
  ASSERT_TRUE(loaded);
  const Sample &back = *static_cast<const Sample *>(loaded.get());
  EXPECT_EQ(back.id, 4);
  // The skipped note stays at zero.
  EXPECT_EQ(back.note.code, 0);
  EXPECT_EQ(back.ids, std::vector<int32_t>{8});
}

// ---- The reader's rules, on hand-written documents -------------------------------

struct ReaderCase {
  const char *name;
  const char *text;
  std::function<void(const Sample &)> check;
};

void PrintTo(const ReaderCase &c, std::ostream *out) {
  *out << c.name;
}

class EasyXmlReaderTest : public EasyXmlTest, public testing::WithParamInterface<ReaderCase> {};

TEST_P(EasyXmlReaderTest, BuildsTheRecord) {
  bool loaded_ok = false;
  MdRecord loaded = Load(GetParam().text, &loaded_ok);
  ASSERT_TRUE(loaded_ok);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded.get_deleter().cls, &md::class_of<Sample>());
  // The check runs on the record the loader built, which the test still owns.
  GetParam().check(*static_cast<const Sample *>(loaded.get()));
}

// name holds 15 characters and its terminator, so a 20-character text keeps its first 15.
INSTANTIATE_TEST_SUITE_P(
    Documents, EasyXmlReaderTest,
    testing::Values(
        ReaderCase{"NoDeclaration", "<Sample><id>7</id></Sample>",
                   [](const Sample &s) { EXPECT_EQ(s.id, 7); }},
        ReaderCase{"UnknownElementsSkippedWithContent",
                   "<Sample><other><id>9</id><note><code>1</code></note></other><id>7</id>"
                   "</Sample>",
                   [](const Sample &s) {
                     // The id inside the unknown other element is skipped, so the later id, 7, is
                     // the one kept.
                     EXPECT_EQ(s.id, 7);
                     // The note inside other is skipped along with it, so note.code stays zero.
                     EXPECT_EQ(s.note.code, 0);
                   }},
        ReaderCase{"TextBetweenChildElementsIgnored",
                   "<Sample>junk 12 <id>7</id> more = text <note>x<code>5</code>y</note></Sample>",
                   [](const Sample &s) {
                     // Loose text and '=' between child elements are dropped without failing the
                     // load.
                     EXPECT_EQ(s.id, 7);
                     EXPECT_EQ(s.note.code, 5);
                   }},
        ReaderCase{"AttributesAppliedWhenTheRecordEnds",
                   "<Sample id = \"3\" unknown = \"1\"><id>7</id><note code='4'><code>5</code>"
                   "</note></Sample>",
                   [](const Sample &s) {
                     // The id attribute, applied when Sample ends, wins over the id element read
                     // before it; the unknown attribute is ignored.
                     EXPECT_EQ(s.id, 3);
                     // Likewise the code attribute, 4, wins over the code element, 5.
                     EXPECT_EQ(s.note.code, 4);
                   }},
        ReaderCase{"AttributesNeverFillNestedRecordsOrVectors",
                   "<Sample note = \"5\" ids = \"6\" name = \"n\" />",
                   [](const Sample &s) {
                     // Attributes fill only scalars and text arrays: ids and note ignore theirs.
                     EXPECT_TRUE(s.ids.empty());
                     EXPECT_EQ(s.note.code, 0);
                     // The name array counts as text and takes its attribute.
                     EXPECT_STREQ(s.name, "n");
                   }},
        ReaderCase{"BlanksAndCommentsAroundTheRoot",
                   " <!-- before --> \r\n<Sample ><!-- inside --><id >7</id ></Sample > \r\n",
                   [](const Sample &s) { EXPECT_EQ(s.id, 7); }},
        ReaderCase{"TextKeepsBlanksKeywordsAndEscapes",
                   "<Sample><note><text> xml version = it's &amp;41 &41&lt; </text></note>"
                   "</Sample>",
                   [](const Sample &s) { EXPECT_EQ(s.note.text, " xml version = it's &41 A< "); }},
        ReaderCase{"CDataTakenRawBetweenDecodedRuns",
                   "<Sample><note><text>a&amp;<![CDATA[&lt;<x>]]>&gt;b</text></note></Sample>",
                   [](const Sample &s) { EXPECT_EQ(s.note.text, "a&&lt;<x>>b"); }},
        ReaderCase{"OverLongTextArrayStaysTerminated",
                   "<Sample><name>0123456789abcdefghij</name></Sample>",
                   [](const Sample &s) { EXPECT_STREQ(s.name, "0123456789abcde"); }},
        ReaderCase{"NumbersReadFromTheFirst63Characters",
                   "<Sample><id>00000000000000000000000000000000000000000000000000000000000000"
                   "12</id><t>2013-11-06 10:20:30</t></Sample>",
                   [](const Sample &s) {
                     // The text is 62 zeros then 12, 64 characters in all; only the first 63, the
                     // zeros and the 1, are read, so id is 1.
                     EXPECT_EQ(s.id, 1);
                     EXPECT_EQ(s.t, 1383733230);
                   }},
        ReaderCase{"HexNumbersBitSetsAndEmptyValues",
                   "<Sample><id>0x1F</id><tags>T_B</tags><tags>T_B | T_A</tags><t></t><name></name>"
                   "</Sample>",
                   [](const Sample &s) {
                     // A 0x prefix reads as hex, so 0x1F is 31.
                     EXPECT_EQ(s.id, 31);
                     EXPECT_EQ(s.tags, T_A | T_B);
                     // Empty text gives a zero time.
                     EXPECT_EQ(s.t, 0);
                     EXPECT_STREQ(s.name, "");
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EasyXmlTest, RootNamingNoClassLoadsWithoutRecord) {
  const std::string before = ErrorLogText();
  bool loaded_ok = false;
  MdRecord loaded = Load("<NoSuchRecord><id>1</id></NoSuchRecord>", &loaded_ok);
  // The document itself is well formed, so the load reports success.
  EXPECT_TRUE(loaded_ok);
  // No class has the root's name, so no record is made.
  EXPECT_FALSE(loaded);
  EXPECT_EQ(xml_->GetResult()->record, nullptr);
  const std::string log = ErrorLogText();
  // One tagged line and no other.
  EXPECT_EQ(CountOf(log, "xml_error\tcan't find root element NoSuchRecord"),
            CountOf(before, "xml_error\tcan't find root element NoSuchRecord") + 1)
      << log;
  // The error-log line count rises by exactly one in all.
  EXPECT_EQ(CountOf(log, "xml_error"), CountOf(before, "xml_error") + 1) << log;
}

TEST_F(EasyXmlTest, CloseNameMismatchIsLoggedAndTheDocumentLoads) {
  const std::string before = ErrorLogText();
  // </idx> closes the id element under a different name.
  MdRecord loaded = Load("<Sample><id>7</idx><note><code>5</code></note></Sample>");
  ASSERT_TRUE(loaded);
  // The value read before the mismatched close is kept, and reading goes on to the note.
  EXPECT_EQ(static_cast<const Sample *>(loaded.get())->id, 7);
  EXPECT_EQ(static_cast<const Sample *>(loaded.get())->note.code, 5);
  const std::string line = "xml_error\tmismatch mark: id";
  // The mismatch is logged under the opened element's name, id.
  EXPECT_EQ(CountOf(ErrorLogText(), line), CountOf(before, line) + 1);
}

TEST_F(EasyXmlTest, SyntaxErrorLoadsNothingAndFreesTheLastRecord) {
  // 19 is the literal's length; this load leaves a record held, so each failure below must free
  // it.
  ASSERT_TRUE(xml_->LoadText("<Sample id = \"1\" />", 19));
  ASSERT_NE(xml_->GetResult()->record, nullptr);
  for (const char *bad : {"<Sample/>", "<Sample>&#65;</Sample>", "<Sample>",
                          "<Sample></Sample><Sample></Sample>", "plain text"}) {
    // The reader's console output for each bad text is captured and dropped.
    testsupport::CaptureConsole();
    EXPECT_FALSE(xml_->LoadText(bad, static_cast<int>(std::strlen(bad)))) << bad;
    testsupport::CapturedConsole();
    // A failed load holds no record, not the one from before.
    EXPECT_EQ(xml_->GetResult()->record, nullptr) << bad;
  }
  EXPECT_FALSE(xml_->LoadText(nullptr, 5));
  // A null text and a zero length fail before any parse.
  EXPECT_FALSE(xml_->LoadText("<Sample />", 0));
}

// ---- Writing options ------------------------------------------------------------

TEST_F(EasyXmlTest, StyleSheetServesOneWriteAndLoadsResetEncoding) {
  const Sample s = WorkedSample();
  const md::md_class &cls = md::class_of<Sample>();
  // The encoding set here holds across writes until a load.
  xml_->SetEncoding("GBK");
  xml_->SetStyleSheet("view.xsl");
  const std::string first = Text(cls, &s, true);
  // rfind from position 0 is a starts-with test: the declaration carries GBK, then the stylesheet
  // line follows.
  EXPECT_EQ(
      first.rfind("<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n"
                  "<?xml-stylesheet type=\"text/xsl\" href=\"view.xsl\"?>\r\n<Sample id = \"7\"",
                  0),
      0u)
      << first;
  const std::string second = Text(cls, &s, true);
  // The second write has no stylesheet: it served the first write only.
  EXPECT_EQ(second.rfind("<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<Sample id", 0), 0u)
      << second;
  // A failed save keeps the stylesheet for the next write.
  xml_->SetStyleSheet("again.xsl");
  // Fails on the unknown class before anything is written, so the stylesheet is still unused.
  EXPECT_FALSE(xml_->SaveFileByName("x.xml", "NoSuchRecord", &s, true, true));
  EXPECT_NE(Text(cls, &s, true).find("again.xsl"), std::string::npos);
  // A load empties both.
  xml_->SetStyleSheet("again.xsl");
  // Kept in a variable so the loaded record is freed only when the test ends.
  MdRecord loaded = Load(kWorkedAttributeForm);
  // After the load, output has the UTF-8 declaration and no stylesheet, matching the canned text
  // byte for byte.
  EXPECT_EQ(Text(cls, &s, true), kWorkedAttributeForm);
}

struct FragmentCase {
  const char *name;
  bool attribute_form;
  const char *element;
  int depth;
  const char *text;
};

void PrintTo(const FragmentCase &c, std::ostream *out) {
  *out << c.name;
}

class EasyXmlFragmentTest : public EasyXmlTest, public testing::WithParamInterface<FragmentCase> {};

TEST_P(EasyXmlFragmentTest, RecordAloneAtItsDepth) {
  Note note;
  note.code = 5;
  note.text = "a&b";
  const FragmentCase &c = GetParam();
  // A given element name replaces the class's name, and depth indents the record line by that many
  // tabs and its children by one more.
  EXPECT_EQ(Fragment(md::class_of<Note>(), &note, c.attribute_form, c.element, c.depth), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EasyXmlFragmentTest,
    testing::Values(
        FragmentCase{"ElementNamedByClass", false, nullptr, 0,
                     "<Note>\r\n\t<code>5</code>\r\n\t<text>a&amp;b</text>\r\n</Note>\r\n"},
        FragmentCase{"ElementAtDepthTwo", false, "note", 2,
                     "\t\t<note>\r\n\t\t\t<code>5</code>\r\n\t\t\t<text>a&amp;b</text>\r\n"
                     "\t\t</note>\r\n"},
        FragmentCase{"AttributeAtDepthOne", true, "item", 1,
                     "\t<item code = \"5\" text = \"a&amp;b\" />\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EasyXmlTest, IndentStopsAt128Tabs) {
  Note note;
  // Asked for 200 levels, the indent stops at 128 tabs; the zero Note writes code "0" and empty
  // text.
  const std::string text = Fragment(md::class_of<Note>(), &note, true, nullptr, 200);
  EXPECT_EQ(text, std::string(128, '\t') + "<Note code = \"0\" text = \"\" />\r\n");
}

// ---- Saves and file loads ---------------------------------------------------------

std::vector<std::string> FolderNames(const std::string &folder) {
  // readdir gives no set order; callers compare only one-entry lists or counts.
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list.
  if (DIR *dir = opendir(folder.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}

void TouchFile(const char *path) {
  // Creates the file or empties it; the process umask may clear mode bits.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

std::string ReadFd(int fd) {
  std::string out;
  char block[4096];
  for (off_t at = 0;;) {
    // pread reads from absolute offsets, so the descriptor's own position is never used or moved;
    // a return of 0 or below ends the read.
    const ssize_t n = pread(fd, block, sizeof block, at);
    if (n <= 0) return out;
    out.append(block, static_cast<size_t>(n));
    at += n;
  }
}

class EasyXmlSaveTest : public EasyXmlTest, public testing::WithParamInterface<bool> {};

// Both modes write a new file and rename it over the old one: a reader that
// opened the old file keeps all of it, the mode bits stay and no temporary
// file is left behind.
TEST_P(EasyXmlSaveTest, ReplacesTheTargetInOneStep) {
  const bool safe = GetParam();
  const Sample s = WorkedSample();
  ASSERT_TRUE(mkdir("data", 0755) == 0);
  const std::string old_text = "old content that must stay whole";
  {
    const int fd = open("data/sample.xml", O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, old_text.data(), old_text.size()), static_cast<ssize_t>(old_text.size()));
    close(fd);
  }
  // chmod after creation makes the mode exactly 0640 whatever the umask removed.
  ASSERT_EQ(chmod("data/sample.xml", 0640), 0);
  // Opened before the save, so this descriptor keeps the old file's contents after a rename.
  const int old_fd = open("data/sample.xml", O_RDONLY);
  ASSERT_GE(old_fd, 0);

  EXPECT_TRUE(xml_->SaveFile("data/sample.xml", &md::class_of<Sample>(), &s, false, safe));
  // The old file still reads whole, so the target was not rewritten in place.
  EXPECT_EQ(ReadFd(old_fd), old_text);
  close(old_fd);
  EXPECT_EQ(testsupport::ReadFile("data/sample.xml"), kWorkedElementForm);
  struct stat st;
  ASSERT_EQ(stat("data/sample.xml", &st), 0);
  // The replacement keeps the target's mode bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Only the target remains in the folder, so no temporary file is left.
  EXPECT_EQ(FolderNames("data"), std::vector<std::string>{"sample.xml"});

  // Missing folders are made; the file loads back.
  EXPECT_TRUE(xml_->SaveFileByName("new/deeper/s.xml", "Sample", &s, true, safe));
  EXPECT_EQ(testsupport::ReadFile("new/deeper/s.xml"), kWorkedAttributeForm);
  // TakeRecord(true) below takes the record this file load left in the object.
  ASSERT_TRUE(xml_->LoadFile("new/deeper/s.xml"));
  MdRecord loaded = TakeRecord(true);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(SameRecord(md::class_of<Sample>(), &s, loaded.get()));
}

TEST_P(EasyXmlSaveTest, FailuresLeaveTheTargetAsItWas) {
  const bool safe = GetParam();
  const Sample s = WorkedSample();
  const md::md_class *cls = &md::class_of<Sample>();
  // A folder where nothing may be created, even by root.
  const std::string before = testsupport::ReadFile("/proc/version");
  ASSERT_FALSE(before.empty());
  // /proc accepts no new file, so the save cannot write its new file there.
  EXPECT_FALSE(xml_->SaveFile("/proc/version", cls, &s, false, safe));
  // The target's contents are unchanged after the failure.
  EXPECT_EQ(testsupport::ReadFile("/proc/version"), before);

  // A regular file where a folder should be.
  TouchFile("blocker");
  // A path component that is a regular file cannot be made into a folder.
  EXPECT_FALSE(xml_->SaveFile("blocker/s.xml", cls, &s, false, safe));

  // A target that cannot be replaced (a folder with something in it).
  ASSERT_EQ(mkdir("target.xml", 0755), 0);
  TouchFile("target.xml/keep");
  // Renaming a file over a folder that has an entry fails.
  EXPECT_FALSE(xml_->SaveFile("target.xml", cls, &s, false, safe));
  EXPECT_EQ(FolderNames("target.xml"), std::vector<std::string>{"keep"});
  // The working folder holds only what the test made.
  EXPECT_EQ(FolderNames(".").size(), 2u);  // blocker and target.xml, no temporary file

  EXPECT_FALSE(xml_->SaveFileByName("s.xml", "NoSuchRecord", &s, false, safe));
  EXPECT_FALSE(xml_->SaveFile(nullptr, cls, &s, false, safe));
  EXPECT_FALSE(xml_->SaveFile("s.xml", nullptr, &s, false, safe));
  // None of the failed saves created s.xml.
  EXPECT_FALSE(xml_->FileExists("s.xml"));
}

// testing::Bool gives false, then true, named Plain and Safe.
INSTANTIATE_TEST_SUITE_P(Modes, EasyXmlSaveTest, testing::Bool(),
                         [](const auto &info) { return info.param ? "Safe" : "Plain"; });

TEST_F(EasyXmlTest, LoadFileRefusesMissingAndEmptyFiles) {
  EXPECT_FALSE(xml_->FileExists("missing.xml"));
  EXPECT_FALSE(xml_->LoadFile("missing.xml"));
  TouchFile("empty.xml");
  EXPECT_TRUE(xml_->FileExists("empty.xml"));
  // An existing but empty file does not load.
  EXPECT_FALSE(xml_->LoadFile("empty.xml"));
  ASSERT_EQ(mkdir("folder.xml", 0755), 0);
  EXPECT_FALSE(xml_->LoadFile("folder.xml"));
  EXPECT_FALSE(xml_->LoadFile(nullptr));
  // None of the failed loads left a record.
  EXPECT_EQ(xml_->GetResult()->record, nullptr);
}

// ---- Filter -------------------------------------------------------------------------

class RecordingFilter final : public IEasyXMLFilter {
 public:
  bool Decode(const char *text, int len, std::string *out) override {
    // Keeps the text exactly as handed in, for the test to compare.
    decoded.assign(text, static_cast<size_t>(len));
    // The stored form writes braces for angle brackets.
    out->assign(text, static_cast<size_t>(len));
    for (char &c : *out) c = c == '{' ? '<' : c == '}' ? '>' : c;
    // The output is filled even when decoding is refused; only the returned flag refuses.
    return accept_decode;
  }
  bool ProcessFile(const char *path) override {
    processed.push_back(path);
    // Reads the file when the filter is called, so the test sees what the save had written by
    // then.
    processed_text = testsupport::ReadFile(path);
    return accept_file;
  }

  bool accept_decode = true;
  bool accept_file = true;
  std::string decoded;
  std::vector<std::string> processed;
  std::string processed_text;
};

TEST_F(EasyXmlTest, FilterDecodesLoadsAndSeesSavedFilesAndClonesKeepIt) {
  RecordingFilter filter;
  EXPECT_TRUE(xml_->SetFilter(&filter));
  // The clone is made after the filter is set, and its loads below reach the same filter object.
  std::unique_ptr<IEasyXML> clone(xml_->Clone());
  ASSERT_TRUE(clone);

  const std::string stored = "{Sample id = \"8\" /}";
  ASSERT_TRUE(clone->LoadText(stored.data(), static_cast<int>(stored.size())));
  // The filter saw the stored text with its braces, before any parse.
  EXPECT_EQ(filter.decoded, stored);
  ASSERT_NE(clone->GetResult()->record, nullptr);
  // The braces were turned into angle brackets before the parse, so the record was made.
  EXPECT_EQ(static_cast<const Sample *>(clone->GetResult()->record)->id, 8);

  filter.accept_decode = false;
  // A refused decode fails the load and leaves no record.
  EXPECT_FALSE(clone->LoadText(stored.data(), static_cast<int>(stored.size())));
  EXPECT_EQ(clone->GetResult()->record, nullptr);

  const Sample s = WorkedSample();
  EXPECT_TRUE(xml_->SaveFile("f.xml", &md::class_of<Sample>(), &s, false, true));
  // ProcessFile got the target path as given to the save.
  EXPECT_EQ(filter.processed, std::vector<std::string>{"f.xml"});
  EXPECT_EQ(filter.processed_text, kWorkedElementForm);
  filter.accept_file = false;
  // A refusal from ProcessFile fails the save.
  EXPECT_FALSE(xml_->SaveFile("f.xml", &md::class_of<Sample>(), &s, true, true));
}

// ---- Results and the object ----------------------------------------------------------

TEST_F(EasyXmlTest, ResultIsHeldUntilTakenFreedOrReplaced) {
  // Nothing is held yet, so there is nothing to free.
  EXPECT_FALSE(xml_->FreeResult());
  ASSERT_TRUE(xml_->LoadText("<Note code = \"1\" />", 19));
  EXPECT_EQ(xml_->GetResult()->md_class, &md::class_of<Note>());
  // A second load frees the first record (the sanitizer build sees a leak).
  ASSERT_TRUE(xml_->LoadText("<Note code = \"2\" />", 19));
  EasyXMLResult taken{};
  // TakeResult moves the record and the root name out; the object then holds a null record and an
  // empty root name.
  ASSERT_TRUE(xml_->TakeResult(&taken));
  ASSERT_NE(taken.record, nullptr);
  EXPECT_EQ(static_cast<const Note *>(taken.record)->code, 2);
  EXPECT_STREQ(taken.root_name, "Note");
  EXPECT_EQ(xml_->GetResult()->record, nullptr);
  EXPECT_STREQ(xml_->GetResult()->root_name, "");
  // Already taken, so the object has nothing left to free.
  EXPECT_FALSE(xml_->FreeResult());
  // A taken record belongs to the caller, who frees it through its class.
  taken.md_class->delete_record(taken.record);

  ASSERT_TRUE(xml_->LoadText("<Note code = \"3\" />", 19));
  // A held record is freed on request, and FreeResult reports true.
  EXPECT_TRUE(xml_->FreeResult());
  EXPECT_EQ(xml_->GetResult()->record, nullptr);
  // The object frees a record still held when it goes.
  ASSERT_TRUE(xml_->LoadText("<Note code = \"4\" />", 19));
  // Deleted with a record still held.
  xml_.reset();
}

int CountLocksNamed(const char *name) {
  ILockFactory *locks = ProcessRoot()->GetLockFactory();
  int count = 0;
  // The lock list is a copy in memory the factory owns and must free with FreeMemory.
  LockInfo *infos = locks->GetLocks(&count);
  int named = 0;
  for (int i = 0; i < count; ++i) named += std::strcmp(infos[i].name, name) == 0;
  locks->FreeMemory(infos);
  return named;
}

TEST_F(EasyXmlTest, FactoriesMakeWorkingObjectsWithTheirLocks) {
  // Without a place for the result, no object is made.
  EXPECT_FALSE(NewEasyXML(ProcessRoot(), nullptr));
  const int before = CountLocksNamed("CEasyXML");
  CEasyXMLFactory factory(ProcessRoot());
  std::unique_ptr<IEasyXML> made(factory.CreateEasyXML("owner"));
  ASSERT_TRUE(made);
  // Each factory-made object registers one lock named CEasyXML.
  EXPECT_EQ(CountLocksNamed("CEasyXML"), before + 1);
  const Sample s = WorkedSample();
  EXPECT_EQ(Text(made.get(), md::class_of<Sample>(), &s, false), kWorkedElementForm);
  made.reset();
  // Deleting the object removes its lock from the list again.
  EXPECT_EQ(CountLocksNamed("CEasyXML"), before);

  // These pin the fresh object's answers as they stand.
  EXPECT_EQ(xml_->GetLoadState(), 0);
  EXPECT_STREQ(xml_->GetLoadText(), "");
  EXPECT_TRUE(xml_->Reserved18());
  EXPECT_EQ(xml_->Reserved19(), 0);
  // A null class or a null record gives null text, and a null length pointer is accepted.
  EXPECT_EQ(xml_->ToText(nullptr, &s, false, nullptr), nullptr);
  EXPECT_EQ(xml_->ToText(&md::class_of<Sample>(), nullptr, false, nullptr), nullptr);
}

// Two objects load on two threads at once, each its own kind of document with
// its own names and values; every record must be its thread's.
TEST_F(EasyXmlTest, TwoThreadsLoadAtOnce) {
  constexpr int kRounds = 300;
  auto sample_thread = [](int *wrong) {
    // Each thread makes its own object through its own short-lived factory.
    std::unique_ptr<IEasyXML> xml(CEasyXMLFactory(ProcessRoot()).CreateEasyXML("sample"));
    for (int i = 0; i < kRounds && xml; ++i) {
      const std::string text = "<Sample><id>" + std::to_string(i) +
                               "</id><name>alpha</name><ids>1</ids><ids>2</ids></Sample>";
      // The record is read from the object's result, checked, then replaced by the next round's
      // load.
      const Sample *s = xml->LoadText(text.data(), static_cast<int>(text.size()))
                            ? static_cast<const Sample *>(xml->GetResult()->record)
                            : nullptr;
      *wrong += !s || s->id != i || std::strcmp(s->name, "alpha") != 0 || s->ids.size() != 2;
    }
  };
  auto note_thread = [](int *wrong) {
    std::unique_ptr<IEasyXML> xml(CEasyXMLFactory(ProcessRoot()).CreateEasyXML("note"));
    for (int i = 0; i < kRounds && xml; ++i) {
      const std::string text =
          "<Note code = \"" + std::to_string(-i) + "\"><text>beta &amp; gamma</text></Note>";
      const Note *n = xml->LoadText(text.data(), static_cast<int>(text.size()))
                          ? static_cast<const Note *>(xml->GetResult()->record)
                          : nullptr;
      *wrong += !n || n->code != -i || n->text != "beta & gamma";
    }
  };
  int sample_wrong = 0;
  int note_wrong = 0;
  std::thread a(sample_thread, &sample_wrong);
  std::thread b(note_thread, &note_wrong);
  a.join();
  b.join();
  EXPECT_EQ(sample_wrong, 0);
  EXPECT_EQ(note_wrong, 0);
}

// ---- Every class of the test packages, both forms --------------------------------------

struct RoundTripCase {
  const md::md_class *cls;
  bool attribute_form;
};

std::vector<RoundTripCase> RoundTripCases() {
  std::vector<RoundTripCase> out;
  for (const md::md_package *package : kPackages) {
    // Every class of every package, each in both forms, two cases per class.
    for (uint32_t i = 0; i < package->class_count; ++i) {
      for (bool attribute_form : {false, true})
        out.push_back({&package->classes[i], attribute_form});
    }
  }
  return out;
}

void PrintTo(const RoundTripCase &c, std::ostream *out) {
  *out << c.cls->name << (c.attribute_form ? " attribute form" : " element form");
}

class EasyXmlRoundTripTest : public EasyXmlTest,
                             public testing::WithParamInterface<RoundTripCase> {};

TEST_P(EasyXmlRoundTripTest, EveryFieldComesBack) {
  const md::md_class &cls = *GetParam().cls;
  const testsupport::MdRoundTrip trip(kPackages);
  // MdRoundTrip calls the loader with each record it builds; here each is written in this case's
  // form and loaded back, and the fault list comes back empty when every field survives.
  std::vector<std::string> faults = trip.Run(cls, [&](const md::md_class &c, const void *source) {
    return Load(Text(c, source, GetParam().attribute_form));
  });
  EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);

  // The zero record too.
  MdRecord zero = testsupport::NewMdRecord(cls);
  MdRecord back = Load(Text(cls, zero.get(), GetParam().attribute_form));
  ASSERT_TRUE(back);
  EXPECT_TRUE(SameRecord(cls, zero.get(), back.get()));
}

INSTANTIATE_TEST_SUITE_P(TestPackages, EasyXmlRoundTripTest, testing::ValuesIn(RoundTripCases()),
                         [](const auto &info) {
                           // Names each case by class name and form, so a failure points at one
                           // class and one form.
                           return std::string(info.param.cls->name) +
                                  (info.param.attribute_form ? "Attribute" : "Element");
                         });

}  // namespace
}  // namespace easy_xml_test
