// What the hyperlink control computes without a display: its state, the
// colours of its text and underline, its lines and its size and layout.
// Colours are COLORREF values (0x00BBGGRR).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ui_logic/color_ref.h"

namespace ui_logic {

enum class LinkState { kNormal, kHover, kPressed, kDisabled };

// Disabled wins; pressed counts only while the pointer is on the link.
LinkState LinkStateOf(bool disabled, bool hovered, bool pressed);

struct LinkColours {
  ColorRef normal = 0xFF0000;   // blue
  ColorRef hover = 0x0000FF;    // red
  ColorRef pressed = 0xE100C8;  // purple
  ColorRef border = 0;
};

struct LinkInk {
  ColorRef text = 0;
  ColorRef underline = 0;
};

// The text and underline colours of a state. A normal link's underline is
// drawn in the background colour (unseen) unless it is always underlined.
LinkInk LinkInkOf(LinkState state, const LinkColours &colours, bool underline_always,
                  ColorRef background, ColorRef shadow);

// Icon flags hold one nibble per state (normal lowest); in each, bit 0 shows
// the state's icon, bit 1 puts it left of the text, bit 2 right of it.
constexpr int kIconShown = 1;
constexpr int kIconLeft = 2;
constexpr int kIconRight = 4;
constexpr int kDefaultIconFlags = 0x3333;
int IconNibble(int icon_flags, LinkState state);

// The lines a text is drawn in: one, or with multi_line one per line feed,
// trailing line feeds ignored. Never empty.
std::vector<std::string> SplitLinkLines(const std::string &text, bool multi_line);

struct LinkMetrics {
  std::vector<int> line_widths;  // measured in the link's font; one per line
  int text_height = 0;           // of one line
  int border_width = 0;
  int icon_width = 0;  // the state's icon (the largest of all when space is reserved); 0 = none
  int icon_height = 0;
  int icon_nibble = 0;  // IconNibble of the state
};

struct LinkLayout {
  int width = 0;
  int height = 0;
  int text_x = 0;
  std::vector<int> text_y;       // top of each line's text
  std::vector<int> underline_y;  // the 1-pixel row under each line
  bool icon_left = false;
  bool icon_right = false;
  int icon_left_x = 0;
  int icon_right_x = 0;
  int icon_y = 0;
};

// The control's size and where its parts go: lines of text height + 2 with
// one pixel between them, centred vertically; 1 pixel before the text and 2
// after it, an icon side taking the icon's width + 3; the border around all.
LinkLayout LayOutLink(const LinkMetrics &metrics);

// Icons of a disabled link without their own: each pixel becomes the grey of
// the average of its red, green and blue. rgb holds pixels of 3 bytes; alpha
// lives elsewhere and is kept.
void GreyPixels(unsigned char *rgb, size_t pixels);

}  // namespace ui_logic
