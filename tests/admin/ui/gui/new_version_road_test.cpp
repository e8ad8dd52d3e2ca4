// The new-version notice of the program's own project, end to end. The
// service library finds the host's folder from the running program's file,
// so the host cannot be this test process in the build folder: the road
// runs a copy of this test program in a folder of its own, beside
// libtovix.so and QzUpdater, where the copy opens the main window with the
// library enabled (one run of the program per round). The test around it
// starts the stand-in, has tvx-admin-driver submit and grant the newer
// version, and reads what happened from the stand-in's record, the copy's
// notes and the folder. It is the subreaper of what the rounds leave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/guid_md5_base64.h"
#include "common/paths.h"
#include "admin_standin.h"
#include "dialog_input.h"
#include "live_children.h"
#include "main_window_fixture.h"
#include "ui/new_version_dlg.h"
#include "wait.h"

namespace new_version_road_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using guitest::Child;
using guitest::ModalDialog;
using guitest::PumpUntil;

// How the copy answers the notice; the copy's notes go to its folder.
constexpr char kAnswerVariable[] = "TVX_NOTICE_ROAD_ANSWER";
const std::string kChangedData = "data of the newer version, a little longer\n";
constexpr char kReadyBoxText[] = "软件更新已就绪，请关闭程序，执行更新";

void WriteFile(const std::string &path, const std::string &bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string Md5Of(const std::string &path) {
  const std::string bytes = testsupport::ReadFile(path);
  CEasyMD5 md5;
  return md5.Hash(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// ---- inside the copy: one run of the program -----------------------------

class NoticeHostRun : public guitest::MainWindowTest {};

// Run only by the road, as the copy in the host folder, there: the window
// over the configuration the road wrote; the notice answered as the road
// asks (Escape, or a click on its button and Cancel in the ready box,
// which the recording services give); the notice's text and rows noted.
TEST_F(NoticeHostRun, DISABLED_TheProgramAnswersTheNotice) {
  const char *answer = std::getenv(kAnswerVariable);
  ASSERT_NE(answer, nullptr);
  const std::string folder = GetFileDir(GetProgramFile());
  ASSERT_EQ(chdir(folder.c_str()), 0);
  const bool escape = std::string(answer) == "escape";
  // The notice is modal over the running window: it is read and answered
  // inside its own run.
  guitest::WhenDialogOpens notice(ui::kNewVersionDialogId, [&](wxDialog &dialog) {
    std::string seen =
        Child<wxTextCtrl>(&dialog, ui::kNewVersionEdit)->GetValue().utf8_string() + "\n--\n";
    auto *list = Child<wxListCtrl>(&dialog, ui::kNewVersionList);
    for (long item = 0; item < list->GetItemCount(); ++item) {
      for (int column = 0; column < list->GetColumnCount(); ++column)
        seen += list->GetItemText(item, column).utf8_string() + "|";
      seen += "\n";
    }
    WriteFile(folder + "/notice-" + answer + ".txt", seen);
    if (escape) {
      ASSERT_TRUE(guitest::FocusForKeys(input_, dialog, list));
      input_.Char(WXK_ESCAPE);
    } else {
      ClickOn(wxWindow::FindWindowById(ui::kNewVersionAccept, &dialog));
    }
  });
  ASSERT_TRUE(OpenWindow());
  ASSERT_TRUE(
      PumpUntil([&] { return notice.ran() && !ModalDialog(ui::kNewVersionDialogId); }, 120s));
  if (!escape) {
    // The updater fetches the modules, then asks whether to go on; the
    // recording services answer Cancel. The road waits for the updater's
    // end.
    ASSERT_TRUE(PumpUntil([&] { return !services_.boxes.empty(); }, 120s));
  }
  std::string boxes;
  for (const auto &box : services_.boxes) boxes += box.text + "\n";
  WriteFile(folder + "/boxes-" + answer + ".txt", boxes);
  window_->RequestClose();
  ASSERT_TRUE(PumpUntil([&] { return !window_; }, 60s));
}

// ---- the road ---------------------------------------------------------------

class NewVersionRoadTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The copy of this program, the library and the updater (a wrapper
    // noting its exit status, since the host is its parent).
    const std::string self = GetProgramFile();
    std::error_code linked;
    fs::create_hard_link(self, dir() + "/admin_gui_tests", linked);
    if (linked) fs::copy_file(self, dir() + "/admin_gui_tests");
    fs::copy_file(TOVIX_LIB_PATH, dir() + "/libtovix.so");
    fs::copy_file(QZUPDATER_PATH, dir() + "/QzUpdater.bin");
    WriteFile(dir() + "/QzUpdater",
              "#!/bin/sh\n\"$(dirname \"$0\")/QzUpdater.bin\" \"$@\"\ncode=$?\necho \"exit "
              "$code\" >> '" +
                  dir() + "/updater-exits.txt'\nexit $code\n");
    ASSERT_EQ(chmod((dir() + "/QzUpdater").c_str(), 0755), 0);
    fs::create_directories(dir() + "/config");
    fs::copy_file(std::string(ADMIN_CONFIG_DIR) + "/gui_default.xml",
                  dir() + "/config/gui_default.xml");
    for (const char *file : {ADMIN_DRIVER_PATH, SV_LIBRARY_PATH})
      fs::copy_file(file, dir() + "/" + fs::path(file).filename().string());
    // The host's version: one file the newer one changes.
    WriteFile(dir() + "/data.txt", "data of the running version\n");
  }

  void TearDown() override {
    programs_.clear();
    server_.reset();
    // What the rounds left behind ends with the test.
    for (pid_t pid : testsupport::LiveChildren()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    TempDirTest::TearDown();
  }

  bool WriteConfig(bool enable_tovix) {
    return testsupport::WriteAdminConfig(
        std::string(ADMIN_CONFIG_DIR) + "/qz_admin_root.xml", dir() + "/config/qz_admin_root.xml",
        {"Tovix Admin notice road", project_, login_,
         "http://127.0.0.1:" + std::to_string(server_->http_port), enable_tovix});
  }

  // The stand-in serving granted versions to the library and its updater;
  // the driver (the library disabled, or it would check for itself)
  // registers, creates the program's project, submits its newer version
  // with a feature text and bound bytes holding a zero, and grants it to
  // every program.
  void ProduceVersion() {
    const std::string library_md5 = Md5Of(dir() + "/libtovix.so");
    server_ = std::make_unique<testsupport::DevServer>();
    std::vector<std::string> args = {"--db", dir() + "/server.db", "--ipc-name", "nv_road_" + tag_};
    for (std::string &arg : testsupport::HostUpdateSwitches(library_md5)) args.push_back(arg);
    ASSERT_TRUE(server_->Start(args));
    server_->Drain();
    standin_ = testsupport::LiveChildren();
    ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server_->KvlAddress().c_str(), 1), 0);
    ASSERT_TRUE(WriteConfig(false));
    WriteFile(dir() + "/version/data.txt", kChangedData);
    WriteFile(dir() + "/version/fresh/new.txt", std::string(1536, 'n'));
    WriteFile(dir() + "/bound.bin", std::string("ab\0cd", 5));
    testsupport::ChildProcess driver;
    ASSERT_TRUE(driver.Run({dir() + "/tvx-admin-driver",
                            "--register",
                            login_ + ":" + password_,
                            "--submit-pause-ms",
                            "0",
                            "create",
                            project_,
                            dir() + "/projects/release",
                            "linux",
                            "submit",
                            project_,
                            "2.0",
                            dir() + "/version",
                            "faster start",
                            dir() + "/bound.bin",
                            "grant",
                            project_,
                            "2.0",
                            ".+",
                            "logout"}));
    const std::vector<std::string> lines = driver.LinesUntil("end", 120s);
    ASSERT_EQ(driver.WaitExit(30s), std::optional<int>(0)) << testing::PrintToString(lines);
    ASSERT_TRUE(WriteConfig(true));
  }

  // One run of the program (the copy) answering the notice; its status,
  // once it and every updater it started have ended. Its output stays
  // drained: an updater started as it ends writes on the same pipe.
  std::optional<int> RunProgram(const std::string &answer) {
    EXPECT_EQ(setenv(kAnswerVariable, answer.c_str(), 1), 0);
    testsupport::ChildProcess &program =
        *programs_.emplace_back(std::make_unique<testsupport::ChildProcess>());
    if (!program.Run({dir() + "/admin_gui_tests",
                      "--gtest_filter=NoticeHostRun.DISABLED_TheProgramAnswersTheNotice",
                      "--gtest_also_run_disabled_tests"}))
      return std::nullopt;
    output_ = program.LinesUntil("[==========] 1 test", 300s);
    std::string kept;
    for (const std::string &line : output_) kept += line + "\n";
    WriteFile(dir() + "/run-" + answer + ".txt", kept);
    program.Drain();
    const std::optional<int> status = program.WaitExit(60s);
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return testsupport::LiveChildren() == standin_; }, 120s))
        << "an updater still runs";
    return status;
  }

  // The byte ranges of module fragments the stand-in was asked for, sorted.
  std::vector<std::string> FetchedRanges() {
    std::vector<std::string> ranges;
    for (const auto &row : testsupport::ReadReceived(dir() + "/server.db")) {
      if (row.cls != "qzDownloadFrag" && row.line.find("/files/") == std::string::npos) continue;
      const size_t at = row.line.find("pos_from=");
      ranges.push_back(at == std::string::npos ? row.line : row.line.substr(at));
    }
    std::sort(ranges.begin(), ranges.end());
    return ranges;
  }

  std::map<std::string, std::string> HostFiles() {
    std::map<std::string, std::string> files;
    for (const char *name : {"data.txt", "fresh/new.txt"})
      files[name] = fs::exists(dir() + "/" + name) ? Md5Of(dir() + "/" + name) : "";
    return files;
  }

  const std::string tag_ =
      std::to_string(getpid()) + "x" + std::to_string(std::random_device{}() % 100000);
  const std::string login_ = "n" + tag_;
  const std::string password_ = "pw" + tag_;
  const std::string project_ = "admin-notice-" + tag_;
  std::unique_ptr<testsupport::DevServer> server_;
  std::set<pid_t> standin_;  // the stand-in's process
  std::vector<std::unique_ptr<testsupport::ChildProcess>> programs_;
  std::vector<std::string> output_;  // the last run's
};

TEST_F(NewVersionRoadTest, EscapeSendsNothingThenTheButtonRunsTheUpdaterToItsReadyQuestion) {
  ASSERT_NO_FATAL_FAILURE(ProduceVersion());
  const std::map<std::string, std::string> before = HostFiles();
  const auto kb = [](size_t bytes) {
    char text[32];
    snprintf(text, sizeof text, "%.2lfkb", bytes / 1024.0);
    return std::string(text);
  };
  const std::string rows = "fresh/new.txt|fresh/new.txt|" + kb(1536) + "|新增|\n" +
                           "data.txt|data.txt|" + kb(kChangedData.size()) + "|更新|\n";
  const std::string shown =
      "【新版本】---- 2.0\r\n\r\n【特性】\r\nfaster start\r\n\r\n【绑定数据】\r\nYWIAY2Q=";

  // The updaters that ran (the library starts one to check the version, and
  // one as it is unloaded) all ended with 0.
  const auto all_zero = [](const std::string &exits) {
    std::istringstream in(exits);
    bool any = false;
    for (std::string line; std::getline(in, line); any = true)
      if (line != "exit 0") return false;
    return any;
  };

  // First round: Escape; no module is fetched.
  ASSERT_EQ(RunProgram("escape"), std::optional<int>(0)) << testing::PrintToString(output_);
  const std::string first = testsupport::ReadFile(dir() + "/notice-escape.txt");
  EXPECT_EQ(first.substr(0, first.find("\n--\n")), shown);
  EXPECT_EQ(first.substr(first.find("\n--\n") + 4), rows) << first;
  EXPECT_EQ(testsupport::ReadFile(dir() + "/boxes-escape.txt"), "");
  EXPECT_EQ(FetchedRanges(), std::vector<std::string>{});
  const std::string exits = testsupport::ReadFile(dir() + "/updater-exits.txt");
  EXPECT_TRUE(all_zero(exits)) << exits;
  EXPECT_EQ(HostFiles(), before);

  // Second round: the button; the updater fetches the changed and the new
  // module, the ready question is answered Cancel, nothing is replaced and
  // the updater ends with 0.
  ASSERT_EQ(RunProgram("accept"), std::optional<int>(0)) << testing::PrintToString(output_);
  EXPECT_EQ(testsupport::ReadFile(dir() + "/notice-accept.txt"), first);
  EXPECT_EQ(testsupport::ReadFile(dir() + "/boxes-accept.txt"), std::string(kReadyBoxText) + "\n");
  EXPECT_EQ(FetchedRanges(), (std::vector<std::string>{
                                 "pos_from=0, pos_to=1536",
                                 "pos_from=0, pos_to=" + std::to_string(kChangedData.size())}));
  const std::string all_exits = testsupport::ReadFile(dir() + "/updater-exits.txt");
  EXPECT_GT(all_exits.size(), exits.size()) << "no updater ran in the second round";
  EXPECT_TRUE(all_zero(all_exits)) << all_exits;
  EXPECT_EQ(HostFiles(), before);
}

}  // namespace
}  // namespace new_version_road_test
