// Date-time text "YYYY-MM-DD hh:mm:ss" of a time; a negative time is taken
// as 0. Thread-safe (gmtime_r/localtime_r). Local time follows the zone the
// process last loaded (tzset); a time the calendar cannot hold gives "".
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

// In local time when local is 1, else in UTC.
std::string TimeToText(time_t t, int local);

// The UTC text written into buf, cut to size bytes with its NUL; returns buf.
// Nothing is written when size is 0.
char *TimeToTextBuf(char *buf, size_t size, time_t t);
