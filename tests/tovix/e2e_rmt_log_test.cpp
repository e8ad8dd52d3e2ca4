// End to end with real processes: a host program calls the library, the
// library's worker delivers to the stand-in server, the queue empties. Each
// test runs in a temporary folder holding copies of libtovix.so and the
// sample host, so the library's database and logs land there.
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/easy_sqlite.h"
#include "devserver_process.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using testsupport::ChildProcess;
using testsupport::DevServer;

constexpr const char *kSid = "0f8a61b2-3c4d-4e5f-8a9b-0c1d2e3f4a5b";

class EndToEndTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    // What the host or the server leave behind is reaped here, not by init.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    namespace fs = std::filesystem;
    const fs::path lib(TOVIX_LIB_PATH);
    fs::copy_file(lib, fs::path(dir()) / lib.filename());
    fs::copy_file(SAMPLE_HOST_PATH, fs::path(dir()) / "sample_host");
  }

  std::string HostPath() const { return dir() + "/sample_host"; }
  std::string QueuePath() const { return dir() + "/tvx/internal.qz"; }
};

// Rows left in the library's queue; -1 when the database cannot be read.
int QueuedRows(const std::string &path) {
  CEasySqlite store(nullptr);
  if (!store.Open(path.c_str(), false, true, false)) return -1;
  const int count = store.Count("tb_kvl_cmd");
  store.Close();
  return count;
}

// The host's own lines (results and events): the library may print its own
// notes on the same stdout.
std::vector<std::string> HostLines(const std::vector<std::string> &lines) {
  static const std::regex host_line(R"(^([a-z]+ = -?[0-9]+ [A-Z_a-z ]+|event [0-9]+.*)$)");
  std::vector<std::string> kept;
  for (const std::string &line : lines) {
    if (std::regex_match(line, host_line)) kept.push_back(line);
  }
  return kept;
}

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Host call -> queued row -> line at the stand-in with the connect answer's
// sid -> row deleted; the host then stops and cleans up normally.
TEST_F(EndToEndTest, RoadOfOneRemoteLogLine) {
  DevServer server;
  ASSERT_TRUE(server.Start({"--sid", kSid, "--prj-id", "12"}));
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server.KvlAddress().c_str(), 1), 0);

  ChildProcess host;
  ASSERT_TRUE(host.Run({HostPath(), "init", "start", "alice", "demo", "1.2", "rmtlog", "INFO",
                        "boot", "first words", "waitline", "stop", "cleanup"},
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

  ASSERT_TRUE(host.WriteLine("go"));
  const std::vector<std::string> ending = HostLines(host.LinesUntil("cleanup"));
  const std::vector<std::string> expected_ending = {"stop = 0 QZE_OK", "cleanup = 0 QZE_OK"};
  EXPECT_EQ(ending, expected_ending);
  EXPECT_EQ(host.Stop(0), 0);
  EXPECT_EQ(QueuedRows(QueuePath()), 0);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
