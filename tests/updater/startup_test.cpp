// The updater's start-up as a process: tvx-update-runner runs the real machine
// through it, in the test's folder, with the script and the record named by
// its environment. No display is involved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "devserver_process.h"
#include "ipc_files.h"
#include "live_updater_machine.h"
#include "platform/instance_lock.h"
#include "platform/shared_memory.h"
#include "updater/startup.h"

namespace machine_test {
namespace startup_test {
namespace {

class RunnerTest : public LiveUpdaterTest {
 protected:
  RunnerTest() {
    unsetenv("DISPLAY");
    unsetenv("TVX_RUNNER_SCRIPT");
    setenv("TVX_RUNNER_RECORD", RecordPath().c_str(), 1);
  }
  ~RunnerTest() override {
    unsetenv("TVX_RUNNER_SCRIPT");
    unsetenv("TVX_RUNNER_RECORD");
  }

  std::string RecordPath() const { return dir() + "/steps.txt"; }
  std::string OwnLog() const { return testsupport::ReadFile(dir() + "/tvx/CBizLiveUpdater.txt"); }

  // The runner's exit code; -1 when it did not end by itself in time.
  int RunRunner(std::vector<std::string> args) {
    args.insert(args.begin(), UPDATE_RUNNER_PATH);
    testsupport::ChildProcess runner;
    if (!runner.Run(args)) return -1;
    const std::optional<int> code = runner.WaitExit(std::chrono::seconds(60));
    return code ? *code : -1;
  }
};

TEST_F(RunnerTest, OnlyItsOwnPathLogsTheParseErrorAndEndsWithZero) {
  EXPECT_EQ(RunRunner({}), 0);
  const std::string log = OwnLog();
  for (const std::string &line :
       {std::string("\tQzUpdater 0.01 Build 20131106 start...\r\n"),
        std::string("\tqzupdater binary: ") + UPDATE_RUNNER_PATH + "\r\n",
        "\twork directory:  " + dir() + "\r\n",
        std::string("parse commmand line err, cmd = \"") + UPDATE_RUNNER_PATH + "\"\r\n",
        std::string("clean_up")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
  EXPECT_EQ(log.find('\0'), std::string::npos);
  // The start made the program's log and the logs' folder where it ran.
  EXPECT_TRUE(testsupport::Exists(dir() + "/log/qzupdater.log"));
  EXPECT_TRUE(testsupport::Exists(dir() + "/tvx/udp_svb"));
  EXPECT_EQ(testsupport::ReadFile(RecordPath()), "");
}

TEST_F(RunnerTest, ScriptAnswersTheStepsAndEachIsRecorded) {
  QZUpdateStart start = GoodStart();
  start.mode = UDP_MODE_POST_MSG;
  WriteDatabase({{ST_PRG_DETACH, start, GoodHost()}});
  setenv("TVX_RUNNER_SCRIPT", "chk_start_param_pm=59", 1);
  EXPECT_EQ(RunRunner({DbPath()}), 0);
  EXPECT_EQ(testsupport::ReadFile(RecordPath()), "chk_start_param_pm 59\nexc_post_msg 59\n");
  EXPECT_EQ(HostStatuses(), "1:ST_PRG_PROCESSED");
}

TEST_F(RunnerTest, ScriptThatDoesNotParseIsRefused) {
  for (const char *script : {"no_such_step=59", "rallback=", "rallback=6x", "rallback"}) {
    SCOPED_TRACE(script);
    setenv("TVX_RUNNER_SCRIPT", script, 1);
    EXPECT_EQ(RunRunner({DbPath()}), 2);
    EXPECT_FALSE(testsupport::Exists(dir() + "/tvx"));
  }
}

// A run that stops at a result the graph does not accept ends the process
// with 1 after the error record and clean_up's closes, so the instance lock
// and the IPC objects are not held by a process that no longer works.
TEST_F(RunnerTest, RunThatStopsEndsWithOneAndLetsGoOfTheInstance) {
  const QZUpdateStart start = GoodStart();
  WriteDatabase({{ST_PRG_ATTACH, start, GoodHost()}});
  // check_prj_ver is no answer to this question.
  setenv("TVX_RUNNER_SCRIPT", "is_tovix_dll_old=27", 1);
  EXPECT_EQ(RunRunner({DbPath()}), updater::kRunStoppedExitCode);
  EXPECT_EQ(testsupport::ReadFile(RecordPath()), "is_tovix_dll_old 27\n");
  const std::string log = OwnLog();
  EXPECT_NE(log.find("the run stopped at node 31 after 'is_tovix_dll_old' without clean_up"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("fail at 'startup.cpp'"), std::string::npos) << log;
  EXPECT_FALSE(plat::IsInstanceLockHeld(start.instance_mutex));
  EXPECT_FALSE(testsupport::Exists(
      "/dev/shm" + plat::IpcObjectName((std::string("srv-") + start.ipc_srv).c_str())));
  // The next updater for this host gets past the instance check.
  setenv("TVX_RUNNER_SCRIPT", "is_tovix_dll_old=27", 1);
  WriteDatabase({{ST_PRG_ATTACH, start, GoodHost()}});
  EXPECT_EQ(RunRunner({DbPath()}), updater::kRunStoppedExitCode);
  EXPECT_EQ(testsupport::ReadFile(RecordPath()), "is_tovix_dll_old 27\nis_tovix_dll_old 27\n");
}

// Without steps nothing starts: no root is asked for, no log is made.
class StartUpTest : public testsupport::TempDirTest {};

TEST_F(StartUpTest, RefusesMissingSteps) {
  char program[] = "QzUpdater";
  char *argv[] = {program, nullptr};
  EXPECT_EQ(updater::RunUpdaterProgram(1, argv, nullptr), 1);
  EXPECT_FALSE(testsupport::Exists(dir() + "/tvx"));
  EXPECT_FALSE(testsupport::Exists(dir() + "/log"));
  EXPECT_EQ(updater::ProgramQuickAccess(), nullptr);
}

}  // namespace
}  // namespace startup_test
}  // namespace machine_test
