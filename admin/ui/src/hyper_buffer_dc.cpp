#include "ui/hyper_buffer_dc.h"

#include <wx/window.h>

#include <algorithm>

CHyperBufferDC::CHyperBufferDC(wxWindow *window)
    : paint_(window), area_(wxPoint(0, 0), window->GetClientSize()) {
  // A zero-sized bitmap is invalid; an empty window still gets a 1x1 one.
  bitmap_.Create(std::max(area_.width, 1), std::max(area_.height, 1));
  SelectObject(bitmap_);
  SetFont(window->GetFont());
}

CHyperBufferDC::~CHyperBufferDC() {
  if (area_.width > 0 && area_.height > 0)
    paint_.Blit(area_.x, area_.y, area_.width, area_.height, this, area_.x, area_.y);
  SelectObject(wxNullBitmap);
}

void CHyperBufferDC::SetBoundsRect(const wxRect &area) {
  wxRect grown = area;
  grown.width = std::max(grown.width, area_.width);
  grown.height = std::max(grown.height, area_.height);
  wxBitmap bigger(std::max(grown.width, 1), std::max(grown.height, 1));
  {
    wxMemoryDC copy(bigger);
    copy.SetBackground(*wxBLACK_BRUSH);
    copy.Clear();
    copy.Blit(area_.x - grown.x, area_.y - grown.y, area_.width, area_.height, this, area_.x,
              area_.y);
  }
  SelectObject(bigger);
  bitmap_ = bigger;
  area_ = grown;
  // Drawing stays in window coordinates whatever the area's corner.
  SetDeviceOrigin(-area_.x, -area_.y);
}
