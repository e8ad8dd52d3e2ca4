// What the demo's window acts share: the administration program's main
// window over the real machine in this process (the working folder holds
// config/ with a saved automatic login; libsv.so lies beside the tool), an
// act's script run once the main loop is up, its lines under a prefix of its
// own (the machine's trace shares standard output), the wait for the login
// and the close in order. Demo tools, not products.
#pragma once

#include <wx/app.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/weakref.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/producer_main.h"
#include "gui/gui_harness.h"
#include "ui/list_ctrl_ex.h"
#include "ui/producer_dlg.h"
#include "ui_logic/main_view.h"
#include "ui_logic/ui_services.h"

namespace demo {

// One of an act's lines, under its prefix.
inline void PrintLine(const char *prefix, const std::string &line) {
  std::printf("%s%s\n", prefix, line.c_str());
  std::fflush(stdout);
}

// A click as the control sends it; false when there is no such control.
inline bool Press(wxWindow *control) {
  if (!control) return false;
  wxCommandEvent click(wxEVT_BUTTON, control->GetId());
  click.SetEventObject(control);
  control->GetEventHandler()->ProcessEvent(click);
  return true;
}

// A tool's command line: exactly `count` words, optionally followed by
// "--limit SECONDS" (more than 0, at most an hour).
struct ActArguments {
  std::vector<std::string> words;
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

inline std::optional<ActArguments> ParseActArguments(int argc, char **argv, int count) {
  if (argc != count + 1 && argc != count + 3) return std::nullopt;
  ActArguments args;
  args.words.assign(argv + 1, argv + 1 + count);
  if (argc == count + 3) {
    char *end = nullptr;
    const char *value = argv[count + 2];
    const double seconds = std::strtod(value, &end);
    if (std::string(argv[count + 1]) != "--limit" || end == value || *end || !(seconds > 0) ||
        seconds > 3600)
      return std::nullopt;
    args.limit = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  }
  return args;
}

// The frame of a window act: Start reads the arguments, the main window is
// made over the act's services and Script runs from the main loop; its
// reason ("" when every step did what it should) decides the exit status.
class WindowActApp : public wxApp {
 public:
  bool OnInit() override {
    if (!Start()) return false;
    // wx's own messages go to standard error, never to a window.
    std::unique_ptr<wxLog> previous(wxLog::SetActiveTarget(log_.get()));
    wxImage::AddHandler(new wxPNGHandler);  // wx owns its image handlers
    ui::CProducerDlg::Options options;
    options.services = &Services();
    auto window = std::make_unique<ui::CProducerDlg>(options);
    if (!window->Init()) {
      wxLog::SetActiveTarget(nullptr);  // ours goes with the application object
      return Failed("the administration program did not start");
    }
    window->Show();
    SetTopWindow(window.get());
    window_ = window.release();  // a top-level window: wx destroys it after its close
    CallAfter([this] { Finish(Script()); });
    return true;
  }

  int OnRun() override {
    const int status = wxApp::OnRun();
    return failed_ ? 1 : status;
  }

  int OnExit() override {
    wxLog::SetActiveTarget(nullptr);
    return wxApp::OnExit();
  }

 protected:
  // name: the tool's, for its failures; prefix: its lines'.
  WindowActApp(const char *name, const char *prefix) : name_(name), prefix_(prefix) {}

  // Reads the command line (setting limit_); false, with the usage or the
  // reason written, when the act cannot start.
  virtual bool Start() = 0;
  virtual ui_logic::UiServices &Services() = 0;
  // The act's steps; the reason of what failed, "" when all did.
  virtual std::string Script() = 0;
  // Closes what the act opened besides the main window.
  virtual void CloseDialogs() {}

  void Say(const std::string &line) const { PrintLine(prefix_, line); }

  bool Failed(const std::string &reason) {
    std::fprintf(stderr, "%s: %s\n", name_, reason.c_str());
    failed_ = true;
    return false;
  }

  bool Wait(const std::function<bool()> &pred) { return guitest::PumpUntil(pred, limit_); }
  std::string Within() const { return " within " + std::to_string(limit_.count() / 1000) + " s"; }

  // The project's row in the main window's list, -1 for none.
  int ProjectRow(const std::string &project) const {
    CListCtrlEx *list = window_->project_list();
    for (int row = 0; row < list->RowCount(); ++row)
      if (list->GetCellText(row, ui_logic::kProjectColumn) == project) return row;
    return -1;
  }

  // Waits until the project is listed and the machine rests logged in (it
  // takes a command only then), and selects its row; the reason when not.
  std::string SelectListedProject(const std::string &project) {
    if (!Wait([&] {
          return window_ && ProjectRow(project) >= 0 &&
                 window_->machine()->Automaton().GetCurNode() == producer::kNodeIdle;
        }))
      return "the project " + project + " was not listed" + Within() +
             (window_ ? " (title: " + window_->GetTitle().utf8_string() + ")" : "");
    Say("logged in with the saved account: " + window_->GetTitle().utf8_string());
    window_->project_list()->ClearSelection();
    window_->project_list()->SelectRow(ProjectRow(project));
    return "";
  }

  std::chrono::milliseconds limit_ = std::chrono::seconds(60);
  wxWeakRef<ui::CProducerDlg> window_;

 private:
  // Closes the act's dialogs and the window in order; the main loop ends
  // with them.
  void Finish(const std::string &failure) {
    if (!failure.empty()) Failed(failure);
    CloseDialogs();
    if (window_) window_->RequestClose();
  }

  const char *name_;
  const char *prefix_;
  std::unique_ptr<wxLogStderr> log_ = std::make_unique<wxLogStderr>();
  bool failed_ = false;
};

}  // namespace demo
