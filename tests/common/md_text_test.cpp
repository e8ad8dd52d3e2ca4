// Field text and record helpers: every field kind to text and back, enum and
// bit-set texts, binary escapes, record order and sorting, names, zero-fill
// and the record references that free themselves.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/md_object.h"
#include "common/md_text.h"
#include "common/str_buf.h"
#include "console_capture.h"
#include "md_packages/md_text_fixture.h"
#include "md_round_trip.h"

namespace md_text_test {
namespace {

// Descriptor of FtFixture from its md package; fields are found in it by name.
const md::md_class &Fixture() {
  return md::class_of<FtFixture>();
}

// A missing field name fails the test and yields an empty field instead of a null reference, so
// the test goes on.
const md::md_field &Field(const char *name) {
  const md::md_field *fld = md::find_fld(&Fixture(), name);
  if (!fld) {
    ADD_FAILURE() << "FtFixture has no field " << name;
    // Static so the reference handed back stays valid after return.
    static const md::md_field none{};
    return none;
  }
  return *fld;
}

void *At(void *record, const md::md_field &fld) {
  // Fields are reached by their byte offset inside the record.
  return static_cast<char *>(record) + fld.offset;
}

// The field's text, or "<null>"; the buffer starts with stale text so that
// every call shows it is cleared first.
std::string TextOf(const void *value, const md::md_field &fld) {
  CEasyStrBuf buf;
  buf.Set("stale");
  // fld_to_string returns null for kinds with no text form; those show as <null>.
  const char *text = md::fld_to_string(value, &fld, &buf);
  return text ? text : "<null>";
}

std::string TextOf(FtFixture &record, const char *field) {
  return TextOf(At(&record, Field(field)), Field(field));
}

// string_to_fld writes through the field's offset and returns false when the kind has no text
// form.
bool Store(FtFixture &record, const char *field, const char *text) {
  return md::string_to_fld(&Field(field), At(&record, Field(field)), text);
}

GUID SampleGuid() {
  // As text this is 01234567-89ab-cdef-0102-030405060708: lower-case hex, with Data4 split into 2
  // and 6 bytes.
  return GUID{0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
}

// ---- Every kind of the fixture, both ways -----------------------------------

struct WriteCase {
  // Field name in FtFixture.
  const char *field;
  // Sets the value in a fresh record.
  std::function<void(FtFixture &)> set;
  // Text the value must be written as.
  std::string text;
  // The text after that text is read back and written again; "=" when the
  // value itself comes back.
  std::string reread = "=";
};

// Each case sets one field, checks its text, reads that text into a fresh record and writes it
// again. Where the value should come back, fld_less is asked both ways; neither being less means
// the two values sort as equal.
TEST(MdFieldText, WritesEachKindAndReadsItBack) {
  // A stamp of 0 or below writes as empty text, which reads back as 0; an enum value with no name
  // is written as its number; mode 5 names two items, so with mode 1 being FT_MODE_A, FT_MODE_B is
  // bit 4; strings are written raw, quotes and line breaks included.
  const WriteCase cases[] = {
      {"port", [](FtFixture &r) { r.port = 40000; }, "40000"},
      {"delta", [](FtFixture &r) { r.delta = -2; }, "-2"},
      {"count", [](FtFixture &r) { r.count = INT32_MIN; }, "-2147483648"},
      {"offset", [](FtFixture &r) { r.offset = -7; }, "-7"},
      {"size", [](FtFixture &r) { r.size = 3000000000u; }, "3000000000"},
      {"size", [](FtFixture &r) { r.size = UINT32_MAX; }, "4294967295"},
      {"stamp", [](FtFixture &r) { r.stamp = 0; }, ""},
      {"stamp", [](FtFixture &r) { r.stamp = -5; }, "", ""},
      {"stamp", [](FtFixture &r) { r.stamp = 1; }, "1970-01-01 00:00:01"},
      {"stamp", [](FtFixture &r) { r.stamp = INT32_MAX; }, "2038-01-19 03:14:07"},
      {"enabled", [](FtFixture &r) { r.enabled = true; }, "true"},
      {"enabled", [](FtFixture &r) { r.enabled = false; }, "false"},
      {"ratio", [](FtFixture &r) { r.ratio = 1.5; }, "1.500000"},
      {"ratio", [](FtFixture &r) { r.ratio = -0.25; }, "-0.250000"},
      {"color", [](FtFixture &r) { r.color = FT_GREEN; }, "FT_GREEN"},
      {"color", [](FtFixture &r) { r.color = FT_NONE; }, "FT_NONE"},
      {"color", [](FtFixture &r) { r.color = static_cast<FtColor>(3); }, "3"},
      {"mode", [](FtFixture &r) { r.mode = static_cast<FtMode>(5); }, "FT_MODE_A | FT_MODE_B"},
      // No item names bit 2: it is written as a number and dropped when read.
      {"mode", [](FtFixture &r) { r.mode = static_cast<FtMode>(2); }, "2", "0"},
      {"flags", [](FtFixture &r) { r.flags = static_cast<FtFlags>(0); }, "0"},
      // Only items whose bits are all set are named, so the value reads back
      // whole; the all-bits item would otherwise turn it into all bits.
      {"flags", [](FtFixture &r) { r.flags = static_cast<FtFlags>(9); }, "FT_READ | FT_EXEC"},
      {"guid", [](FtFixture &r) { r.guid = SampleGuid(); }, "01234567-89ab-cdef-0102-030405060708"},
      {"title", [](FtFixture &r) { r.title = "hello, \"world\"\n"; }, "hello, \"world\"\n"},
      {"title", [](FtFixture &r) { r.title.clear(); }, ""},
      {"code", [](FtFixture &r) { std::strcpy(r.code, "abc"); }, "abc"},
      // A full text array has no NUL; the text stops at its end, not in the
      // next field, and reading it back keeps room for the NUL.
      {"code",
       [](FtFixture &r) {
         // All eight bytes used, with no room for a NUL.
         std::memcpy(r.code, "ABCDEFGH", 8);
         // name is given text so a read that ran past code would show zz.
         std::strcpy(r.name, "zz");
       },
       "ABCDEFGH", "ABCDEFG"},
      {"digest",
       [](FtFixture &r) {
         // 0x41 prints as A, the zero byte and 0xC8 each become a backslash and two upper-case hex
         // digits, the backslash is doubled and the tab stays as it is.
         const unsigned char bytes[] = {0x41, 0x00, 0x5C, 0x09, 0xC8};
         std::memcpy(r.digest, bytes, sizeof bytes);
       },
       "A\\00\\\\\t\\C8"},
      {"digest", [](FtFixture &) {}, "\\00\\00\\00\\00\\00"},
      {"blob",
       [](FtFixture &r) {
         r.blob = {'\x41', '\0', '\x5C', '\x09', '\xC8'};
       },
       "A\\00\\\\\t\\C8"},
      {"blob",
       [](FtFixture &r) {
         // CR, LF and space stay raw, while 0x7F and 0x1F are escaped.
         r.blob = {'\r', '\n', '\x7F', '\x1F', ' '};
       },
       "\r\n\\7F\\1F "},
      {"blob", [](FtFixture &r) { r.blob.clear(); }, ""},
      // Only byte vectors have a text form.
      {"ids",
       [](FtFixture &r) {
         // A vector of ints has no text form, so writing gives null and reading refuses.
         r.ids = {1, 2};
       },
       "<null>", "<null>"},
      {"tags", [](FtFixture &r) { r.tags = {"a"}; }, "<null>", "<null>"},
      {"items", [](FtFixture &r) { r.items.resize(1); }, "<null>", "<null>"},
  };
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(std::string(c.field) + " -> " + c.text);
    FtFixture record;
    c.set(record);
    EXPECT_EQ(TextOf(record, c.field), c.text);

    FtFixture back;
    const bool has_text = c.text != "<null>";
    // Storing refuses exactly the kinds whose text is null.
    EXPECT_EQ(Store(back, c.field, c.text.c_str()), has_text);
    if (!has_text) continue;
    // Cases without a reread expect their own text back.
    const std::string reread = c.reread == "=" ? c.text : c.reread;
    EXPECT_EQ(TextOf(back, c.field), reread);
    if (c.reread == "=") {
      const md::md_field &f = Field(c.field);
      // Neither value orders before the other, so the read-back value equals the original in
      // fld_less's order.
      EXPECT_FALSE(md::fld_less(&f, At(&record, f), At(&back, f)));
      EXPECT_FALSE(md::fld_less(&f, At(&back, f), At(&record, f)));
    }
  }
}

struct ReadCase {
  const char *field;
  const char *input;
  std::string text;  // the field's text afterwards
  // False for kinds whose text is refused.
  bool stored = true;
};

// Reading takes a 0x or 0X prefix as hex, skips leading blanks, reads text that is no number as 0,
// and keeps only the low bits of a number wider than the field: 70000 - 65536 = 4464 for the
// 16-bit port, and 0xFFFF in the signed 16-bit delta is -1.
TEST(MdFieldText, ReadsTextsAsTheSystemWritesThem) {
  // TRUE and False are read regardless of case; otherwise a leading non-zero number is true, so 1x
  // is true and yes is false. A GUID may be 32 hex digits without dashes, and too few digits give
  // all zeros. code keeps 7 characters and its NUL; digest keeps at most 5 bytes and leaves the
  // rest as they were, here zero.
  const ReadCase cases[] = {
      {"count", "0x10", "16"},
      {"count", "0X7fffffff", "2147483647"},
      {"count", " 42", "42"},
      {"count", "-5", "-5"},
      {"count", "abc", "0"},
      {"count", "", "0"},
      {"size", "4294967295", "4294967295"},
      {"size", "3000000000", "3000000000"},
      {"size", "0xFFFFFFFF", "4294967295"},
      {"size", "4294967296", "0"},  // cut to the field's 32 bits
      {"port", "70000", "4464"},    // cut to 16 bits
      {"port", "0xFFFF", "65535"},
      {"delta", "0xFFFF", "-1"},
      {"enabled", "TRUE", "true"},
      {"enabled", "False", "false"},
      {"enabled", "2", "true"},
      {"enabled", "1x", "true"},
      {"enabled", "0", "false"},
      {"enabled", "yes", "false"},
      {"ratio", "2.5", "2.500000"},
      {"ratio", "1e3", "1000.000000"},
      {"ratio", "abc", "0.000000"},
      {"stamp", "2013-11-06 10:20:30", "2013-11-06 10:20:30"},
      {"stamp", "1", "1970-01-01 00:00:01"},
      {"stamp", "not a time", ""},
      {"color", "FT_BLUE", "FT_BLUE"},
      {"color", "0x10", "16"},
      {"color", "FT_RED | FT_BLUE", "FT_RED"},
      {"color", "nothing", "FT_NONE"},  // names nothing, is no number: 0
      {"color", "ft_blue", "FT_NONE"},  // names are case-sensitive
      {"mode", "FT_MODE_A | 8", "FT_MODE_A"},
      {"mode", "FT_MODE_B,FT_MODE_A", "FT_MODE_A | FT_MODE_B"},
      {"guid", "01234567-89AB-CDEF-0102-030405060708", "01234567-89ab-cdef-0102-030405060708"},
      {"guid", "0123456789abcdef0102030405060708", "01234567-89ab-cdef-0102-030405060708"},
      {"guid", "0123", "00000000-0000-0000-0000-000000000000"},
      {"code", "abcdefghij", "abcdefg"},
      {"title", "", ""},
      {"digest", "\\41\\42", "AB\\00\\00\\00"},
      {"digest", "ABCDEFG", "ABCDE"},
      {"blob", "\\4A\\\\", "J\\\\"},
      {"nested", "anything", "", false},
  };
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.input);
    FtFixture record;
    // The store result first, then the text the field now holds.
    EXPECT_EQ(Store(record, c.field, c.input), c.stored);
    testsupport::CaptureConsole();  // a nested record's text is refused aloud
    const std::string text = TextOf(record, c.field);
    // Ends the capture; the console text is not checked here.
    testsupport::CapturedConsole();
    EXPECT_EQ(text, c.text);
  }
}

// A refused escape leaves a fixed byte array as it was but empties a byte vector, and Store still
// reports success for both.
TEST(MdFieldText, BadBinaryTextEmptiesAVectorAndLeavesAnArray) {
  const unsigned char before[] = {1, 2, 3, 4, 5};
  // A non-hex escape, a trailing backslash, an escape with one digit, one with a lower-case digit,
  // and empty text.
  for (const char *bad : {"\\x41", "A\\", "\\4", "\\4a", ""}) {
    SCOPED_TRACE(bad);
    FtFixture record;
    std::memcpy(record.digest, before, sizeof before);
    record.blob = {'k', 'e', 'p', 't'};
    EXPECT_TRUE(Store(record, "digest", bad));
    EXPECT_EQ(std::memcmp(record.digest, before, sizeof before), 0);
    EXPECT_TRUE(Store(record, "blob", bad));
    EXPECT_TRUE(record.blob.empty());
  }
  // A short text overwrites only the bytes it gives.
  FtFixture record;
  std::memcpy(record.digest, before, sizeof before);
  // This text decodes to one byte, so only digest[0] changes.
  EXPECT_TRUE(Store(record, "digest", "\\FF"));
  const unsigned char after[] = {0xFF, 2, 3, 4, 5};
  EXPECT_EQ(std::memcmp(record.digest, after, sizeof after), 0);
}

// Texts arrive as literals, database columns and XML attributes: reading one
// must never write to it.
TEST(MdFieldText, ReadsTextFromReadOnlyMemory) {
  // One page is the smallest unit mprotect changes.
  const long page = sysconf(_SC_PAGESIZE);
  // A private anonymous page, writable while the text is copied in.
  void *map = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char *text = static_cast<char *>(map);
  std::strcpy(text, "A\\00\\\\\t\\C8");
  // From here on, any write into the text would fault and end the test run.
  ASSERT_EQ(mprotect(map, page, PROT_READ), 0);

  FtFixture record;
  EXPECT_TRUE(Store(record, "blob", text));
  // The blob gets the five decoded bytes while the text itself stays untouched.
  EXPECT_EQ(record.blob, (std::vector<char>{'\x41', '\0', '\x5C', '\x09', '\xC8'}));
  EXPECT_TRUE(Store(record, "digest", text));
  const unsigned char bytes[] = {0x41, 0x00, 0x5C, 0x09, 0xC8};
  EXPECT_EQ(std::memcmp(record.digest, bytes, sizeof bytes), 0);
  EXPECT_TRUE(Store(record, "title", text));
  // title takes the text raw, backslashes and all.
  EXPECT_EQ(record.title, text);
  munmap(map, page);
}

// Every field with a text form, filled with awkward values (quotes, control
// bytes, UTF-8, values above the signed range), survives text and back.
TEST(MdFieldText, EveryTextFieldOfTheFixtureRoundTrips) {
  // The round trip draws its classes from the fixture's package.
  const md::md_package *packages[] = {&md_text_fixture::package()};
  testsupport::MdRoundTrip round_trip(packages);
  // Nested records and vectors other than bytes have no text form; FtFlags
  // names its all-bits item for any value, which reads back as all bits.
  const auto carried = [](const md::md_field &f) {
    // Nested records have no text form.
    if (f.type == md::TYPE_CLASS) return false;
    // Of the vectors, only byte vectors have one.
    if (f.container == md::CONTAINER_VECTOR && f.type != md::TYPE_CHAR) return false;
    // flags is left out for the reason given above.
    return std::strcmp(f.name, "flags") != 0;
  };
  // Builds a new record of cls and fills each carried field from the source only through its text.
  const auto trip = [&](const md::md_class &cls, const void *source) {
    testsupport::MdRecord result = testsupport::NewMdRecord(cls);
    // One buffer serves every field, since fld_to_string clears it before writing.
    CEasyStrBuf buf;
    for (uint32_t i = 0; i < cls.field_count; ++i) {
      const md::md_field &f = cls.fields[i];
      if (!carried(f)) continue;
      const char *text = md::fld_to_string(static_cast<const char *>(source) + f.offset, &f, &buf);
      EXPECT_NE(text, nullptr) << f.name;
      // Each text is read into the same field of the new record.
      EXPECT_TRUE(md::string_to_fld(&f, At(result.get(), f), text)) << f.name;
    }
    return result;
  };
  for (const md::md_class *cls : {&md::class_of<FtFixture>(), &md::class_of<FtNested>()}) {
    // Run gives back one text per fault it found, each reported as its own failure.
    for (const std::string &fault : round_trip.Run(*cls, trip, carried)) ADD_FAILURE() << fault;
  }
}

// Kinds no record declares, and enums stored narrower than 32 bits, through
// hand-made fields.
md::md_field ScalarField(md::field_type type, uint32_t elem_size, const char *type_name = "",
                         const md::md_enum *e = nullptr) {
  // A zeroed field named value, at offset 0, with one element of the given kind and width.
  md::md_field f{};
  f.name = "value";
  f.type = type;
  f.type_name = type_name;
  f.elem_size = elem_size;
  f.count = 1;
  f.enum_desc = e;
  return f;
}

TEST(MdFieldText, KindsNoRecordDeclares) {
  const md::md_field int64 = ScalarField(md::TYPE_INT64, 8, "__int64");
  int64_t big = 0;
  // -9000000000 needs more than 32 bits, so all 64 must be read and written.
  EXPECT_TRUE(md::string_to_fld(&int64, &big, "-9000000000"));
  EXPECT_EQ(big, -9000000000);
  EXPECT_EQ(TextOf(&big, int64), "-9000000000");

  const md::md_field real = ScalarField(md::TYPE_FLOAT, 4, "float");
  float f = 0;
  EXPECT_TRUE(md::string_to_fld(&real, &f, "0.5"));
  EXPECT_EQ(f, 0.5f);
  // Floats are written with six decimals, like doubles.
  EXPECT_EQ(TextOf(&f, real), "0.500000");

  const md::md_field text_ptr = ScalarField(md::TYPE_POINTER, sizeof(void *), "char*");
  const char *p = "pointed";
  // A char* field is written as the text it points to.
  EXPECT_EQ(TextOf(&p, text_ptr), "pointed");
  p = nullptr;
  // A null char* writes as 0.
  EXPECT_EQ(TextOf(&p, text_ptr), "0");

  const md::md_field other_ptr = ScalarField(md::TYPE_POINTER, sizeof(void *), "void*");
  uintptr_t address = 0x1234;
  // Other pointers are written in hex with an upper-case 0X prefix and at least eight digits.
  EXPECT_EQ(TextOf(&address, other_ptr), "0X00001234");
  address = uintptr_t{0x123456789A};  // the upper half is printed too
  EXPECT_EQ(TextOf(&address, other_ptr), "0X123456789A");
  // Reading a pointer takes hex text too.
  EXPECT_TRUE(md::string_to_fld(&other_ptr, &address, "0xFFFFFFFFF0"));
  EXPECT_EQ(address, uintptr_t{0xFFFFFFFFF0});
}

TEST(MdFieldText, EnumsStoredInOneOrTwoBytes) {
  // FtColor's items serve as the names for every width.
  const md::md_enum &color = md::enum_of<FtColor>();
  struct Case {
    uint32_t width;
    const char *text;
    // Expected storage after the read; 0xEE marks bytes that must stay untouched.
    uint8_t bytes[4];
    std::string reads_as;
  };
  // -2 in two bytes is 0xFE then 0xFF, low byte first, and every byte past the width keeps its
  // 0xEE.
  const Case cases[] = {
      {1, "FT_BLUE", {4, 0xEE, 0xEE, 0xEE}, "FT_BLUE"},
      {1, "200", {200, 0xEE, 0xEE, 0xEE}, "200"},  // one byte is unsigned
      {2, "FT_GREEN", {2, 0, 0xEE, 0xEE}, "FT_GREEN"},
      {2, "-2", {0xFE, 0xFF, 0xEE, 0xEE}, "-2"},  // two bytes are signed
      {4, "FT_RED", {1, 0, 0, 0}, "FT_RED"},
      // No such width: nothing is stored, and the value reads as 0.
      {3, "FT_RED", {0xEE, 0xEE, 0xEE, 0xEE}, "FT_NONE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + c.text);
    const md::md_field f = ScalarField(md::TYPE_ENUM, c.width, "int", &color);
    uint8_t storage[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Store reports success even for the width it cannot store.
    EXPECT_TRUE(md::string_to_fld(&f, storage, c.text));
    EXPECT_EQ(std::memcmp(storage, c.bytes, 4), 0);
    EXPECT_EQ(TextOf(storage, f), c.reads_as);
  }
}

TEST(MdFieldText, RefusesTypesWithoutATextForm) {
  // TYPE_CLASS, the first number past it, and two values out of range.
  for (int type : {int{md::TYPE_CLASS}, 14, -1, 200}) {
    SCOPED_TRACE(type);
    const md::md_field f = ScalarField(static_cast<md::field_type>(type), 4, "Thing");
    int32_t value = 7;
    EXPECT_FALSE(md::string_to_fld(&f, &value, "1"));
    // The refused read leaves the value untouched.
    EXPECT_EQ(value, 7);
    testsupport::CaptureConsole();
    const std::string text = TextOf(&value, f);
    const std::string console = testsupport::CapturedConsole();
    EXPECT_EQ(text, "");
    // The refusal is printed on one line as the function's name, the name type_name gives, the
    // field's type name and the number.
    EXPECT_EQ(console, std::string("'md::fld_to_string' don't support: ") + md::type_name(type) +
                           ", Thing, " + std::to_string(type) + "\n");
  }
}

TEST(MdFieldText, TypeNamesInCodeOrder) {
  const char *const names[] = {"TYPE_CHAR",    "TYPE_BOOL",   "TYPE_SHORT", "TYPE_INT",
                               "TYPE_LONG",    "TYPE_INT64",  "TYPE_FLOAT", "TYPE_DOUBLE",
                               "TYPE_TIME_T",  "TYPE_STRING", "TYPE_ENUM",  "TYPE_GUID",
                               "TYPE_POINTER", "TYPE_CLASS"};
  // Types 0 to 13 map to these names in order; TYPE_CLASS is the last, 13.
  for (int type = 0; type < 14; ++type) EXPECT_STREQ(md::type_name(type), names[type]);
  EXPECT_STREQ(md::type_name(md::TYPE_CLASS), "TYPE_CLASS");
  // Anything outside 0..13, both int extremes included, gives UNKNOW.
  for (int type : {-1, 14, 64, INT_MIN, INT_MAX}) EXPECT_STREQ(md::type_name(type), "UNKNOW");
}

// ---- Enumerations and bit sets ------------------------------------------------

TEST(MdEnumText, ValuesToNames) {
  struct Case {
    const char *field;
    int value;
    const char *text;
  };
  // A plain enumeration writes its item's name or, failing that, the number. A bit set names each
  // item whose bits all lie in the value and writes the number only when none does; mode 23 leaves
  // its unnamed bit 2 out of the text.
  const Case cases[] = {
      {"color", FT_RED, "FT_RED"},
      {"color", FT_BLUE, "FT_BLUE"},
      {"color", -1, "-1"},
      {"color", 3, "3"},
      {"mode", 1, "FT_MODE_A"},
      {"mode", 5, "FT_MODE_A | FT_MODE_B"},
      {"mode", 0, "0"},
      {"mode", 2, "2"},  // no item shares a bit
      {"mode", 23, "FT_MODE_A | FT_MODE_B | FT_MODE_C"},
      {"flags", 2, "FT_WRITE"},  // a two-bit item needs both its bits
      {"flags", 3, "FT_READ | FT_WRITE | FT_RW"},
      {"flags", 16, "16"},  // no item lies wholly in the value
      {"flags", -1, "FT_READ | FT_WRITE | FT_RW | FT_EXEC | FT_ALL"},
  };
  // Starts stale: enum_to_string replaces the text rather than appending to it.
  std::string out = "stale";
  for (const Case &c : cases) {
    md::enum_to_string(&Field(c.field), c.value, &out);
    EXPECT_EQ(out, c.text) << c.field << " " << c.value;
  }
}

TEST(MdEnumText, NamesToValues) {
  struct Case {
    const char *field;
    std::string text;
    int value;
  };
  // A plain enumeration reads one whole name or a leading number: FT_REDX names nothing and 12abc
  // gives 12. A bit set ORs every name it finds and skips the rest, and a number keeps only whole
  // items: flags 7 reads as 3 because no item lies in bit 4, while -1 stays -1 since FT_ALL covers
  // every bit.
  const Case cases[] = {
      {"color", "FT_GREEN", FT_GREEN},
      {"color", "  FT_BLUE  ", FT_BLUE},
      {"color", "FT_RED | FT_BLUE", FT_RED},  // a plain enumeration reads one name
      {"color", "bogus FT_BLUE", 0},          // ... the first one only
      {"color", "FT_REDX", 0},
      {"color", "0x10", 16},
      {"color", "0X1f", 31},
      {"color", "-3", -3},
      {"color", "12abc", 12},
      {"color", "", 0},
      {"mode", "FT_MODE_A|FT_MODE_B", 5},
      {"mode", "FT_MODE_B, bogus, FT_MODE_A", 5},
      {"mode", "FT_MODE_A | 8", FT_MODE_A},  // runs that name nothing are ignored
      // A number keeps only the bits its items name, wholly.
      {"mode", "8", 0},
      {"mode", "0x6", FT_MODE_B},
      {"mode", "21", 21},
      {"flags", "7", 3},
      {"flags", "16", 0},
      {"flags", "-1", -1},
      {"flags", "FT_RW", 3},
      {"flags", "FT_ALL", -1},
      {"flags", "FT_READ | FT_EXEC", 9},
      // Only the first 31 characters are read as a number.
      {"mode", "0x" + std::string(28, '0') + "12", 1},
  };
  for (const Case &c : cases) {
    // The text is passed as a begin and end pair; the last case, 32 characters, is read as its
    // first 31, 0x then 28 zeros then 1, which gives 1.
    const char *begin = c.text.c_str();
    EXPECT_EQ(md::string_to_enum(&Field(c.field), begin, begin + c.text.size()), c.value)
        << c.field << " " << c.text;
  }
  // The end bounds the text: "FT_MODE_AB" cut after "FT_MODE_A".
  const char *text = "FT_MODE_AB";
  EXPECT_EQ(md::string_to_enum(&Field("mode"), text, text + 9), FT_MODE_A);
}

// Whatever number a bit set is read from, the value read writes back as a
// text that reads back as that value: what a reader uses is what it passes on.
TEST(MdEnumText, BitSetReadWritesBackAsItself) {
  // Both bit sets, over numbers from -2 to 40, negatives included.
  for (const char *field : {"mode", "flags"}) {
    for (int number = -2; number <= 40; ++number) {
      const std::string text = std::to_string(number);
      // Unnamed bits are dropped here, so read may differ from number.
      const int read = md::string_to_enum(&Field(field), text.data(), text.data() + text.size());
      std::string written;
      md::enum_to_string(&Field(field), read, &written);
      // Writing read out and reading that text must give read again.
      EXPECT_EQ(md::string_to_enum(&Field(field), written.data(), written.data() + written.size()),
                read)
          << field << " " << number << " read as " << read << ", written " << written;
    }
  }
}

TEST(MdEnumText, SplitsIdentifierRuns) {
  // Holds a dummy run beforehand: afterwards only the five words remain, so the list is replaced,
  // not appended to.
  std::vector<md::text_range> runs = {{nullptr, nullptr}};
  // Identifiers are runs of letters, digits and underscores; the comma, blanks, hyphen and tab
  // only separate them.
  const std::string text = "a1, _b  c-d\tZ9";
  ASSERT_TRUE(md::split_identifiers(text.c_str(), static_cast<int>(text.size()), &runs));
  std::vector<std::string> words;
  for (const md::text_range &run : runs) words.emplace_back(run.first, run.second);
  EXPECT_EQ(words, (std::vector<std::string>{"a1", "_b", "c", "d", "Z9"}));

  // Text with no identifier still succeeds and leaves the list empty.
  EXPECT_TRUE(md::split_identifiers(",, |", 4, &runs));
  EXPECT_TRUE(runs.empty());
  // Only the given length is read: 0 gives no runs even though abc follows.
  EXPECT_TRUE(md::split_identifiers("abc", 0, &runs));
  EXPECT_TRUE(runs.empty());
}

// ---- Binary bytes as text -----------------------------------------------------

TEST(MdBinaryText, EscapesAndDecodesTheExample) {
  const char bytes[] = {'\x41', '\x00', '\x5C', '\x09', '\xC8'};
  CEasyStrBuf buf;
  // bin_to_text appends to what the buffer holds, unlike fld_to_string, and returns the whole
  // buffer text.
  buf.Set("x:");
  EXPECT_STREQ(md::bin_to_text(bytes, 5, &buf), "x:A\\00\\\\\t\\C8");  // appends
  // Zero bytes append nothing.
  EXPECT_STREQ(md::bin_to_text(bytes, 0, &buf), "x:A\\00\\\\\t\\C8");

  // 1 + 3 + 2 + 1 + 3 = 10 characters: A, the escape for the zero byte, the doubled backslash, the
  // tab and the escape for 0xC8.
  char text[] = "A\\00\\\\\t\\C8";
  ASSERT_EQ(std::strlen(text), 10u);
  int len = -1;
  // Decodes in place, writing the 5 bytes over the front of the text.
  ASSERT_TRUE(md::unescape_bin(text, 10, &len));
  ASSERT_EQ(len, 5);
  EXPECT_EQ(std::memcmp(text, bytes, 5), 0);
}

TEST(MdBinaryText, DecoderRefusesWhatItDoesNotKnow) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // An escape needs two upper-case hex digits or a second backslash; anything else after a
  // backslash, a backslash at the end, or empty text is refused. Plain characters pass unchanged.
  const Case cases[] = {
      {"\\x41", false, ""}, {"A\\", false, ""},       {"\\4", false, ""},
      {"\\4a", false, ""},  {"\\4A", true, "\x4A"},   {"\\\\", true, "\\"},
      {"", false, ""},      {"ab\\", false, ""},      {"\\FF\\00", true, std::string("\xFF\0", 2)},
      {"\\G0", false, ""},  {"plain", true, "plain"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    // Starts at -1; a refusal must still set it, to 0.
    int len = -1;
    EXPECT_EQ(md::unescape_bin(text.data(), static_cast<int>(text.size()), &len), c.ok);
    EXPECT_EQ(len, static_cast<int>(c.bytes.size()));
    if (c.ok) {
      // The decoded bytes lie at the start of the buffer.
      EXPECT_EQ(text.substr(0, len), c.bytes);
    }
    std::string again = c.text;
    // unescape_bin_len gets its own copy of the text and must give the same length, 0 when
    // refused.
    EXPECT_EQ(md::unescape_bin_len(again.data(), static_cast<int>(again.size())), len);
  }
}

TEST(MdBinaryText, EveryByteSurvivesALargeBlock) {
  // 300 KiB: escapes of one, two and three characters land on every position
  // of the appending chunks.
  std::string bytes;
  // Within each block of 256, i * 7 runs through all 256 byte values since 7 is odd, and i / 256
  // shifts the block, so zeros, backslashes and control bytes occur throughout.
  for (int i = 0; i < 300 * 1024; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
  CEasyStrBuf buf;
  const char *text = md::bin_to_text(bytes.data(), static_cast<int>(bytes.size()), &buf);
  ASSERT_NE(text, nullptr);
  std::string copy = text;
  // Every zero byte was escaped, so the text holds no NUL and survives as a C string.
  EXPECT_EQ(copy.find('\0'), std::string::npos);
  int len = 0;
  ASSERT_TRUE(md::unescape_bin(copy.data(), static_cast<int>(copy.size()), &len));
  // Decoding gives back all 307200 bytes unchanged.
  EXPECT_EQ(copy.substr(0, len), bytes);
}

TEST(MdBinaryText, HexDigitsInEitherCase) {
  // The characters just outside the digit and letter ranges, and G and g, are not hex.
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'A', 10}, {'a', 10}, {'F', 15},
                                        {'f', 15}, {'G', -1}, {'g', -1}, {'/', -1}, {':', -1},
                                        {'@', -1}, {'`', -1}, {'\0', -1}};
  for (const auto &[c, value] : cases) EXPECT_EQ(md::hex_value(c), value) << c;
}

TEST(MdBinaryText, EscapesQuotesAndLineBreaks) {
  struct Case {
    std::string text;
    bool crlf;
    const char *escaped;  // null: returned as it is
  };
  // Quotes and backslashes are always escaped; CR and LF only when crlf is set. With nothing to
  // escape, the input pointer comes back.
  const Case cases[] = {
      {"plain text", true, nullptr},
      {"line\r\n", false, nullptr},
      {"", true, nullptr},
      {"say \"hi\"", false, "say \\\"hi\\\""},
      {"a\\b", false, "a\\\\b"},
      {"l1\r\nl2", true, "l1\\r\\nl2"},
      {"\"\"\"", true, "\\\"\\\"\\\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    // A new buffer is made only when something needs escaping; it is released with free_text.
    char *out = md::escape_text(text.data(), text.size(), c.crlf);
    if (!c.escaped) {
      EXPECT_EQ(out, text.data());
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, text.data());
    EXPECT_STREQ(out, c.escaped);
    // The input text is left as it was.
    EXPECT_EQ(text, c.text);
    md::free_text(out);
  }
  // Only the first len bytes are looked at.
  char quoted[] = "ab\"";
  // The quote lies past the two bytes read, so the input comes back unchanged.
  EXPECT_EQ(md::escape_text(quoted, 2, false), quoted);
}

// ---- Record order -------------------------------------------------------------

bool Less(const char *field, FtFixture &a, FtFixture &b) {
  // Compares one field of two records with fld_less.
  const md::md_field &f = Field(field);
  return md::fld_less(&f, At(&a, f), At(&b, f));
}

TEST(MdRecordOrder, FieldsCompareByCountThenValue) {
  FtFixture a, b;
  // Two elements against three.
  a.blob = {'\x09', '\x09'};
  b.blob = {'\x01', '\x01', '\x01'};
  EXPECT_TRUE(Less("blob", a, b));  // fewer elements first, whatever they hold
  EXPECT_FALSE(Less("blob", b, a));
  // Now both hold two: the first differing byte decides, 0x01 before 0x09.
  b.blob = {'\x01', '\xFF'};
  EXPECT_TRUE(Less("blob", b, a));
  a.blob = {'\x01', '\x01'};
  // 0x01 before 0xFF, whereas as a signed char 0xFF would be -1 and come first.
  EXPECT_TRUE(Less("blob", a, b));  // bytes compare unsigned

  a.ids = {5, 1};
  b.ids = {5, -1};
  // int vectors compare signed: -1 before 1 in the second element.
  EXPECT_TRUE(Less("ids", b, a));
  a.tags = {"x", "apple"};
  b.tags = {"x", "banana"};
  EXPECT_TRUE(Less("tags", a, b));
  EXPECT_FALSE(Less("tags", b, a));

  std::strcpy(a.code, "ab");
  std::strcpy(b.code, "b");
  // Text arrays compare as text: ab before b, whatever the lengths.
  EXPECT_TRUE(Less("code", a, b));
  a.guid = SampleGuid();
  b.guid = SampleGuid();
  // Only the last GUID byte differs, and 8 before 9 decides.
  b.guid.Data4[7] = 9;
  EXPECT_TRUE(Less("guid", a, b));
  EXPECT_FALSE(Less("guid", b, a));
}

TEST(MdRecordOrder, AFullTextArrayIsComparedWithinItsBytes) {
  FtFixture a, b;
  std::memcpy(a.code, "ABCDEFGH", 8);
  std::memcpy(b.code, "ABCDEFGH", 8);
  std::strcpy(a.name, "a");  // the bytes that follow a full array
  std::strcpy(b.name, "b");
  // Equal in code's eight bytes; the difference in name does not count.
  EXPECT_FALSE(Less("code", a, b));
  EXPECT_FALSE(Less("code", b, a));
}

TEST(MdRecordOrder, NaNOrdersFirst) {
  FtFixture nan, one, other_nan;
  nan.ratio = std::numeric_limits<double>::quiet_NaN();
  other_nan.ratio = nan.ratio;
  one.ratio = 1.0;
  // NaN orders before every number; two NaNs order neither way.
  EXPECT_TRUE(Less("ratio", nan, one));
  EXPECT_FALSE(Less("ratio", one, nan));
  EXPECT_FALSE(Less("ratio", nan, other_nan));

  const md::md_field real = ScalarField(md::TYPE_FLOAT, 4, "float");
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), -1.0f};
  // The float kind also orders NaN first, even before -1.
  EXPECT_TRUE(md::fld_less(&real, &values[0], &values[1]));
  EXPECT_FALSE(md::fld_less(&real, &values[1], &values[0]));
}

TEST(MdRecordOrder, NestedRecordsCompareByTheirOwnFields) {
  FtFixture a, b;
  a.nested = {1, "zzz"};
  b.nested = {2, "aaa"};
  EXPECT_TRUE(Less("nested", a, b));  // rank comes first in FtNested
  EXPECT_FALSE(Less("nested", b, a));
  b.nested.rank = 1;
  // With equal ranks the label decides, aaa before zzz.
  EXPECT_TRUE(Less("nested", b, a));

  a.items = {{1, "x"}, {2, "b"}};
  b.items = {{1, "x"}, {2, "a"}};
  // Vectors of records compare element by element; the second element's label decides.
  EXPECT_TRUE(Less("items", b, a));
  EXPECT_FALSE(Less("items", a, b));

  // A class the owner's package does not declare cannot be ordered.
  md::md_field unknown = Field("nested");
  unknown.type_name = "FtNoSuchClass";
  // nested_class finds FtNested through the field's type_name; an unknown name finds nothing.
  EXPECT_EQ(md::nested_class(&unknown), nullptr);
  // Without the class neither order holds, so both calls are false.
  EXPECT_FALSE(md::fld_less(&unknown, &b.nested, &a.nested));
  EXPECT_FALSE(md::fld_less(&unknown, &a.nested, &b.nested));
  EXPECT_EQ(md::nested_class(&Field("nested")), &md::class_of<FtNested>());
}

bool Equal(const char *field, FtFixture &a, FtFixture &b) {
  // Compares one field of two records with fld_equal.
  return md::fld_equal(&Field(field), At(&a, Field(field)), At(&b, Field(field)));
}

// One change to a record of a pair, and whether the field still compares equal.
struct EqualCase {
  const char *what;
  const char *field;
  std::function<void(FtFixture &a, FtFixture &b)> set;
  // Expected result, checked in both argument orders.
  bool equal;
};

TEST(MdFieldEqual, EachKindOfField) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const EqualCase cases[] = {
      {"texts alike up to the NUL, junk after it", "code",
       [](FtFixture &a, FtFixture &b) {
         // Both hold ab and a NUL; only what follows the NUL differs.
         std::memcpy(a.code, "ab\0xyzw", 8);
         std::memcpy(b.code, "ab\0qqqq", 8);
       },
       true},
      {"texts differing in case", "name",
       [](FtFixture &a, FtFixture &b) {
         std::strcpy(a.name, "Alice");
         std::strcpy(b.name, "alice");
       },
       false},
      {"a text and a longer one", "name",
       [](FtFixture &a, FtFixture &b) {
         std::strcpy(a.name, "Alice");
         std::strcpy(b.name, "Alice2");
       },
       false},
      {"full text arrays", "code",
       [](FtFixture &a, FtFixture &b) {
         std::memcpy(a.code, "ABCDEFGH", 8);
         std::memcpy(b.code, "ABCDEFGH", 8);
         std::strcpy(a.name, "a");  // what follows a full array does not count
       },
       true},
      {"byte blocks differing after a zero byte", "digest",
       [](FtFixture &a, FtFixture &b) {
         // Byte blocks compare all five bytes, zeros included.
         std::memcpy(a.digest, "a\0bcd", 5);
         std::memcpy(b.digest, "a\0bcX", 5);
       },
       false},
      {"byte blocks alike", "digest",
       [](FtFixture &a, FtFixture &b) {
         std::memcpy(a.digest, "a\0bcd", 5);
         std::memcpy(b.digest, "a\0bcd", 5);
       },
       true},
      {"byte vectors differing after a zero byte", "blob",
       [](FtFixture &a, FtFixture &b) {
         a.blob = {'x', '\0', '1'};
         b.blob = {'x', '\0', '2'};
       },
       false},
      {"byte vectors of different sizes", "blob",
       [](FtFixture &a, FtFixture &b) {
         a.blob = {'x'};
         b.blob = {'x', 'x'};
       },
       false},
      {"empty vectors", "ids", [](FtFixture &, FtFixture &) {}, true},
      {"an empty and a filled vector", "ids", [](FtFixture &a, FtFixture &) { a.ids = {0}; },
       false},
      {"vectors alike", "ids",
       [](FtFixture &a, FtFixture &b) {
         a.ids = {1, 2};
         b.ids = {1, 2};
       },
       true},
      {"vectors differing in the last element", "ids",
       [](FtFixture &a, FtFixture &b) {
         a.ids = {1, 2};
         b.ids = {1, 3};
       },
       false},
      {"text vectors", "tags",
       [](FtFixture &a, FtFixture &b) {
         a.tags = {"x", "y"};
         b.tags = {"x", "y "};
       },
       false},
      {"strings differing in length", "title",
       [](FtFixture &a, FtFixture &b) {
         // A std::string compares by size as well, so an embedded NUL counts.
         a.title = std::string("t\0", 2);
         b.title = "t";
       },
       false},
      {"doubles alike", "ratio", [](FtFixture &a, FtFixture &b) { a.ratio = b.ratio = 0.25; },
       true},
      {"doubles differing", "ratio",
       [](FtFixture &a, FtFixture &b) {
         a.ratio = 0.25;
         b.ratio = 0.5;
       },
       false},
      {"a NaN and a number: unordered, so equal", "ratio",
       [nan](FtFixture &a, FtFixture &b) {
         a.ratio = nan;
         b.ratio = 1.0;
       },
       true},
      {"two NaNs", "ratio", [nan](FtFixture &a, FtFixture &b) { a.ratio = b.ratio = nan; }, true},
      {"GUIDs differing in the last byte", "guid",
       [](FtFixture &a, FtFixture &b) {
         a.guid = SampleGuid();
         b.guid = SampleGuid();
         // Flips the lowest bit of the last byte.
         b.guid.Data4[7] ^= 1;
       },
       false},
      {"nested records differing in a text", "nested",
       [](FtFixture &a, FtFixture &b) {
         a.nested = {1, "x"};
         b.nested = {1, "y"};
       },
       false},
      {"nested records alike", "nested",
       [](FtFixture &a, FtFixture &b) {
         a.nested = {1, "x"};
         b.nested = {1, "x"};
       },
       true},
      {"vectors of records differing in one", "items",
       [](FtFixture &a, FtFixture &b) {
         a.items = {{1, "x"}, {2, "b"}};
         b.items = {{1, "x"}, {2, "a"}};
       },
       false},
      {"enums", "color",
       [](FtFixture &a, FtFixture &b) {
         a.color = FT_RED;
         b.color = FT_BLUE;
       },
       false},
  };
  for (const EqualCase &c : cases) {
    FtFixture a, b;
    // Both start with zeroed scalars and arrays, so only what set changes can differ.
    md::obj_zero(&Fixture(), &a);
    md::obj_zero(&Fixture(), &b);
    c.set(a, b);
    EXPECT_EQ(Equal(c.field, a, b), c.equal) << c.what;
    // Equality must not depend on argument order.
    EXPECT_EQ(Equal(c.field, b, a), c.equal) << c.what << " (reversed)";
  }
}

TEST(MdFieldEqual, KindsNoRecordDeclares) {
  // A pointer compares at its full width: these differ only in the upper half.
  const md::md_field pointer = ScalarField(md::TYPE_POINTER, sizeof(void *), "void*");
  const uintptr_t addresses[] = {uintptr_t{0x100001234}, uintptr_t{0x200001234}, 0x1234};
  EXPECT_FALSE(md::fld_equal(&pointer, &addresses[0], &addresses[1]));
  // 0x100001234 and 0x1234 share their lower 32 bits, so they differ only when the whole width is
  // compared.
  EXPECT_FALSE(md::fld_equal(&pointer, &addresses[0], &addresses[2]));
  EXPECT_TRUE(md::fld_equal(&pointer, &addresses[0], &addresses[0]));

  const md::md_field int64 = ScalarField(md::TYPE_INT64, 8, "__int64");
  // 1 << 40 has no bits in the lower 32, which it therefore shares with 0.
  const int64_t wide[] = {int64_t{1} << 40, 0};
  EXPECT_FALSE(md::fld_equal(&int64, &wide[0], &wide[1]));

  const md::md_field real = ScalarField(md::TYPE_FLOAT, 4, "float");
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), -1.0f, -1.0f, 2.0f};
  // A NaN against a number counts as equal, as with doubles.
  EXPECT_TRUE(md::fld_equal(&real, &values[0], &values[1]));
  EXPECT_TRUE(md::fld_equal(&real, &values[1], &values[2]));
  EXPECT_FALSE(md::fld_equal(&real, &values[2], &values[3]));

  // A nested class nobody declares cannot be shown equal.
  md::md_field unknown = Field("nested");
  unknown.type_name = "FtNoSuchClass";
  FtFixture a;
  // Even a record compared with itself is unequal when its class cannot be found.
  EXPECT_FALSE(md::fld_equal(&unknown, &a.nested, &a.nested));
}

TEST(MdFieldEqual, FindsTheFirstRecordWithTheValue) {
  FtFixture records[4];
  // Zeroed so each name array starts as empty text.
  for (FtFixture &r : records) md::obj_zero(&Fixture(), &r);
  std::strcpy(records[0].name, "bob");
  std::strcpy(records[1].name, "Alice");
  std::strcpy(records[2].name, "alice");
  std::strcpy(records[3].name, "Alice");
  // Distinct counts tell the two Alice records apart.
  records[1].count = 1;
  records[3].count = 3;
  const md::md_field &name = Field("name");
  struct {
    const char *login;
    const FtFixture *found;
  } const cases[] = {
      {"Alice", &records[1]},                     // the first of two
      {"alice", &records[2]},                     // case counts
      {"ALICE", nullptr},     {"Alic", nullptr},  // shorter
      {"Alice2", nullptr},                        // longer
      {"bob", &records[0]},   {"", nullptr},
  };
  for (const auto &c : cases) {
    char login[64] = {};
    std::strcpy(login, c.login);
    // Junk after the NUL must not count: the name is compared as text.
    std::memset(login + std::strlen(login) + 1, 'J', 8);  // junk after the NUL
    // find_by_field returns the first record in [begin, end) whose field equals the value, or
    // null.
    EXPECT_EQ(md::find_by_field(std::begin(records), std::end(records), &name, login), c.found)
        << c.login;
  }
  // The end bounds the walk; an empty range finds nothing.
  char alice[64] = "Alice";
  // Only bob lies in the one-element range.
  EXPECT_EQ(md::find_by_field(records, records + 1, &name, alice), nullptr);
  EXPECT_EQ(md::find_by_field(records + 2, records + 2, &name, alice), nullptr);
  const FtFixture *const_records = records;
  // From a const range the match is records[3], the first Alice from index 2 on.
  EXPECT_EQ(md::find_by_field(const_records + 2, const_records + 4, &name, alice), &records[3]);

  std::vector<int> ids = {3};
  records[2].ids = {3};
  // A vector field takes a pointer to a vector as its value; only record 2 holds {3}.
  EXPECT_EQ(md::find_by_field(records, records + 4, &Field("ids"), &ids), &records[2]);
}

TEST(MdRecordOrder, TheFirstDifferingFieldDecides) {
  FtFixture a, b;
  // Default records compare equal: neither is less.
  EXPECT_FALSE(md::obj_less(&Fixture(), &a, &b));
  EXPECT_FALSE(md::obj_less(&Fixture(), &b, &a));
  std::strcpy(a.code, "b");
  std::strcpy(b.code, "a");
  a.count = 1;
  // By count a would be less; by code b is.
  b.count = 2;
  EXPECT_TRUE(md::obj_less(&Fixture(), &b, &a));  // code is declared before count
  EXPECT_FALSE(md::obj_less(&Fixture(), &a, &b));
  std::strcpy(a.code, "a");
  // With equal codes, count decides: 1 before 2.
  EXPECT_TRUE(md::obj_less(&Fixture(), &a, &b));
  b.items.resize(1);  // the last field decides when all else is equal
  a.count = 2;
  // With all else equal at count 2, b's one item against a's none makes a less.
  EXPECT_TRUE(md::obj_less(&Fixture(), &a, &b));

  // obj_cmp_asc gives -1, 0 or 1 by one field; equal counts give 0.
  EXPECT_EQ(md::obj_cmp_asc(&Field("count"), &a, &b), 0);
  a.count = 1;
  EXPECT_EQ(md::obj_cmp_asc(&Field("count"), &a, &b), -1);
  // obj_cmp_desc gives the opposite sign.
  EXPECT_EQ(md::obj_cmp_desc(&Field("count"), &a, &b), 1);
}

// Records whose key repeats and whose texts and vectors say which record they
// are, so a sort that moves bytes instead of records shows.
std::vector<FtFixture> SortInput(unsigned n, const std::function<int(unsigned)> &key) {
  std::vector<FtFixture> records(n);
  for (unsigned i = 0; i < n; ++i) {
    FtFixture &r = records[i];
    r.count = key(i);
    r.title = "r" + std::to_string(i);  // short: held inside the string object
    // The second tag is over 40 characters, so it lives on the heap.
    r.tags = {r.title, std::string(40, 'x') + r.title};
    // 1 to 5 bytes, each holding i.
    r.blob.assign(i % 5 + 1, static_cast<char>(i));
    // One nested item repeats i and the title.
    r.items = {{static_cast<int>(i), r.title}};
  }
  return records;
}

// Recovers each record's index from its title, checks every part against what SortInput built for
// that index, requires each index exactly once, and checks that counts never step against the
// direction.
void ExpectWholeAndOrdered(const std::vector<FtFixture> &records,
                           const std::function<int(unsigned)> &key, bool ascending) {
  std::vector<bool> seen(records.size());
  for (size_t at = 0; at < records.size(); ++at) {
    const FtFixture &r = records[at];
    ASSERT_EQ(r.title.rfind('r', 0), 0u) << at;
    // The digits after r are the index.
    const unsigned i = static_cast<unsigned>(std::stoul(r.title.substr(1)));
    ASSERT_LT(i, records.size());
    // A record seen twice means one was copied over another.
    EXPECT_FALSE(seen[i]) << "record " << i << " twice";
    seen[i] = true;
    EXPECT_EQ(r.count, key(i));
    EXPECT_EQ(r.tags, (std::vector<std::string>{r.title, std::string(40, 'x') + r.title}));
    EXPECT_EQ(r.blob, std::vector<char>(i % 5 + 1, static_cast<char>(i)));
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].rank, static_cast<int>(i));
    EXPECT_EQ(r.items[0].label, r.title);
    if (at > 0) {
      const int before = records[at - 1].count;
      // Equal keys may lie in any order; only the direction is checked.
      EXPECT_TRUE(ascending ? before <= r.count : before >= r.count) << "at " << at;
    }
  }
}

TEST(MdRecordOrder, SortsRecordsWholeInBothOrders) {
  // Keys that repeat in no order, already ascending, reversed, and all equal; (i * 7919) % 37 - 18
  // lies in -18..18.
  const std::pair<const char *, std::function<int(unsigned)>> keys[] = {
      {"scattered", [](unsigned i) { return static_cast<int>((i * 7919u) % 37u) - 18; }},
      {"ascending", [](unsigned i) { return static_cast<int>(i); }},
      {"descending", [](unsigned i) { return -static_cast<int>(i); }},
      {"all equal", [](unsigned) { return 4; }},
  };
  // Empty, single, small and larger inputs.
  for (const unsigned n : {0u, 1u, 2u, 8u, 9u, 300u}) {
    for (const auto &[pattern, key] : keys) {
      for (const bool ascending : {true, false}) {
        SCOPED_TRACE(std::to_string(n) + " " + pattern +
                     (ascending ? " ascending" : " descending"));
        std::vector<FtFixture> records = SortInput(n, key);
        // Sorts in place by count, ascending or descending.
        md::obj_sort(records.data(), n, &Field("count"), ascending);
        ExpectWholeAndOrdered(records, key, ascending);
      }
    }
  }
}

TEST(MdRecordOrder, SortsByATextOrANestedRecord) {
  std::vector<FtFixture> records = SortInput(50, [](unsigned i) { return static_cast<int>(i); });
  // Text order, not numeric: r10 comes before r2.
  md::obj_sort(records.data(), 50, &Field("title"), true);
  for (size_t i = 1; i < records.size(); ++i) EXPECT_LT(records[i - 1].title, records[i].title);

  // Ranks repeat every three records; labels are the unique titles.
  for (FtFixture &r : records) r.nested = {r.count % 3, r.title};
  // Descending by the nested record: rank first, then label.
  md::obj_sort(records.data(), 50, &Field("nested"), false);
  for (size_t i = 1; i < records.size(); ++i) {
    const FtNested &a = records[i - 1].nested, &b = records[i].nested;
    EXPECT_TRUE(a.rank > b.rank || (a.rank == b.rank && a.label > b.label)) << i;
    // Each nested record moved with its own record.
    EXPECT_EQ(records[i].nested.label, records[i].title);
  }
}

// ---- Names --------------------------------------------------------------------

TEST(MdNames, SplitsQualifiedNames) {
  struct Case {
    const char *name;
    const char *package;
    const char *cls;
    const char *field;
  };
  // The first part is the package and the second the class; everything after that is the field,
  // separators and all. A leading :: gives an empty package; empty or null text gives an empty
  // class.
  const Case cases[] = {
      {"pkg::Class::field", "pkg", "Class", "field"},
      {"pkg::Class", "pkg", "Class", nullptr},
      {"Class", nullptr, "Class", nullptr},
      {"a::b::c::d", "a", "b", "c::d"},
      {"::Class", "", "Class", nullptr},
      {"", nullptr, "", nullptr},
      {nullptr, nullptr, "", nullptr},
  };
  // Shows null as <null> so null and empty differ.
  const auto text = [](const char *s) { return s ? std::string(s) : std::string("<null>"); };
  for (const Case &c : cases) {
    SCOPED_TRACE(text(c.name));
    const md::md_path path(c.name);
    EXPECT_EQ(text(path.GetPackage()), text(c.package));
    EXPECT_EQ(text(path.GetClass()), text(c.cls));
    EXPECT_EQ(text(path.GetField()), text(c.field));
  }
  const std::string long_name = "p::" + std::string(300, 'C');
  const md::md_path path(long_name.c_str());
  EXPECT_STREQ(path.GetPackage(), "p");
  // 3 + 252 = 255: the name is cut at 255 characters, the package part counted.
  EXPECT_EQ(std::string(path.GetClass()), std::string(252, 'C'));  // 255 characters kept
}

TEST(MdNames, PrintsClassNames) {
  const md::md_class_name plain(&Fixture());
  EXPECT_STREQ(plain.GetText(), "FtFixture");
  // The length is the text's length, 9.
  EXPECT_EQ(plain.GetLength(), 9);
  EXPECT_EQ(plain.GetClass(), &Fixture());

  // A copy of the package with an alias; the class copy below points at it.
  md::md_package aliased = md_text_fixture::package();
  aliased.alias = "ft";
  md::md_class cls = Fixture();
  cls.package = &aliased;
  // With an alias the name is written as alias::class.
  EXPECT_STREQ(md::md_class_name(&cls).GetText(), "ft::FtFixture");

  const std::string long_name(300, 'N');
  cls.name = long_name.c_str();
  const md::md_class_name cut(&cls);
  EXPECT_EQ(cut.GetLength(), 255);
  // 255 = 4 for ft:: plus 251 characters of the name.
  EXPECT_EQ(std::string(cut.GetText()), "ft::" + std::string(251, 'N'));

  const md::md_class_name none(nullptr);
  // A null class gives empty text of length 0.
  EXPECT_STREQ(none.GetText(), "");
  EXPECT_EQ(none.GetLength(), 0);
}

TEST(MdNames, FindsFieldsByExactName) {
  const md::md_class &cls = Fixture();
  // code is the first field declared and items the last.
  EXPECT_EQ(md::find_fld(&cls, "code"), &cls.fields[0]);
  EXPECT_EQ(md::find_fld(&cls, "items"), &cls.fields[cls.field_count - 1]);
  // Only the exact field name matches: no prefix, no extra letters, no other case, no qualifier.
  for (const char *missing : {"cod", "codes", "CODE", "", "FtFixture::code"}) {
    EXPECT_EQ(md::find_fld(&cls, missing), nullptr) << missing;
  }
  EXPECT_EQ(md::find_fld(nullptr, "code"), nullptr);
  // A null class or name finds nothing.
  EXPECT_EQ(md::find_fld(&cls, nullptr), nullptr);
}

// ---- Records by descriptor ----------------------------------------------------

TEST(MdRecords, ZeroFillLeavesTextsVectorsAndNestedRecords) {
  FtFixture r;
  std::memset(r.name, 'x', sizeof r.name);
  std::memset(r.code, 'y', sizeof r.code);
  std::memset(r.digest, 0xFF, sizeof r.digest);
  r.enabled = true;
  r.delta = -1;
  r.port = 1;
  r.count = 2;
  r.offset = 3;
  r.size = 4;
  r.ratio = 5.5;
  r.stamp = 6;
  r.color = FT_BLUE;
  r.flags = FT_ALL;
  r.mode = FT_MODE_B;
  r.guid = SampleGuid();
  r.title = "kept";
  r.blob = {'k'};
  r.ids = {1};
  r.nested = {7, "kept too"};

  // obj_zero clears each scalar and fixed array but leaves std::string, vectors and nested records
  // as they were.
  md::obj_zero(&Fixture(), &r);
  // name is 64 bytes, code 8 and digest 5.
  EXPECT_EQ(std::count(r.name, r.name + sizeof r.name, 0), 64);
  EXPECT_EQ(std::count(r.code, r.code + sizeof r.code, 0), 8);
  EXPECT_EQ(std::count(r.digest, r.digest + sizeof r.digest, 0), 5);
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.delta, 0);
  EXPECT_EQ(r.port, 0);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.offset, 0);
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(r.ratio, 0.0);
  EXPECT_EQ(r.stamp, 0);
  EXPECT_EQ(r.color, 0);
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(r.mode, 0);
  const GUID zero{};
  EXPECT_EQ(std::memcmp(&r.guid, &zero, sizeof zero), 0);
  EXPECT_EQ(r.title, "kept");
  EXPECT_EQ(r.blob, std::vector<char>{'k'});
  EXPECT_EQ(r.ids, std::vector<int32_t>{1});
  EXPECT_EQ(r.nested.rank, 7);
  EXPECT_EQ(r.nested.label, "kept too");
}

// Run under LeakSanitizer in the sanitizer build: every record made here must
// be freed by the reference that holds it.
md::md_object NewObject(const md::md_class &cls) {
  // Pairs the class with a record from its new_record.
  md::md_object object{&cls, cls.new_record()};
  // Heap texts and vectors, so a record that is not destroyed leaks.
  if (&cls == &Fixture()) {
    auto *r = static_cast<FtFixture *>(object.obj);
    // 100 characters, past what a std::string keeps inline.
    r->title = std::string(100, 't');
    r->items.resize(3);
  }
  return object;
}

TEST(MdRecords, ObjectsFreeTheirRecords) {
  md::md_object object = NewObject(Fixture());
  ASSERT_NE(object.obj, nullptr);
  // Release destroys the record and clears both members.
  object.Release();
  EXPECT_EQ(object.cls, nullptr);
  EXPECT_EQ(object.obj, nullptr);
  object.Release();  // a second release does nothing

  md::md_object guarded = NewObject(md::class_of<FtNested>());
  { md::md_object_guard guard(&guarded); }
  // The guard released the object when it left scope.
  EXPECT_EQ(guarded.obj, nullptr);
  EXPECT_EQ(guarded.cls, nullptr);

  // An array of four empty objects.
  md::md_object *array = md::new_objects(4);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array[3].cls, nullptr);
  EXPECT_EQ(array[3].obj, nullptr);
  array[0] = NewObject(Fixture());
  array[2] = NewObject(md::class_of<FtNested>());
  // Releases each element and then the array.
  md::release_objects(array, 4);  // element 1 and 3 stay empty
  // A null array is ignored.
  md::release_objects(nullptr, 3);
  // A count of 0 gives no array.
  EXPECT_EQ(md::new_objects(0), nullptr);
}

}  // namespace
}  // namespace md_text_test
