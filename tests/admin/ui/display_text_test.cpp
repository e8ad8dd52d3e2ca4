// Texts at the window boundary: bytes that are not UTF-8 are shown escaped,
// and a 255-byte read never ends inside a character.
#include "ui_logic/display_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace display_text_test {
namespace {

using ui_logic::CellRead;
using ui_logic::DisplayText;
using ui_logic::FitWithEllipsis;
using ui_logic::IsValidUtf8;

struct ShownCase {
  const char *what;
  std::string bytes;
  std::string shown;
};

TEST(DisplayTextTest, EscapesEveryByteOutsideAValidSequence) {
  const ShownCase cases[] = {
      {"empty", "", ""},
      {"ascii", "project 1", "project 1"},
      {"two-byte", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"three-byte", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      // GB2312 for two Chinese characters, between ASCII letters.
      {"gb2312", "a\xD6\xD0\xCE\xC4z", "a\\xD6\\xD0\\xCE\\xC4z"},
      {"stray continuation", "\x80x", "\\x80x"},
      {"sequence cut by the end", "ab\xE4\xB8", "ab\\xE4\\xB8"},
      {"sequence cut by ASCII", "\xE4\xB8x", "\\xE4\\xB8x"},
      {"overlong two-byte", "\xC0\x80", "\\xC0\\x80"},
      {"overlong three-byte", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", "\\xF0\\x8F\\xBF\\xBF"},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"never a lead byte", "\xF5\xFF", "\\xF5\\xFF"},
      // A broken lead byte does not swallow the valid character after it.
      {"valid after broken", "\xE4\xC3\xA9", "\\xE4\xC3\xA9"},
  };
  for (const ShownCase &c : cases) {
    EXPECT_EQ(DisplayText(c.bytes), c.shown) << c.what;
    EXPECT_EQ(IsValidUtf8(c.bytes), c.bytes == c.shown) << c.what;
  }
}

struct CutCase {
  const char *what;
  std::string text;
  size_t kept;
};

TEST(DisplayTextTest, CellReadKeepsWholeCharactersWithin255Bytes) {
  const std::string two_byte = "\xC3\xA9";
  std::string two_byte_text;
  for (int i = 0; i < 128; ++i) two_byte_text += two_byte;  // 256 bytes
  std::string three_byte_text;
  for (int i = 0; i < 100; ++i) three_byte_text += "\xE4\xB8\xAD";  // 300 bytes
  const CutCase cases[] = {
      {"short", "abc", 3},
      {"exactly 255", std::string(255, 'a'), 255},
      {"ascii over", std::string(300, 'a'), 255},
      {"two-byte character across the cut", two_byte_text, 254},
      {"three-byte characters ending at the cut", three_byte_text, 255},
      {"broken bytes cut at 255", std::string(300, '\xD6'), 255},
  };
  for (const CutCase &c : cases) {
    const std::string_view read = CellRead(c.text);
    EXPECT_EQ(read.size(), c.kept) << c.what;
    EXPECT_EQ(read, std::string_view(c.text).substr(0, c.kept)) << c.what;
  }
  EXPECT_EQ(CellRead("\xE4\xB8\xAD\xE6\x96\x87", 4), "\xE4\xB8\xAD");
}

struct FitCase {
  std::string text;
  int width;
  std::string fitted;
};

TEST(DisplayTextTest, FitWithEllipsisDropsWholeCharacters) {
  // One pixel per byte makes a cut inside a character visible.
  const auto bytes = [](std::string_view text) { return static_cast<int>(text.size()); };
  const FitCase cases[] = {
      {"abc", 3, "abc"},
      {"", 0, ""},
      {"abcdef", 5, "ab..."},
      {"abcdef", 3, "..."},
      {"abcdef", 2, "..."},
      {"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 8, "\xE4\xB8\xAD..."},
      {std::string(300, 'a'), 255, std::string(255, 'a')},
      {std::string(300, 'a'), 254, std::string(251, 'a') + "..."},
  };
  for (const FitCase &c : cases) {
    EXPECT_EQ(FitWithEllipsis(c.text, c.width, bytes), c.fitted) << c.text << " in " << c.width;
  }
}

}  // namespace

namespace {

// A control given DisplayText of some bytes reads back as that text; only
// such a text gives the bytes back. The first original that matches wins.
TEST(DisplayTextTest, OriginalTextGivesBackTheBytesOfAnUneditedText) {
  const std::string raw =
      "/srv/a\xFF"
      "b";
  const std::string shown = DisplayText(raw);  // "/srv/a\\xFFb"
  const struct {
    const char *what;
    std::string text;
    std::vector<std::string> originals;
    std::string read;
  } cases[] = {
      {"not edited", shown, {raw}, raw},
      {"edited", shown + "c", {raw}, shown + "c"},
      {"typed, no original", "typed", {}, "typed"},
      {"valid original, same text", "/srv/ok", {"/srv/ok"}, "/srv/ok"},
      {"the second matches", shown, {"/srv/other\xFE", raw}, raw},
      // Two originals that show alike: the first is taken.
      {"first of two alike", "x\\xFF", {"x\\xFF", "x\xFF"}, "x\\xFF"},
      {"empty", "", {raw}, ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ui_logic::OriginalText(c.text, c.originals), c.read) << c.what;
}

}  // namespace
}  // namespace display_text_test
