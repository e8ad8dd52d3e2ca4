// The toolkit's own (generic) tree on a fixed light background, whose items
// take their font, text colour, background and cursor from the item style
// table: an entry of (this tree, item) is applied to the item with the
// generic tree's item attributes, so it paints the rest itself (selected and
// drop-highlighted items keep the highlight). Over the label of an item
// whose entry sets a cursor the pointer shows that cursor, elsewhere the
// arrow. An item's entry goes when the item is deleted, all of them with the
// tree.
#pragma once

#include <wx/cursor.h>
#include <wx/treectrl.h>

#include <cstdint>
#include <string>

#include "ui_logic/item_style.h"

namespace ui {
// The stock cursor standing in for a system cursor.
wxStockCursor WxCursorOf(ui_logic::StockCursor cursor);
}  // namespace ui

class CTreeCtrlEx : public wxTreeCtrl {
 public:
  static constexpr ui_logic::ColorRef kBackground = 0xF2EDEA;

  CTreeCtrlEx(wxWindow *parent, wxWindowID id, const wxPoint &pos = wxDefaultPosition,
              const wxSize &size = wxDefaultSize, long style = wxTR_DEFAULT_STYLE);
  ~CTreeCtrlEx() override;

  // The table's key of an item.
  static uintptr_t KeyOf(const wxTreeItemId &item);
  uintptr_t WindowKey() const { return reinterpret_cast<uintptr_t>(this); }

  // Table entries for an item, shown at once.
  void SetItemStyleFont(const wxTreeItemId &item, const std::string &face, int height);
  void SetItemStyleTextColour(const wxTreeItemId &item, ui_logic::ColorRef colour);
  void SetItemStyleBackground(const wxTreeItemId &item, ui_logic::ColorRef colour);
  void SetItemStyleCursor(const wxTreeItemId &item, int cursor_id);
  // Shows the table's entries on every item, after the table was changed
  // directly; an item without an entry goes back to the tree's own look.
  void ApplyItemStyles();

  // The system cursor id the pointer shows now.
  int cursor_id() const { return cursor_id_; }

 private:
  void ApplyItemStyle(const wxTreeItemId &item);
  void ApplyBelow(const wxTreeItemId &parent);
  void OnMotion(wxMouseEvent &event);
  void OnLeave(wxMouseEvent &event);
  void OnDeleteItem(wxTreeEvent &event);
  void ShowCursor(int cursor_id);

  int cursor_id_ = ui_logic::kCursorArrow;
};
