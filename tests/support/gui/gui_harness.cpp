/*
 * Reads what the X server shows for this process's windows and drives wx's event loop for the
 * window tests. PixelAt and GrabClient first settle the window, then turn client coordinates into
 * screen coordinates and read that rectangle of the root window through a display connection of
 * the harness's own, scaling each pixel's masked channels to 0–255. WaitForWindow searches the
 * whole window tree by title until the limit. TestFrame builds a frame with a coloured panel and
 * pumps events until it is on screen.
 */
#include "gui/gui_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/utils.h>

#include <memory>
#include <thread>

#include "gui/x_window_title.h"

namespace guitest {
namespace {

// The harness's own connection to the test's display, for reading the screen.
Display *X() {
  // Opened on the first call and kept for the run; null without a display, which every caller
  // checks, and unique_ptr never passes a null pointer to XCloseDisplay.
  static std::unique_ptr<Display, int (*)(Display *)> display(XOpenDisplay(nullptr), XCloseDisplay);
  return display.get();
}

struct ImageDeleter {
  void operator()(XImage *image) const { XDestroyImage(image); }
};

// Scales the field under mask to 0–255. For a 5-bit mask 0xF800 the shift is 11 and max is 31, so
// a field of 31 gives 255 and a field of 16 gives 131.
unsigned Channel(unsigned long pixel, unsigned long mask) {
  // An empty mask has no set bit, so the shift loop below would never end.
  if (!mask) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const unsigned long value = (pixel & mask) >> shift;
  const unsigned long max = mask >> shift;
  return static_cast<unsigned>(value * 255 / max);
}

// The screen's content in a rectangle of screen coordinates.
std::unique_ptr<XImage, ImageDeleter> ReadScreen(const wxRect &area) {
  Display *display = X();
  // XGetImage reads the root window, so a window lying over the area shows in the result.
  if (!display || area.width <= 0 || area.height <= 0) return nullptr;
  XSync(display, False);
  return std::unique_ptr<XImage, ImageDeleter>(XGetImage(display, DefaultRootWindow(display),
                                                         area.x, area.y, area.width, area.height,
                                                         AllPlanes, ZPixmap));
}

void Settle(wxWindow *window) {
  // Update repaints invalid areas now; the yield lets the toolkit send that drawing to the X
  // server before the screen is read.
  window->Update();
  wxYield();
}

// Depth-first search over every descendant; the first match in XQueryTree's order wins, and 0
// means none.
Window FindTitled(Display *display, Window parent, const std::string &title) {
  Window root = 0, up = 0;
  Window *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
  std::unique_ptr<Window, int (*)(void *)> owned(children, XFree);
  for (unsigned i = 0; i < count; ++i) {
    if (XWindowTitle(display, children[i]) == title) return children[i];
    if (Window found = FindTitled(display, children[i], title)) return found;
  }
  return 0;
}

}  // namespace

bool PumpUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    wxYield();
    if (pred()) return true;
    // Once the time has passed, pred is asked once more and its answer is returned, so a condition
    // met during the last sleep still counts.
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PumpFor(std::chrono::milliseconds time) {
  // The predicate never holds, so this always pumps for the whole time.
  PumpUntil([] { return false; }, time);
}

wxColour PixelAt(wxWindow *window, int x, int y) {
  Settle(window);
  const wxPoint at = window->ClientToScreen(wxPoint(x, y));
  auto image = ReadScreen(wxRect(at, wxSize(1, 1)));
  if (!image) return wxNullColour;
  const unsigned long pixel = XGetPixel(image.get(), 0, 0);
  return wxColour(Channel(pixel, image->red_mask), Channel(pixel, image->green_mask),
                  Channel(pixel, image->blue_mask));
}

bool GrabClient(wxWindow *window, wxImage *image) {
  Settle(window);
  const wxSize size = window->GetClientSize();
  auto screen = ReadScreen(wxRect(window->ClientToScreen(wxPoint(0, 0)), size));
  if (!screen) return false;
  // The pixels are left uninitialised here, because the loop below sets every one of them.
  image->Create(size.x, size.y, false);
  for (int y = 0; y < size.y; ++y) {
    for (int x = 0; x < size.x; ++x) {
      const unsigned long pixel = XGetPixel(screen.get(), x, y);
      image->SetRGB(x, y, Channel(pixel, screen->red_mask), Channel(pixel, screen->green_mask),
                    Channel(pixel, screen->blue_mask));
    }
  }
  return true;
}

bool Snap(wxWindow *window, const std::string &path) {
  wxImage image;
  return GrabClient(window, &image) && image.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG);
}

unsigned long WaitForWindow(const std::string &title, std::chrono::milliseconds limit) {
  Display *display = X();
  if (!display) return 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    wxYield();  // this process's own windows reach the server too
    XSync(display, False);
    if (Window found = FindTitled(display, DefaultRootWindow(display), title)) return found;
    if (std::chrono::steady_clock::now() > end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TestFrame::TestFrame(const wxSize &client) {
  // The fixed position keeps the client area at known screen coordinates.
  auto *frame = new wxFrame(nullptr, wxID_ANY, "test", wxPoint(40, 40));  // wx owns top windows
  frame->SetClientSize(client);
  auto *panel = new wxPanel(frame);  // owned by the frame
  panel->SetBackgroundColour(wxColour(200, 220, 240));
  frame_ = frame;
  panel_ = panel;
  frame->Show();
  frame->Raise();
  // Waits up to PumpUntil's default of 5 s for the frame to be mapped, then gives the first paint
  // 50 ms.
  PumpUntil([&] { return frame->IsShownOnScreen(); });
  PumpFor(std::chrono::milliseconds(50));
}

TestFrame::~TestFrame() {
  // Destroy only queues the frame for deletion; pumping lets wx delete it before the next test
  // starts.
  frame_->Destroy();
  PumpFor(std::chrono::milliseconds(20));
}

}  // namespace guitest
