#include "common/str_buf.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace str_buf_test {
namespace {

constexpr size_t kMiB = 0x100000;

bool UsesInlineArea(const CEasyStrBuf &buf) {
  const char *text = buf.GetText();
  const char *object = reinterpret_cast<const char *>(&buf);
  return text >= object && text < object + sizeof(buf);
}

char *AppendV(CEasyStrBuf &buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
char *AppendV(CEasyStrBuf &buf, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *result = buf.AppendFormatV(fmt, args);
  va_end(args);
  return result;
}

// ---- Capacity steps ----------------------------------------------------------

TEST(StrBufCapacity, TextLengthSetsTheCapacityStep) {
  struct Case {
    size_t length;
    unsigned capacity;
  };
  const Case cases[] = {
      {0, 512},
      {511, 512},
      {512, 1024},
      {1023, 1024},
      {1024, 2048},
      {5000, 8192},
      {16 * kMiB - 1, 16 * kMiB},
      {16 * kMiB, 20 * kMiB},
      {20 * kMiB, 24 * kMiB},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'x');
    CEasyStrBuf buf;
    const char *result = buf.Format("%s", text.c_str());
    ASSERT_EQ(result, buf.GetText());
    EXPECT_EQ(buf.GetCapacity(), c.capacity);
    EXPECT_EQ(buf.GetLength(), static_cast<int>(c.length));
    EXPECT_EQ(buf.GetText(), text);
    EXPECT_EQ(UsesInlineArea(buf), c.capacity == 512);
  }
}

TEST(StrBufCapacity, ConstructedSizeAndOneGrowStep) {
  struct Case {
    unsigned size;
    unsigned constructed;
    unsigned grown;
  };
  const Case cases[] = {
      {0, 512, 1024},
      {512, 512, 1024},
      {600, 600, 1024},
      {1024, 1024, 2048},
      {0x800000, 0x800000, 0x1000000},
      {0x1000000, 0x1000000, 0x1400000},
      {0x1400000, 0x1400000, 0x1800000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    CEasyStrBuf buf(c.size);
    EXPECT_EQ(buf.GetCapacity(), c.constructed);
    EXPECT_EQ(UsesInlineArea(buf), c.constructed == 512);
    EXPECT_STREQ(buf.GetText(), "");
    ASSERT_NE(buf.Format("kept %d", 42), nullptr);
    ASSERT_TRUE(buf.Grow());
    EXPECT_EQ(buf.GetCapacity(), c.grown);
    EXPECT_FALSE(UsesInlineArea(buf));
    EXPECT_STREQ(buf.GetText(), "kept 42");
  }
}

TEST(StrBufCapacity, ClearKeepsTheBlockAndResetFreesIt) {
  CEasyStrBuf buf;
  ASSERT_NE(buf.Format("%3000d", 7), nullptr);
  ASSERT_EQ(buf.GetCapacity(), 4096u);

  buf.Clear();
  EXPECT_STREQ(buf.GetText(), "");
  EXPECT_EQ(buf.GetCapacity(), 4096u);
  EXPECT_FALSE(UsesInlineArea(buf));

  buf.Reset();
  EXPECT_STREQ(buf.GetText(), "");
  EXPECT_EQ(buf.GetCapacity(), 512u);
  EXPECT_TRUE(UsesInlineArea(buf));

  // Usable again, and growing again from the inline area.
  ASSERT_NE(buf.AppendFormat("%s", std::string(700, 'y').c_str()), nullptr);
  EXPECT_EQ(buf.GetCapacity(), 1024u);
  EXPECT_EQ(buf.GetText(), std::string(700, 'y'));
}

// ---- Formatting --------------------------------------------------------------

TEST(StrBufFormat, AppendsKeepTheTextAcrossGrowth) {
  CEasyStrBuf buf;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    ASSERT_NE(buf.AppendFormat("%d:%s;", i, "value"), nullptr);
    expected += std::to_string(i) + ":value;";
  }
  EXPECT_EQ(buf.GetText(), expected);
  EXPECT_EQ(buf.GetLength(), static_cast<int>(expected.size()));
  EXPECT_EQ(buf.GetCapacity(), 2048u);

  // Filling the inline area to the last byte, then one more.
  buf.Reset();
  ASSERT_NE(buf.Set(std::string(500, 'a').c_str()), nullptr);
  ASSERT_NE(buf.AppendN("bbbbbbbbbbb", 11), nullptr);
  EXPECT_EQ(buf.GetCapacity(), 512u);
  ASSERT_NE(buf.AppendN("c", 1), nullptr);
  EXPECT_EQ(buf.GetCapacity(), 1024u);
  EXPECT_EQ(buf.GetText(), std::string(500, 'a') + std::string(11, 'b') + "c");
}

TEST(StrBufFormat, FormatAndSetReplaceTheText) {
  CEasyStrBuf buf;
  ASSERT_NE(buf.Format("%s", std::string(3000, 'z').c_str()), nullptr);
  EXPECT_STREQ(buf.Format("%d-%s", 5, "five"), "5-five");
  EXPECT_EQ(buf.GetCapacity(), 4096u);
  EXPECT_STREQ(buf.Set("plain %d text"), "plain %d text");
  EXPECT_STREQ(buf.Set(nullptr), "");
}

// A retry that reuses the walked va_list reads garbage; long arguments force a
// retry in every form.
TEST(StrBufFormat, LongArgumentsSurviveTheRetry) {
  const std::string a(3000, 'a');
  const std::string b(4500, 'b');
  const std::string c(700, 'c');

  CEasyStrBuf appended;
  ASSERT_NE(AppendV(appended, "[%s]", b.c_str()), nullptr);
  EXPECT_EQ(appended.GetText(), "[" + b + "]");
  ASSERT_NE(AppendV(appended, "%s|%d|%s", c.c_str(), 99, a.c_str()), nullptr);
  EXPECT_EQ(appended.GetText(), "[" + b + "]" + c + "|99|" + a);

  CEasyStrBuf formatted;
  ASSERT_NE(formatted.Format("%s|%d|%s|%s|%.2f", a.c_str(), 42, b.c_str(), c.c_str(), 2.5),
            nullptr);
  EXPECT_EQ(formatted.GetText(), a + "|42|" + b + "|" + c + "|2.50");
  EXPECT_EQ(formatted.GetCapacity(), 16384u);
}

TEST(StrBufFormat, AppendNStopsAtLengthOrNul) {
  struct Case {
    const char *text;
    int len;
    const char *expected;
  };
  const Case cases[] = {
      {"abcdef", 3, "pre:abc"}, {"abcdef", 6, "pre:abcdef"}, {"abcdef", 0, "pre:"},
      {"ab\0cd", 5, "pre:ab"},  {nullptr, 4, "pre:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    CEasyStrBuf buf;
    buf.Set("pre:");
    ASSERT_NE(buf.AppendN(c.text, c.len), nullptr);
    EXPECT_STREQ(buf.GetText(), c.expected);
    EXPECT_EQ(buf.GetLength(), static_cast<int>(strlen(c.expected)));
  }
}

// A format the C library cannot write must fail at once, not grow the buffer
// until memory runs out. Formatting is in the C locale even when the host runs
// in a UTF-8 one, so a non-ASCII wide character is such a format.
TEST(StrBufFormat, EncodingErrorFailsWithoutGrowing) {
  for (const char *host_locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(host_locale);
    ASSERT_NE(setlocale(LC_ALL, host_locale), nullptr);
    CEasyStrBuf buf;
    buf.Set("before");
    EXPECT_EQ(buf.AppendFormat("%ls", L"\x20AC"), nullptr);
    EXPECT_EQ(buf.GetCapacity(), 512u);
    EXPECT_STREQ(buf.GetText(), "before");
    EXPECT_EQ(buf.Format("x%lsy", L"\x20AC"), nullptr);
    EXPECT_EQ(buf.GetCapacity(), 512u);
    EXPECT_STREQ(buf.GetText(), "");
  }
  setlocale(LC_ALL, "C");
}

// When memory runs out the call fails, and the buffer keeps its storage and the
// text it had before the call. The address-space limit cannot be used beside
// the sanitizer's shadow memory.
TEST(StrBufFormat, FailedGrowthReturnsNullAndKeepsTheBuffer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limit conflicts with the sanitizer";
#else
  const std::string big(64 * kMiB, 'g');
  CEasyStrBuf buf;
  ASSERT_NE(buf.Format("%s", std::string(3000, 'k').c_str()), nullptr);
  ASSERT_EQ(buf.GetCapacity(), 4096u);

  long pages = 0;
  FILE *statm = std::fopen("/proc/self/statm", "r");
  ASSERT_NE(statm, nullptr);
  ASSERT_EQ(std::fscanf(statm, "%ld", &pages), 1);
  std::fclose(statm);
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &previous), 0);
  rlimit tight = previous;
  tight.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + 32 * kMiB;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);

  char *appended = buf.AppendFormat("%s", big.c_str());
  const unsigned capacity_after_append = buf.GetCapacity();
  const bool kept_text = buf.GetText() == std::string(3000, 'k');
  char *formatted = buf.Format("%s", big.c_str());
  const unsigned capacity_after_format = buf.GetCapacity();
  const int length_after_format = buf.GetLength();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &previous), 0);

  EXPECT_EQ(appended, nullptr);
  EXPECT_EQ(capacity_after_append, 4096u);
  EXPECT_TRUE(kept_text);
  EXPECT_EQ(formatted, nullptr);
  EXPECT_EQ(capacity_after_format, 4096u);
  EXPECT_EQ(length_after_format, 0);

  // With memory back the same call succeeds.
  ASSERT_NE(buf.Format("%s", big.c_str()), nullptr);
  EXPECT_EQ(buf.GetLength(), static_cast<int>(big.size()));
#endif
}

// ---- Date-time text ----------------------------------------------------------

struct TimeCase {
  const char *text;
  time_t expected;
};

const TimeCase kTimeCases[] = {
    // The system's own form and the ISO form.
    {"2013-11-06 10:20:30", 1383733230},
    {"2013-11-06T10:20:30", 1383733230},
    {"2013-11-06T10:20:30.250Z", 1383733230},
    {"2013-11-06T10:20:30.250", 1383733230},
    {"2013-11-06 10:20:30.5", 1383733230},
    // Free shape: any separator run, ending after any field from the month on.
    {"2013/11/06", 1383696000},
    {"2013-11", 1383264000},
    {"2013.11.06 10h20m30", 1383733230},
    {"2013-11-06T10:20", 1383733200},
    {"2013-11-06T10", 1383732000},
    {"2013--11--06", 1383696000},
    // A count of seconds.
    {"1383733230", 1383733230},
    {"0", 0},
    {"2013", 2013},
    {"2147483647", 2147483647},
    // The ends of the 32-bit range.
    {"1970-01-01 00:00:01", 1},
    {"2038-01-19 03:14:07", 2147483647},
    {"2038-01-19 03:14:08", 0},
    {"2040-06-01", 0},
    {"1969-12-31 23:59:59", 0},
    {"1900-01-01", 0},
    {"2147483648", 0},
    {"99999999999999999999999999", 0},
    {"2013-99999999999999999999-01", 0},
    // Not a date-time text.
    {"", 0},
    {"x2013-11-06", 0},
    {" 2013-11-06", 0},
    {"-2013-11-06", 0},
    // Ends on a separator, or right after the year's separator.
    {"2013-", 0},
    {"2013/", 0},
    {"2013-11-", 0},
    {"2013-11-06 ", 0},
    {"2013/11/06 ", 0},
    {"2013-11-06T10:20:", 0},
    // Anything after the seconds but a fraction with an optional final 'Z'.
    {"2013-11-06T10:20:30Z", 0},
    {"2013-11-06T10:20:30 ", 0},
    {"2013-11-06 10:20:30 7", 0},
    {"2013-11-06T10:20:30+08:00", 0},
    {"2013-11-06T10:20:30.250Zx", 0},
    {"2013-11-06T10:20:30.25.0", 0},
};

// The fields are UTC whatever zone the process runs in; POSIX zone texts need
// no zone files.
class TextToTimeTest : public testing::TestWithParam<const char *> {};

TEST_P(TextToTimeTest, ReadsFieldsAsUtc) {
  ASSERT_EQ(setenv("TZ", GetParam(), 1), 0);
  tzset();
  for (const TimeCase &c : kTimeCases) {
    EXPECT_EQ(TextToTime(c.text), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(TextToTime(nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Zones, TextToTimeTest,
                         testing::Values("UTC0", "XST-8", "XST5XDT,M3.2.0,M11.1.0"));

}  // namespace
}  // namespace str_buf_test
