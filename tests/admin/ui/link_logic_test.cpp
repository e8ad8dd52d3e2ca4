/*
 * Checks the link control's pure logic. LinkStateOf turns the disabled, hovered and pressed flags
 * into one state, which then selects the text and underline inks (LinkInkOf) and the per-state
 * icon index (IconNibble). SplitLinkLines breaks the caption into lines, LayOutLink turns per-line
 * widths, text height, border and icon metrics into the control's size and drawing positions, and
 * GreyPixels turns RGB triples into grey.
 */
#include "ui_logic/link_logic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace link_logic_test {
namespace {

using ui_logic::LinkState;

// Disabled beats every other flag, and pressed counts only while hovered, so pressed without hover
// stays kNormal.
TEST(LinkLogicTest, StateOfFlags) {
  struct Case {
    bool disabled, hovered, pressed;
    LinkState state;
  } cases[] = {
      {false, false, false, LinkState::kNormal}, {false, true, false, LinkState::kHover},
      {false, true, true, LinkState::kPressed},  {false, false, true, LinkState::kNormal},
      {true, true, true, LinkState::kDisabled},  {true, false, false, LinkState::kDisabled},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.disabled << c.hovered << c.pressed);
    EXPECT_EQ(ui_logic::LinkStateOf(c.disabled, c.hovered, c.pressed), c.state);
  }
}

// In the normal state the underline takes the background colour unless underline_always is set.
// The disabled state uses the shadow colour for both text and underline either way.
TEST(LinkLogicTest, InkOfEachState) {
  const ui_logic::LinkColours colours;  // the defaults
  const uint32_t background = 0xF0E0D0, shadow = 0x808080;
  struct Case {
    LinkState state;
    bool underline_always;
    uint32_t text, underline;
  } cases[] = {
      {LinkState::kNormal, false, 0xFF0000, background},
      {LinkState::kNormal, true, 0xFF0000, 0xFF0000},
      {LinkState::kHover, false, 0x0000FF, 0x0000FF},
      {LinkState::kPressed, false, 0xE100C8, 0xE100C8},
      {LinkState::kDisabled, false, shadow, shadow},
      {LinkState::kDisabled, true, shadow, shadow},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.state) << c.underline_always);
    const ui_logic::LinkInk ink =
        ui_logic::LinkInkOf(c.state, colours, c.underline_always, background, shadow);
    EXPECT_EQ(ink.text, c.text);
    EXPECT_EQ(ink.underline, c.underline);
  }
}

// The states pick successive 4-bit fields from the low end: 0x4321 gives 1 for kNormal up to 4 for
// kDisabled.
TEST(LinkLogicTest, IconNibblePerState) {
  EXPECT_EQ(ui_logic::IconNibble(0x4321, LinkState::kNormal), 1);
  EXPECT_EQ(ui_logic::IconNibble(0x4321, LinkState::kHover), 2);
  EXPECT_EQ(ui_logic::IconNibble(0x4321, LinkState::kPressed), 3);
  EXPECT_EQ(ui_logic::IconNibble(0x4321, LinkState::kDisabled), 4);
}

// The text is split only when the flag is true. Empty lines in the middle are kept, trailing
// newlines add no lines, and empty text, or a lone newline, still gives one empty line.
TEST(LinkLogicTest, SplitLines) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(ui_logic::SplitLinkLines("a\nbc", false), Lines{"a\nbc"});
  EXPECT_EQ(ui_logic::SplitLinkLines("a\nbc", true), (Lines{"a", "bc"}));
  EXPECT_EQ(ui_logic::SplitLinkLines("a\n\nbc\n\n", true), (Lines{"a", "", "bc"}));
  EXPECT_EQ(ui_logic::SplitLinkLines("", true), Lines{""});
  EXPECT_EQ(ui_logic::SplitLinkLines("\n", true), Lines{""});
}

// Traced from the cases: each line takes 17 for a text height of 14, and the width is the widest
// line plus 3. A border b adds 2b to both sizes and b to every x and y. The 16-wide icon adds 19
// per shown side (62, 81) and moves the text to x 20, while an icon height of 20 makes the control
// 22 high and centres the text at y 3 even when the icon is hidden. Icon sizes of 0 show no icon
// whatever the mask.
TEST(LinkLogicTest, SizeOfLinesBorderAndIcons) {
  struct Case {
    const char *name;
    ui_logic::LinkMetrics metrics;
    int width, height, text_x;
    std::vector<int> text_y, underline_y;
    bool left, right;
  } cases[] = {
      // One line of 40 x 14: line height 16, plus one pixel between lines.
      {"one line", {{40}, 14, 0, 0, 0, 0x3}, 43, 17, 1, {1}, {15}, false, false},
      {"widest of two lines",
       {{40, 55}, 14, 0, 0, 0, 0x3},
       58,
       34,
       1,
       {1, 18},
       {15, 32},
       false,
       false},
      {"border", {{40}, 14, 2, 0, 0, 0x3}, 47, 21, 3, {3}, {17}, false, false},
      // An icon taller than the text: the text is centred in icon height + 2.
      {"icon left", {{40}, 14, 0, 16, 20, 0x3}, 62, 22, 20, {3}, {17}, true, false},
      {"icon both sides", {{40}, 14, 0, 16, 20, 0x7}, 81, 22, 20, {3}, {17}, true, true},
      {"icon right", {{40}, 14, 0, 16, 8, 0x5}, 62, 17, 1, {1}, {15}, false, true},
      {"icon hidden in this state", {{40}, 14, 0, 16, 20, 0x2}, 43, 22, 1, {3}, {17}, false, false},
      {"no icon set", {{40}, 14, 0, 0, 0, 0x7}, 43, 17, 1, {1}, {15}, false, false},
      {"empty text", {{0}, 14, 0, 0, 0, 0x3}, 3, 17, 1, {1}, {15}, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ui_logic::LinkLayout layout = ui_logic::LayOutLink(c.metrics);
    EXPECT_EQ(layout.width, c.width);
    EXPECT_EQ(layout.height, c.height);
    EXPECT_EQ(layout.text_x, c.text_x);
    EXPECT_EQ(layout.text_y, c.text_y);
    EXPECT_EQ(layout.underline_y, c.underline_y);
    EXPECT_EQ(layout.icon_left, c.left);
    EXPECT_EQ(layout.icon_right, c.right);
    // The text and icons stay inside the control.
    EXPECT_LE(layout.underline_y.back(), layout.height - 1 - c.metrics.border_width);
    if (layout.icon_right) {
      EXPECT_LE(layout.icon_right_x + c.metrics.icon_width, layout.width - c.metrics.border_width);
    }
  }
}

// Each pixel becomes the truncated mean of its three bytes: (30 + 60 + 90) / 3 = 60 and (255 + 0 +
// 1) / 3 = 85. The count passed is pixels, not bytes.
TEST(LinkLogicTest, GreyIsTheAverageOfRedGreenBlue) {
  std::vector<unsigned char> rgb = {255, 255, 255, 0, 0, 0, 30, 60, 90, 255, 0, 1};
  ui_logic::GreyPixels(rgb.data(), rgb.size() / 3);
  EXPECT_EQ(rgb, (std::vector<unsigned char>{255, 255, 255, 0, 0, 0, 60, 60, 60, 85, 85, 85}));
}

}  // namespace
}  // namespace link_logic_test
