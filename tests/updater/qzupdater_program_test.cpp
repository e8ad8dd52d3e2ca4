// QzUpdater as a process, started by the test (no display): its start and
// end, and its second mode delivering a queue the test wrote through
// DBManager to the stand-in server.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/mapped_file.h"
#include "dead_pipe.h"
#include "devserver_process.h"
#include "post_msg_support.h"

namespace machine_test {
namespace qzupdater_program_test {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::DevServer;

// A batch the stand-in received: the connection and the number of
// records of each.
struct Batch {
  int connection;
  int records;
  bool operator==(const Batch &) const = default;
};

class QzUpdaterProgram : public PostMsgQueueTest {
 protected:
  void SetUp() override {
    PostMsgQueueTest::SetUp();
    // The updater must not need a display.
    ASSERT_EQ(unsetenv("DISPLAY"), 0);
  }

  // Runs the program in the test's folder; its exit status (-1 when it did
  // not end normally within the limit).
  int RunProgram(std::vector<std::string> args) {
    args.insert(args.begin(), QZUPDATER_PATH);
    ChildProcess program;
    if (!program.Run(args)) return -2;
    program.LinesUntil("\x7f", 120s);
    const std::optional<int> status = program.WaitExit(60s);
    return status ? *status : -1;
  }

  // Writes the start of a post-message run for the queue.
  void WritePostModeStart() {
    QZUpdateStart start = GoodStart();
    start.mode = UDP_MODE_POST_MSG;
    WriteDatabase({{ST_PRG_DETACH, start, GoodHost()}});
  }

  // Runs the program once in post-message mode over the queue.
  int RunPostMode() {
    WritePostModeStart();
    return RunProgram({DbPath()});
  }

  // Runs the program in post-message mode, started as by hand with its
  // stdout the console asked for; its wait status in words.
  std::string RunPostModeWithConsole(testsupport::Console console) {
    WritePostModeStart();
    const std::string db = DbPath();
    const testsupport::ChildOutcome outcome = testsupport::RunWithConsole(console, [&] {
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(30);  // kept across exec: a program that waits on its stdout ends here
        execl(QZUPDATER_PATH, QZUPDATER_PATH, db.c_str(), static_cast<char *>(nullptr));
        _exit(127);
      }
      int status = -1;
      while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return testsupport::DescribeStatus(status);
    });
    return outcome.report;
  }

  // The run logs' text in the program's log folder, by file name (the
  // folder also holds this process's logs).
  std::map<std::string, std::string> RunLogs() const {
    std::map<std::string, std::string> logs;
    for (const auto &entry : std::filesystem::directory_iterator(dir() + "/log")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("qzupdater", 0) == 0)
        logs[name] = testsupport::ReadFile(entry.path().string());
    }
    return logs;
  }

  // The batches the stand-in received.
  std::vector<Batch> Batches(const std::vector<std::string> &lines) {
    std::vector<Batch> batches;
    const std::regex batch("^recv ([0-9]+) kvPostphoneMsg .*total_msg=([0-9]+)");
    for (const std::string &line : lines) {
      std::smatch m;
      if (std::regex_search(line, m, batch)) {
        batches.push_back({std::stoi(m[1].str()), std::stoi(m[2].str())});
      }
    }
    return batches;
  }

  std::vector<std::string> StopServer() {
    server_.Stop(SIGTERM);
    return server_.LinesUntil("\x7f", 10s);
  }

  DevServer server_;
};

void PrintTo(const Batch &batch, std::ostream *out) {
  *out << "{conn " << batch.connection << ", " << batch.records << "}";
}

TEST_F(QzUpdaterProgram, EndsWithZeroAfterItsCheck) {
  EXPECT_EQ(RunProgram({}), 0);
  EXPECT_EQ(RunProgram({dir() + "/missing.qz"}), 0);
}

// Started in a folder where none of its logs can be made (files stand where
// their folders would go), it delivers all the same.
TEST_F(QzUpdaterProgram, DeliversWhereItsLogsCannotBeMade) {
  ASSERT_TRUE(server_.Start({"--db", dir() + "/devserver.db"}));
  Queue(25, server_.KvlAddress());
  const std::string folder = dir() + "/no-logs";
  std::filesystem::create_directory(folder);
  for (const char *name : {"log", "tvx", "biz_log"}) std::ofstream(folder + "/" + name) << "a file";
  ASSERT_EQ(chdir(folder.c_str()), 0);
  const int status = RunPostMode();
  ASSERT_EQ(chdir(dir().c_str()), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(States(), std::string(25, 'D'));
  EXPECT_EQ(Batches(StopServer()), (std::vector<Batch>{{1, 10}, {1, 10}, {1, 5}}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 3);
}

TEST_F(QzUpdaterProgram, DeliversTheQueueInBatchesOfTen) {
  ASSERT_TRUE(server_.Start({"--db", dir() + "/devserver.db"}));
  Queue(25, server_.KvlAddress());
  EXPECT_EQ(RunPostMode(), 0);
  EXPECT_EQ(States(), std::string(25, 'D'));
  const std::vector<std::string> lines = StopServer();
  EXPECT_EQ(Batches(lines), (std::vector<Batch>{{1, 10}, {1, 10}, {1, 5}}));
  // Each record of each batch, in queue order.
  std::vector<std::string> records;
  const std::regex record("^recv [0-9]+ [A-Za-z]+ batch [0-9]+ (.*)$");
  for (const std::string &line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, record)) records.push_back(m[1].str());
  }
  EXPECT_EQ(records, texts_);
}

TEST_F(QzUpdaterProgram, EmptyQueueSendsOnlyThePreface) {
  ASSERT_TRUE(server_.Start({"--db", dir() + "/devserver.db"}));
  Queue(0, server_.KvlAddress());
  EXPECT_EQ(RunPostMode(), 0);
  const std::vector<std::string> lines = StopServer();
  EXPECT_TRUE(Batches(lines).empty());
  int prefaces = 0;
  for (const std::string &line : lines) prefaces += line.find(" preface ") != std::string::npos;
  EXPECT_EQ(prefaces, 1);
}

TEST_F(QzUpdaterProgram, RefusedBatchKeepsItsRowsForTheNextRun) {
  ASSERT_TRUE(server_.Start({"--db", dir() + "/devserver.db", "--on", "kvPostphoneMsg=error:7@2"}));
  Queue(25, server_.KvlAddress());
  EXPECT_EQ(RunPostMode(), 0);
  EXPECT_EQ(States(), std::string(10, 'D') + std::string(10, 'P') + std::string(5, 'N'));
  // The next run (its open resets the rows being sent) delivers the rest.
  EXPECT_EQ(RunPostMode(), 0);
  EXPECT_EQ(States(), std::string(25, 'D'));
  EXPECT_EQ(Batches(StopServer()), (std::vector<Batch>{{1, 10}, {1, 10}, {2, 10}, {2, 5}}));
}

TEST_F(QzUpdaterProgram, ClosedConnectionCostsOneBatchTheRestGoOnANewOne) {
  ASSERT_TRUE(server_.Start({"--db", dir() + "/devserver.db", "--on", "kvPostphoneMsg=close@1"}));
  Queue(25, server_.KvlAddress());
  EXPECT_EQ(RunPostMode(), 0);
  // Sent, never confirmed: kept for the next run, never deleted unanswered.
  EXPECT_EQ(States(), std::string(10, 'P') + std::string(15, 'D'));
  EXPECT_EQ(RunPostMode(), 0);
  EXPECT_EQ(States(), std::string(25, 'D'));
  EXPECT_EQ(Batches(StopServer()), (std::vector<Batch>{{1, 10}, {2, 10}, {2, 5}, {3, 10}}));
}

// Each run appends its log, the machine's steps and notes, to the program's
// log: its stdout may be the host's, or /dev/null.
TEST_F(QzUpdaterProgram, EachRunAppendsItsLogToTheProgramLog) {
  ASSERT_TRUE(server_.Start({"--db", dir() + "/devserver.db"}));
  Queue(5, server_.KvlAddress());
  EXPECT_EQ(RunPostMode(), 0);
  Queue(5, server_.KvlAddress());
  EXPECT_EQ(RunPostMode(), 0);
  const std::map<std::string, std::string> logs = RunLogs();
  ASSERT_EQ(logs.size(), 1u);
  const std::string &log = logs.begin()->second;
  EXPECT_EQ(logs.begin()->first, "qzupdater.log");
  size_t runs = 0, ends = 0;
  for (size_t at = log.find("QzUpdater 0.01 Build 20131106 start..."); at != std::string::npos;
       at = log.find("QzUpdater 0.01 Build 20131106 start...", at + 1)) {
    ++runs;
  }
  for (size_t at = log.find("CBizLiveUpdater::clean_up\r\n"); at != std::string::npos;
       at = log.find("CBizLiveUpdater::clean_up\r\n", at + 1)) {
    ++ends;
  }
  EXPECT_EQ(runs, 2u) << log;
  EXPECT_EQ(ends, 2u) << log;
  EXPECT_NE(log.find("try to open db '" + DbPath() + "'..."), std::string::npos) << log;
  // Closed at the end: no zero tail of the mapped file is left.
  EXPECT_EQ(log.find('\0'), std::string::npos);
}

// Two updaters of one host may run at once (a host that exits while its
// updater starts). The second finds the program log held by the first's
// writer (held here as that updater holds it) and keeps its run in the next
// log name instead of failing its start: the queue is delivered.
TEST_F(QzUpdaterProgram, BesideAnotherUpdaterItDeliversAndLogsUnderTheNextName) {
  ASSERT_TRUE(server_.Start({"--db", dir() + "/devserver.db"}));
  Queue(25, server_.KvlAddress());
  CEasyMappedAppendFile other_updater;
  ASSERT_TRUE(other_updater.Open((dir() + "/log/qzupdater.log").c_str(), true));
  EXPECT_EQ(RunPostMode(), 0);
  EXPECT_EQ(States(), std::string(25, 'D'));
  other_updater.Close();
  const std::map<std::string, std::string> logs = RunLogs();
  ASSERT_EQ(logs.count("qzupdater-2.log"), 1u);
  EXPECT_NE(logs.at("qzupdater-2.log").find("CBizLiveUpdater::clean_up"), std::string::npos);
  EXPECT_EQ(logs.at("qzupdater.log"), "");
}

// Started by hand with its stdout a pipe that takes nothing: it neither
// waits on it nor dies of it, and delivers the queue.
TEST_F(QzUpdaterProgram, StdoutThatTakesNothingNeitherHoldsNorEndsIt) {
  ASSERT_TRUE(server_.Start({"--db", dir() + "/devserver.db"}));
  for (testsupport::Console console :
       {testsupport::Console::kFull, testsupport::Console::kClosed}) {
    SCOPED_TRACE(console == testsupport::Console::kFull ? "full" : "closed");
    Queue(25, server_.KvlAddress());
    EXPECT_EQ(RunPostModeWithConsole(console), "exit 0");
    EXPECT_EQ(States(), std::string(25, 'D'));
  }
}

TEST_F(QzUpdaterProgram, WithoutAServerTheQueueIsUntouched) {
  // Nobody listens on port 1.
  Queue(5, "127.0.0.1:1");
  EXPECT_EQ(RunPostMode(), 0);
  EXPECT_EQ(States(), std::string(5, 'N'));
}

}  // namespace
}  // namespace qzupdater_program_test
}  // namespace machine_test
