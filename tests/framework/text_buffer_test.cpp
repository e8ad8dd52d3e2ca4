// The framework's text object: growth steps, formatting on a second try, the
// 32-bit size limit, allocator use and failure, detaching, editing at the
// edges, and the record dump.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "md_packages/test_pkg.h"
#include "strova/text_buffer.h"
#include "strova_root.h"
#include "test_clock.h"
#include "text_buffer.h"

namespace text_buffer_test {
namespace {

// The root's allocator as the tests see it: calls are counted, and malloc and
// realloc can be told to refuse.
struct AllocatorLog {
  int mallocs = 0;
  int reallocs = 0;
  int frees = 0;
  // Size of the latest TestMalloc request. The detach test reads it to check the rounded block
  // size; for example, length 5 gives (5 & ~3) + 4 = 8.
  size_t last_malloc_size = 0;
  // When set, TestMalloc and TestRealloc return null, while TestFree still counts and frees. A
  // test can therefore make growth fail and still release what was already taken.
  bool refuse = false;
};
// One global log, since the root takes plain function pointers with no context argument. The
// fixture constructor zeroes it, so counts start fresh in each test.
AllocatorLog g_alloc;

// Counts the call and records the size even when refusing, so a refused request still shows in the
// log.
void *TestMalloc(size_t n) {
  ++g_alloc.mallocs;
  g_alloc.last_malloc_size = n;
  return g_alloc.refuse ? nullptr : std::malloc(n);
}
void *TestRealloc(void *p, size_t n) {
  ++g_alloc.reallocs;
  return g_alloc.refuse ? nullptr : std::realloc(p, n);
}
void TestFree(void *p) {
  ++g_alloc.frees;
  std::free(p);
}

using Buffer = std::unique_ptr<IEasyTextBuffer>;

class TextBufferTest : public testing::Test {
 protected:
  // Installs the counting allocator before any object is made, so every block an object gets or
  // returns through the root is counted in g_alloc.
  TextBufferTest() {
    g_alloc = {};
    root_.SetAllocator(&TestMalloc, &TestRealloc, &TestFree);
  }

  Buffer New() {
    Buffer buffer(root_.NewTextBuffer());
    EXPECT_NE(buffer, nullptr);
    return buffer;
  }

  // Builds the string from the reported length rather than up to the first zero byte, so a length
  // that disagrees with the terminator shows in comparisons.
  static std::string Text(IEasyTextBuffer &buffer) {
    return std::string(buffer.GetText(), buffer.GetLength());
  }

  CStrovaRoot root_{testsupport::MakeTestClock().owner};
};

TEST_F(TextBufferTest, RootHandsOutANewEmptyObjectEachTime) {
  Buffer a = New(), b = New();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  // A new object starts in a 256-byte inline area. One byte is kept for the terminating zero,
  // hence 255 free.
  EXPECT_EQ(a->GetCapacity(), 256u);
  EXPECT_EQ(a->GetLength(), 0u);
  EXPECT_EQ(a->GetFreeSpace(), 255u);
  EXPECT_TRUE(a->IsEmpty());
  EXPECT_STREQ(a->GetText(), "");
}

// ---- Growth --------------------------------------------------------------------

// A run of one byte: the texts here are built of them.
struct Run {
  char byte;
  size_t count;
};

struct GrowthCase {
  const char *what;
  std::function<bool(IEasyTextBuffer &)> run;
  // Capacity expected once run returns; it is checked exactly, not as a lower bound.
  unsigned capacity;
  std::vector<Run> text;  // what the object holds afterwards
};

void PrintTo(const GrowthCase &c, std::ostream *out) {
  *out << c.what;
}

std::string Runs(const std::vector<Run> &runs) {
  std::string text;
  for (const Run &r : runs) text.append(r.count, r.byte);
  return text;
}

// Sends n bytes through the formatting path rather than the plain copy, so both growth routes are
// covered.
bool Format(IEasyTextBuffer &b, size_t n) {
  return b.AppendFormat("%s", std::string(n, 'f').c_str());
}
bool Add(IEasyTextBuffer &b, size_t n) {
  const std::string bytes(n, 'a');
  return b.Append(bytes.data(), static_cast<unsigned>(n));
}

// The rows trace the steps. 255 bytes fit the 256 inline bytes, and 256 needs 257, so it jumps to
// 1024. After that the capacity doubles, so 1024 needs 1025 and gets 2048, and 4096 gets 8192. At
// 16 MiB the step becomes 4 MiB: 0x1000000 needs one byte more and gets 0x1000000 + 0x400000 =
// 0x1400000. Reserve goes to the next step unless the request exceeds it, so 5000 stays exactly
// 5000.
const GrowthCase kGrowth[] = {
    {"format that fills the inline area",
     [](auto &b) { return Format(b, 255); },
     256,
     {{'f', 255}}},
    {"format one past it", [](auto &b) { return Format(b, 256); }, 1024, {{'f', 256}}},
    {"format of 300", [](auto &b) { return Format(b, 300); }, 1024, {{'f', 300}}},
    {"format of 1023", [](auto &b) { return Format(b, 1023); }, 1024, {{'f', 1023}}},
    {"format of 1024", [](auto &b) { return Format(b, 1024); }, 2048, {{'f', 1024}}},
    {"format of 2000", [](auto &b) { return Format(b, 2000); }, 2048, {{'f', 2000}}},
    {"append of 255", [](auto &b) { return Add(b, 255); }, 256, {{'a', 255}}},
    {"append of 300", [](auto &b) { return Add(b, 300); }, 1024, {{'a', 300}}},
    {"append of 4096", [](auto &b) { return Add(b, 4096); }, 8192, {{'a', 4096}}},
    {"append after a format",
     [](auto &b) { return Format(b, 255) && Add(b, 300); },
     1024,
     {{'f', 255}, {'a', 300}}},
    {"append to just under 16 MiB",
     [](auto &b) { return Add(b, 0xFFFFFF); },
     0x1000000,
     {{'a', 0xFFFFFF}}},
    {"append past 16 MiB adds 4 MiB",
     [](auto &b) { return Add(b, 0x1000000); },
     0x1400000,
     {{'a', 0x1000000}}},
    {"reserve within the inline area", [](auto &b) { return b.Reserve(256); }, 256, {}},
    {"reserve one past it", [](auto &b) { return b.Reserve(257); }, 1024, {}},
    {"reserve more than the next step", [](auto &b) { return b.Reserve(5000); }, 5000, {}},
    {"reserve on a heap block",
     [](auto &b) { return Add(b, 300) && b.Reserve(1500); },
     2048,
     {{'a', 300}}},
    {"reserve far past the heap block",
     [](auto &b) { return Add(b, 300) && b.Reserve(100000); },
     100000,
     {{'a', 300}}},
};

class TextBufferGrowth : public TextBufferTest, public testing::WithParamInterface<GrowthCase> {};

TEST_P(TextBufferGrowth, GrowsByTheSteps) {
  Buffer b = New();
  const std::string text = Runs(GetParam().text);
  ASSERT_TRUE(GetParam().run(*b));
  EXPECT_EQ(b->GetCapacity(), GetParam().capacity);
  EXPECT_EQ(b->GetLength(), text.size());
  EXPECT_TRUE(Text(*b) == text);
  EXPECT_EQ(b->GetText()[b->GetLength()], '\0');
  // The terminator always takes one byte of capacity; for "format of 300" this gives 1024 - 300 -
  // 1 = 723.
  EXPECT_EQ(b->GetFreeSpace(), GetParam().capacity - text.size() - 1);
}

// Rows are named by index because the `what` texts hold spaces, which test names cannot. PrintTo
// shows `what` in failure messages.
INSTANTIATE_TEST_SUITE_P(Steps, TextBufferGrowth, testing::ValuesIn(kGrowth),
                         [](const auto &info) { return "row" + std::to_string(info.index); });

// AppendFormatV takes a va_list, so this variadic wrapper builds one. The format attribute lets
// the compiler check the arguments against the pattern.
bool FormatThroughV(IEasyTextBuffer &b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool FormatThroughV(IEasyTextBuffer &b, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const bool ok = b.AppendFormatV(fmt, args);
  va_end(args);
  return ok;
}

// The second try must read the arguments from the start again.
TEST_F(TextBufferTest, FormatThatNeedsASecondTryKeepsEveryArgument) {
  Buffer b = New();
  ASSERT_TRUE(b->AppendText("head:"));
  const std::string long_text(300, 'x');
  // The 300-character argument overflows the inline area, so formatting must run twice. Mixing a
  // string, int, char, double and unsigned shows that every later argument is read again correctly
  // on the second try.
  ASSERT_TRUE(FormatThroughV(*b, "%s|%d|%s|%c|%.2f|%u", long_text.c_str(), -42, "tail", 'z', 2.5,
                             4000000000u));
  EXPECT_EQ(Text(*b), "head:" + long_text + "|-42|tail|z|2.50|4000000000");
  ASSERT_TRUE(b->AppendFormat("%s/%d", std::string(1000, 'y').c_str(), 7));
  EXPECT_EQ(Text(*b),
            "head:" + long_text + "|-42|tail|z|2.50|4000000000" + std::string(1000, 'y') + "/7");
  // 5 + 300 + 27 = 332 bytes sit in the first 1024 block. Adding 1000 + 2 makes 1334, which needs
  // 1335 bytes and so moves to 2048.
  EXPECT_EQ(b->GetCapacity(), 2048u);
}

// A piece of the object's own text, appended when the block has to move.
TEST_F(TextBufferTest, AppendOfItsOwnTextSurvivesTheMove) {
  Buffer b = New();
  ASSERT_TRUE(b->AppendText("0123456789"));
  ASSERT_TRUE(Add(*b, 190));
  // 200 bytes are doubled to 400. The source points into the inline area, which the text leaves
  // during this append.
  ASSERT_TRUE(b->Append(b->GetText(), b->GetLength()));  // out of the inline area
  ASSERT_TRUE(b->Append(b->GetText(), b->GetLength()));
  ASSERT_EQ(b->GetCapacity(), 1024u);
  // 800 bytes plus 500 needs 1301 bytes, so the 1024 block moves to 2048 while the source still
  // points into the old block.
  ASSERT_TRUE(b->Append(b->GetText() + 5, 500));  // out of a heap block
  std::string expected = "0123456789" + std::string(190, 'a');
  expected += expected;
  expected += expected;
  expected += expected.substr(5, 500);
  EXPECT_EQ(Text(*b), expected);
  EXPECT_EQ(b->GetCapacity(), 2048u);
}

TEST_F(TextBufferTest, FormatThatCannotBeWrittenFailsAndKeepsTheText) {
  Buffer b = New();
  ASSERT_TRUE(b->AppendText("abc"));
  // No multibyte form of this character in the C locale.
  EXPECT_FALSE(b->AppendFormat("xyz%ls", L"\u00e9"));
  EXPECT_STREQ(b->GetText(), "abc");
  EXPECT_EQ(b->GetLength(), 3u);
  // A null text fails, but a null pointer with length zero is an empty append and succeeds. Length
  // 1 with null fails, and none of these changes the text.
  EXPECT_FALSE(b->AppendText(nullptr));
  EXPECT_TRUE(b->Append(nullptr, 0));
  EXPECT_FALSE(b->Append(nullptr, 1));
  EXPECT_STREQ(b->GetText(), "abc");
}

// Sizes are 32-bit: a request that would pass that range fails and changes
// nothing.
TEST_F(TextBufferTest, RequestPastFourGiBFailsAndChangesNothing) {
  Buffer b = New();
  ASSERT_TRUE(b->AppendText("0123456789"));
  static const char source[16] = {};
  // Adding these to the current 10 bytes overflows 32 bits, either in the length itself or in the
  // extra terminator byte. The 16-byte source is far shorter than any of them, so the append has
  // to reject them before reading.
  for (unsigned len : {UINT_MAX, UINT_MAX - 10, UINT_MAX - 9}) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(b->Append(source, len));
    EXPECT_EQ(Text(*b), "0123456789");
    EXPECT_EQ(b->GetCapacity(), 256u);
  }
  // No realloc at all: the range check comes before any attempt to grow.
  EXPECT_EQ(g_alloc.reallocs, 0);
}

// ---- The root's allocator ------------------------------------------------------

TEST_F(TextBufferTest, RefusedMemoryKeepsTheText) {
  Buffer b = New();
  ASSERT_TRUE(b->AppendText("abc"));
  g_alloc.refuse = true;
  EXPECT_FALSE(Add(*b, 300));
  EXPECT_FALSE(Format(*b, 300));
  EXPECT_FALSE(b->Reserve(1000));
  TestTexts record;
  record.description = std::string(400, 'd');
  // The 400-character description cannot fit in the inline area, so the dump also needs the
  // refused memory.
  EXPECT_FALSE(b->AppendObject(&md::class_of<TestTexts>(), &record));
  EXPECT_EQ(Text(*b), "abc");
  EXPECT_STREQ(b->GetText(), "abc");
  EXPECT_EQ(b->GetCapacity(), 256u);
  // Detach of an inline text cannot copy it: null, and the text stays.
  EXPECT_EQ(b->Detach(), nullptr);
  EXPECT_EQ(Text(*b), "abc");
  // Shows that growth really asked the allocator and was refused, rather than failing earlier.
  EXPECT_GT(g_alloc.reallocs, 0);
}

TEST_F(TextBufferTest, HeapBlockComesFromAndGoesBackToTheRoot) {
  {
    Buffer b = New();
    ASSERT_TRUE(Add(*b, 300));
    // The first heap block comes from realloc, not malloc.
    EXPECT_EQ(g_alloc.reallocs, 1);
    // Reset returns the heap block to the root and goes back to the inline area, unlike Clear.
    b->Reset();
    EXPECT_EQ(g_alloc.frees, 1);
    EXPECT_EQ(b->GetCapacity(), 256u);
    EXPECT_TRUE(b->IsEmpty());
    ASSERT_TRUE(Add(*b, 2000));
    // 2000 bytes take one realloc straight to the needed step, not one per doubling.
    EXPECT_EQ(g_alloc.reallocs, 2);
  }
  // The object's destructor frees the second block, making two frees in all.
  EXPECT_EQ(g_alloc.frees, 2);
}

// ---- Detach --------------------------------------------------------------------

TEST_F(TextBufferTest, DetachOfAnInlineTextCopiesIt) {
  struct Case {
    unsigned length;
    size_t block;  // (length & ~3) + 4
  } cases[] = {{0, 4}, {3, 4}, {4, 8}, {5, 8}, {255, 256}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    Buffer b = New();
    const std::string text(c.length, 'i');
    ASSERT_TRUE(b->AppendText(text.c_str()));
    const char *inline_area = b->GetText();
    const int frees = g_alloc.frees;
    char *detached = b->Detach();
    ASSERT_NE(detached, nullptr);
    EXPECT_NE(detached, inline_area);
    EXPECT_EQ(g_alloc.last_malloc_size, c.block);
    EXPECT_EQ(detached, text);
    EXPECT_TRUE(b->IsEmpty());
    EXPECT_STREQ(b->GetText(), "");
    EXPECT_EQ(b->GetCapacity(), 256u);
    // A detached block goes back through the object, and so through the root's free function.
    b->FreeDetached(detached);
    EXPECT_EQ(g_alloc.frees, frees + 1);
  }
}

TEST_F(TextBufferTest, DetachOfAHeapTextHandsTheBlockOver) {
  Buffer b = New();
  ASSERT_TRUE(Add(*b, 300));
  const char *block = b->GetText();
  const int mallocs = g_alloc.mallocs;
  char *detached = b->Detach();
  EXPECT_EQ(detached, block);
  // No malloc: the heap block itself changes hands, so the detached pointer equals the old text
  // pointer.
  EXPECT_EQ(g_alloc.mallocs, mallocs);
  EXPECT_EQ(std::string(detached), std::string(300, 'a'));
  EXPECT_TRUE(b->IsEmpty());
  EXPECT_EQ(b->GetCapacity(), 256u);
  // The object goes on in its inline area; the block is the holder's.
  ASSERT_TRUE(b->AppendText("next"));
  EXPECT_EQ(Text(*b), "next");
  b->FreeDetached(detached);
  EXPECT_EQ(g_alloc.frees, 1);
  // Its own inline area and null are ignored.
  b->FreeDetached(const_cast<char *>(b->GetText()));
  b->FreeDetached(nullptr);
  EXPECT_EQ(g_alloc.frees, 1);
  EXPECT_EQ(Text(*b), "next");
}

// ---- Editing -------------------------------------------------------------------

TEST_F(TextBufferTest, EraseAtTheEdges) {
  struct Case {
    unsigned pos, len;
    bool ok;
    const char *text;
  } cases[] = {
      {0, 2, true, "cdef"},     {2, 2, true, "abef"},           {2, 100, true, "ab"},
      {1, UINT_MAX, true, "a"}, {3, 0, true, "abcdef"},         {6, 5, true, "abcdef"},
      {7, 1, false, "abcdef"},  {UINT_MAX, 1, false, "abcdef"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.len));
    Buffer b = New();
    ASSERT_TRUE(b->AppendText("abcdef"));
    // pos equal to the length (6) succeeds and erases nothing, and pos past it fails. A length
    // running past the end is cut at the end, so {2, 100} leaves "ab".
    EXPECT_EQ(b->Erase(c.pos, c.len), c.ok);
    EXPECT_EQ(Text(*b), c.text);
    EXPECT_STREQ(b->GetText(), c.text);
  }
}

TEST_F(TextBufferTest, SetLengthAtTheEdges) {
  struct Case {
    unsigned n;
    bool ok;
    unsigned length;
  } cases[] = {{0, true, 0},     {3, true, 3},    {200, true, 200},
               {255, true, 255}, {256, false, 6}, {UINT_MAX, false, 6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    Buffer b = New();
    ASSERT_TRUE(b->AppendText("abcdef"));
    // Any length up to capacity minus one is accepted, even past the current text, as with 200.
    // 256 would leave no room for the terminator, so it fails and the length stays 6.
    EXPECT_EQ(b->SetLength(c.n), c.ok);
    EXPECT_EQ(b->GetLength(), c.length);
    EXPECT_EQ(b->GetText()[b->GetLength()], '\0');
    EXPECT_EQ(b->GetCapacity(), 256u);
  }
  Buffer b = New();
  ASSERT_TRUE(b->AppendText("abcdef"));
  ASSERT_TRUE(b->SetLength(3));
  EXPECT_STREQ(b->GetText(), "abc");
}

TEST_F(TextBufferTest, ClearKeepsTheBlockAndCharAtStopsAtTheEnd) {
  Buffer b = New();
  ASSERT_TRUE(Add(*b, 300));
  EXPECT_EQ(b->CharAt(0), 'a');
  EXPECT_EQ(b->CharAt(299), 'a');
  EXPECT_EQ(b->CharAt(300), '\0');
  EXPECT_EQ(b->CharAt(UINT_MAX), '\0');
  b->Clear();
  EXPECT_TRUE(b->IsEmpty());
  EXPECT_STREQ(b->GetText(), "");
  // Clear empties the text but keeps the 1024 heap block, unlike Reset, which returns to the 256
  // inline bytes.
  EXPECT_EQ(b->GetCapacity(), 1024u);
  EXPECT_EQ(b->GetFreeSpace(), 1023u);
  // CharAt past the length gives '\0' rather than reading further, including at UINT_MAX.
  EXPECT_EQ(b->CharAt(0), '\0');
}

// ---- The record dump -----------------------------------------------------------

std::string Dump(IEasyTextBuffer &b, const md::md_class &cls, const void *record) {
  // Cleared first so that each call returns only this record's dump.
  b.Clear();
  EXPECT_TRUE(b.AppendObject(&cls, record));
  return b.GetText();
}

// Zero scalars: a zero time prints as nothing after "t_stamp = ", and the zero guid prints in full
// as hex groups.
constexpr const char *kZeroScalars =
    "{ b_flag = false, s_value = 0, port = 0, i_value = 0, l_value = 0, size = 0, "
    "ratio = 0.000000, t_stamp = , guid = 00000000-0000-0000-0000-000000000000, "
    "color = TC_RED, log_type = 0 }";

TEST_F(TextBufferTest, DumpOfWholeRecords) {
  Buffer b = New();
  TestEmpty empty;
  EXPECT_EQ(Dump(*b, md::class_of<TestEmpty>(), &empty), "{  }");
  TestScalars zero;
  EXPECT_EQ(Dump(*b, md::class_of<TestScalars>(), &zero), kZeroScalars);

  TestScalars s;
  s.b_flag = true;
  s.s_value = -2;
  s.port = 65535;
  s.i_value = -3;
  s.l_value = -4;
  s.size = 4000000000u;
  s.ratio = 1.5;
  s.t_stamp = 1700000000;
  s.guid = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  s.color = TC_BELOW;
  // Several bits in a bit set print as their names joined by " | ".
  s.log_type = static_cast<TestLogType>(TLOG_ERROR | TLOG_INFO);
  EXPECT_EQ(Dump(*b, md::class_of<TestScalars>(), &s),
            "{ b_flag = true, s_value = -2, port = 65535, i_value = -3, l_value = -4, "
            "size = 4000000000, ratio = 1.500000, t_stamp = 2023-11-14 22:13:20, "
            "guid = 01234567-89ab-cdef-0123-456789abcdef, color = TC_BELOW, "
            "log_type = TLOG_ERROR | TLOG_INFO }");

  // The dump goes after what the object holds.
  b->Clear();
  ASSERT_TRUE(b->AppendText("TestEmpty = "));
  ASSERT_TRUE(b->AppendObject(&md::class_of<TestEmpty>(), &empty));
  EXPECT_STREQ(b->GetText(), "TestEmpty = {  }");
  // A null class or null record fails and leaves the earlier text unchanged.
  EXPECT_FALSE(b->AppendObject(nullptr, &empty));
  EXPECT_FALSE(b->AppendObject(&md::class_of<TestEmpty>(), nullptr));
  EXPECT_STREQ(b->GetText(), "TestEmpty = {  }");
}

struct DumpCase {
  const char *what;
  std::function<void(TestOuter &)> set;
  // Matched as a substring of the whole dump. The neighbouring field names around the part pin its
  // place.
  std::string part;  // a piece of the dump, with its neighbours
};

void PrintTo(const DumpCase &c, std::ostream *out) {
  *out << c.what;
}

// Rows cover escaping in char arrays and strings. A quote, backslash, CR and LF are escaped, while
// a tab and multibyte UTF-8 bytes pass as they are. A byte array prints all its bytes, zeros
// included, as uppercase \XX, with printable bytes kept. A time of zero or below prints empty, and
// an enum value without a name prints as its number. Int and string vectors print comma-separated
// without braces, and an empty vector prints nothing.
const DumpCase kDumps[] = {
    {"escaped text in a char array",
     [](TestOuter &r) { std::strcpy(r.texts.name, "a\"b\\c\r\nd\te"); },
     "{ name = \"a\\\"b\\\\c\\r\\nd\te\", code = \"\""},
    {"char array filled to its end", [](TestOuter &r) { std::memcpy(r.texts.code, "xyz", 4); },
     ", code = \"xyz\", md5 = "},
    {"byte array", [](TestOuter &r) { std::memcpy(r.texts.md5, "\x00\xFF\\A\"", 5); },
     ", md5 = \"\\00\\FF\\\\A\"\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\", description"},
    {"UTF-8 text in a string", [](TestOuter &r) { r.texts.description = "\xE4\xB8\xAD \"q\"\n"; },
     ", description = \"\xE4\xB8\xAD \\\"q\\\"\\n\", scalars = {"},
    {"time 0", [](TestOuter &r) { r.texts.scalars.t_stamp = 0; }, ", t_stamp = , guid = "},
    {"time before 1970", [](TestOuter &r) { r.texts.scalars.t_stamp = -5; },
     ", t_stamp = , guid = "},
    {"enum value without a name", [](TestOuter &r) { r.texts.scalars.color = TestColor(7); },
     ", color = 7, log_type"},
    {"bit set of one bit", [](TestOuter &r) { r.texts.scalars.log_type = TLOG_TRACE; },
     ", log_type = TLOG_TRACE }"},
    {"nested record", [](TestOuter &r) { r.texts.scalars.i_value = 7; },
     ", scalars = { b_flag = false, s_value = 0, port = 0, i_value = 7, l_value = 0, "},
    {"nested record without fields", [](TestOuter &) {}, ", nothing = {  }, vec_bytes"},
    {"empty vectors", [](TestOuter &) {},
     ", vec_bytes = \"\", vec_ids = , vec_names = , vec_scalars =  }"},
    {"byte vector",
     [](TestOuter &r) {
       r.texts.vec_bytes = {'\x01', 'x', '\xFF'};
     },
     ", vec_bytes = \"\\01x\\FF\", vec_ids"},
    {"int vector",
     [](TestOuter &r) {
       r.texts.vec_ids = {1, -2, 3};
     },
     ", vec_ids = 1, -2, 3, vec_names"},
    {"string vector",
     [](TestOuter &r) {
       r.texts.vec_names = {"a\"", "", "b"};
     },
     ", vec_names = \"a\\\"\", \"\", \"b\", vec_scalars"},
    {"record vector",
     [](TestOuter &r) {
       // Two zero records with the second's port set, so the piece shows the first dump whole and
       // then the start of the second.
       r.texts.vec_scalars.resize(2);
       r.texts.vec_scalars[1].port = 80;
     },
     std::string(", vec_scalars = ") + kZeroScalars +
         ", { b_flag = false, s_value = 0, port = 80, "},
    {"vector of empty records", [](TestOuter &r) { r.vec_empty.resize(3); },
     ", vec_empty = {  }, {  }, {  }, vec_wide =  }"},
    {"outer record", [](TestOuter &r) { r.level = -1; }, "{ level = -1, texts = { name = "},
};

class TextBufferDump : public TextBufferTest, public testing::WithParamInterface<DumpCase> {};

TEST_P(TextBufferDump, WritesEachKind) {
  Buffer b = New();
  // make_unique value-initialises the record, so fields no row sets dump as zero.
  auto record = std::make_unique<TestOuter>();
  GetParam().set(*record);
  const std::string dump = Dump(*b, md::class_of<TestOuter>(), record.get());
  EXPECT_NE(dump.find(GetParam().part), std::string::npos)
      << "expected " << GetParam().part << "\nin " << dump;
}

INSTANTIATE_TEST_SUITE_P(Kinds, TextBufferDump, testing::ValuesIn(kDumps),
                         [](const auto &info) { return "row" + std::to_string(info.index); });

}  // namespace
}  // namespace text_buffer_test
