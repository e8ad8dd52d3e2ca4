// End to end with real processes, the host's stdout never taking a byte: a
// pipe that is full and never read, or a pipe whose reader is gone. The
// library echoes its log there; the host's calls must neither wait nor die,
// and its records still go their way. The host prints its own lines on
// stderr ("quiet"), which the test reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "dead_pipe.h"
#include "devserver_process.h"
#include "e2e_support.h"
#include "loopback_bind.h"
#include "wait.h"

namespace e2e_stdout_test {
namespace {

using e2e::Contains;
using e2e::EndToEndTest;
using e2e::QueuedRows;
using testsupport::DevServer;

constexpr const char *kSid = "6e2b8d14-5a3c-4f7e-9b1d-2c3e4f5a6b7c";

// The host's result lines in its stderr text.
std::vector<std::string> ResultLines(const std::string &text) {
  static const std::regex result(R"(^[a-z]+ = -?[0-9]+ [A-Z_a-z]+.*$)");
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (std::regex_match(line, result)) lines.push_back(line);
  }
  return lines;
}

// A host that ran "quiet init start ... rmtlogs calls ... stop cleanup":
// every step gave QZE_OK, all calls of rmtlogs too, and it exited with 0.
void ExpectNormalEnd(int calls, const std::string &err, int status) {
  const std::string n = std::to_string(calls);
  const std::vector<std::string> expected = {
      "init = 0 QZE_OK", "start = 0 QZE_OK",   "rmtlogs = 0 QZE_OK (" + n + " of " + n + " QZE_OK)",
      "stop = 0 QZE_OK", "cleanup = 0 QZE_OK",
  };
  EXPECT_EQ(ResultLines(err), expected) << err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << testsupport::DescribeStatus(status) << "\n"
      << err;
}

// Every one of 10,000 report calls returns QZE_OK while the host's stdout is
// full and never read; the rows are all queued (the server refuses every
// connection, so none leaves), and the host ends normally. A hang here is
// caught by the harness's time-out.
TEST_F(EndToEndTest, FullStdoutNeverHoldsTheReportCalls) {
  int port = 0;
  const int refusing = testsupport::BindLoopback(&port);  // bound, never listening
  ASSERT_GE(refusing, 0);
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1), 0);

  constexpr int kCalls = 10000;
  testsupport::DeadStdoutProcess host;
  ASSERT_TRUE(host.Run({HostPath(), "quiet", "init", "start", "alice", "demo", "1.2", "rmtlogs",
                        std::to_string(kCalls), "INFO", "flood", "stdout full", "stop", "cleanup"},
                       testsupport::Console::kFull));
  std::string err;
  const int status = host.WaitEnd(&err);
  close(refusing);

  ExpectNormalEnd(kCalls, err, status);
  EXPECT_GE(QueuedRows(QueuePath()), kCalls);
}

// The host's stdout reader is gone before the first line: the echo's writes
// fail without a SIGPIPE, the records reach the stand-in and the host ends
// normally.
TEST_F(EndToEndTest, ClosedStdoutNeverKillsTheHost) {
  DevServer server;
  ASSERT_TRUE(server.Start({"--sid", kSid}));
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server.KvlAddress().c_str(), 1), 0);

  // More echo than any stdio buffer holds: a write through one would have
  // reached the closed pipe well before the host's end.
  constexpr int kCalls = 200;
  const std::string text = "stdout closed";
  testsupport::DeadStdoutProcess host;
  ASSERT_TRUE(
      host.Run({HostPath(), "quiet", "init", "start", "alice", "demo", "1.2", "rmtlogs",
                std::to_string(kCalls), "INFO", "closed", text, "waitline", "stop", "cleanup"},
               testsupport::Console::kClosed));

  int delivered = 0;
  while (delivered < kCalls) {
    const std::string line = server.NextLine();
    if (line.empty()) break;
    if (line.rfind("recv ", 0) == 0 && Contains(line, " kvRmtLog ") &&
        Contains(line, ", text=\"" + text + "\"")) {
      ++delivered;
    }
  }
  ASSERT_EQ(delivered, kCalls);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return QueuedRows(QueuePath()) == 0; }));

  ASSERT_TRUE(host.WriteLine("go"));
  std::string err;
  const int status = host.WaitEnd(&err);
  ExpectNormalEnd(kCalls, err, status);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e_stdout_test
