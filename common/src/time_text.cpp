/*
 * Renders a time_t as "YYYY-MM-DD HH:MM:SS" through FormatTime, in UTC or local time; TimeToText
 * fills a 64-byte buffer, TimeToTextBuf the caller's.
 */
#include "common/time_text.h"

#include <cstdio>

namespace {

void FormatTime(char *buf, size_t size, time_t t, bool local) {
  // A negative time formats as the epoch.
  if (t < 0) t = 0;
  struct tm tm;
  if (!(local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm))) {
    buf[0] = '\0';
    return;
  }
  const int year = tm.tm_year + 1900;
  // Years beyond four digits, or a buffer under 20 bytes, go through snprintf, which cuts the text
  // to size.
  if (year < 0 || year > 9999 || size < 20) {
    snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return;
  }
  // The common case by hand: record texts write a time per time field, and
  // snprintf was most of that cost.
  auto two = [](char *p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  two(buf, year / 100);
  two(buf + 2, year % 100);
  buf[4] = '-';
  two(buf + 5, tm.tm_mon + 1);
  buf[7] = '-';
  two(buf + 8, tm.tm_mday);
  buf[10] = ' ';
  two(buf + 11, tm.tm_hour);
  buf[13] = ':';
  two(buf + 14, tm.tm_min);
  buf[16] = ':';
  two(buf + 17, tm.tm_sec);
  buf[19] = '\0';
}

}  // namespace

std::string TimeToText(time_t t, int local) {
  char buf[64];
  // Only exactly 1 selects local time.
  FormatTime(buf, sizeof buf, t, local == 1);
  return buf;
}

char *TimeToTextBuf(char *buf, size_t size, time_t t) {
  if (buf && size > 0) FormatTime(buf, size, t, false);
  return buf;
}
