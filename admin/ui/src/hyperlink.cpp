/*
 * Draws a clickable link label with optional icons and a border, and turns a press and release
 * over it into a wxEVT_BUTTON event. Its look follows a state made of the enabled flag, hovered_
 * and pressed_. Every setter and state change goes through StateChanged, which refits the size
 * from ComputeLayout and repaints. ComputeLayout measures the text lines and the icon and leaves
 * the positions to LayOutLink. OnPaint draws at those positions into a CHyperBufferDC. The mouse
 * handlers keep hovered_ and pressed_ current, using mouse capture during a press and a delayed
 * check for leaves reported while the pointer is still on the link.
 */
#include "ui/hyperlink.h"

#include <wx/dcclient.h>
#include <wx/image.h>
#include <wx/settings.h>

#include <algorithm>

#include "ui/gdi_cache.h"
#include "ui/hyper_buffer_dc.h"

namespace {

constexpr int kLeaveTimerId = 1001;
constexpr auto kLeaveDelayMs = 300;

wxColour ShadowColour() {
  return wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW);
}

}  // namespace

CHyperLink::CHyperLink(wxWindow *parent, wxWindowID id, const wxString &label,
                       ui_logic::UiServices *services, const wxPoint &pos)
    : services_(services),
      font_(ui::GetCachedFont("Arial", 14)),
      leave_timer_(this, kLeaveTimerId) {
  Create(parent, id, pos, wxDefaultSize, wxBORDER_NONE);
  wxControl::SetLabel(label);
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetCursor(wxCursor(wxCURSOR_HAND));
  Bind(wxEVT_PAINT, &CHyperLink::OnPaint, this);
  Bind(wxEVT_MOTION, &CHyperLink::OnMotion, this);
  Bind(wxEVT_LEAVE_WINDOW, &CHyperLink::OnLeave, this);
  Bind(wxEVT_LEFT_DOWN, &CHyperLink::OnLeftDown, this);
  // A quick second click arrives as a double click; binding it to OnLeftDown makes it press the
  // link too.
  Bind(wxEVT_LEFT_DCLICK, &CHyperLink::OnLeftDown, this);
  Bind(wxEVT_LEFT_UP, &CHyperLink::OnLeftUp, this);
  Bind(wxEVT_MOUSE_CAPTURE_LOST, &CHyperLink::OnCaptureLost, this);
  Bind(wxEVT_TIMER, &CHyperLink::OnTimer, this, kLeaveTimerId);
  FitSize();
}

CHyperLink::~CHyperLink() {
  // The timer and the mouse capture are ended so that neither reaches this window once it is gone.
  leave_timer_.Stop();
  if (HasCapture()) ReleaseMouse();
}

void CHyperLink::SetLabel(const wxString &label) {
  wxControl::SetLabel(label);
  StateChanged();
}

bool CHyperLink::Enable(bool enable) {
  // The base returns false when the enabled state did not change, and then nothing is redrawn.
  if (!wxControl::Enable(enable)) return false;
  SetCursor(enable ? wxCursor(wxCURSOR_HAND) : wxNullCursor);
  StateChanged();
  return true;
}

void CHyperLink::SetAddress(const std::string &address, bool open_address) {
  address_ = address;
  open_address_ = open_address;
}

void CHyperLink::SetLinkFont(const wxFont &font) {
  font_ = font;
  StateChanged();
}

void CHyperLink::SetColours(const ui_logic::LinkColours &colours) {
  colours_ = colours;
  StateChanged();
}

void CHyperLink::SetLinkBackground(const wxColour &colour) {
  background_ = colour;
  StateChanged();
}

void CHyperLink::SetUnderlineAlways(bool on) {
  underline_always_ = on;
  StateChanged();
}

void CHyperLink::SetMultiLine(bool on) {
  multi_line_ = on;
  StateChanged();
}

void CHyperLink::SetBorder(int width, ui_logic::ColorRef colour_ref, int win32_style) {
  // A negative width is kept as 0, which draws no border. The style is a Win32 pen style number,
  // mapped when the pen is built.
  border_width_ = std::max(width, 0);
  colours_.border = colour_ref;
  border_style_ = win32_style;
  StateChanged();
}

void CHyperLink::SetIcon(ui_logic::LinkState state, const wxBitmap &icon) {
  icons_[static_cast<size_t>(state)] = icon;
  StateChanged();
}

void CHyperLink::SetIconOptions(int icon_flags, bool reserve_icon_space, bool auto_grey_icon) {
  icon_flags_ = icon_flags;
  reserve_icon_space_ = reserve_icon_space;
  auto_grey_icon_ = auto_grey_icon;
  StateChanged();
}

ui_logic::LinkState CHyperLink::state() const {
  return ui_logic::LinkStateOf(!IsThisEnabled(), hovered_, pressed_);
}

wxColour CHyperLink::BackgroundColour() const {
  if (background_.IsOk()) return background_;
  return GetParent() ? GetParent()->GetBackgroundColour() : GetBackgroundColour();
}

wxBitmap CHyperLink::StateIcon(ui_logic::LinkState state) const {
  const wxBitmap &own = icons_[static_cast<size_t>(state)];
  // Greying is only a fallback for a disabled state that has no icon of its own; it uses the first
  // icon found among normal, hover and pressed.
  if (own.IsOk() || state != ui_logic::LinkState::kDisabled || !auto_grey_icon_) return own;
  for (ui_logic::LinkState source :
       {ui_logic::LinkState::kNormal, ui_logic::LinkState::kHover, ui_logic::LinkState::kPressed}) {
    const wxBitmap &icon = icons_[static_cast<size_t>(source)];
    if (!icon.IsOk()) continue;
    wxImage image = icon.ConvertToImage();
    // The count passed is in pixels, not bytes: a 16x16 icon gives 256, while its RGB data is 768
    // bytes.
    ui_logic::GreyPixels(image.GetData(), size_t(image.GetWidth()) * size_t(image.GetHeight()));
    return wxBitmap(image);
  }
  return own;
}

wxSize CHyperLink::IconSize(ui_logic::LinkState state) const {
  if (!reserve_icon_space_) {
    const wxBitmap icon = StateIcon(state);
    return icon.IsOk() ? icon.GetSize() : wxSize(0, 0);
  }
  // With space reserved, the largest width and the largest height over all state icons are taken,
  // so the text does not move as the state changes. For example, icons of 16x12 and 12x16 reserve
  // 16x16.
  wxSize largest(0, 0);
  for (const wxBitmap &icon : icons_) {
    if (icon.IsOk()) largest.IncTo(icon.GetSize());
  }
  return largest;
}

ui_logic::LinkLayout CHyperLink::ComputeLayout() const {
  const ui_logic::LinkState now = state();
  ui_logic::LinkMetrics metrics;
  int unused = 0;
  // Measuring "Ag" gives one line's height, covering both a capital and a descender.
  GetTextExtent("Ag", &unused, &metrics.text_height, nullptr, nullptr, &font_);
  for (const std::string &line : ui_logic::SplitLinkLines(GetLabel().utf8_string(), multi_line_)) {
    int width = 0, height = 0;
    GetTextExtent(wxString::FromUTF8(line), &width, &height, nullptr, nullptr, &font_);
    metrics.line_widths.push_back(width);
  }
  metrics.border_width = border_width_;
  const wxSize icon = IconSize(now);
  metrics.icon_width = icon.x;
  metrics.icon_height = icon.y;
  metrics.icon_nibble = ui_logic::IconNibble(icon_flags_, now);
  return ui_logic::LayOutLink(metrics);
}

wxSize CHyperLink::DoGetBestSize() const {
  const ui_logic::LinkLayout layout = ComputeLayout();
  return wxSize(layout.width, layout.height);
}

void CHyperLink::FitSize() {
  const wxSize size = DoGetBestSize();
  // The cached best size is dropped so sizers ask again, and the minimum size keeps sizers from
  // making the link smaller.
  InvalidateBestSize();
  if (GetSize() != size) SetSize(wxRect(GetPosition(), size));
  SetMinSize(size);
}

void CHyperLink::StateChanged() {
  FitSize();
  Refresh();
}

void CHyperLink::OnPaint(wxPaintEvent &) {
  CHyperBufferDC dc(this);
  const ui_logic::LinkState now = state();
  const ui_logic::LinkLayout layout = ComputeLayout();
  // A size that no longer fits is corrected after this paint rather than during it. fit_pending_
  // keeps repeated paints from queueing more than one refit.
  if (wxSize(layout.width, layout.height) != GetSize() && !fit_pending_) {
    fit_pending_ = true;
    CallAfter([this] {
      fit_pending_ = false;
      FitSize();
    });
  }
  const ui_logic::ColorRef background = ui::RefFromColour(BackgroundColour());
  dc.SetBackground(ui::GetCachedBrush(background));
  dc.Clear();
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.SetFont(font_);
  const ui_logic::ColorRef shadow = ui::RefFromColour(ShadowColour());
  const wxSize client = GetClientSize();
  if (border_width_ > 0) {
    const ui_logic::ColorRef colour =
        now == ui_logic::LinkState::kDisabled ? shadow : colours_.border;
    dc.SetPen(ui::GetCachedPen(colour, border_width_, border_style_));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    // The rectangle is inset by half the pen width so a wide border stays inside the client area:
    // a width of 3 gives half 1, so the rectangle starts at (1, 1).
    const int half = border_width_ / 2;
    dc.DrawRectangle(half, half, client.x - 2 * half, client.y - 2 * half);
  }
  const wxBitmap icon = StateIcon(now);
  if (icon.IsOk()) {
    const int icon_y = (client.y - icon.GetHeight()) / 2;
    if (layout.icon_left) dc.DrawBitmap(icon, layout.icon_left_x, icon_y, true);
    if (layout.icon_right) dc.DrawBitmap(icon, layout.icon_right_x, icon_y, true);
  }
  const ui_logic::LinkInk ink =
      ui_logic::LinkInkOf(now, colours_, underline_always_, background, shadow);
  dc.SetTextForeground(ui::ColourFromRef(ink.text));
  dc.SetPen(ui::GetCachedPen(ink.underline, 1, 0));
  const auto lines = ui_logic::SplitLinkLines(GetLabel().utf8_string(), multi_line_);
  for (size_t i = 0; i < lines.size() && i < layout.text_y.size(); ++i) {
    const wxString line = wxString::FromUTF8(lines[i]);
    dc.DrawText(line, layout.text_x, layout.text_y[i]);
    const int width = dc.GetTextExtent(line).x;
    dc.DrawLine(layout.text_x, layout.underline_y[i], layout.text_x + width, layout.underline_y[i]);
  }
}

bool CHyperLink::PointerOnLink() const {
  // Both checks are needed: the pointer must be inside the link, and no other window may cover the
  // link at that point.
  return GetScreenRect().Contains(wxGetMousePosition()) &&
         wxFindWindowAtPoint(wxGetMousePosition()) == this;
}

void CHyperLink::OnMotion(wxMouseEvent &event) {
  const bool inside = GetClientRect().Contains(event.GetPosition());
  if (inside && !hovered_) {
    hovered_ = true;
    // Coming back over the link with the button still down, as during a captured press, shows the
    // link pressed again.
    if (event.LeftIsDown()) pressed_ = true;
    StateChanged();
  } else if (!inside && hovered_) {
    // While captured, GTK keeps sending moves but no leave.
    Leave();
  }
  event.Skip();
}

void CHyperLink::OnLeave(wxMouseEvent &event) {
  if (hovered_) Leave();
  event.Skip();
}

void CHyperLink::Leave() {
  // hovered_ is cleared at once, but when the pointer still seems to be on the link, the redraw
  // waits for OnTimer.
  hovered_ = false;
  // A leave reported while the pointer is still on the link (GTK reports one
  // around a capture) is checked again a little later instead.
  if (PointerOnLink()) {
    leave_timer_.StartOnce(kLeaveDelayMs);
    return;
  }
  StateChanged();
}

void CHyperLink::OnTimer(wxTimerEvent &) {
  if (pressed_ || PointerOnLink()) return;
  hovered_ = false;
  StateChanged();
}

void CHyperLink::OnLeftDown(wxMouseEvent &event) {
  pressed_ = true;
  hovered_ = GetClientRect().Contains(event.GetPosition());
  // Capture makes the release arrive here even when it happens outside the link. press_rect_ keeps
  // the link's screen area at press time for OnLeftUp.
  if (!HasCapture()) CaptureMouse();
  press_rect_ = GetScreenRect();
  StateChanged();
}

void CHyperLink::OnLeftUp(wxMouseEvent &event) {
  pressed_ = false;
  if (HasCapture()) ReleaseMouse();
  StateChanged();
  // A click needs the link to be enabled and the release to fall inside the area saved at the
  // press.
  if (!IsThisEnabled() || !press_rect_.Contains(ClientToScreen(event.GetPosition()))) return;
  if (!address_.empty() && open_address_ && services_) services_->OpenAddress(address_);
  wxCommandEvent click(wxEVT_BUTTON, GetId());
  click.SetEventObject(this);
  // The click is sent as a button event with the link's id, so the parent can handle it like a
  // button press.
  ProcessWindowEvent(click);
}

void CHyperLink::OnCaptureLost(wxMouseCaptureLostEvent &) {
  // Losing the capture ends the press without a click.
  pressed_ = false;
  StateChanged();
}
