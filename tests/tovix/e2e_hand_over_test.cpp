// End to end: what a host leaves for the updater when it ends. Each row is a
// real host process with the stand-in server and the stand-in updater (in the
// updater's place in the host folder); the rows differ in how far the host got
// and how it ends.
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "devserver_process.h"
#include "loopback_bind.h"
#include "e2e_support.h"
#include "platform/instance_lock.h"
#include "service_imp_test_util.h"
#include "temp_dir.h"
#include "wait.h"

namespace e2e_hand_over_test {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::DevServer;

// The exit records (kvProgBehavior other than the start) left in the queue.
std::vector<kvProgBehavior> ExitRecords(const std::string &queue) {
  std::vector<kvProgBehavior> found;
  sqlite3 *db = nullptr;
  sqlite3_stmt *rows = nullptr;
  // Opened as the updater opens it: the host may have ended inside the
  // worker's transaction, which a writing reader rolls back first. The
  // stand-in updater may be writing the same file.
  if (sqlite3_open_v2(queue.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_busy_timeout(db, 10000) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT kvl_value FROM tb_kvl_cmd ORDER BY id", -1, &rows, nullptr) ==
          SQLITE_OK) {
    while (sqlite3_step(rows) == SQLITE_ROW) {
      const unsigned char *text = sqlite3_column_text(rows, 0);
      kvProgBehavior record{};
      if (text && servicetest::FromKvl(reinterpret_cast<const char *>(text), &record) &&
          record.behavior != BHV_START) {
        found.push_back(record);
      }
    }
  }
  sqlite3_finalize(rows);
  sqlite3_close(db);
  return found;
}

size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class HandOverTest : public e2e::StandInUpdaterTest {
 protected:
  std::string LibraryLog() const { return testsupport::ReadFile(dir() + "/tvx/qz_dll.log"); }

  // The update-mode run the chain starts has ended and let go of the name.
  bool AttachRunEnded() const {
    return e2e::Contains(Recorded(), "done") && !plat::IsInstanceLockHeld(instance_.c_str());
  }

  const std::string login_ = "ho" + std::to_string(getpid());
  const std::string instance_ = "updater-" + login_ + "-demo";
};

struct HandOverCase {
  const char *name;
  std::vector<std::string> server_args;
  // After "init"; "start" is followed by the login, project and version.
  std::vector<std::string> host_steps;
  // Before the host passes its waitline: a server line and a host line that
  // must have come (empty: none).
  const char *server_line;
  const char *host_line;
  bool hold_instance;
  const char *log_line;
  // The exit record's behaviour; 0 when none is written.
  int behavior;
  bool updater_started;
};

void PrintTo(const HandOverCase &c, std::ostream *out) {
  *out << c.name;
}

class HandOverTableTest : public HandOverTest, public testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOverTableTest, LeavesWhatTheUpdaterNeeds) {
  const HandOverCase &c = GetParam();
  DevServer server;
  std::vector<std::string> server_args = c.server_args;
  // IPC objects are per user: side-by-side tests need names of their own.
  server_args.insert(server_args.end(), {"--ipc-name", "ho-ipc-" + std::to_string(getpid())});
  ASSERT_TRUE(server.Start(server_args));
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server.KvlAddress().c_str(), 1), 0);
  plat::InstanceLock running_updater;
  if (c.hold_instance) {
    ASSERT_TRUE(running_updater.Acquire(instance_.c_str()));
  }
  // Allowed and free, the chain starts the updater in update mode first.
  const bool chain = std::find(c.server_args.begin(), c.server_args.end(), "--allow-mode") !=
                         c.server_args.end() &&
                     !c.hold_instance;

  std::vector<std::string> args = {HostPath(), "init"};
  for (const std::string &step : c.host_steps) {
    args.push_back(step);
    if (step == "start") args.insert(args.end(), {login_, "demo", "1.4"});
  }
  ChildProcess host;
  ASSERT_TRUE(host.Run(args, true));
  if (*c.server_line) {
    const std::vector<std::string> lines = server.LinesUntil(c.server_line, 20s);
    ASSERT_TRUE(!lines.empty() && lines.back().rfind(c.server_line, 0) == 0) << c.server_line;
  }
  if (*c.host_line) {
    const std::vector<std::string> lines = host.LinesUntil(c.host_line, 20s);
    ASSERT_TRUE(!lines.empty() && lines.back().rfind(c.host_line, 0) == 0) << c.host_line;
  }
  if (chain) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return AttachRunEnded(); }, 20s));
  }
  host.WriteLine("go");
  EXPECT_EQ(host.WaitExit(30s), std::optional<int>(0));

  const std::string log = LibraryLog();
  EXPECT_TRUE(e2e::Contains(log, "DLL_PROCESS_DETACH")) << log;
  EXPECT_TRUE(e2e::Contains(log, c.log_line)) << log;

  const std::vector<kvProgBehavior> exits = ExitRecords(QueuePath());
  if (c.behavior == 0) {
    EXPECT_TRUE(exits.empty());
  } else {
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].behavior, c.behavior);
    EXPECT_EQ(exits[0].login_id, 1);
    EXPECT_EQ(exits[0].prj_id, 2);
    EXPECT_EQ(exits[0].prg_id, 3);
    EXPECT_STREQ(exits[0].version, "1.4");
  }

  if (c.updater_started) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return e2e::Contains(Recorded(), "mode post"); }, 20s))
        << Recorded();
    const std::string recorded = Recorded();
    EXPECT_EQ(Count(recorded, "mode post"), 1u) << recorded;
    EXPECT_TRUE(e2e::Contains(recorded, " argv1=" + QueuePath())) << recorded;
    EXPECT_TRUE(e2e::Contains(recorded, "status=1 ")) << recorded;
    EXPECT_TRUE(e2e::Contains(recorded, " mode=65 ")) << recorded;
    EXPECT_TRUE(e2e::Contains(recorded, "instance=" + instance_)) << recorded;
    EXPECT_TRUE(e2e::Contains(recorded, "host ipc_timeout_sec=30 ")) << recorded;
  } else {
    EXPECT_FALSE(e2e::Contains(log, "succeed to create qzupdater")) << log;
    EXPECT_FALSE(e2e::Contains(Recorded(), "mode post")) << Recorded();
  }
  EXPECT_EQ(server.Stop(), 0);
}

const std::vector<std::string> kAllowed = {"--allow-mode", "4"};

INSTANTIATE_TEST_SUITE_P(
    Roads, HandOverTableTest,
    testing::Values(
        HandOverCase{
            "no_start", {}, {}, "", "", false, "0 == g_Drc.p_db at process detach", 0, false},
        HandOverCase{"only_forbid",
                     {"--on", "kvTovixConnect=forbid:18"},
                     {"start", "waitline"},
                     "",
                     "event 64",
                     false,
                     "not logged at process detach",
                     0,
                     false},
        HandOverCase{"stopped_and_cleaned",
                     kAllowed,
                     {"start", "rmtlog", "t", "k", "before the end", "waitline", "stop", "cleanup"},
                     "recv 1 kvRmtLog",
                     "",
                     false,
                     "succeed to create qzupdater at process detach",
                     BHV_EXIT_NORMAL,
                     true},
        HandOverCase{"worker_running",
                     kAllowed,
                     {"start", "rmtlog", "t", "k", "before the end", "waitline"},
                     "recv 1 kvRmtLog",
                     "",
                     false,
                     "succeed to create qzupdater at process detach",
                     BHV_EXIT_ABNORMAL,
                     true},
        HandOverCase{"updater_holds_the_name",
                     kAllowed,
                     {"start", "rmtlog", "t", "k", "before the end", "waitline"},
                     "recv 1 kvRmtLog",
                     "",
                     true,
                     "qzupdater mutex exists at process detach",
                     BHV_EXIT_ABNORMAL,
                     false},
        // The child's exit() runs the unload hook too; only the parent hands
        // over.
        HandOverCase{"forked_child_exits",
                     kAllowed,
                     {"start", "rmtlog", "t", "k", "before the end", "waitline", "forkexit"},
                     "recv 1 kvRmtLog",
                     "",
                     false,
                     "succeed to create qzupdater at process detach",
                     BHV_EXIT_ABNORMAL,
                     true},
        // The worker waits inside an exchange and the IPC thread for a
        // request: the process still ends at once.
        HandOverCase{"inside_an_exchange",
                     {"--allow-mode", "4", "--on", "kvRmtLog=silence"},
                     {"start", "rmtlog", "t", "k", "never answered", "waitline"},
                     "recv 1 kvRmtLog",
                     "",
                     false,
                     "succeed to create qzupdater at process detach",
                     BHV_EXIT_ABNORMAL,
                     true}),
    [](const testing::TestParamInfo<HandOverCase> &info) { return std::string(info.param.name); });

struct NeverConnectedCase {
  const char *name;
  bool queue_busy;  // another connection writes the queue while the host ends
  const char *count;
};

void PrintTo(const NeverConnectedCase &c, std::ostream *out) {
  *out << c.name;
}

class NeverConnectedTest : public HandOverTest,
                           public testing::WithParamInterface<NeverConnectedCase> {};

// A run that never reached the server hands nothing over; its unload says
// how many records wait for the next run, and never waits to count them.
TEST_P(NeverConnectedTest, UnloadSaysWhatStaysQueued) {
  const NeverConnectedCase &c = GetParam();
  int port = 0;
  const int probe = testsupport::BindLoopback(&port);
  ASSERT_GE(probe, 0);
  close(probe);  // nobody listens there
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1), 0);
  ChildProcess host;
  std::vector<std::string> args = {HostPath(), "init", "start", login_, "demo", "1.4"};
  for (const char *text : {"one", "two", "three"})
    args.insert(args.end(), {"rmtlog", "t", "k", text});
  args.push_back("waitline");
  ASSERT_TRUE(host.Run(args, true));
  for (int i = 0; i < 3; ++i) {
    const std::vector<std::string> lines = e2e::HostLines(host.LinesUntil("rmtlog = "));
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "rmtlog = 0 QZE_OK");
  }
  // Every later attempt fails the same way and adds no line.
  const std::string refused = "not reached: connection refused";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e2e::Contains(LibraryLog(), refused); }))
      << LibraryLog();
  sqlite3 *writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(QueuePath().c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  sqlite3_busy_timeout(writer, 10000);
  if (c.queue_busy) {
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ASSERT_TRUE(host.WriteLine("go"));
  EXPECT_EQ(host.WaitExit(30s), std::optional<int>(0));
  if (c.queue_busy) sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(writer);

  const std::string log = LibraryLog();
  EXPECT_EQ(Count(log, refused), 1u) << log;
  EXPECT_TRUE(e2e::Contains(log, "\tWARNING\tnot logged at process detach\r\n")) << log;
  EXPECT_TRUE(e2e::Contains(
      log, std::string("\tWARNING\trecords left queued for the next run: ") + c.count + "\r\n"))
      << log;
  EXPECT_EQ(e2e::QueuedRows(QueuePath()), 3);
  EXPECT_FALSE(e2e::Contains(log, "create qzupdater")) << log;
}

INSTANTIATE_TEST_SUITE_P(Unload, NeverConnectedTest,
                         testing::Values(NeverConnectedCase{"queue_free", false, "3"},
                                         NeverConnectedCase{"queue_busy", true, "unknown"}),
                         [](const testing::TestParamInfo<NeverConnectedCase> &info) {
                           return std::string(info.param.name);
                         });

// A Start that fails on its database still leaves that database to the
// hand-over, which then finds no session.
TEST_F(HandOverTest, FailedStartLeavesItsDatabaseButNoSession) {
  std::filesystem::create_directories(dir() + "/tvx");
  std::ofstream(QueuePath()) << std::string(4096, '?');  // no database file
  DevServer server;
  ASSERT_TRUE(server.Start({}));
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server.KvlAddress().c_str(), 1), 0);
  ChildProcess host;
  ASSERT_TRUE(host.Run({HostPath(), "init", "start", login_, "demo", "1.4"}));
  const std::vector<std::string> lines = e2e::HostLines(host.LinesUntil("start = "));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "start = 21 QZE_DATABASE_ERROR");
  EXPECT_EQ(host.WaitExit(30s), std::optional<int>(0));
  const std::string log = LibraryLog();
  EXPECT_TRUE(e2e::Contains(log, "not logged at process detach")) << log;
  EXPECT_FALSE(e2e::Contains(log, "0 == g_Drc.p_db")) << log;
  EXPECT_EQ(server.Stop(), 0);
}

// A Stop of the first service says nothing of the second one, which still
// runs at exit.
TEST_F(HandOverTest, StopOfAnEarlierServiceIsNotANormalExit) {
  DevServer server;
  ASSERT_TRUE(server.Start({}));
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server.KvlAddress().c_str(), 1), 0);
  ChildProcess host;
  ASSERT_TRUE(
      host.Run({HostPath(), "init", "start", login_, "demo", "1.4", "stop", "cleanup", "init",
                "start", login_, "demo", "1.4", "rmtlog", "t", "k", "second", "waitline"},
               true));
  // Only the second service reports; its connection number depends on
  // whether the first one connected before its stop.
  bool reported = false;
  for (int lines = 0; !reported && lines < 100; ++lines) {
    const std::string line = server.NextLine(20s);
    if (line.empty()) break;
    reported = e2e::Contains(line, " kvRmtLog class=kvRmtLog");
  }
  ASSERT_TRUE(reported);
  host.WriteLine("go");
  EXPECT_EQ(host.WaitExit(30s), std::optional<int>(0));
  const std::vector<kvProgBehavior> exits = ExitRecords(QueuePath());
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].behavior, BHV_EXIT_ABNORMAL);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e_hand_over_test
