// The growable text buffer shared by the common library's writers (kvl,
// field text, SQL statements, HTTP requests, IPC names), and the reader of the
// date-time texts those writers produce.
//
// Short texts stay in a 512-byte area inside the object; longer ones move to a
// heap block that grows 1024, 2048, ... up to 16 MiB and by 4 MiB after that.
// Formatting always runs in the C locale, so numbers keep the wire form
// whatever locale the host process chose.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

class CEasyStrBuf {
 public:
  static constexpr unsigned kInlineSize = 512;
  // GetLength returns an int, so the text may never outgrow one.
  static constexpr size_t kMaxCapacity = size_t{1} << 31;

  // Capacity max(size, 512); above 512 the text starts in a heap block. When
  // that block cannot be had (or size is beyond kMaxCapacity) the buffer
  // starts in the inline area and grows on demand like any other.
  explicit CEasyStrBuf(unsigned size = kInlineSize);
  ~CEasyStrBuf() = default;
  CEasyStrBuf(const CEasyStrBuf &) = delete;
  CEasyStrBuf &operator=(const CEasyStrBuf &) = delete;

  // Replaces the text with `text` (null counts as empty); the text, or null
  // when the buffer cannot grow.
  char *Set(const char *text);
  // Formats from the start, replacing the text.
  char *Format(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // Formats at the end of the text.
  char *AppendFormat(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  char *AppendFormatV(const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
  // Appends at most `len` bytes of `text`, stopping at a NUL (null counts as
  // empty; a negative len takes the whole text). Bytes are copied, not
  // formatted, so this is the cheap way to add a known piece.
  char *AppendN(const char *text, int len);
  // All of the above return null when the buffer cannot grow or the format
  // cannot be written (an encoding error); the text then ends where the
  // failed call started writing: unchanged by an append, empty after Format.

  // Empties the text and keeps the storage.
  void Clear() { Storage()[0] = '\0'; }
  // Frees a heap block and returns to the empty inline area.
  void Reset();

  char *GetText() { return Storage(); }
  const char *GetText() const { return Storage(); }
  int GetLength() const;
  unsigned GetCapacity() const { return static_cast<unsigned>(capacity_); }

  // Enlarges the storage by one step; false (storage unchanged) when the
  // memory cannot be had or the step would pass kMaxCapacity.
  bool Grow();

 private:
  struct FreeBlock {
    void operator()(char *block) const { std::free(block); }
  };

  char *Storage() { return heap_ ? heap_.get() : inline_; }
  const char *Storage() const { return heap_ ? heap_.get() : inline_; }
  // Steps the capacity until it exceeds `needed`, then reallocates once.
  bool GrowPast(size_t needed);
  char *FormatAt(size_t pos, const char *fmt, va_list args) __attribute__((format(printf, 3, 0)));

  char inline_[kInlineSize];
  std::unique_ptr<char, FreeBlock> heap_;
  size_t capacity_ = kInlineSize;
};

// The text fmt formats args into (a null fmt counts as empty); empty when it
// cannot be made.
std::string FormatToString(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
std::string FormatText(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The time a date-time text denotes, its fields read as UTC whatever TZ says:
// "2013-11-06 10:20:30", "2013-11-06T10:20:30.250Z", "2013/11/06", "2013-11",
// or a plain count of seconds. 0 when the text does not parse or the time lies
// outside 0..2^31-1 (times are 32-bit values on the wire).
time_t TextToTime(const char *text);
