/*
 * An owner-drawn tab strip. AddTab stores each tab's shown text and selects the first tab added.
 * TabRects measures the texts and has ui_logic::LayoutTabs place them; best size, painting and
 * click hit tests all use it, so they always agree. OnPaint fills the background, draws each tab
 * with selected or plain ink, then outlines the selected one. A click on another tab selects it
 * and then either calls the hook or sends a notebook page-changed event.
 */
#include "ui/tab_ctrl_ex.h"

#include <wx/bookctrl.h>
#include <wx/dcclient.h>

#include <cstdint>

#include "ui/gdi_cache.h"
#include "ui/hyper_buffer_dc.h"
#include "ui/shown_text.h"

namespace {

// AddTab cuts longer tab texts to this many characters.
constexpr size_t kMaxTabText = 255;

// The window's address is its key in the item style table; the destructor removes entries under
// this same key.
uintptr_t KeyOf(const wxWindow *window) {
  return reinterpret_cast<uintptr_t>(window);
}

}  // namespace

CTabCtrlEx::CTabCtrlEx(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size)
    : wxControl(parent, id, pos, size, wxBORDER_NONE) {
  // OnPaint fills the whole client area itself, so the toolkit's own erase is not wanted.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, &CTabCtrlEx::OnPaint, this);
  Bind(wxEVT_LEFT_DOWN, &CTabCtrlEx::OnLeftDown, this);
}

CTabCtrlEx::~CTabCtrlEx() {
  ui_logic::CItemStyleTable::Get().RemoveWindow(KeyOf(this));
}

int CTabCtrlEx::AddTab(const std::string &text) {
  wxString shown = ui::Shown(text);
  if (shown.length() > kMaxTabText) shown.Truncate(kMaxTabText);
  texts_.push_back(shown);
  // Only the first tab added becomes selected; later tabs leave the selection as it is.
  if (selection_ < 0) selection_ = 0;
  InvalidateBestSize();
  Refresh();
  return int(texts_.size()) - 1;
}

bool CTabCtrlEx::SetSelection(int index) {
  // An out-of-range index leaves the selection unchanged and returns false; the current index
  // returns true without a repaint.
  if (index < 0 || index >= GetItemCount()) return false;
  if (index != selection_) {
    selection_ = index;
    Refresh();
  }
  return true;
}

int CTabCtrlEx::TabHeight() const {
  return GetCharHeight() + 8;
}

std::vector<ui_logic::TabRect> CTabCtrlEx::TabRects() const {
  std::vector<int> widths;
  for (const wxString &text : texts_) widths.push_back(GetTextExtent(text).x);
  return ui_logic::LayoutTabs(widths, TabHeight());
}

wxSize CTabCtrlEx::DoGetBestSize() const {
  const std::vector<ui_logic::TabRect> tabs = TabRects();
  // With no tabs, the width is just the two margins.
  const int width = tabs.empty() ? 2 * ui_logic::kTabMargin : tabs.back().right + 1;
  return wxSize(width, ui_logic::kTabTop + TabHeight() + 1);
}

void CTabCtrlEx::OnPaint(wxPaintEvent &) {
  CHyperBufferDC dc(this);
  const wxSize client = GetClientSize();
  // The background: the table's colour for the whole control, else the
  // parent's, as the platform would erase it.
  const ui_logic::ItemStyle *entry = ui_logic::CItemStyleTable::Get().Find(KeyOf(this), 0);
  const wxBrush background = entry && (entry->flags & ui_logic::kStyleBackground)
                                 ? ui::GetCachedBrush(entry->background)
                                 : ui::GetCachedBrush(ui::RefFromColour(GetBackgroundColour()));
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(background);
  dc.DrawRectangle(wxRect(client));

  dc.SetFont(GetFont());
  const std::vector<ui_logic::TabRect> tabs = TabRects();
  for (size_t i = 0; i < tabs.size(); ++i) {
    const ui_logic::TabRect &tab = tabs[i];
    const ui_logic::TabInk ink = ui_logic::TabInkOf(int(i) == selection_);
    // A wxRect built from two corners includes both, so right and bottom are exclusive: left 10
    // and right 50 give a width of 40.
    const wxRect area(wxPoint(tab.left, tab.top), wxPoint(tab.right - 1, tab.bottom - 1));
    dc.SetBrush(ui::GetCachedBrush(ink.fill));
    dc.DrawRectangle(area);
    dc.SetTextForeground(ui::ColourFromRef(ink.text));
    dc.SetTextBackground(ui::ColourFromRef(ink.fill));
    dc.DrawLabel(texts_[i], area, wxALIGN_CENTRE_HORIZONTAL | wxALIGN_CENTRE_VERTICAL);
  }
  // With no selection, as before any tab is added, no outline is drawn.
  if (selection_ < 0 || selection_ >= int(tabs.size())) return;
  // The outline with the cached black pen. A line leaves out its last point,
  // so each end is set on its own.
  dc.SetPen(ui::GetCachedPen(0x000000, 1, 0));
  for (const ui_logic::Segment &line : ui_logic::TabOutline(tabs[selection_], client.x)) {
    dc.DrawLine(line.x1, line.y1, line.x2, line.y2);
    dc.DrawPoint(line.x2, line.y2);
  }
}

void CTabCtrlEx::OnLeftDown(wxMouseEvent &event) {
  // Skipped first, so other handlers still get the click even when this one returns early.
  event.Skip();
  const int hit = ui_logic::TabAt(TabRects(), event.GetX(), event.GetY());
  if (hit < 0 || hit == selection_) return;
  const int old_selection = selection_;
  SetSelection(hit);
  if (hook_) {
    hook_(*this);  // handled: nothing else hears of the change
    return;
  }
  wxBookCtrlEvent changed(wxEVT_NOTEBOOK_PAGE_CHANGED, GetId(), hit, old_selection);
  changed.SetEventObject(this);
  ProcessWindowEvent(changed);
}
