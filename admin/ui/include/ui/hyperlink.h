// A link drawn by ourselves (GTK's native link opens addresses itself, has no
// pressed colour and does not size itself): hand cursor, a colour and an
// underline that follow the pointer, a size that follows the text. A click
// that ends on the link opens its address, when one is set, through
// UiServices, then sends wxEVT_BUTTON with the control's id, which reaches the
// parent's handler at once. The control's label is its text.
//
// Its size is set, top-left kept, whenever the text, font, options or state
// change; never while painting (GTK3 refuses it there and lays out again), so
// a paint that finds the size stale asks for it after the paint.
#pragma once

#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/timer.h>

#include <array>
#include <string>

#include "ui_logic/link_logic.h"
#include "ui_logic/ui_services.h"

class CHyperLink : public wxControl {
 public:
  // services may be null: then no address is opened.
  CHyperLink(wxWindow *parent, wxWindowID id, const wxString &label, ui_logic::UiServices *services,
             const wxPoint &pos = wxDefaultPosition);
  ~CHyperLink() override;

  void SetLabel(const wxString &label) override;
  bool Enable(bool enable = true) override;

  // Options the program's links leave at their defaults; each one lays the
  // link out again.
  void SetAddress(const std::string &address, bool open_address = true);
  void SetLinkFont(const wxFont &font);
  void SetColours(const ui_logic::LinkColours &colours);
  void SetLinkBackground(const wxColour &colour);  // invalid: the parent's background
  void SetUnderlineAlways(bool on);
  void SetMultiLine(bool on);
  void SetBorder(int width, ui_logic::ColorRef colour_ref, int win32_style);
  void SetIcon(ui_logic::LinkState state, const wxBitmap &icon);
  void SetIconOptions(int icon_flags, bool reserve_icon_space, bool auto_grey_icon);

  ui_logic::LinkState state() const;
  // Where the parts go for the current text, font, options and state.
  ui_logic::LinkLayout ComputeLayout() const;
  wxColour BackgroundColour() const;

 protected:
  wxSize DoGetBestSize() const override;
  bool AcceptsFocus() const override { return false; }

 private:
  void OnPaint(wxPaintEvent &event);
  void OnMotion(wxMouseEvent &event);
  void OnLeave(wxMouseEvent &event);
  void OnLeftDown(wxMouseEvent &event);
  void OnLeftUp(wxMouseEvent &event);
  void OnCaptureLost(wxMouseCaptureLostEvent &event);
  void OnTimer(wxTimerEvent &event);
  void Leave();
  bool PointerOnLink() const;
  void StateChanged();
  void FitSize();
  wxBitmap StateIcon(ui_logic::LinkState state) const;
  wxSize IconSize(ui_logic::LinkState state) const;

  ui_logic::UiServices *services_;
  std::string address_;
  bool open_address_ = true;
  bool underline_always_ = false;
  bool reserve_icon_space_ = false;
  bool multi_line_ = false;
  bool auto_grey_icon_ = false;
  int icon_flags_ = ui_logic::kDefaultIconFlags;
  wxFont font_;
  ui_logic::LinkColours colours_;
  wxColour background_;
  int border_width_ = 0;
  int border_style_ = 0;
  std::array<wxBitmap, 4> icons_;
  bool hovered_ = false;
  bool pressed_ = false;
  bool fit_pending_ = false;
  wxRect press_rect_;
  wxTimer leave_timer_;
};
