// Single items of a window with their own font, colours and cursor: one
// process-wide table of entries sorted by (window, item), and what the tab and
// tree controls compute from it without a display. Keys are pointer-wide: a
// tree item is a pointer, and held in an int it would be cut so that two items
// share an entry or an item misses its own. GUI thread only: not locked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui_logic/color_ref.h"

namespace ui_logic {

// Which fields of an entry are set.
inline constexpr int kStyleFont = 1;
inline constexpr int kStyleTextColour = 2;
inline constexpr int kStyleBackground = 4;
inline constexpr int kStyleCursor = 8;

struct ItemStyle {
  uintptr_t window = 0;
  uintptr_t item = 0;  // a tree item, or 0 for the whole window
  char face[32] = {};  // cut on a character boundary
  int height = 0;      // as LOGFONT has it: negative for the character height
  ColorRef text_colour = 0;
  ColorRef background = 0;
  int cursor = 0;  // a system cursor id (see StockCursorOf)
  int flags = 0;
};

class CItemStyleTable {
 public:
  // The process-wide table, made empty on first use.
  static CItemStyleTable &Get();

  // The entry of (window, item), or null.
  ItemStyle *Find(uintptr_t window, uintptr_t item);
  const ItemStyle *Find(uintptr_t window, uintptr_t item) const;
  // The existing entry, or a new empty one inserted in order.
  ItemStyle &Insert(uintptr_t window, uintptr_t item);

  void SetBackground(uintptr_t window, uintptr_t item, ColorRef colour);
  void SetTextColour(uintptr_t window, uintptr_t item, ColorRef colour);
  void SetFont(uintptr_t window, uintptr_t item, const std::string &face, int height);
  void SetCursor(uintptr_t window, uintptr_t item, int cursor_id);

  // A window or item that is gone takes its entries with it, so a new one
  // made at the same address does not inherit them.
  void Remove(uintptr_t window, uintptr_t item);
  void RemoveWindow(uintptr_t window);

  const std::vector<ItemStyle> &entries() const { return entries_; }

 private:
  struct Key {
    uintptr_t window;
    uintptr_t item;
  };
  std::vector<ItemStyle>::const_iterator LowerBound(uintptr_t window, uintptr_t item) const;

  std::vector<ItemStyle> entries_;
};

// The painted tab control's fixed colours (COLORREF).
struct TabInk {
  ColorRef fill = 0;
  ColorRef text = 0;
};
TabInk TabInkOf(bool selected);

// A rectangle as the old platform has it: right and bottom exclusive.
struct TabRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  friend bool operator==(const TabRect &, const TabRect &) = default;
};

// Tabs side by side from the left edge, each as wide as its text plus a
// margin on both sides, below a small gap at the top.
inline constexpr int kTabMargin = 10;
inline constexpr int kTabTop = 2;
std::vector<TabRect> LayoutTabs(const std::vector<int> &text_widths, int tab_height);
// The tab under a point, or -1.
int TabAt(const std::vector<TabRect> &tabs, int x, int y);

// The black outline of the selected tab: its bottom edge's line from the
// left of the client to the tab and from the tab to the client's right edge,
// and the tab's left, top and right edges, so that the tab is open towards
// the page. Each segment includes both ends.
struct Segment {
  int x1 = 0;
  int y1 = 0;
  int x2 = 0;
  int y2 = 0;
  friend bool operator==(const Segment &, const Segment &) = default;
};
std::vector<Segment> TabOutline(const TabRect &selected, int client_width);

// System cursor ids as the old platform numbers them, and the stock cursor
// each one stands for; an unknown id is the arrow.
inline constexpr int kCursorArrow = 0x7F00;
enum class StockCursor {
  kArrow,
  kIBeam,
  kWait,
  kCross,
  kUpArrow,
  kSizeAll,
  kSizeNwse,
  kSizeNesw,
  kSizeWe,
  kSizeNs,
  kNo,
  kHand,
  kAppStarting,
  kHelp
};
StockCursor StockCursorOf(int cursor_id);

// The cursor id over a point: the entry's cursor on a label whose entry sets
// one, else the arrow.
int CursorIdOver(bool on_label, const ItemStyle *entry);

}  // namespace ui_logic
