// End to end with real processes, the server going away: the stand-in is
// stopped while the host goes on reporting and comes back on the same port
// and file, and every record arrives; a stand-in that closes every connection
// sees the worker only at its retry pace, never spinning, and Stop still
// returns at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "devserver_process.h"
#include "e2e_support.h"
#include "wait.h"

namespace e2e_server_down_test {
namespace {

using namespace std::chrono_literals;
using e2e::Contains;
using e2e::EndToEndTest;
using e2e::HostLines;
using e2e::QueuedRows;
using testsupport::ChildProcess;
using testsupport::DevServer;

constexpr const char *kSid = "5d1c9e07-2b3a-4c4d-9e8f-7a6b5c4d3e2f";
constexpr const char *kOk = "rmtlog = 0 QZE_OK";

// The host's result line of its next step named step; empty when none came.
std::string NextResult(ChildProcess &host, const std::string &step) {
  const std::vector<std::string> lines = HostLines(host.LinesUntil(step + " = "));
  return lines.empty() ? "" : lines.back();
}

// The remote-log lines at the stand-in that carry text.
int Deliveries(const std::vector<std::string> &lines, const std::string &text) {
  int count = 0;
  for (const std::string &line : lines) {
    if (line.rfind("recv ", 0) == 0 && Contains(line, " kvRmtLog ") &&
        Contains(line, ", text=\"" + text + "\"")) {
      ++count;
    }
  }
  return count;
}

// The child's lines until done(lines) holds, its stdout closes or the limit
// passes.
template <class Done>
std::vector<std::string> ReadLinesUntil(ChildProcess &child, std::chrono::milliseconds limit,
                                        Done done) {
  std::vector<std::string> lines;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done(lines)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    std::string line = left.count() > 0 ? child.NextLine(left) : "";
    if (line.empty()) break;
    lines.push_back(std::move(line));
  }
  return lines;
}

// Every line within the period.
std::vector<std::string> LinesFor(ChildProcess &child, std::chrono::milliseconds period) {
  return ReadLinesUntil(child, period, [](const std::vector<std::string> &) { return false; });
}

// The server's lines until each text has arrived.
std::vector<std::string> LinesUntilDelivered(ChildProcess &server,
                                             const std::vector<std::string> &texts) {
  return ReadLinesUntil(server, 10s, [&](const std::vector<std::string> &lines) {
    for (const std::string &text : texts) {
      if (Deliveries(lines, text) == 0) return false;
    }
    return true;
  });
}

// The connection numbers in the server's "recv <conn> ..." lines.
std::set<int> Connections(const std::vector<std::string> &lines) {
  std::set<int> conns;
  for (const std::string &line : lines) {
    int conn = 0;
    if (sscanf(line.c_str(), "recv %d ", &conn) == 1) conns.insert(conn);
  }
  return conns;
}

// The stand-in stops after delivering the first records, the host queues more
// while it is down, the stand-in restarts on the same port and database: every
// record arrives once and the queue ends empty.
TEST_F(EndToEndTest, ServerDownAndBack) {
  const std::string db = dir() + "/devserver.db";
  DevServer first;
  ASSERT_TRUE(first.Start({"--port", "0", "--db", db, "--sid", kSid}));
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", first.KvlAddress().c_str(), 1), 0);

  const std::vector<std::string> before = {"before stop 1", "before stop 2"};
  const std::vector<std::string> down = {"while down 1", "while down 2", "while down 3"};
  std::vector<std::string> steps = {HostPath(), "init", "start", "alice", "demo", "1.2"};
  for (const std::string &text : before)
    steps.insert(steps.end(), {"rmtlog", "INFO", "road", text});
  steps.push_back("waitline");
  for (const std::string &text : down) steps.insert(steps.end(), {"rmtlog", "INFO", "road", text});
  steps.insert(steps.end(), {"waitline", "stop", "cleanup", "waitline"});
  ChildProcess host;
  ASSERT_TRUE(host.Run(steps, true));

  EXPECT_EQ(NextResult(host, "init"), "init = 0 QZE_OK");
  EXPECT_EQ(NextResult(host, "start"), "start = 0 QZE_OK");
  for (const std::string &text : before) EXPECT_EQ(NextResult(host, "rmtlog"), kOk) << text;

  std::vector<std::string> received = LinesUntilDelivered(first, before);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QueuedRows(QueuePath()) == 0; }));
  EXPECT_EQ(first.Stop(), 0);
  for (const std::string &rest : LinesFor(first, 1s)) received.push_back(rest);

  // Queued while nothing listens: each call returns at once with its row
  // written.
  ASSERT_TRUE(host.WriteLine("go"));
  for (const std::string &text : down) EXPECT_EQ(NextResult(host, "rmtlog"), kOk) << text;
  EXPECT_EQ(QueuedRows(QueuePath()), static_cast<int>(down.size()));
  // The worker tries the connection the stand-in left behind and drops it:
  // the rows have met a failed send before the stand-in comes back, and are
  // all still queued.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !e2e::ClientConnectedTo(first.kvl_port); }));
  EXPECT_EQ(QueuedRows(QueuePath()), static_cast<int>(down.size()));

  DevServer second;
  ASSERT_TRUE(second.Start({"--port", std::to_string(first.kvl_port), "--db", db, "--sid", kSid}));
  EXPECT_EQ(second.kvl_port, first.kvl_port);
  for (std::string &line : LinesUntilDelivered(second, down)) received.push_back(std::move(line));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return QueuedRows(QueuePath()) == 0; }));

  e2e::StopAndCleanUp(host, QueuePath());
  EXPECT_EQ(second.Stop(), 0);
  for (std::string &rest : LinesFor(second, 1s)) received.push_back(std::move(rest));

  // The stand-in answers every line it records before it ends, so no answer
  // is lost here: a second copy would be a delivered row sent again.
  for (const std::vector<std::string> *texts : {&before, &down}) {
    for (const std::string &text : *texts) EXPECT_EQ(Deliveries(received, text), 1) << text;
  }
}

struct PaceCase {
  const char *name;
  std::vector<std::string> server_args;
  int rows_kept;  // every row the host queued (and the start record once connected)
};

// Failure messages name the case.
void PrintTo(const PaceCase &c, std::ostream *os) {
  *os << c.name;
}

class RetryPaceTest : public EndToEndTest, public testing::WithParamInterface<PaceCase> {};

// The host queues one row a second while every attempt fails; over a window
// of 7 seconds the worker's 3-second pause allows about 3 connections, and
// neither the new rows nor the failures bring an attempt forward. Stop ends
// the waiting worker at once.
TEST_P(RetryPaceTest, FewConnectionsWhileRowsWait) {
  constexpr int kFedRows = 6;
  constexpr int kWindowSeconds = 7;
  DevServer server;
  ASSERT_TRUE(server.Start(GetParam().server_args));
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server.KvlAddress().c_str(), 1), 0);

  std::vector<std::string> steps = {HostPath(), "init",   "start", "alice", "demo",
                                    "1.2",      "rmtlog", "INFO",  "pace",  "row 0"};
  for (int i = 1; i <= kFedRows; ++i) {
    steps.insert(steps.end(), {"waitline", "rmtlog", "INFO", "pace", "row " + std::to_string(i)});
  }
  steps.insert(steps.end(), {"waitline", "stop", "cleanup"});
  ChildProcess host;
  ASSERT_TRUE(host.Run(steps, true));

  // The window opens with the first connection.
  std::vector<std::string> seen = server.LinesUntil("recv ");
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().rfind("recv ", 0), 0u) << seen.back();
  for (int second = 1; second <= kWindowSeconds; ++second) {
    for (std::string &line : LinesFor(server, 1s)) seen.push_back(std::move(line));
    if (second <= kFedRows) {
      ASSERT_TRUE(host.WriteLine("go"));
    }
  }
  const size_t connections = Connections(seen).size();
  EXPECT_GE(connections, 2u);
  EXPECT_LE(connections, 4u);

  for (int i = 0; i <= kFedRows; ++i) EXPECT_EQ(NextResult(host, "rmtlog"), kOk) << "row " << i;
  EXPECT_EQ(QueuedRows(QueuePath()), GetParam().rows_kept);

  ASSERT_TRUE(host.WriteLine("go"));
  const std::vector<std::string> ending = HostLines(host.LinesUntil("cleanup", 10s));
  const std::vector<std::string> expected_ending = {"stop = 0 QZE_OK", "cleanup = 0 QZE_OK"};
  EXPECT_EQ(ending, expected_ending);
  EXPECT_EQ(host.Stop(0), 0);
  EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, RetryPaceTest,
    testing::Values(
        // The connect request is never answered: the connect loop's pause.
        PaceCase{"ConnectClosed", {"--on", "*=close"}, 7},
        // Connected, every report closed: the drain's pause; the start
        // record is queued too.
        PaceCase{"ReportClosed", {"--on", "kvTovixConnect=accept", "--on", "*=close"}, 8}),
    [](const testing::TestParamInfo<PaceCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e_server_down_test
