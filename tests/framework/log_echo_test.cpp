// The console echo of a log, with fd 1 a pipe that is read, a pipe that is
// full and never read, or a pipe whose reader is gone. Each case runs in a
// forked child (RunWithConsole), since a stuck echo writer and a changed fd 1
// must not reach the test process; the child reports its counters on a pipe
// of its own. The test process has an echo of its own running when it forks,
// so the child's lines show that a child makes its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "dead_pipe.h"
#include "easy_log.h"
#include "platform/thread.h"
#include "strova/log.h"
#include "temp_dir.h"

namespace log_echo_test {
namespace {

using testsupport::ChildOutcome;
using testsupport::Console;
using testsupport::RunWithConsole;

constexpr size_t kBodyWidth = 40;

// Line i of a case, kBodyWidth bytes.
std::string LineText(int i) {
  char text[kBodyWidth + 1];
  snprintf(text, sizeof text, "echo line %05d", i);
  std::string line = text;
  line.resize(kBodyWidth, '.');
  return line;
}

EasyLogSettings EchoSettings(const char *path) {
  EasyLogSettings s{};
  snprintf(s.name, sizeof s.name, "echo");
  s.b_echo = 1;
  s.b_utc = 1;
  s.time_format = EASYLOG_TIME_NONE;
  snprintf(s.path, sizeof s.path, "%s", path);
  return s;
}

struct EchoCase {
  const char *name;
  Console console;
  int lines;
  bool wait_written;  // the child waits for its echo before it reports
  // Bounds of EchoDropped; failures is EchoWriteFailures, -1 when unknown.
  long min_dropped;
  long max_dropped;
  long failures;
};

void PrintTo(const EchoCase &c, std::ostream *out) {
  *out << c.name;
}

// Lines that fit in the queue while the writer holds one in a blocked write.
constexpr long kQueuedLines = static_cast<long>(CEasyLog::kEchoQueueBytes / (kBodyWidth + 1 + 2));
constexpr int kFullLines = 20000;

class LogEchoTest : public testsupport::TempDirTest,
                    public testing::WithParamInterface<EchoCase> {};

// Every write returns at once with its line in the file; the console gets
// what it can take and the rest is counted, and the process survives a
// console that is gone.
TEST_P(LogEchoTest, WritesReturnAndTheFileKeepsEveryLine) {
  const EchoCase &c = GetParam();
  {
    // The test process's own echo, running before the fork.
    EasyLogSettings s = EchoSettings("parent.log");
    CEasyLog parent("parent", nullptr, &s);
    ASSERT_TRUE(parent.Write("the test process's echo"));
    CEasyLog::WaitEchoWritten();
  }
  const ChildOutcome outcome = RunWithConsole(c.console, [&c] {
    EasyLogSettings s = EchoSettings("echo.log");
    int written = 0;
    unsigned long long dropped = 0;
    {
      CEasyLog log("echo", nullptr, &s);
      for (int i = 0; i < c.lines; ++i) written += log.Write(LineText(i).c_str()) ? 1 : 0;
      if (c.wait_written) CEasyLog::WaitEchoWritten();
      dropped = log.EchoDropped();
    }
    std::ostringstream report;
    report << written << " " << dropped << " " << CEasyLog::EchoWriteFailures();
    return report.str();
  });
  ASSERT_TRUE(WIFEXITED(outcome.status))
      << "the child ended by signal "
      << (WIFSIGNALED(outcome.status) ? WTERMSIG(outcome.status) : 0);
  ASSERT_EQ(WEXITSTATUS(outcome.status), 0);

  int written = -1;
  long dropped = -1, failures = -1;
  std::istringstream(outcome.report) >> written >> dropped >> failures;
  EXPECT_EQ(written, c.lines) << outcome.report;
  EXPECT_GE(dropped, c.min_dropped) << outcome.report;
  EXPECT_LE(dropped, c.max_dropped) << outcome.report;
  if (c.failures >= 0) {
    EXPECT_EQ(failures, c.failures) << outcome.report;
  }

  std::string file;
  for (int i = 0; i < c.lines; ++i) file += LineText(i) + "\r\n";
  // Compared without printing: the text is long.
  EXPECT_TRUE(testsupport::ReadFile("echo.log") == file);
  if (c.console == Console::kRead) {
    std::string echo;
    for (int i = 0; i < c.lines; ++i) echo += LineText(i) + "\n";
    EXPECT_TRUE(outcome.console == echo) << outcome.console.substr(0, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Consoles, LogEchoTest,
    testing::Values(
        // Fewer bytes than the queue holds: nothing may be dropped however
        // slowly the test reads.
        EchoCase{"ReadPipeGetsEveryLineInOrder", Console::kRead, 1000, true, 0, 0, 0},
        // The writer holds one line in its blocked write, the queue fills,
        // the rest is dropped.
        EchoCase{"FullPipeDropsAndCounts", Console::kFull, kFullLines, false,
                 kFullLines - kQueuedLines - 1, kFullLines - kQueuedLines, -1},
        // Enough bytes to pass any stdio buffer: a write through it would
        // have raised SIGPIPE.
        EchoCase{"ClosedPipeRaisesNoSigpipe", Console::kClosed, 2000, true, 0, 0, 2000}),
    [](const auto &info) { return std::string(info.param.name); });

// The writer thread has a name of its own, not the name of the thread that
// logged first: tests and tools find threads by name.
TEST(LogEchoWriter, HasItsOwnThreadName) {
  testsupport::TempDir dir;
  const ChildOutcome outcome = RunWithConsole(Console::kRead, [] {
    std::string names;
    std::thread first([&] {
      pthread_setname_np(pthread_self(), "first-logger");
      EasyLogSettings s = EchoSettings("named.log");
      CEasyLog log("named", nullptr, &s);
      log.Write("one line");
      CEasyLog::WaitEchoWritten();
      for (pid_t tid : plat::ListProcessThreads()) {
        names += testsupport::ReadFile("/proc/self/task/" + std::to_string(tid) + "/comm");
      }
    });
    first.join();
    return names;
  });
  ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0);
  EXPECT_EQ(outcome.console, "one line\n");
  size_t first_loggers = 0;
  for (size_t at = outcome.report.find("first-logger\n"); at != std::string::npos;
       at = outcome.report.find("first-logger\n", at + 1)) {
    ++first_loggers;
  }
  EXPECT_EQ(first_loggers, 1u) << outcome.report;
  EXPECT_NE(outcome.report.find("__Thread_Echo\n"), std::string::npos) << outcome.report;
}

// A line longer than one atomic pipe write is cut on the console, never
// inside a UTF-8 character; the file keeps it whole.
TEST(LogEchoCut, LongLinesAreCutOnTheConsoleOnly) {
  testsupport::TempDir dir;
  constexpr size_t kMax = PIPE_BUF - 1;  // the LF takes the last byte
  auto repeat = [](const std::string &unit, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += unit;
    return text;
  };
  struct Case {
    std::string text;
    size_t echoed;  // bytes of the text on the console
  } cases[] = {
      {std::string(kMax, 'x'), kMax},
      {std::string(kMax + 1, 'x'), kMax},
      {std::string(5000, 'x'), kMax},
      {repeat("\xC3\xA9", 3000), kMax - 1},            // 2-byte characters; kMax is odd
      {repeat("\xE4\xB8\xAD", 2000), kMax},            // 3-byte characters end at kMax
      {"a" + repeat("\xE4\xB8\xAD", 2000), kMax - 2},  // ... and one byte further on
      {repeat("\xF0\x9F\x98\x80", 1200), kMax - 3},    // 4-byte characters
  };
  EasyLogSettings s = EchoSettings("cut.log");
  CEasyLog log("cut", nullptr, &s);
  std::string file;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.size());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(log.Write(c.text.c_str()));
    CEasyLog::WaitEchoWritten();
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(console == c.text.substr(0, c.echoed) + "\n") << console.size();
    file += c.text + "\r\n";
  }
  EXPECT_EQ(log.EchoDropped(), 0u);
  EXPECT_TRUE(testsupport::ReadFile("cut.log").substr(0, file.size()) == file);
}

}  // namespace
}  // namespace log_echo_test
