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
