// A paint context that draws into an off-screen bitmap of the window's client
// size and copies it to the window in one blit when it is destroyed, so a
// paint shows no intermediate state. Create it in a wxEVT_PAINT handler only,
// as a wxPaintDC. (wxBufferedPaintDC cannot grow its bitmap in place.)
#pragma once

#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>

class CHyperBufferDC : public wxMemoryDC {
 public:
  explicit CHyperBufferDC(wxWindow *window);
  ~CHyperBufferDC() override;
  CHyperBufferDC(const CHyperBufferDC &) = delete;
  CHyperBufferDC &operator=(const CHyperBufferDC &) = delete;

  // A new area for the buffer, in window coordinates, never smaller than the
  // current one in either dimension. What was drawn so far stays where it was
  // on the window; the new part starts black.
  void SetBoundsRect(const wxRect &area);
  const wxRect &area() const { return area_; }

 private:
  wxPaintDC paint_;
  wxBitmap bitmap_;
  wxRect area_;
};
