#include "common/text_cut.h"

#include <gtest/gtest.h>

#include <string>

namespace text_cut_test {
namespace {

TEST(TextCut, CharacterCutNeverSplitsAUtf8Character) {
  // "中" is E4 B8 AD, "é" C3 A9, "😀" F0 9F 98 80.
  struct Case {
    std::string text;
    std::string expected;  // in a char[8] field: at most 7 bytes
  } cases[] = {
      {"abcdefghij", "abcdefg"},                         // ASCII cut at the width
      {"abcd", "abcd"},                                  // short text unchanged
      {"ab\xE4\xB8\xAD\xE4\xB8\xAD", "ab\xE4\xB8\xAD"},  // 2nd char would lose its last byte
      {"abcd\xE4\xB8\xAD", "abcd\xE4\xB8\xAD"},          // exactly 7 bytes
      {"abcde\xC3\xA9x", "abcde\xC3\xA9"},               // two-byte char ends at the width
      {"abcdef\xC3\xA9", "abcdef"},                      // two-byte char split
      {"abcd\xF0\x9F\x98\x80", "abcd"},                  // four-byte char split after 3
      {"\x80\x80\x80\x80\x80\x80\x80\x80", "\x80\x80\x80\x80\x80\x80\x80"},  // no lead byte
      {"abcdef\xE4", "abcdef\xE4"},  // a lone lead byte is one byte
  };
  for (const Case &c : cases) {
    char field[8];
    CopyCutChars(field, c.text);
    EXPECT_EQ(std::string(field), c.expected) << c.text;
  }
  char field[8] = "xyz";
  CopyCutChars(field, static_cast<const char *>(nullptr));
  EXPECT_STREQ(field, "");
}

}  // namespace
}  // namespace text_cut_test
