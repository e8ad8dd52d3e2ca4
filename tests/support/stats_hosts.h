// The statistics roads' set-up over real processes: the stand-in seeded with
// an account and its project, and three sample hosts of that project, the
// copies named A, B and C, each in a folder of its own with copies of the
// host, libtovix.so and QzUpdater. Each sends a feature, a log line and the
// other reports. A stops and cleans up, so its normal exit record comes
// through its QzUpdater; B then exits without a stop (an abnormal end), only
// once A's updater has ended, since the updater's single-instance name is per
// login and project; C keeps running.
//
// The test is the subreaper: what the hosts start (their updaters) is reaped
// here, and what still runs at the end is killed by its pid, every one of
// them a child this test started or inherited.
//
// The test program defines TOVIX_LIB_PATH, SAMPLE_HOST_PATH, QZUPDATER_PATH
// and DEVSERVER_PATH.
#pragma once

#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devserver_process.h"
#include "live_children.h"
#include "temp_dir.h"
#include "wait.h"

namespace testsupport {

// What one host sends, in this order, after its start.
struct StatsHostReports {
  std::string iden;
  std::string feature;  // the feature point's name
  std::string comment;  // and its comment
  std::string log;      // the remote log line's text
};

// The reports of A, B and C.
inline std::vector<StatsHostReports> ThreeHostReports() {
  std::vector<StatsHostReports> hosts;
  for (const char *iden : {"A", "B", "C"}) {
    const std::string i = iden;
    hosts.push_back({i, "open_" + i, "opened by " + i, "log line of " + i});
  }
  return hosts;
}

// The three hosts of a project against a running stand-in (its KVL address
// in TOVIX_KVL_SERVER), in folders under root; db is the stand-in's file,
// read for the counts. Shared by the roads with and without a display.
class StatsHosts {
 public:
  StatsHosts(std::string root, std::string db, std::string login, std::string project)
      : root_(std::move(root)),
        db_(std::move(db)),
        login_(std::move(login)),
        project_(std::move(project)) {}

  // A, B and C as the header says; returns once A's and B's exit records
  // are stored and C's reports are there.
  void Run() {
    const std::vector<StatsHostReports> reports = ThreeHostReports();
    for (long i = 0; i < static_cast<long>(reports.size()); ++i) {
      ASSERT_NO_FATAL_FAILURE(StartHost(reports[i], /*stop=*/reports[i].iden != "B"));
      // One host at a time, so the rows of all three come in this order.
      ASSERT_TRUE(WaitUntil(
          [&] {
            return Count("tb_qz_log") == i + 1 && Count("tb_qz_feature_point") == i + 1 &&
                   Count("tb_qz_debug_point") == i + 1;
          },
          60s))
          << "the reports of " << reports[i].iden;
    }
    // A stops; its exit record comes through its updater.
    ASSERT_NO_FATAL_FAILURE(EndHost(0, 1));
    // B exits without a stop, once A's updater let go of the name.
    ASSERT_NO_FATAL_FAILURE(EndHost(1, 2));
  }

  // C ends in order when still running.
  void EndAll() {
    for (auto &host : hosts_) {
      if (host) host->WriteLine("");
    }
    for (auto &host : hosts_) {
      if (host) host->WaitExit(10s);
    }
  }

  // The count of a table's rows in the stand-in's file (-1 unreadable).
  long Count(const std::string &table, const std::string &where = "1") const {
    sqlite3 *db = nullptr;
    sqlite3_stmt *row = nullptr;
    long count = -1;
    const std::string sql = "SELECT COUNT(*) FROM " + table + " WHERE " + where;
    if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &row, nullptr) == SQLITE_OK &&
        sqlite3_step(row) == SQLITE_ROW) {
      count = sqlite3_column_int64(row, 0);
    }
    sqlite3_finalize(row);
    sqlite3_close(db);
    return count;
  }

  std::string Folder(const std::string &iden) const { return root_ + "/host-" + iden; }

  // Makes this process the subreaper of what the hosts leave behind.
  static bool BecomeSubreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  // Kills what is left of this process's children, each by its pid.
  static void KillTheRest() {
    for (pid_t pid : LiveChildren()) kill(pid, SIGKILL);
    WaitUntil([] { return LiveChildren().empty(); }, 10s);
  }

 private:
  void StartHost(const StatsHostReports &r, bool stop) {
    namespace fs = std::filesystem;
    const std::string folder = Folder(r.iden);
    fs::create_directories(folder);
    const fs::path lib(TOVIX_LIB_PATH);
    fs::copy_file(lib, folder + "/" + lib.filename().string());
    fs::copy_file(SAMPLE_HOST_PATH, folder + "/sample_host");
    fs::copy_file(QZUPDATER_PATH, folder + "/QzUpdater.bin");
    // The host, not the test, is the updater's parent: a wrapper notes its
    // end in the host's folder.
    std::ofstream(folder + "/QzUpdater") << "#!/bin/sh\n\"$(dirname \"$0\")/QzUpdater.bin\" "
                                            "\"$@\"\ncode=$?\necho \"exit $code\" >> '"
                                         << folder << "/updater-exits.txt'\nexit $code\n";
    ASSERT_EQ(chmod((folder + "/QzUpdater").c_str(), 0755), 0);
    std::vector<std::string> args = {folder + "/sample_host",
                                     "init",
                                     "iden",
                                     r.iden,
                                     "start",
                                     login_,
                                     project_,
                                     "1.0",
                                     "feature",
                                     r.feature,
                                     r.comment,
                                     "rmtlog",
                                     "INFO",
                                     "key",
                                     r.log,
                                     "suggest",
                                     "a suggestion of " + r.iden,
                                     "bug",
                                     "a bug of " + r.iden,
                                     "codepoint",
                                     "main.c",
                                     "42",
                                     "debug",
                                     "a debug point of " + r.iden,
                                     "waitline"};
    if (stop) args.insert(args.end(), {"stop", "cleanup"});
    auto host = std::make_unique<ChildProcess>();
    // The host runs in its folder, so the library's queue and logs land there.
    const std::string here = fs::current_path().string();
    fs::current_path(folder);
    const bool started = host->Run(args, true);
    fs::current_path(here);
    ASSERT_TRUE(started) << r.iden;
    host->Drain();
    hosts_.push_back(std::move(host));
  }

  // Lets host i end, then waits for its updater's end and for the stand-in
  // to hold `ended` finished runs.
  void EndHost(size_t i, long ended) {
    ASSERT_TRUE(hosts_[i]->WriteLine(""));
    ASSERT_EQ(hosts_[i]->WaitExit(60s), std::optional<int>(0));
    hosts_[i].reset();
    const std::string exits = Folder(ThreeHostReports()[i].iden) + "/updater-exits.txt";
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string text = ReadFile(exits);
          return !text.empty() && text.back() == '\n';
        },
        60s))
        << "the updater of host " << i;
    ASSERT_TRUE(WaitUntil(
        [&] { return Count("tb_qz_prg_history", "exit_type != 'PRG_EXIT_ALIVE'") == ended; }, 60s))
        << "the exit record of host " << i;
  }

  std::string root_;
  std::string db_;
  std::string login_;
  std::string project_;
  std::vector<std::unique_ptr<ChildProcess>> hosts_;
};

class StatsHostsTest : public TempDirTest {
 protected:
  void SetUp() override {
    // What the hosts leave behind (their updaters) is reaped here.
    ASSERT_TRUE(StatsHosts::BecomeSubreaper());
  }

  void TearDown() override {
    hosts_.EndAll();
    server_.Stop();
    StatsHosts::KillTheRest();
  }

  // The stand-in over dir()/stats.db, seeded with login_ and its project,
  // then the extra switches.
  void StartServer(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args = {"--db",       db_,
                                     "--account",  login_ + ":" + password_,
                                     "--project",  login_ + ":" + project_ + ":1.0",
                                     "--ipc-name", "stats-" + std::to_string(getpid())};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_.Start(args));
    // Nobody reads its lines: they would fill the pipe.
    server_.Drain();
    ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server_.KvlAddress().c_str(), 1), 0);
  }

  void RunThreeHosts() { hosts_.Run(); }

  long Count(const std::string &table, const std::string &where = "1") const {
    return hosts_.Count(table, where);
  }

  std::string HostFolder(const std::string &iden) const { return hosts_.Folder(iden); }

  const std::string login_ = "stats" + std::to_string(getpid());
  const std::string password_ = "pw-" + std::to_string(getpid());
  const std::string project_ = "Demo";
  const std::string db_ = dir() + "/stats.db";
  DevServer server_;

 private:
  StatsHosts hosts_{dir(), db_, login_, project_};
};

}  // namespace testsupport
