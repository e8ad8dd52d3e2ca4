// End to end with real processes: a host program calls the library, the
// library's worker delivers to the stand-in server, the queue empties.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "devserver_process.h"
#include "e2e_support.h"
#include "wait.h"

namespace e2e_rmt_log_test {
namespace {

using e2e::Contains;
using e2e::EndToEndTest;
using e2e::HostLines;
using e2e::QueuedRows;
using testsupport::ChildProcess;
using testsupport::DevServer;

constexpr const char *kSid = "0f8a61b2-3c4d-4e5f-8a9b-0c1d2e3f4a5b";

// Host call -> queued row -> line at the stand-in with the connect answer's
// sid -> row deleted; the host then stops and cleans up normally.
TEST_F(EndToEndTest, RoadOfOneRemoteLogLine) {
  DevServer server;
  ASSERT_TRUE(server.Start({"--sid", kSid, "--prj-id", "12"}));
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server.KvlAddress().c_str(), 1), 0);

  ChildProcess host;
  ASSERT_TRUE(host.Run({HostPath(), "init", "start", "alice", "demo", "1.2", "rmtlog", "INFO",
                        "boot", "first words", "waitline", "stop", "cleanup", "waitline"},
                       true));
  const std::vector<std::string> calls = HostLines(host.LinesUntil("rmtlog"));
  const std::vector<std::string> expected_calls = {"init = 0 QZE_OK", "start = 0 QZE_OK",
                                                   "rmtlog = 0 QZE_OK"};
  EXPECT_EQ(calls, expected_calls);

  // The worker connects first, then sends the queued row.
  const std::vector<std::string> received = server.LinesUntil("recv 1 kvRmtLog ");
  ASSERT_FALSE(received.empty());
  const std::string &line = received.back();
  ASSERT_EQ(line.rfind("recv 1 kvRmtLog class=kvRmtLog", 0), 0u) << line;
  bool connected = false;
  for (const std::string &earlier : received) {
    connected = connected || earlier.rfind("recv 1 kvTovixConnect ", 0) == 0;
  }
  EXPECT_TRUE(connected);
  // Each field with its separator, so "prj_id=12" cannot match "prj_id=123".
  const std::string fields[] = {std::string(", sid=") + kSid + ", ",
                                ", prj_id=12, ",
                                ", version=1.2, ",
                                ", type=INFO, ",
                                ", keyword=boot, ",
                                ", text=\"first words\""};
  for (const std::string &field : fields) {
    EXPECT_TRUE(Contains(line, field)) << field << " not in " << line;
  }

  // The answer deletes the row while the host still runs.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return QueuedRows(QueuePath()) == 0; }));

  e2e::StopAndCleanUp(host, QueuePath());
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e_rmt_log_test
