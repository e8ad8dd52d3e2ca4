// The administration core's end-to-end road over real processes: the
// display-free driver, with copies of both libraries beside it, runs in a
// folder of its own against the stand-in server seeded with an account and
// two projects. It starts its own service library as a host, logs the
// producer in, lists the projects and ends in order.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/easy_sqlite.h"
#include "admin_standin.h"
#include "devserver_process.h"
#include "md_packages/devserver_rec.h"
#include "temp_dir.h"

namespace admin_road_test {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::DevServer;
namespace fs = std::filesystem;

using testsupport::PostedRequests;
using testsupport::ReadReceived;
using testsupport::Received;

// True when any received row has the given class name.
bool HasClass(const std::vector<Received> &rows, const std::string &cls) {
  return std::any_of(rows.begin(), rows.end(), [&](const Received &r) { return r.cls == cls; });
}

// Reads the whole file as bytes. A missing file gives an empty string, so a find for expected text
// on it fails.
std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only the permission bits are returned, and 0 when stat fails, so a missing file never matches
// 0600.
unsigned ModeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The kvl texts of the library's queue.
std::vector<std::string> QueuedTexts(const std::string &queue) {
  std::vector<std::string> texts;
  sqlite3 *db = nullptr;
  sqlite3_stmt *rows = nullptr;
  // The queue is opened read-only. If either the open or the prepare fails, no rows are read and
  // an empty list is returned.
  if (sqlite3_open_v2(queue.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT kvl_value FROM tb_kvl_cmd ORDER BY id", -1, &rows, nullptr) ==
          SQLITE_OK) {
    while (sqlite3_step(rows) == SQLITE_ROW) {
      const unsigned char *text = sqlite3_column_text(rows, 0);
      // A NULL column becomes an empty string, so no null pointer reaches the std::string.
      texts.emplace_back(text ? reinterpret_cast<const char *>(text) : "");
    }
  }
  // sqlite3_finalize and sqlite3_close both accept null, so this cleanup runs on every path,
  // including a failed open.
  sqlite3_finalize(rows);
  sqlite3_close(db);
  return texts;
}

// What one driver run left behind. status stays empty when the driver could not start or did not
// exit in time.
struct DriverRun {
  std::optional<int> status;
  std::vector<std::string> lines;

  bool Has(const std::string &line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> Starting(const std::string &prefix) const {
    std::vector<std::string> out;
    for (const std::string &line : lines) {
      // rfind from position 0 matches only when the prefix starts the line.
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
};

class AdminRoad : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    // The driver and both libraries are copied into the test's own folder, so the run finds them
    // beside the driver. The files the tests read later (config, users, tvx) are looked for under
    // that folder.
    for (const char *file : {ADMIN_DRIVER_PATH, SV_LIBRARY_PATH, TOVIX_LIB_PATH}) {
      fs::copy_file(file, dir() + "/" + fs::path(file).filename().string());
    }
    fs::create_directories(dir() + "/config");
    fs::copy_file(std::string(ADMIN_CONFIG_DIR) + "/gui_default.xml",
                  dir() + "/config/gui_default.xml");
    // Each project gets a module folder with one top file and one in a subfolder. StartServer
    // points the server at these folders.
    for (const char *name : {"alpha", "beta"}) {
      fs::create_directories(dir() + "/modules/" + name + "/lib");
      std::ofstream(dir() + "/modules/" + name + "/main.bin") << name << " main";
      std::ofstream(dir() + "/modules/" + name + "/lib/extra.bin") << name << " extra";
    }
  }

  // Each server keeps its state in a file of its own (db_ names the last).
  void StartServer(std::vector<std::string> extra = {}) {
    // The second call in a test, for example, names devserver-2.db. After a restart, the checks
    // read only what the new server received.
    db_ = "devserver-" + std::to_string(++servers_) + ".db";
    std::vector<std::string> args = {"--db",
                                     db_,
                                     "--account",
                                     login_ + ":" + password_,
                                     "--project",
                                     login_ + ":alpha:1.0",
                                     "--project",
                                     login_ + ":beta:2.0",
                                     "--project-modules",
                                     "alpha=" + dir() + "/modules/alpha",
                                     "--project-modules",
                                     "beta=" + dir() + "/modules/beta"};
    // Extra arguments, such as --on fault rules, follow the seeded account and projects.
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<DevServer>();
    ASSERT_TRUE(server_->Start(args));
    // The server's kvl address is exported before any driver starts, so the child processes
    // inherit it.
    ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server_->KvlAddress().c_str(), 1), 0);
    // The configuration carries the server's HTTP port, so it is rewritten for each new server.
    WriteConfig();
  }

  void WriteConfig() {
    ASSERT_TRUE(testsupport::WriteAdminConfig(
        std::string(ADMIN_CONFIG_DIR) + "/qz_admin_root.xml", dir() + "/config/qz_admin_root.xml",
        {"Tovix Admin road", project_, login_,
         "http://127.0.0.1:" + std::to_string(server_->http_port), true}));
  }

  DriverRun RunDriver(std::vector<std::string> args = {}) {
    // The copied driver, not the build's own, is the program run, ahead of the test's arguments.
    args.insert(args.begin(), dir() + "/tvx-admin-driver");
    ChildProcess driver;
    DriverRun run;
    // A failed start gives a run with no status and no lines.
    if (!driver.Run(args)) return run;
    // Lines are collected up to the line end or for 60 seconds. The exit is then awaited for up to
    // 30 seconds, and an unset status shows a hang.
    run.lines = driver.LinesUntil("end", 60s);
    run.status = driver.WaitExit(30s);
    return run;
  }

  // The process id suffix keeps login, password and project apart between test processes running
  // at the same time.
  const std::string login_ = "road" + std::to_string(getpid());
  const std::string password_ = "pw-" + std::to_string(getpid());
  // Names the single-instance lock and the library's own project.
  const std::string project_ = "admin-road-" + std::to_string(getpid());
  std::string db_;
  int servers_ = 0;
  std::unique_ptr<DevServer> server_;
};

TEST_F(AdminRoad, FirstLoginThroughThePortThenAutomaticLogin) {
  StartServer();

  // The save and auto parts ask for the login to be kept, which the second run relies on when it
  // is given no --login.
  const DriverRun first = RunDriver({"--login", login_ + ":" + password_ + ":save:auto"});
  ASSERT_EQ(first.status, std::optional<int>(0)) << testing::PrintToString(first.lines);
  EXPECT_TRUE(first.Has("logged-in " + login_));
  EXPECT_EQ(first.Starting("project "),
            (std::vector<std::string>{"project alpha", "project beta"}));
  EXPECT_TRUE(first.Has("login questions 1"));
  const std::vector<std::string> events = first.Starting("event ");
  // These events in exactly this order and nothing else, so any failure event would break the
  // match.
  const std::vector<std::string> expected_events = {
      "event 2 EVT_INIT_OK", "event 3 EVT_LOGIN_START", "event 4 EVT_LOGIN_OK",
      "event 8 EVT_FEATURE_UPDATE", "event 6 EVT_LOG_OUT"};
  EXPECT_EQ(events, expected_events);

  // The server saw the library over kvl, then the program's requests in order,
  // the cookie only after the login and always the login's token.
  const std::vector<Received> rows = ReadReceived(db_);
  for (const char *cls : {"kvTovixConnect", "kvRmtLog"}) {
    EXPECT_TRUE(HasClass(rows, cls)) << cls;
  }
  const std::vector<Received> posted = PostedRequests(rows);
  // Exactly four posted requests: the introduce and login without a cookie, then the feature query
  // and logout with one.
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].cls, "qzIntroduce");
  EXPECT_EQ(posted[0].path, "/introduce");
  EXPECT_EQ(posted[1].cls, "qzLogin");
  EXPECT_EQ(posted[1].path, "/api");
  EXPECT_EQ(posted[0].cookie, "");
  EXPECT_EQ(posted[1].cookie, "");
  EXPECT_EQ(posted[1].line.find(password_), std::string::npos) << "password recorded";
  EXPECT_EQ(posted[2].cls, "qzQueryFeatureUpdate");
  EXPECT_EQ(posted[3].cls, "qzLogOut");
  EXPECT_FALSE(posted[2].cookie.empty());
  // The logout carries the same cookie as the feature query.
  EXPECT_EQ(posted[3].cookie, posted[2].cookie);

  // Both secret files are the owner's only; the user file keeps no password.
  const std::string list = dir() + "/config/login_list.xml";
  const std::string user = dir() + "/users/" + login_ + "/user_main.xml";
  // 0600 means read and write for the owner only.
  EXPECT_EQ(ModeOf(list), 0600u);
  EXPECT_EQ(ModeOf(user), 0600u);
  EXPECT_NE(ReadText(list).find(password_), std::string::npos) << "saved with b_save_pw";
  EXPECT_EQ(ReadText(user).find(password_), std::string::npos);
  EXPECT_NE(ReadText(user).find("alpha"), std::string::npos);

  // The library's exit record is queued for delivery with the normal end.
  const std::vector<std::string> queued = QueuedTexts(dir() + "/tvx/internal.qz");
  EXPECT_TRUE(std::any_of(queued.begin(), queued.end(), [](const std::string &text) {
    return text.find("kvProgBehavior") != std::string::npos &&
           text.find("BHV_EXIT_NORMAL") != std::string::npos;
  })) << testing::PrintToString(queued);

  // Second run: the saved automatic login, no question.
  const DriverRun second = RunDriver();
  ASSERT_EQ(second.status, std::optional<int>(0)) << testing::PrintToString(second.lines);
  EXPECT_TRUE(second.Has("logged-in " + login_));
  EXPECT_TRUE(second.Has("login questions 0"));
  EXPECT_EQ(second.Starting("project "),
            (std::vector<std::string>{"project alpha", "project beta"}));
}

TEST_F(AdminRoad, AnErrorAnswerToTheProjectQueryKeepsTheSavedList) {
  StartServer();
  // A first run fills the user file with both projects before the server is replaced.
  ASSERT_EQ(RunDriver({"--login", login_ + ":" + password_ + ":save:auto"}).status,
            std::optional<int>(0));
  const std::string user = dir() + "/users/" + login_ + "/user_main.xml";
  const std::string saved = ReadText(user);
  ASSERT_NE(saved.find("beta"), std::string::npos);
  // The old server stops before a new one starts on its own database.
  server_->Stop();

  // The new server is seeded with the same account and projects but answers the feature query with
  // an error code.
  StartServer({"--on", "qzQueryFeatureUpdate=errcode"});
  const DriverRun run = RunDriver();
  // The run exits with status 1, reports a failed login and ends logged out.
  EXPECT_EQ(run.status, std::optional<int>(1)) << testing::PrintToString(run.lines);
  EXPECT_TRUE(run.Has("logged-out"));
  EXPECT_FALSE(run.Starting("event 5 EVT_LOGIN_FAILED").empty());
  // The projects of the earlier run are still in the file.
  const std::string after = ReadText(user);
  EXPECT_NE(after.find("alpha"), std::string::npos);
  EXPECT_NE(after.find("beta"), std::string::npos);
}

// The driver's statistics step makes the dialog's seven requests in the
// pages' order; a server that answers none of them usably gives each its
// code and the step fails.
TEST_F(AdminRoad, TheStatisticsStepSendsEveryRequestAndReportsItsCode) {
  const char *classes[] = {"qzReqCommon",      "qzReqAccount",      "qzReqOnlineAcc",
                           "qzReqProgHistory", "qzReqFeaturePoint", "qzReqCrashReport",
                           "qzReqPrgLog"};
  std::vector<std::string> faults;
  // Each class gets its own --on rule, so every one of the seven requests receives an answer of
  // the wrong type.
  for (const char *cls : classes)
    faults.insert(faults.end(), {"--on", std::string(cls) + "=wrongtype"});
  StartServer(faults);
  const DriverRun run =
      RunDriver({"--login", login_ + ":" + password_, "stats", "alpha", "logout"});
  EXPECT_EQ(run.status, std::optional<int>(1)) << testing::PrintToString(run.lines);
  // One line per request, in the order of classes, each carrying the same code that the step's
  // result line reports.
  EXPECT_EQ(run.Starting("stats "),
            (std::vector<std::string>{"stats common 20", "stats accounts 20", "stats online 20",
                                      "stats history 20", "stats features 20", "stats crashes 20",
                                      "stats logs 20"}));
  // No answer was usable, so no row is printed.
  EXPECT_TRUE(run.Starting("row ").empty());
  EXPECT_TRUE(run.Has("result stats alpha 20"));
  std::vector<std::string> sent;
  for (const Received &row : PostedRequests(ReadReceived(db_))) {
    // Only posted requests whose class starts with qzReq are kept, which drops the login and
    // logout.
    if (row.cls.rfind("qzReq", 0) == 0) sent.push_back(row.cls);
  }
  // The server must have received all seven, in the order of classes.
  EXPECT_EQ(sent, std::vector<std::string>(std::begin(classes), std::end(classes)));
}

TEST_F(AdminRoad, AMissingConfigurationEndsTheStartBeforeAnyRequest) {
  StartServer();
  // The configuration is removed after StartServer wrote it, so the server runs but the driver has
  // no settings.
  fs::remove(dir() + "/config/qz_admin_root.xml");
  const DriverRun run = RunDriver({"--login", login_ + ":" + password_});
  // The driver ends with 255, and the server has seen neither an HTTP request nor the library's
  // kvl connect.
  EXPECT_EQ(run.status, std::optional<int>(255));
  EXPECT_TRUE(PostedRequests(ReadReceived(db_)).empty());
  EXPECT_FALSE(HasClass(ReadReceived(db_), "kvTovixConnect"));
}

}  // namespace
}  // namespace admin_road_test
