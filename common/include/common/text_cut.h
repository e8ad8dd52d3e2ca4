// Copying a text into a fixed-width record field: cut to the field's width,
// always NUL-terminated; a null text counts as empty.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

template <size_t N>
void CopyCut(char (&field)[N], const char *text) {
  const size_t length = text ? strnlen(text, N - 1) : 0;
  if (length) memcpy(field, text, length);
  field[length] = '\0';
}

template <size_t N>
void CopyCut(char (&field)[N], const std::string &text) {
  CopyCut(field, text.c_str());
}

// The length of text cut to at most max_bytes bytes without splitting a UTF-8
// character: a cut that would fall inside a multi-byte sequence moves back to
// the sequence's first byte. Bytes that are no valid UTF-8 count as one
// character each, so an ASCII or broken text is cut at max_bytes exactly.
inline size_t Utf8CutLength(const char *text, size_t length, size_t max_bytes) {
  if (length <= max_bytes) return length;
  auto continuation = [&](size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  const size_t cut = max_bytes;
  if (!continuation(cut)) return cut;  // the first byte dropped starts a character
  size_t lead = cut;
  for (int steps = 0; lead > 0 && steps < 4 && continuation(lead - 1); ++steps) --lead;
  if (lead == 0) return cut;
  --lead;  // the byte before the continuation bytes
  const unsigned char byte = static_cast<unsigned char>(text[lead]);
  const size_t need = byte >= 0xF0 && byte < 0xF8 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
  // Only a lead byte whose sequence runs past the cut is dropped with it.
  return need > cut - lead ? lead : cut;
}

// CopyCut that never ends the field inside a UTF-8 character.
template <size_t N>
void CopyCutChars(char (&field)[N], const char *text) {
  const size_t length = text ? Utf8CutLength(text, strnlen(text, N), N - 1) : 0;
  if (length) memcpy(field, text, length);
  field[length] = '\0';
}

template <size_t N>
void CopyCutChars(char (&field)[N], const std::string &text) {
  CopyCutChars(field, text.c_str());
}
