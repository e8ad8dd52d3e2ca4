#include "common/time_text.h"

#include <cstdio>

namespace {

void FormatTime(char *buf, size_t size, time_t t, bool local) {
  if (t < 0) t = 0;
  struct tm tm;
  if (!(local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm))) {
    buf[0] = '\0';
    return;
  }
  snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string TimeToText(time_t t, int local) {
  char buf[64];
  FormatTime(buf, sizeof buf, t, local == 1);
  return buf;
}

char *TimeToTextBuf(char *buf, size_t size, time_t t) {
  if (buf && size > 0) FormatTime(buf, size, t, false);
  return buf;
}
