// The GUI test programs' main: wx is started only when tests run, so listing
// the tests (CTest's discovery) needs no display.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "temp_dir.h"

namespace {

class GuiTestApp : public wxApp {
 public:
  // The base would parse the command line, which holds the test's flags.
  bool OnInit() override { return true; }
};

void FailOnAssert(const wxString &file, int line, const wxString &func, const wxString &cond,
                  const wxString &msg) {
  ADD_FAILURE_AT(file.utf8_str().data(), line)
      << "wx assertion \"" << cond.utf8_str().data() << "\" in " << func.utf8_str().data() << ": "
      << msg.utf8_str().data();
}

void FailOnCritical(const char *domain, int, const char *message, void *) {
  ADD_FAILURE() << (domain ? domain : "") << " critical: " << (message ? message : "");
}

// GLib comes with GTK, without its headers: its stable log-handler entry is
// found at run time. G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL.
using GLogFunc = void (*)(const char *, int, const char *, void *);
using GLogSetHandler = unsigned (*)(const char *, int, GLogFunc, void *);
constexpr int kGLogCritical = (1 << 3) | (1 << 1);

void FailOnGtkCriticals() {
  auto set_handler = reinterpret_cast<GLogSetHandler>(dlsym(RTLD_DEFAULT, "g_log_set_handler"));
  if (!set_handler) return;
  for (const char *domain :
       {"Gtk", "Gdk", "GLib", "GLib-GObject", "GLib-GIO", "Pango", "GdkPixbuf", "Atk", "cairo"})
    set_handler(domain, kGLogCritical, FailOnCritical, nullptr);
}

// Ends a wx modal dialog that stays open for 10 s, so a test that forgot to
// answer one fails instead of hanging until CTest's time-out.
class ModalWatchdog : public wxTimer, public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo &) override {
    seen_.clear();
    Start(250);
  }
  void OnTestEnd(const testing::TestInfo &) override { Stop(); }
  void Notify() override {
    const auto now = std::chrono::steady_clock::now();
    for (wxWindow *window : wxTopLevelWindows) {
      auto *dialog = dynamic_cast<wxDialog *>(window);  // wxDynamicCast trips UBSan
      if (!dialog || !dialog->IsModal()) continue;
      const auto first = seen_.emplace(dialog, now).first->second;
      if (now - first < std::chrono::seconds(10)) continue;
      ADD_FAILURE() << "modal dialog \"" << dialog->GetTitle().utf8_str().data()
                    << "\" left open; ended with cancel";
      seen_.erase(dialog);
      dialog->EndModal(wxID_CANCEL);
    }
  }

 private:
  std::map<wxDialog *, std::chrono::steady_clock::time_point> seen_;
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(GuiTestApp);

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::EnterProgramFolder();
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  FailOnGtkCriticals();
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "wx could not start: is there a display (xvfb-run -a)?\n");
    return 1;
  }
  // A log window would wait for a click that never comes.
  wxLogStderr log_to_stderr;
  std::unique_ptr<wxLog>(wxLog::SetActiveTarget(&log_to_stderr));  // the old one goes now
  wxSetAssertHandler(FailOnAssert);
  wxInitAllImageHandlers();
  int status = 1;
  if (wxTheApp->CallOnInit()) {
    // Lent to gtest for the run, taken back so that the timer goes before wx.
    auto watchdog = std::make_unique<ModalWatchdog>();
    testing::TestEventListeners &listeners = testing::UnitTest::GetInstance()->listeners();
    listeners.Append(watchdog.get());
    status = RUN_ALL_TESTS();
    listeners.Release(watchdog.get());
    wxTheApp->OnExit();
  }
  wxLog::SetActiveTarget(nullptr);
  wxEntryCleanup();
  return status;
}
