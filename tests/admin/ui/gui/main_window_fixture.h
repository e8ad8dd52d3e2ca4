// The main window in this process over the real producer machine (the built
// libsv.so) against a stand-in server process, boxes recorded through the
// services. Shared by the window's own tests and the login roads.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admin/producer_main.h"
#include "admin_standin.h"
#include "devserver_process.h"
#include "gui/gui_harness.h"
#include "recording_ui_services.h"
#include "temp_dir.h"
#include "ui/list_ctrl_ex.h"
#include "ui/producer_dlg.h"

namespace guitest {

class MainWindowTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories("config");
    std::filesystem::copy_file(std::string(ADMIN_CONFIG_DIR) + "/gui_default.xml",
                               "config/gui_default.xml");
  }

  void TearDown() override {
    if (window_) {
      window_->Destroy();
      PumpUntil([&] { return !window_; });
    }
    server_.reset();
  }

  // The questions' answerer on the GUI thread; null: the program's dialogs.
  virtual IAdminUserPort *Answerer() { return nullptr; }

  // The stand-in with the account and three projects, the configuration
  // pointed at it.
  void StartServer() {
    StartServerWith({"--account", login_ + ":" + password_, "--project", login_ + ":alpha:1.0",
                     "--project", login_ + ":beta:2.0", "--project", login_ + ":gamma:3.0",
                     "--project-open", "alpha=.+", "--project-open", "beta=", "--project-open",
                     "gamma=7|9", "--project-updates", "alpha=4"});
  }

  void StartServerWith(std::vector<std::string> seeds, const std::string &db = "server.db") {
    seeds.insert(seeds.begin(), {"--db", db});
    server_ = std::make_unique<testsupport::DevServer>();
    ASSERT_TRUE(server_->Start(seeds));
    WriteConfig(server_->http_port);
  }

  void WriteConfig(int port) {
    ASSERT_TRUE(testsupport::WriteAdminConfig(
        std::string(ADMIN_CONFIG_DIR) + "/qz_admin_root.xml", "config/qz_admin_root.xml",
        {caption_, project_, login_, "http://127.0.0.1:" + std::to_string(port), false}));
  }

  static std::string SvFolder() {
    std::string folder = SV_LIBRARY_PATH;
    return folder.erase(folder.rfind('/'));
  }

  // Made, started and shown; false when the start failed.
  bool OpenWindow(std::string framework_folder = SvFolder()) {
    ui::CProducerDlg::Options options;
    options.services = &services_;
    options.answerer = Answerer();
    options.framework_folder = std::move(framework_folder);
    auto window = std::make_unique<ui::CProducerDlg>(options);
    if (!window->Init()) return false;
    window->Show();
    window_ = window.release();  // a top-level window: wx deletes it after Destroy
    return true;
  }

  // Starts without a saved login and waits until the start-up run rests
  // logged out (it asks nothing then).
  void StartLoggedOut() {
    using namespace std::chrono_literals;
    StartServer();
    ASSERT_TRUE(OpenWindow());
    ASSERT_TRUE(PumpUntil([&] { return Node() == producer::kNodeLoggedOut; }, 30s));
    ASSERT_TRUE(WaitForTitle(LoggedOutTitle()));
  }

  std::string Title() const { return window_->GetTitle().utf8_str().data(); }
  std::string LoggedOutTitle() const { return caption_ + " - 【未登录】"; }
  std::string LoggedInTitle(const std::string &login) const {
    return caption_ + " - 【" + login + "-已登录】";
  }
  std::string LoggedInTitle() const { return LoggedInTitle(login_); }

  bool WaitForTitle(const std::string &title) {
    using namespace std::chrono_literals;
    return PumpUntil([&] { return window_ && Title() == title; }, 30s);
  }

  // The log list's text column, top row first.
  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    for (int row = 0; row < window_->log_list()->RowCount(); ++row)
      texts.push_back(window_->log_list()->model().CellText(row, 2));
    return texts;
  }

  int Node() const { return window_->machine()->Automaton().GetCurNode(); }

  // The pointer over the control and a click, as a user's.
  void ClickOn(wxWindow *control) {
    using namespace std::chrono_literals;
    wxGetTopLevelParent(control)->Raise();
    input_.MouseMove(control->GetScreenRect().GetPosition() + control->GetSize() / 2);
    PumpFor(50ms);
    input_.MouseClick();
  }

  // The classes of the envelope requests the stand-in recorded, in order.
  static std::vector<std::string> PostedClasses(const std::string &db = "server.db") {
    std::vector<std::string> classes;
    for (const auto &row : testsupport::PostedRequests(testsupport::ReadReceived(db)))
      classes.push_back(row.cls);
    return classes;
  }

  const std::string login_ = "win" + std::to_string(getpid());
  const std::string password_ = "pw-" + std::to_string(getpid());
  const std::string project_ = "admin-win-" + std::to_string(getpid());
  std::string caption_ = "Tovix Admin test";
  std::unique_ptr<testsupport::DevServer> server_;
  testsupport::RecordingUiServices services_;
  wxWeakRef<ui::CProducerDlg> window_;
  wxUIActionSimulator input_;
};

}  // namespace guitest
