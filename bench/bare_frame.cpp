// bare_frame: the yardstick of the administration program's start-up. A plain
// wxFrame with the given title and size, shown at once; it runs until killed.
//   bare_frame TITLE [WIDTH HEIGHT]     (830 x 600 when no size is given)
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/log.h>

#include <cstdlib>
#include <memory>

namespace {

class BareFrameApp : public wxApp {
 public:
  bool OnInit() override {
    // A log window would wait for a click: wx's messages go to standard
    // error. wx deletes its last log target when it cleans up.
    std::unique_ptr<wxLog>(wxLog::SetActiveTarget(std::make_unique<wxLogStderr>().release()));
    wxString title = "bare frame";
    wxSize size(830, 600);
    if (argc > 1) title = argv[1];
    if (argc > 3) {
      const int width = std::atoi(argv[2].utf8_str());
      const int height = std::atoi(argv[3].utf8_str());
      if (width > 0 && height > 0) size = wxSize(width, height);
    }
    auto *frame = new wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, size);  // wx owns it
    frame->Show();
    return true;
  }
};

}  // namespace

wxIMPLEMENT_APP(BareFrameApp);
