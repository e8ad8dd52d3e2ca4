#include "common/str_buf.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/c_locale.h"

namespace {

constexpr size_t kDoublingLimit = 0x1000000;  // 16 MiB
constexpr size_t kLinearStep = 0x400000;      // 4 MiB

size_t NextCapacity(size_t capacity) {
  if (capacity < 1024) return 1024;
  if (capacity < kDoublingLimit) return capacity * 2;
  return capacity + kLinearStep;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The seconds since 1970 of a UTC calendar time, as timegm counts them
// (proleptic Gregorian calendar; a month past 12 carries into the years, and
// days, hours, minutes and seconds simply add up), without timegm's search.
// Every field is at most 2^31 - 1 and none is negative, so nothing overflows.
int64_t UtcSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                   int64_t second) {
  int64_t m = month - 1;  // 0 = January; -1 for a month of 0
  year += m < 0 ? -1 : m / 12;
  m = m < 0 ? 11 : m % 12;
  // Years counted from March, so the leap day ends a year.
  const int64_t y = m < 2 ? year - 1 : year;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t year_of_era = y - era * 400;
  const int64_t day_of_year = (153 * ((m + 10) % 12) + 2) / 5;  // of the March year, day 1
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const int64_t days = era * 146097 + day_of_era - 719468 + (day - 1);
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

CEasyStrBuf::CEasyStrBuf(unsigned size) {
  inline_[0] = '\0';
  if (size > kInlineSize && size <= kMaxCapacity) {
    heap_.reset(static_cast<char *>(std::malloc(size)));
    if (heap_) {
      capacity_ = size;
      heap_.get()[0] = '\0';
    }
  }
}

char *CEasyStrBuf::Set(const char *text) {
  Clear();
  return AppendN(text, -1);
}

char *CEasyStrBuf::Format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *result = FormatAt(0, fmt, args);
  va_end(args);
  return result;
}

char *CEasyStrBuf::AppendFormat(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *result = AppendFormatV(fmt, args);
  va_end(args);
  return result;
}

char *CEasyStrBuf::AppendFormatV(const char *fmt, va_list args) {
  return FormatAt(std::strlen(Storage()), fmt, args);
}

char *CEasyStrBuf::AppendN(const char *text, int len) {
  // Plain bytes need no formatting (and no locale): copied as "%.*s" would
  // copy them, a negative len meaning the whole text.
  if (!text) text = "";
  const size_t n = len < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(len));
  const size_t pos = Storage()[0] != '\0' ? std::strlen(Storage()) : 0;
  if (pos + n >= capacity_) {
    // The text may lie in this buffer, which growing moves.
    const auto base = reinterpret_cast<uintptr_t>(Storage());
    const size_t offset = reinterpret_cast<uintptr_t>(text) - base;
    const bool inside = offset < capacity_;
    if (!GrowPast(pos + n)) return nullptr;
    if (inside) text = Storage() + offset;
  }
  std::memmove(Storage() + pos, text, n);
  Storage()[pos + n] = '\0';
  return Storage();
}

void CEasyStrBuf::Reset() {
  heap_.reset();
  capacity_ = kInlineSize;
  inline_[0] = '\0';
}

int CEasyStrBuf::GetLength() const {
  return static_cast<int>(std::strlen(Storage()));
}

bool CEasyStrBuf::Grow() {
  return GrowPast(capacity_);
}

bool CEasyStrBuf::GrowPast(size_t needed) {
  size_t capacity = capacity_;
  while (capacity <= needed && capacity <= kMaxCapacity) capacity = NextCapacity(capacity);
  if (capacity == capacity_) return true;
  if (capacity > kMaxCapacity) return false;

  if (heap_) {
    char *block = static_cast<char *>(std::realloc(heap_.get(), capacity));
    if (!block) return false;
    (void)heap_.release();  // realloc has already taken or freed the old block
    heap_.reset(block);
  } else {
    std::unique_ptr<char, FreeBlock> block(static_cast<char *>(std::malloc(capacity)));
    if (!block) return false;
    std::memcpy(block.get(), inline_, kInlineSize);
    heap_ = std::move(block);
  }
  capacity_ = capacity;
  return true;
}

char *CEasyStrBuf::FormatAt(size_t pos, const char *fmt, va_list args) {
  CLocaleScope c_locale;
  // vsnprintf reports the length it needs, so one growth to the right step
  // and one more try always suffice. A va_list may be walked only once.
  auto try_format = [&] {
    va_list copy;
    va_copy(copy, args);
    int written = std::vsnprintf(Storage() + pos, capacity_ - pos, fmt, copy);
    va_end(copy);
    return written;
  };
  auto fits = [&](int written) { return static_cast<size_t>(written) < capacity_ - pos; };

  int written = try_format();
  // A negative result is an encoding error, not a lack of room: growing would
  // never end it.
  if (written >= 0 && !fits(written) && GrowPast(pos + static_cast<size_t>(written))) {
    written = try_format();
  }
  if (written < 0 || !fits(written)) {
    Storage()[pos] = '\0';
    return nullptr;
  }
  return Storage();
}

time_t TextToTime(const char *text) {
  if (!text || !IsDigit(text[0])) return 0;
  const char *p = text;
  const char *const end = text + std::strlen(text);

  // The ISO shape ("2013-11-06T10:20:30.250Z") and the free shape ("2013/11/06
  // 10:20") read the same numbers; where the ISO separators give way to others
  // reading simply goes on, so one loop over digit runs serves both.
  enum { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFieldCount };
  int64_t fields[kFieldCount] = {0, 1, 1, 0, 0, 0};
  int count = 0;
  while (true) {
    int64_t value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc{} || value > INT32_MAX) return 0;
    fields[count++] = value;
    p = next;
    if (p == end || count == kFieldCount) break;
    while (p != end && !IsDigit(*p)) ++p;
    if (p == end) return 0;  // ends on a separator
  }

  if (count == 1) return static_cast<time_t>(fields[kYear]);  // a count of seconds

  if (count == kFieldCount && p != end) {
    // Only a fraction of a second may follow, then 'Z' as the last character.
    if (*p != '.') return 0;
    ++p;
    while (p != end && IsDigit(*p)) ++p;
    if (p != end && *p == 'Z') ++p;
    if (p != end) return 0;
  }

  const int64_t time = UtcSeconds(fields[kYear], fields[kMonth], fields[kDay], fields[kHour],
                                  fields[kMinute], fields[kSecond]);
  return time < 0 || time > INT32_MAX ? 0 : static_cast<time_t>(time);
}

std::string FormatToString(const char *fmt, va_list args) {
  CEasyStrBuf buffer;
  if (!buffer.AppendFormatV(fmt ? fmt : "", args)) return {};
  return std::string(buffer.GetText(), static_cast<size_t>(buffer.GetLength()));
}

std::string FormatText(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = FormatToString(fmt, args);
  va_end(args);
  return text;
}
