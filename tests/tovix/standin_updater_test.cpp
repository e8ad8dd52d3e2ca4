// The stand-in updater as a real process on a database the test writes: which
// host registration it takes, what it records of it, the instance name in
// update mode and the scripted IPC exchange against an in-process server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc_channel.h"
#include "datamodel/db_manager.h"
#include "devserver_process.h"
#include "e2e_support.h"
#include "md_packages/qz_updater.h"
#include "platform/instance_lock.h"
#include "service_imp_test_util.h"
#include "temp_dir.h"
#include "wait.h"

namespace standin_updater_test {
namespace {

using namespace std::chrono_literals;

// One host registration as the library writes it; a missing text is left
// empty in the row.
struct RowPlan {
  HostPrgStatus status;
  const char *login;
  int32_t mode = UDP_MODE_UPDATE;
  bool with_start = true;
  bool with_host = true;
};

struct StandinRun {
  std::vector<std::string> lines;
  int exit_code = -1;
};

std::string Unique(const char *what) {
  return std::string(what) + "-" + std::to_string(getpid());
}

QZUpdateStart MakeStart(const char *login, int32_t mode) {
  QZUpdateStart start;
  snprintf(start.login, sizeof start.login, "%s", login);
  snprintf(start.project, sizeof start.project, "demo");
  snprintf(start.version, sizeof start.version, "1.2");
  snprintf(start.iden_prog, sizeof start.iden_prog, "box-1");
  snprintf(start.ipc_srv, sizeof start.ipc_srv, "%s", Unique("standin-ipc").c_str());
  start.ipc_mem_size = 0x100000;
  snprintf(start.instance_mutex, sizeof start.instance_mutex, "%s",
           Unique((std::string("updater-") + login).c_str()).c_str());
  start.mode = static_cast<UpdateMode>(mode);
  return start;
}

QZHostProgram MakeHost() {
  QZHostProgram host;
  snprintf(host.login, sizeof host.login, "alice");
  snprintf(host.path_host_bin, sizeof host.path_host_bin, "/opt/host/bin/host");
  snprintf(host.work_dir, sizeof host.work_dir, "/var/work");
  host.host_process_id = 4242;
  host.sleep_sec_conn = 2;
  host.max_block_sec = 45;
  host.ipc_timeout_sec = 30;
  return host;
}

// The process id of the index-th row written: tells the rows apart.
uint32_t ProcessId(size_t index) {
  return 5000 + static_cast<uint32_t>(index);
}

// The lines the stand-in records of the index-th row, written from plan with
// that id.
std::vector<std::string> RowLines(const RowPlan &plan, int32_t id, size_t index) {
  const QZUpdateStart start = MakeStart(plan.login, plan.mode);
  return {"row id=" + std::to_string(id) + " status=" + std::to_string(plan.status) +
              " process_id=" + std::to_string(ProcessId(index)),
          std::string("start login=") + plan.login + " project=demo version=1.2 mode=" +
              std::to_string(plan.mode) + " ipc_srv=" + start.ipc_srv +
              " ipc_mem_size=1048576 instance=" + start.instance_mutex,
          "host ipc_timeout_sec=30 sleep_sec_conn=2 max_block_sec=45 host_process_id=4242 "
          "path_host_bin=/opt/host/bin/host work_dir=/var/work"};
}

class StandinUpdaterTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    for (const char *name : {"TVX_STANDIN_RECORD", "TVX_STANDIN_SCRIPT", "TVX_STANDIN_TIMEOUT"}) {
      unsetenv(name);
    }
  }

  std::string DbPath() const { return dir() + "/tvx/internal.qz"; }

  // Writes the rows in order (ids ascending) and closes the database.
  std::vector<int32_t> WriteRows(const std::vector<RowPlan> &rows) {
    std::vector<int32_t> ids;
    std::filesystem::create_directories(dir() + "/tvx");
    DBManager db(servicetest::Root(), servicetest::NewXml().release());
    EXPECT_TRUE(db.Open(false, DbPath().c_str()));
    for (const RowPlan &plan : rows) {
      const int32_t id = db.AddHostProgram(ProcessId(ids.size()), plan.status);
      EXPECT_GT(id, 0);
      const QZUpdateStart start = MakeStart(plan.login, plan.mode);
      const QZHostProgram host = MakeHost();
      EXPECT_TRUE(!plan.with_start || db.AddStartParam(id, &start));
      EXPECT_TRUE(!plan.with_host || db.AddHostParam(id, &host));
      ids.push_back(id);
    }
    EXPECT_TRUE(db.Close());
    return ids;
  }

  // Runs the stand-in on the database. The record: its stdout, or the whole
  // record file when TVX_STANDIN_RECORD names one.
  StandinRun RunStandin() {
    StandinRun run;
    testsupport::ChildProcess child;
    EXPECT_TRUE(child.Run({STANDIN_UPDATER_PATH, DbPath()}));
    // No line starts with DEL: this reads until the stand-in closes stdout.
    run.lines = child.LinesUntil("\x7f", 60s);
    run.exit_code = child.Stop(0);
    if (const char *record = std::getenv("TVX_STANDIN_RECORD")) {
      run.lines.clear();
      std::ifstream in(record);
      for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    }
    return run;
  }
};

struct Case {
  const char *name;
  std::vector<RowPlan> rows;
  int taken;      // index into rows; -1: none
  int row_lines;  // how many of the taken row's three lines come
  std::vector<std::string> tail;
  int exit_code;
};

TEST_F(StandinUpdaterTest, TakesTheRowTheUpdaterWouldAndActsOnIt) {
  const Case cases[] = {
      {"newest attach wins over detach",
       {{ST_PRG_ATTACH, "a1"}, {ST_PRG_DETACH, "d1", UDP_MODE_POST_MSG}, {ST_PRG_ATTACH, "a2"}},
       2,
       3,
       {"instance held", "done"},
       0},
      {"first detach when no attach",
       {{ST_PRG_DETACH, "d1", UDP_MODE_POST_MSG},
        {ST_PRG_PROCESSED, "p1"},
        {ST_PRG_DETACH, "d2", UDP_MODE_POST_MSG}},
       0,
       3,
       {"mode post"},
       0},
      {"processed rows only", {{ST_PRG_PROCESSED, "p1"}}, -1, 0, {"row none"}, 3},
      {"no rows", {}, -1, 0, {"row none"}, 3},
      {"unknown mode", {{ST_PRG_ATTACH, "a1", 7}}, 0, 3, {"mode 7"}, 6},
      {"no start text",
       {{ST_PRG_ATTACH, "a1", UDP_MODE_UPDATE, false}},
       0,
       1,
       {"bad start_param"},
       4},
      {"no host text",
       {{ST_PRG_DETACH, "d1", UDP_MODE_POST_MSG, true, false}},
       0,
       2,
       {"bad host_param"},
       4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir() + "/tvx");
    const std::vector<int32_t> ids = WriteRows(c.rows);
    const StandinRun run = RunStandin();
    ASSERT_FALSE(run.lines.empty());
    // The first line names the process and its command line.
    EXPECT_EQ(run.lines[0].rfind("start pid=", 0), 0u) << run.lines[0];
    EXPECT_NE(run.lines[0].find(" argc=2 argv1=" + DbPath()), std::string::npos) << run.lines[0];
    std::vector<std::string> expected;
    if (c.taken >= 0) {
      expected = RowLines(c.rows[c.taken], ids[c.taken], c.taken);
      expected.resize(c.row_lines);
    }
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(std::vector<std::string>(run.lines.begin() + 1, run.lines.end()), expected);
    EXPECT_EQ(run.exit_code, c.exit_code);
  }
}

// Two starts share one record file; the first one took the rows, so the
// second finds none, as a second updater would.
TEST_F(StandinUpdaterTest, RecordFileCollectsEveryRunAndTakenRowsAreGone) {
  const std::string record = dir() + "/record.txt";
  ASSERT_EQ(setenv("TVX_STANDIN_RECORD", record.c_str(), 1), 0);
  const RowPlan row{ST_PRG_DETACH, "d1", UDP_MODE_POST_MSG};
  const std::vector<int32_t> ids = WriteRows({row});
  const StandinRun first = RunStandin();
  EXPECT_EQ(first.exit_code, 0);
  ASSERT_EQ(first.lines.size(), 5u);
  std::vector<std::string> expected = RowLines(row, ids[0], 0);
  expected.push_back("mode post");
  EXPECT_EQ(std::vector<std::string>(first.lines.begin() + 1, first.lines.end()), expected);

  const StandinRun second = RunStandin();
  EXPECT_EQ(second.exit_code, 3);
  ASSERT_EQ(second.lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(second.lines.begin(), second.lines.begin() + 5), first.lines);
  EXPECT_EQ(second.lines[5].rfind("start pid=", 0), 0u);
  EXPECT_NE(second.lines[5], first.lines[0]);  // another pid
  EXPECT_EQ(second.lines[6], "row none");
}

TEST_F(StandinUpdaterTest, UpdateModeLeavesAnInstanceHeldByAnotherAlone) {
  const RowPlan row{ST_PRG_ATTACH, "a1"};
  const std::vector<int32_t> ids = WriteRows({row});
  plat::InstanceLock held;
  ASSERT_TRUE(held.Acquire(MakeStart(row.login, row.mode).instance_mutex));
  const StandinRun run = RunStandin();
  std::vector<std::string> expected = RowLines(row, ids[0], 0);
  expected.push_back("instance busy");
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(std::vector<std::string>(run.lines.begin() + 1, run.lines.end()), expected);
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_TRUE(held.Held());
}

// The in-process server: echoes every request but one text, and notes
// whether the stand-in held its instance name when each request came.
struct EchoServer {
  static constexpr const char *kSilent = "stay silent";

  static char *Handle(const char *text, int length, int *reply_length, void *user_data) {
    auto *self = static_cast<EchoServer *>(user_data);
    {
      std::lock_guard<std::mutex> hold(self->mutex);
      self->requests.push_back(text);
      self->instance_held.push_back(plat::IsInstanceLockHeld(self->instance.c_str()));
    }
    if (std::strcmp(text, kSilent) == 0) return nullptr;
    char *reply = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (!reply) return nullptr;
    std::memcpy(reply, text, static_cast<size_t>(length) + 1);
    *reply_length = length;
    return reply;
  }

  std::string instance;
  std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<bool> instance_held;
};

TEST_F(StandinUpdaterTest, UpdateModeSendsTheScriptAndRecordsEachReply) {
  const RowPlan row{ST_PRG_ATTACH, "a1"};
  const std::vector<int32_t> ids = WriteRows({row});
  const QZUpdateStart start = MakeStart(row.login, row.mode);

  QZIpcMsg first;
  first.id = 1;
  first.msg = IPC_MSG_START;
  QZIpcMsg second;
  second.id = 2;
  second.msg = IPC_MSG_NEW_VERSION;
  second.param = "p=1";
  std::string first_line = servicetest::KvlLine(first);
  std::string second_line = servicetest::KvlLine(second);
  first_line.pop_back();
  second_line.pop_back();
  const std::string script = dir() + "/script.txt";
  {
    std::ofstream out(script);
    // Empty lines are skipped and a CR before the LF is not part of a text.
    out << first_line << "\r\n\n"
        << EchoServer::kSilent << "\nnot a message\n"
        << second_line << "\n";
  }
  ASSERT_EQ(setenv("TVX_STANDIN_SCRIPT", script.c_str(), 1), 0);
  ASSERT_EQ(setenv("TVX_STANDIN_TIMEOUT", "2", 1), 0);
  // The IPC channel notes its posts on stdout.
  ASSERT_EQ(setenv("TVX_STANDIN_RECORD", (dir() + "/record.txt").c_str(), 1), 0);

  EchoServer echo;
  echo.instance = start.instance_mutex;
  CEasyIpc server;
  ASSERT_TRUE(server.CreateServer(start.ipc_srv, &EchoServer::Handle, 0x100000, &echo));
  std::thread serving([&server] { server.RunServer(); });
  const StandinRun run = RunStandin();
  server.Stop();
  serving.join();
  server.Close();

  std::vector<std::string> expected = RowLines(row, ids[0], 0);
  for (const char *line :
       {"instance held", "reply ", "reply none", "reply not a message", "reply ", "done"}) {
    expected.push_back(line);
  }
  expected[4] += first_line;
  expected[7] += second_line;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(std::vector<std::string>(run.lines.begin() + 1, run.lines.end()), expected);
  EXPECT_EQ(run.exit_code, 0);

  const std::vector<std::string> requests = {first_line, EchoServer::kSilent, "not a message",
                                             second_line};
  EXPECT_EQ(echo.requests, requests);
  EXPECT_EQ(echo.instance_held, std::vector<bool>(requests.size(), true));
  // The name ends with the process.
  EXPECT_FALSE(plat::IsInstanceLockHeld(start.instance_mutex));
}

// The sample host's per-event answers, which the IPC exchange relies on. A
// refused connect gives event 64 without any IPC; the host prints the answer
// it returned.
TEST_F(StandinUpdaterTest, SampleHostAnswersEachEventAsTold) {
  namespace fs = std::filesystem;
  const fs::path lib(TOVIX_LIB_PATH);
  fs::copy_file(lib, fs::path(dir()) / lib.filename());
  fs::copy_file(SAMPLE_HOST_PATH, fs::path(dir()) / "sample_host");
  testsupport::DevServer server;
  ASSERT_TRUE(server.Start({"--on", "kvTovixConnect=forbid:3"}));
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server.KvlAddress().c_str(), 1), 0);

  struct {
    std::vector<std::string> steps;
    const char *answer;
  } const cases[] = {
      {{"answer", "3", "answerto", "64", "7"}, " -> 7"},
      {{"answerto", "65", "7", "answer", "3"}, " -> 3"},
      {{"answerto", "64", "9", "answerto", "64", "7"}, " -> 7"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.steps[0] + " " + c.steps[1]);
    std::vector<std::string> args = {dir() + "/sample_host", "init"};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    for (const char *step : {"start", "alice", "demo", "1.2", "waitline", "stop", "cleanup"}) {
      args.push_back(step);
    }
    testsupport::ChildProcess host;
    ASSERT_TRUE(host.Run(args, true));
    const std::vector<std::string> lines = host.LinesUntil("event ", 30s);
    const std::string event = lines.empty() ? "" : lines.back();
    EXPECT_EQ(event.rfind("event 64 error code=3 ", 0), 0u) << event;
    EXPECT_TRUE(event.ends_with(c.answer)) << event;
    EXPECT_TRUE(host.WriteLine("go"));
    EXPECT_EQ(host.Stop(0), 0);
  }

  // Only the event codes of the header can be told.
  for (const char *event : {"63", "73", "x"}) {
    testsupport::ChildProcess host;
    ASSERT_TRUE(host.Run({dir() + "/sample_host", "answerto", event, "1"}));
    EXPECT_EQ(host.Stop(0), 2) << event;
  }
}

// The sample host's own steps, with the library refused at connect so that
// event 64 comes at once and nothing else does.
class SampleHostStepsTest : public e2e::EndToEndTest {
 protected:
  void SetUp() override {
    e2e::EndToEndTest::SetUp();
    ASSERT_TRUE(server_.Start({"--db", dir() + "/steps.db", "--on", "kvTovixConnect=forbid:3"}));
    ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server_.KvlAddress().c_str(), 1), 0);
  }
  testsupport::DevServer server_;
};

// The first line lists the arguments; waitevent holds the next step until the
// event has been answered, or ends the host after its time; a step file runs
// as its words would.
TEST_F(SampleHostStepsTest, WaitsForEventsAndReadsStepFiles) {
  const std::string file = dir() + "/steps.txt";
  const std::vector<std::string> steps = {"init",  "answerto", "64",   "7",         "start",
                                          "alice", "demo",     "1.2",  "waitevent", "64",
                                          "debug", "after it", "stop", "cleanup"};
  const std::vector<std::string> waited = {"init = 0 ", "start = 0 ", "event 64 error code=3 ",
                                           "debug = ",  "stop = ",    "cleanup = "};
  const struct Row {
    const char *name;
    std::vector<std::string> args;
    const char *file_text;           // written to the step file first when not null
    std::vector<std::string> lines;  // the prefixes of the host's lines after the first
    int status;
  } rows[] = {
      {"arguments", steps, nullptr, waited, 0},
      {"step file",
       {"@" + file},
       "init answerto 64 7\n\n  start alice demo 1.2\r\nwaitevent 64\tdebug \"after it\"\n"
       "stop cleanup",
       waited,
       0},
      {"time out", {"waitevent", "65", "0", "debug", "x"}, nullptr, {}, 3},
      {"time out in a file", {"@" + file}, "waitevent 65 1 debug x", {}, 3},
      {"event not in the header", {"waitevent", "63"}, nullptr, {}, 2},
      {"negative time", {"waitevent", "64", "-1"}, nullptr, {}, 2},
      {"no event", {"waitevent"}, nullptr, {}, 2},
      {"no such file", {"@" + dir() + "/none.txt"}, nullptr, {}, 2},
      {"quote not closed", {"@" + file}, "debug \"x", {}, 2},
      {"a bad step in the file", {"@" + file}, "debug x nosuchstep", {"debug = "}, 2},
      {"empty file", {"@" + file}, "", {}, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    if (row.file_text) std::ofstream(file, std::ios::binary) << row.file_text;
    std::vector<std::string> args = {HostPath()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    testsupport::ChildProcess host;
    ASSERT_TRUE(host.Run(args));
    // No line starts with DEL: this reads until the host closes stdout.
    const std::vector<std::string> lines = host.LinesUntil("\x7f", 60s);
    EXPECT_EQ(host.Stop(0), row.status);
    std::string first = "args:";
    for (const std::string &arg : row.args) first += " " + arg;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], first);
    const std::vector<std::string> host_lines = e2e::HostLines(lines);
    ASSERT_EQ(host_lines.size(), row.lines.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < row.lines.size(); ++i) {
      EXPECT_EQ(host_lines[i].rfind(row.lines[i], 0), 0u) << host_lines[i];
    }
  }
}

// Event 70 asks the host to close. Accepted, the host answers, then runs stop
// and cleanup and ends by itself, and the updater gets the confirmation;
// refused, or accepted after keepopen, the host goes on with its steps.
class SampleHostCloseTest : public e2e::StandInUpdaterTest {};

TEST_F(SampleHostCloseTest, ClosesOnAnAcceptedEvent70) {
  QZIpcMsg close_host{};
  close_host.id = 1;
  close_host.msg = IPC_MSG_CLOSE_HOST;
  std::ofstream(script_) << servicetest::KvlLine(close_host);
  const std::string ipc_name = "sh-close-" + std::to_string(getpid());
  const std::string login = "close" + std::to_string(getpid());
  const struct {
    const char *name;
    std::vector<std::string> steps;  // before start
    IpcMsgId reply;
    bool closes;
  } rows[] = {
      {"accepted", {}, IPC_MSG_RET_CONFIRM, true},
      {"refused", {"answerto", "70", "1"}, IPC_MSG_RET_REJECT, false},
      {"kept open", {"keepopen"}, IPC_MSG_RET_CONFIRM, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(record_);
    testsupport::DevServer server;
    ASSERT_TRUE(server.Start({"--db", dir() + "/close.db", "--allow-mode", "4", "--ipc-name",
                              ipc_name, "--sleep-conn", "1"}));
    ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server.KvlAddress().c_str(), 1), 0);
    std::vector<std::string> args = {HostPath(), "init"};
    args.insert(args.end(), row.steps.begin(), row.steps.end());
    for (const std::string &step :
         {std::string("start"), login, std::string("demo"), std::string("1.0"),
          std::string("waitline"), std::string("debug"), std::string("after"), std::string("stop"),
          std::string("cleanup")}) {
      args.push_back(step);
    }
    testsupport::ChildProcess host;
    ASSERT_TRUE(host.Run(args, true));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return e2e::Contains(Recorded(), "done"); }, 60s))
        << Recorded();

    QZIpcMsg reply{};
    const std::string recorded = Recorded();
    const size_t at = recorded.find("\nreply ");
    ASSERT_NE(at, std::string::npos) << recorded;
    ASSERT_TRUE(
        servicetest::FromKvl(recorded.substr(at + 7, recorded.find('\n', at + 1) - at - 7), &reply))
        << recorded;
    EXPECT_EQ(reply.id, 1);
    EXPECT_EQ(reply.msg, row.reply);

    if (row.closes) {
      // No line on its stdin: it ends by itself.
      EXPECT_EQ(host.WaitExit(30s), std::optional<int>(0));
    } else {
      EXPECT_EQ(host.WaitExit(0ms), std::nullopt);
      ASSERT_TRUE(host.WriteLine("go"));
    }
    std::vector<std::string> ending;
    for (const std::string &line : e2e::HostLines(host.LinesUntil("cleanup = ", 30s))) {
      if (line.rfind("event 7", 0) == 0 || line.rfind("debug", 0) == 0 ||
          line.rfind("stop", 0) == 0 || line.rfind("cleanup", 0) == 0) {
        ending.push_back(line.substr(0, line.find(" QZE_")));
      }
    }
    std::vector<std::string> expected = {
        row.reply == IPC_MSG_RET_REJECT ? "event 70 -> 1" : "event 70 -> 0", "debug = 0",
        "stop = 0", "cleanup = 0"};
    if (row.closes) expected.erase(expected.begin() + 1);
    EXPECT_EQ(ending, expected);
    if (!row.closes) {
      EXPECT_EQ(host.WaitExit(30s), std::optional<int>(0));
    }
    EXPECT_EQ(server.Stop(), 0);
    // The library's exit may start the updater once more; it ends by itself
    // and is reaped here.
    EXPECT_TRUE(testsupport::WaitUntil(
        [] {
          while (waitpid(-1, nullptr, WNOHANG) > 0) {
          }
          return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        },
        30s));
    // Every holder of the host's stdin is gone: a line written to it fails,
    // and raises no SIGPIPE here.
    EXPECT_FALSE(host.WriteLine("go"));
  }
}

}  // namespace
}  // namespace standin_updater_test
