/*
 * Checks the two date-time writers. TimeToText returns a string in UTC, or in the process zone
 * when its flag is 1. TimeToTextBuf writes UTC into a caller's buffer and returns that buffer,
 * cutting the text to the given size and ending it with a NUL.
 */
#include "common/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace time_text_test {
namespace {

TEST(TimeText, UtcTable) {
  struct Case {
    time_t t;
    // Passing 0 here asks for UTC, so every expected string holds whatever zone the process runs
    // in.
    int local;
    const char *expected;
  } cases[] = {
      {0, 0, "1970-01-01 00:00:00"},
      {-1, 0, "1970-01-01 00:00:00"},  // negative is taken as 0
      {-86400 * 365, 0, "1970-01-01 00:00:00"},
      {1234567890, 0, "2009-02-13 23:31:30"},
      {2147483647, 0, "2038-01-19 03:14:07"},
      {951782400, 0, "2000-02-29 00:00:00"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TimeToText(c.t, c.local), c.expected) << c.t;
    char buf[32];
    EXPECT_EQ(TimeToTextBuf(buf, sizeof buf, c.t), buf);
    EXPECT_STREQ(buf, c.expected) << c.t;
  }
}

TEST(TimeText, LocalFormFollowsTheZone) {
  // Each test runs in a process of its own, so the zone change stays here.
  ASSERT_EQ(setenv("TZ", "XST-8", 1), 0);
  tzset();
  EXPECT_EQ(TimeToText(0, 1), "1970-01-01 08:00:00");
  EXPECT_EQ(TimeToText(1234567890, 1), "2009-02-14 07:31:30");
  EXPECT_EQ(TimeToText(1234567890, 0), "2009-02-13 23:31:30");
  EXPECT_EQ(TimeToText(1234567890, 2), "2009-02-13 23:31:30") << "only 1 means local";
  char buf[32];
  EXPECT_STREQ(TimeToTextBuf(buf, sizeof buf, 0), "1970-01-01 00:00:00")
      << "the buffer form is UTC";
}

TEST(TimeText, BufferFormKeepsToTheCallersSize) {
  char buf[32];
  memset(buf, '#', sizeof buf);
  // Size 11 holds the ten date characters plus the NUL, so the time part is cut off and byte 11
  // must stay untouched.
  EXPECT_EQ(TimeToTextBuf(buf, 11, 1234567890), buf);
  EXPECT_STREQ(buf, "2009-02-13");
  EXPECT_EQ(buf[11], '#') << "written past the given size";

  memset(buf, '#', sizeof buf);
  TimeToTextBuf(buf, 0, 0);
  EXPECT_EQ(buf[0], '#') << "size 0 writes nothing";
  TimeToTextBuf(buf, 1, 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '#');
  EXPECT_EQ(TimeToTextBuf(nullptr, 10, 0), nullptr);
}

}  // namespace
}  // namespace time_text_test
