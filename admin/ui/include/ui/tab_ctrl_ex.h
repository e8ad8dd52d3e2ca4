// A tab strip painted by ourselves in fixed colours (GTK's notebook cannot be
// painted): the selected tab light, the others darker, the selected one
// outlined in black and open towards the page below. The area outside the
// tabs shows the item style table's background for (this control, 0) when it
// sets one, else the parent's background.
//
// A click on another tab selects it and then calls the selection hook when
// one is set; the hook handles the change, so nothing else hears of it.
// Without a hook the parent receives wxEVT_NOTEBOOK_PAGE_CHANGED with the
// control's id.
#pragma once

#include <wx/control.h>

#include <functional>
#include <string>
#include <vector>

#include "ui_logic/item_style.h"

class CTabCtrlEx : public wxControl {
 public:
  using SelChangeHook = std::function<void(CTabCtrlEx &tabs)>;

  CTabCtrlEx(wxWindow *parent, wxWindowID id, const wxPoint &pos = wxDefaultPosition,
             const wxSize &size = wxDefaultSize);
  ~CTabCtrlEx() override;

  // Adds a tab at the end; its text is UTF-8 (shown escaped when it is not)
  // and at most 255 characters are drawn. The first tab added is selected.
  int AddTab(const std::string &text);
  int GetItemCount() const { return int(texts_.size()); }
  int GetSelection() const { return selection_; }
  // Selects a tab without calling the hook; false for an index out of range.
  bool SetSelection(int index);
  void SetSelChangeHook(SelChangeHook hook) { hook_ = std::move(hook); }

  // Where each tab is drawn, in client coordinates.
  std::vector<ui_logic::TabRect> TabRects() const;

 protected:
  wxSize DoGetBestSize() const override;

 private:
  void OnPaint(wxPaintEvent &event);
  void OnLeftDown(wxMouseEvent &event);
  int TabHeight() const;

  std::vector<wxString> texts_;
  int selection_ = -1;
  SelChangeHook hook_;
};
