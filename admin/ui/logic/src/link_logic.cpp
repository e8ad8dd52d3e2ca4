/*
 * Works out a hyperlink control's look without drawing it. It covers the state from the disabled,
 * hover and press flags, the text and underline colours for that state, the icon bits for that
 * state, the text's lines, and the pixel layout of border, icons and lines. It also greys icon
 * pixels. The control chains these: the state gives the ink and the icon nibble, and the nibble
 * goes into the metrics for the layout.
 */
#include "ui_logic/link_logic.h"

#include <algorithm>

namespace ui_logic {

LinkState LinkStateOf(bool disabled, bool hovered, bool pressed) {
  if (disabled) return LinkState::kDisabled;
  // A press counts only while the pointer is over the link, so a press dragged off shows as
  // normal.
  if (hovered && pressed) return LinkState::kPressed;
  if (hovered) return LinkState::kHover;
  return LinkState::kNormal;
}

LinkInk LinkInkOf(LinkState state, const LinkColours &colours, bool underline_always,
                  ColorRef background, ColorRef shadow) {
  switch (state) {
    case LinkState::kDisabled:
      return {shadow, shadow};
    case LinkState::kPressed:
      return {colours.pressed, colours.pressed};
    case LinkState::kHover:
      return {colours.hover, colours.hover};
    case LinkState::kNormal:
      break;
  }
  // In the normal state the underline takes the background colour, which hides it, unless
  // underline_always is set.
  return {colours.normal, underline_always ? colours.normal : background};
}

int IconNibble(int icon_flags, LinkState state) {
  // Four bits per state, chosen by the enum's value; e.g. state value 2 reads bits 8-11 of
  // icon_flags.
  return (icon_flags >> (4 * static_cast<int>(state))) & 0xF;
}

std::vector<std::string> SplitLinkLines(const std::string &text, bool multi_line) {
  if (!multi_line) return {text};
  std::string body = text;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = body.find('\n', start);
    lines.push_back(body.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

LinkLayout LayOutLink(const LinkMetrics &m) {
  LinkLayout layout;
  const int lines = std::max<int>(1, static_cast<int>(m.line_widths.size()));
  const int text_width =
      m.line_widths.empty() ? 0 : *std::max_element(m.line_widths.begin(), m.line_widths.end());
  const int line_height = m.text_height + 2;
  // Each line is the text height plus 2, with one more pixel per line; e.g. 2 lines of height 14
  // take 2*16+2 = 34.
  const int block = lines * line_height + lines;
  const int inner_height = std::max(block, m.icon_height + 2);
  // An icon counts only with a positive width and its shown bit, and it may sit left, right or on
  // both sides.
  const bool has_icon = m.icon_width > 0 && (m.icon_nibble & kIconShown);
  layout.icon_left = has_icon && (m.icon_nibble & kIconLeft);
  layout.icon_right = has_icon && (m.icon_nibble & kIconRight);
  const int icon_room = m.icon_width + 3;
  layout.height = inner_height + 2 * m.border_width;
  layout.width = text_width + 2 * m.border_width + 3 + (layout.icon_left ? icon_room : 0) +
                 (layout.icon_right ? icon_room : 0);
  layout.icon_left_x = m.border_width + 1;
  layout.text_x = layout.icon_left_x + (layout.icon_left ? icon_room : 0);
  layout.icon_right_x = layout.text_x + text_width + 3;
  layout.icon_y = (layout.height - m.icon_height) / 2;
  // The line block is centred vertically in an inner height that is at least the icon height plus
  // 2.
  const int top = m.border_width + (inner_height - block) / 2;
  for (int i = 0; i < lines; ++i) {
    const int text_y = top + i * (line_height + 1) + 1;
    layout.text_y.push_back(text_y);
    layout.underline_y.push_back(text_y + m.text_height);
  }
  return layout;
}

void GreyPixels(unsigned char *rgb, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, rgb += 3) {
    // Averages the three bytes of each pixel in place; the sum is taken in int, so it cannot wrap
    // before the division.
    const auto grey = static_cast<unsigned char>((rgb[0] + rgb[1] + rgb[2]) / 3);
    rgb[0] = rgb[1] = rgb[2] = grey;
  }
}

}  // namespace ui_logic
