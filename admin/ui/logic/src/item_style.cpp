/*
 * Keeps per-item styles (background, text colour, font, cursor) in one process-wide table. The
 * table is a vector sorted by window, then item, and searched by binary search; each setter
 * creates the entry when missing and sets the flag of the style it stores. The rest is geometry
 * for a painted tab strip (tabs laid out left to right, hit testing, the outline of the selected
 * tab) and the choice of stock cursor over an item.
 */
#include "ui_logic/item_style.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "common/text_cut.h"

namespace ui_logic {

CItemStyleTable &CItemStyleTable::Get() {
  // Made on first call and shared by every caller; the table itself takes no lock.
  static CItemStyleTable table;
  return table;
}

std::vector<ItemStyle>::const_iterator CItemStyleTable::LowerBound(uintptr_t window,
                                                                   uintptr_t item) const {
  return std::lower_bound(entries_.begin(), entries_.end(), Key{window, item},
                          [](const ItemStyle &entry, const Key &key) {
                            // Pairs are compared window first, then item, which is the order
                            // entries_ is kept in; Find, Insert and Remove all rely on it.
                            return std::tie(entry.window, entry.item) <
                                   std::tie(key.window, key.item);
                          });
}

const ItemStyle *CItemStyleTable::Find(uintptr_t window, uintptr_t item) const {
  auto at = LowerBound(window, item);
  // lower_bound gives the first entry not below the key, so only an exact match on both fields
  // counts.
  if (at == entries_.end() || at->window != window || at->item != item) return nullptr;
  return &*at;
}

ItemStyle *CItemStyleTable::Find(uintptr_t window, uintptr_t item) {
  // Reuses the const search and casts the result back, since the table reached here is not const.
  return const_cast<ItemStyle *>(std::as_const(*this).Find(window, item));
}

ItemStyle &CItemStyleTable::Insert(uintptr_t window, uintptr_t item) {
  // Converts the const iterator to a mutable one at the same offset, which insert needs.
  auto at = entries_.begin() + (LowerBound(window, item) - entries_.cbegin());
  // An existing entry is returned as it is, keeping its other styles and flags.
  if (at != entries_.end() && at->window == window && at->item == item) return *at;
  ItemStyle entry;
  entry.window = window;
  entry.item = item;
  // Inserting at the lower bound keeps the vector sorted; the returned reference lasts only until
  // the next insert or erase moves entries.
  return *entries_.insert(at, entry);
}

void CItemStyleTable::SetBackground(uintptr_t window, uintptr_t item, ColorRef colour) {
  ItemStyle &entry = Insert(window, item);
  entry.background = colour;
  entry.flags |= kStyleBackground;
}

void CItemStyleTable::SetTextColour(uintptr_t window, uintptr_t item, ColorRef colour) {
  ItemStyle &entry = Insert(window, item);
  entry.text_colour = colour;
  entry.flags |= kStyleTextColour;
}

void CItemStyleTable::SetFont(uintptr_t window, uintptr_t item, const std::string &face,
                              int height) {
  ItemStyle &entry = Insert(window, item);
  CopyCutChars(entry.face, face);
  entry.height = height;
  entry.flags |= kStyleFont;
}

void CItemStyleTable::SetCursor(uintptr_t window, uintptr_t item, int cursor_id) {
  ItemStyle &entry = Insert(window, item);
  entry.cursor = cursor_id;
  entry.flags |= kStyleCursor;
}

void CItemStyleTable::Remove(uintptr_t window, uintptr_t item) {
  auto at = LowerBound(window, item);
  if (at != entries_.end() && at->window == window && at->item == item) entries_.erase(at);
}

void CItemStyleTable::RemoveWindow(uintptr_t window) {
  // Drops every entry of the window, so a later window with the same value starts with no styles.
  std::erase_if(entries_, [window](const ItemStyle &entry) { return entry.window == window; });
}

TabInk TabInkOf(bool selected) {
  if (selected) return TabInk{0xF9DAC3, 0x06253C};
  return TabInk{0xE3AE8C, 0x1C5173};
}

std::vector<TabRect> LayoutTabs(const std::vector<int> &text_widths, int tab_height) {
  std::vector<TabRect> tabs;
  int left = 0;
  for (int width : text_widths) {
    // Each tab is its text width (a negative width counts as 0) plus kTabMargin on both sides, and
    // the next tab starts where this one ends; e.g. widths 40 and 30 end at 40+2m and 70+4m, where
    // m is kTabMargin.
    const int right = left + std::max(width, 0) + 2 * kTabMargin;
    tabs.push_back(TabRect{left, kTabTop, right, kTabTop + tab_height});
    left = right;
  }
  return tabs;
}

int TabAt(const std::vector<TabRect> &tabs, int x, int y) {
  for (size_t i = 0; i < tabs.size(); ++i) {
    const TabRect &tab = tabs[i];
    // Right and bottom edges are exclusive, so a point on a shared edge belongs to the tab on its
    // right; -1 when no tab holds it.
    if (x >= tab.left && x < tab.right && y >= tab.top && y < tab.bottom) return int(i);
  }
  return -1;
}

std::vector<Segment> TabOutline(const TabRect &selected, int client_width) {
  const int left = selected.left;
  // Right and bottom become inclusive pixel coordinates for drawing lines.
  const int right = selected.right - 1;
  const int top = selected.top;
  const int bottom = selected.bottom - 1;
  std::vector<Segment> lines;
  // The base line runs from the client's left edge to the tab and from the tab to the client's
  // right edge, left open under the tab itself; each piece is left out when the tab reaches that
  // edge.
  if (left > 0) lines.push_back(Segment{0, bottom, left, bottom});
  if (right < client_width - 1) lines.push_back(Segment{right, bottom, client_width - 1, bottom});
  // Then the tab's left, top and right sides, from its bottom-left corner round to its
  // bottom-right.
  lines.push_back(Segment{left, bottom, left, top});
  lines.push_back(Segment{left, top, right, top});
  lines.push_back(Segment{right, top, right, bottom});
  return lines;
}

StockCursor StockCursorOf(int cursor_id) {
  // Maps the numeric cursor ids stored in styles to the toolkit's stock cursors; two ids share the
  // size-all cursor.
  switch (cursor_id) {
    case 32513:
      return StockCursor::kIBeam;
    case 32514:
      return StockCursor::kWait;
    case 32515:
      return StockCursor::kCross;
    case 32516:
      return StockCursor::kUpArrow;
    case 32640:  // the old "size" cursor
    case 32646:
      return StockCursor::kSizeAll;
    case 32642:
      return StockCursor::kSizeNwse;
    case 32643:
      return StockCursor::kSizeNesw;
    case 32644:
      return StockCursor::kSizeWe;
    case 32645:
      return StockCursor::kSizeNs;
    case 32648:
      return StockCursor::kNo;
    case 32649:
      return StockCursor::kHand;
    case 32650:
      return StockCursor::kAppStarting;
    case 32651:
      return StockCursor::kHelp;
    default:  // the arrow, and ids no system cursor has
      return StockCursor::kArrow;
  }
}

int CursorIdOver(bool on_label, const ItemStyle *entry) {
  // A stored cursor applies only over the item's label and only when its flag is set; otherwise
  // the arrow.
  if (on_label && entry && (entry->flags & kStyleCursor)) return entry->cursor;
  return kCursorArrow;
}

}  // namespace ui_logic
