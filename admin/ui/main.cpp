// tovix-admin: the administration program. It runs in its working folder
// (./config/qz_admin_root.xml and the files it names), with libsv.so and
// libtovix.so beside its own file. Exit status 0 after the window closed,
// 255 when the start failed.
#include <wx/app.h>
#include <wx/log.h>
#include <wx/weakref.h>

#include <memory>

#include "ui/close_signals.h"
#include "ui/producer_dlg.h"

namespace {

class AdminApp : public wxApp {
 public:
  // The base would parse the command line; the program takes no arguments.
  bool OnInit() override {
    // A log window would stop the program for a click: wx's own messages go
    // to standard error.
    std::unique_ptr<wxLog> previous(wxLog::SetActiveTarget(log_.get()));
    auto window = std::make_unique<ui::CProducerDlg>(ui::CProducerDlg::Options{});
    if (!window->Init()) {
      wxLog::SetActiveTarget(nullptr);  // ours goes with the application object
      return false;
    }
    window->Show();
    SetTopWindow(window.get());
    window_ = window.release();  // a top-level window: wx destroys it after its close
    ui::CloseOnSignals([this] {
      if (window_) window_->RequestClose();
    });
    return true;
  }

  int OnExit() override {
    wxLog::SetActiveTarget(nullptr);
    return wxApp::OnExit();
  }

 private:
  std::unique_ptr<wxLogStderr> log_ = std::make_unique<wxLogStderr>();
  wxWeakRef<ui::CProducerDlg> window_;
};

}  // namespace

wxIMPLEMENT_APP(AdminApp);
