/*
 * Adds per-item font, text colour, background and cursor to a wxWidgets tree control. These styles
 * are stored in the process-wide CItemStyleTable, keyed by this window and by each item's id
 * pointer. Each setter records one field and then repaints that item through ApplyItemStyle,
 * except the cursor setter, which only records. ApplyItemStyles repaints the whole tree from the
 * table. Mouse motion reads the entry of the label under the pointer to choose the cursor.
 * Deletion events remove the item's entry, and the destructor drops every entry left for this
 * window.
 */
#include "ui/tree_ctrl_ex.h"

#include "ui/gdi_cache.h"

namespace ui {

// Maps the logic layer's stock cursor to a wx stock cursor. kArrow, kUpArrow and any value missing
// from the switch fall through to the plain arrow below.
wxStockCursor WxCursorOf(ui_logic::StockCursor cursor) {
  using ui_logic::StockCursor;
  switch (cursor) {
    case StockCursor::kIBeam:
      return wxCURSOR_IBEAM;
    case StockCursor::kWait:
      return wxCURSOR_WAIT;
    case StockCursor::kCross:
      return wxCURSOR_CROSS;
    case StockCursor::kSizeAll:
      return wxCURSOR_SIZING;
    case StockCursor::kSizeNwse:
      return wxCURSOR_SIZENWSE;
    case StockCursor::kSizeNesw:
      return wxCURSOR_SIZENESW;
    case StockCursor::kSizeWe:
      return wxCURSOR_SIZEWE;
    case StockCursor::kSizeNs:
      return wxCURSOR_SIZENS;
    case StockCursor::kNo:
      return wxCURSOR_NO_ENTRY;
    case StockCursor::kHand:
      return wxCURSOR_HAND;
    case StockCursor::kAppStarting:
      return wxCURSOR_ARROWWAIT;
    case StockCursor::kHelp:
      return wxCURSOR_QUESTION_ARROW;
    case StockCursor::kUpArrow:  // no stock up arrow: the nearest
    case StockCursor::kArrow:
      break;
  }
  return wxCURSOR_ARROW;
}

}  // namespace ui

CTreeCtrlEx::CTreeCtrlEx(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size,
                         long style)
    : wxTreeCtrl(parent, id, pos, size, style) {
  SetBackgroundColour(ui::ColourFromRef(kBackground));
  Bind(wxEVT_MOTION, &CTreeCtrlEx::OnMotion, this);
  Bind(wxEVT_LEAVE_WINDOW, &CTreeCtrlEx::OnLeave, this);
  Bind(wxEVT_TREE_DELETE_ITEM, &CTreeCtrlEx::OnDeleteItem, this);
}

CTreeCtrlEx::~CTreeCtrlEx() {
  // Deleted here, while this handler still exists for their events.
  DeleteAllItems();
  ui_logic::CItemStyleTable::Get().RemoveWindow(WindowKey());
}

uintptr_t CTreeCtrlEx::KeyOf(const wxTreeItemId &item) {
  // The key is the raw pointer inside the item id, so it is unique only while the item lives.
  // OnDeleteItem drops the entry when the item goes, so a later item given the same pointer does
  // not inherit its style.
  return reinterpret_cast<uintptr_t>(item.GetID());
}

void CTreeCtrlEx::SetItemStyleFont(const wxTreeItemId &item, const std::string &face, int height) {
  // Invalid ids are ignored, so no entry is ever stored under a null key. The same rule holds in
  // the other setters.
  if (!item.IsOk()) return;
  ui_logic::CItemStyleTable::Get().SetFont(WindowKey(), KeyOf(item), face, height);
  ApplyItemStyle(item);
}

void CTreeCtrlEx::SetItemStyleTextColour(const wxTreeItemId &item, ui_logic::ColorRef colour) {
  if (!item.IsOk()) return;
  ui_logic::CItemStyleTable::Get().SetTextColour(WindowKey(), KeyOf(item), colour);
  ApplyItemStyle(item);
}

void CTreeCtrlEx::SetItemStyleBackground(const wxTreeItemId &item, ui_logic::ColorRef colour) {
  if (!item.IsOk()) return;
  ui_logic::CItemStyleTable::Get().SetBackground(WindowKey(), KeyOf(item), colour);
  ApplyItemStyle(item);
}

void CTreeCtrlEx::SetItemStyleCursor(const wxTreeItemId &item, int cursor_id) {
  if (!item.IsOk()) return;
  // There is no repaint here because the cursor is read only on mouse motion, in OnMotion.
  ui_logic::CItemStyleTable::Get().SetCursor(WindowKey(), KeyOf(item), cursor_id);
}

void CTreeCtrlEx::ApplyItemStyles() {
  const wxTreeItemId root = GetRootItem();
  if (!root.IsOk()) return;
  ApplyItemStyle(root);
  ApplyBelow(root);
}

// Walks the tree depth-first, visiting each parent before its children. The recursion is as deep
// as the tree.
void CTreeCtrlEx::ApplyBelow(const wxTreeItemId &parent) {
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = GetFirstChild(parent, cookie); child.IsOk();
       child = GetNextChild(parent, cookie)) {
    ApplyItemStyle(child);
    ApplyBelow(child);
  }
}

void CTreeCtrlEx::ApplyItemStyle(const wxTreeItemId &item) {
  const ui_logic::ItemStyle *entry =
      ui_logic::CItemStyleTable::Get().Find(WindowKey(), KeyOf(item));
  // With no entry every flag is clear, so all three fields reset to null. This also clears a look
  // left over from a removed entry.
  const int flags = entry ? entry->flags : 0;
  // An unset field is the null value, which the tree paints in its own way.
  SetItemFont(item, (flags & ui_logic::kStyleFont) ? ui::GetCachedFont(entry->face, entry->height)
                                                   : wxNullFont);
  SetItemTextColour(item, (flags & ui_logic::kStyleTextColour)
                              ? ui::ColourFromRef(entry->text_colour)
                              : wxNullColour);
  SetItemBackgroundColour(item, (flags & ui_logic::kStyleBackground)
                                    ? ui::ColourFromRef(entry->background)
                                    : wxNullColour);
}

void CTreeCtrlEx::OnMotion(wxMouseEvent &event) {
  // Skipped so the tree's own motion handling still runs.
  event.Skip();
  int where = 0;
  const wxTreeItemId item = HitTest(event.GetPosition(), where);
  // Only the label counts. The item's button, icon or the empty part of its row give on_label
  // false, no entry, and the cursor that CursorIdOver picks for that case.
  const bool on_label = item.IsOk() && (where & wxTREE_HITTEST_ONITEMLABEL);
  const ui_logic::ItemStyle *entry =
      on_label ? ui_logic::CItemStyleTable::Get().Find(WindowKey(), KeyOf(item)) : nullptr;
  ShowCursor(ui_logic::CursorIdOver(on_label, entry));
}

void CTreeCtrlEx::OnLeave(wxMouseEvent &event) {
  event.Skip();
  ShowCursor(ui_logic::kCursorArrow);
}

void CTreeCtrlEx::ShowCursor(int cursor_id) {
  // The cached id means a new wxCursor is built and set only when the wanted cursor changes, not
  // on every motion event.
  if (cursor_id == cursor_id_) return;
  cursor_id_ = cursor_id;
  SetCursor(wxCursor(ui::WxCursorOf(ui_logic::StockCursorOf(cursor_id))));
}

void CTreeCtrlEx::OnDeleteItem(wxTreeEvent &event) {
  event.Skip();
  ui_logic::CItemStyleTable::Get().Remove(WindowKey(), KeyOf(event.GetItem()));
}
