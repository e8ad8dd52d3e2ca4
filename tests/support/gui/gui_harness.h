// The window tests' harness. Its main (gui_main.cpp) starts wx once for the
// run, sends wx logging to standard error, fails the running test on a wx
// assertion or a critical GLib/GTK message, and ends a modal dialog left open
// for 10 s (failing the test). Everything here runs on the GUI thread, the
// tests' own thread.
#pragma once

#include <wx/colour.h>
#include <wx/image.h>
#include <wx/window.h>

#include <chrono>
#include <functional>
#include <string>

namespace guitest {

// Lets wx and GTK handle pending events every 10 ms until pred holds or the
// limit passes; the result is pred's last answer.
bool PumpUntil(const std::function<bool()> &pred,
               std::chrono::milliseconds limit = std::chrono::seconds(5));

// Handles the pending events for about the given time (a settle after input).
void PumpFor(std::chrono::milliseconds time);

// The colour the X server shows at a point of the window's client area, read
// from the screen (what the user sees, not what a context holds).
wxColour PixelAt(wxWindow *window, int x, int y);

// The window's client area as the screen shows it; false when it cannot be
// read. Snap also writes it as a PNG file.
bool GrabClient(wxWindow *window, wxImage *image);
bool Snap(wxWindow *window, const std::string &path);

// A top-level X window of any process whose title is the given text, waited
// for until the limit; 0 when none appeared.
unsigned long WaitForWindow(const std::string &title,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

// A frame shown at a fixed place of the screen for a test's controls, with a
// solid background; destroyed with the object.
class TestFrame {
 public:
  explicit TestFrame(const wxSize &client = wxSize(320, 200));
  ~TestFrame();
  TestFrame(const TestFrame &) = delete;
  TestFrame &operator=(const TestFrame &) = delete;
  wxWindow *panel() const { return panel_; }
  wxWindow *frame() const { return frame_; }

 private:
  wxWindow *frame_ = nullptr;  // owned by wx; destroyed in the destructor
  wxWindow *panel_ = nullptr;
};

}  // namespace guitest
