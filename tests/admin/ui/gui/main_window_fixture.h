// The main window in this process over the real producer machine (the built
// libsv.so) against a stand-in server process, boxes recorded through the
// services, and the check that no password or login token is left in any
// file the run wrote (but the login list and the stand-in's own state), in
// the wx log or in a record the hub carried. Shared by the window's own tests
// and the login roads.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/log.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/event_hub.h"
#include "admin/producer_main.h"
#include "admin_standin.h"
#include "devserver_process.h"
#include "gui/gui_harness.h"
#include "md_packages/qz_admin.h"
#include "recording_ui_services.h"
#include "temp_dir.h"
#include "ui/list_ctrl_ex.h"
#include "ui/producer_dlg.h"

namespace guitest {

// Every text a record holds (fixed texts, strings, byte blocks, nested
// records and vectors of them), appended to out.
inline void AppendTexts(const md::md_class &cls, const void *record, std::string *out);

inline const md::md_class *NestedClass(const md::md_field &field) {
  for (const md::md_package *package :
       {field.owner->package, &qz_admin::package(), &qz_protocol::package()}) {
    for (uint32_t i = 0; i < package->class_count; ++i)
      if (std::string(package->classes[i].name) == field.type_name) return &package->classes[i];
  }
  return nullptr;
}

inline void AppendValue(const md::md_field &field, const char *value, size_t bytes,
                        std::string *out) {
  if (field.type == md::TYPE_STRING) {
    *out += *reinterpret_cast<const std::string *>(value);
  } else if (field.type == md::TYPE_CHAR) {
    out->append(value, bytes);
  } else if (field.type == md::TYPE_CLASS) {
    const md::md_class *nested = NestedClass(field);
    if (nested)
      AppendTexts(*nested, value, out);
    else
      ADD_FAILURE() << "no class named " << field.type_name;
  }
  *out += '\n';
}

inline void AppendTexts(const md::md_class &cls, const void *record, std::string *out) {
  for (uint32_t i = 0; i < cls.field_count; ++i) {
    const md::md_field &field = cls.fields[i];
    // The vector operations take a non-const vector; they only read here.
    char *value = const_cast<char *>(static_cast<const char *>(record)) + field.offset;
    if (field.container == md::CONTAINER_VECTOR) {
      for (int e = 0; e < field.vec_size(value); ++e)
        AppendValue(field, static_cast<const char *>(field.vec_at(value, e)), field.elem_size, out);
    } else {
      AppendValue(field, value, size_t(field.count) * field.elem_size, out);
    }
  }
}

// The text of every record the hub delivers, from the window's start on.
class HubTexts : public CEventListener {
 public:
  HubTexts() { CEventHub::Instance().RegisterRange(this, 1, 64); }
  ~HubTexts() override { CEventHub::Instance().UnregisterAll(this); }
  HubTexts(const HubTexts &) = delete;
  HubTexts &operator=(const HubTexts &) = delete;
  void OnEvent(int, const md::md_class *cls, const void *record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++events_;
    if (cls && record) AppendTexts(*cls, record, &text_);
  }
  int events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  int events_ = 0;
};

// The wx log of the test, kept and passed on to the harness's target.
class CapturedLog : public wxLog {
 public:
  CapturedLog() : previous_(wxLog::SetActiveTarget(this)) {}
  ~CapturedLog() override { wxLog::SetActiveTarget(previous_); }
  CapturedLog(const CapturedLog &) = delete;
  CapturedLog &operator=(const CapturedLog &) = delete;
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 protected:
  void DoLogTextAtLevel(wxLogLevel level, const wxString &message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += message.utf8_string() + "\n";
    }
    if (previous_) previous_->LogTextAtLevel(level, message);
  }

 private:
  wxLog *previous_;
  mutable std::mutex mutex_;
  std::string text_;
};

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

  // The window's services; by default the recording ones, which show nothing.
  virtual ui_logic::UiServices *Services() { return &services_; }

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
    options.services = Services();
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

  // The account saved with its password and automatic login by the
  // display-free driver (a copy beside its libsv.so) against the current
  // stand-in.
  void SaveAutomaticLogin() {
    using namespace std::chrono_literals;
    namespace fs = std::filesystem;
    for (const char *file : {ADMIN_DRIVER_PATH, SV_LIBRARY_PATH})
      fs::copy_file(file, fs::path(file).filename());
    testsupport::ChildProcess driver;
    ASSERT_TRUE(driver.Run(
        {dir() + "/tvx-admin-driver", "--login", login_ + ":" + password_ + ":save:auto"}));
    driver.LinesUntil("end", 60s);
    ASSERT_EQ(driver.WaitExit(30s), std::optional<int>(0));
  }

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
  // The tokens the stand-in handed out, as its record of cookies shows them.
  static std::vector<std::string> Tokens(const std::string &db) {
    std::vector<std::string> tokens;
    for (const testsupport::Received &row : testsupport::ReadReceived(db)) {
      for (size_t begin = 0; begin < row.cookie.size();) {
        size_t end = row.cookie.find(';', begin);
        if (end == std::string::npos) end = row.cookie.size();
        const std::string pair = row.cookie.substr(begin, end - begin);
        const size_t equal = pair.find('=');
        if (equal != std::string::npos && equal + 1 < pair.size())
          tokens.push_back(pair.substr(equal + 1));
        begin = end + 1;
      }
    }
    return tokens;
  }

  // No password and no token in a file of the folder (but the login list,
  // which keeps a saved password, and the stand-in's state), in the wx log
  // or in a hub record.
  // The window is closed first, so that the machine's logs are complete.
  void ExpectNoSecrets(std::vector<std::string> secrets, const std::vector<std::string> &dbs) {
    if (window_) {
      window_->RequestClose();
      ASSERT_TRUE(PumpUntil([&] { return !window_; }, std::chrono::seconds(30)));
    }
    for (const std::string &db : dbs) {
      const std::vector<std::string> tokens = Tokens(db);
      EXPECT_FALSE(tokens.empty()) << "no login cookie recorded in " << db;
      secrets.insert(secrets.end(), tokens.begin(), tokens.end());
    }
    std::sort(secrets.begin(), secrets.end());
    secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
    for (const std::filesystem::directory_entry &entry :
         std::filesystem::recursive_directory_iterator(dir())) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name == "login_list.xml" || name.rfind("server", 0) == 0)
        continue;
      const std::string text = testsupport::ReadFile(entry.path().string());
      for (const std::string &secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << "\"" << secret << "\" in " << entry;
    }
    const std::string log = log_.text();
    const std::string hub = hub_.text();
    EXPECT_GT(hub_.events(), 0) << "the hub was not heard";
    for (const std::string &secret : secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "\"" << secret << "\" in the wx log";
      EXPECT_EQ(hub.find(secret), std::string::npos) << "\"" << secret << "\" in a hub record";
    }
  }

  wxWeakRef<ui::CProducerDlg> window_;
  wxUIActionSimulator input_;
  HubTexts hub_;
  CapturedLog log_;
};

}  // namespace guitest
