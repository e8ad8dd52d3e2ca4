// The shared ground of the service library's end-to-end tests (the host
// folder fixture is in host_folder.h). Helpers read the library's queue and
// the host's own lines.
#pragma once

#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/easy_sqlite.h"
#include "devserver_process.h"
#include "host_folder.h"
#include "temp_dir.h"

namespace e2e {

// The stand-in updater in the updater's place in the host folder, recording
// into record_ and sending the requests of script_ (empty until a test writes
// it), each waiting at most 2 s for its reply.
class StandInUpdaterTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    std::filesystem::copy_file(STANDIN_UPDATER_PATH, dir() + "/QzUpdater");
    std::ofstream(script_).flush();
    ASSERT_EQ(setenv("TVX_STANDIN_RECORD", record_.c_str(), 1), 0);
    ASSERT_EQ(setenv("TVX_STANDIN_SCRIPT", script_.c_str(), 1), 0);
    ASSERT_EQ(setenv("TVX_STANDIN_TIMEOUT", "2", 1), 0);
  }
  std::string Recorded() const { return testsupport::ReadFile(record_); }

  const std::string record_ = dir() + "/standin.txt";
  const std::string script_ = dir() + "/script.txt";
};

// Rows left in the library's queue; -1 when the database cannot be read.
inline int QueuedRows(const std::string &path) {
  CEasySqlite store(nullptr);
  if (!store.Open(path.c_str(), false, true, false)) return -1;
  const int count = store.Count("tb_kvl_cmd");
  store.Close();
  return count;
}

// The host's own lines (results and events): the library may print its own
// notes on the same stdout.
inline std::vector<std::string> HostLines(const std::vector<std::string> &lines) {
  static const std::regex host_line(R"(^([a-z]+ = -?[0-9]+ [A-Z_a-z ]+|event [0-9]+.*)$)");
  std::vector<std::string> kept;
  for (const std::string &line : lines) {
    if (std::regex_match(line, host_line)) kept.push_back(line);
  }
  return kept;
}

// The TCP states, as /proc/net/tcp numbers them, of the sockets of this
// network namespace whose far end is port: the client sides of connections
// to a server on that port.
inline std::vector<unsigned> ClientStatesTo(int port) {
  std::vector<unsigned> states;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned remote_port = 0;
    unsigned state = 0;
    if (sscanf(line.c_str(), " %*d: %*x:%*x %*x:%x %x", &remote_port, &state) == 2 &&
        static_cast<int>(remote_port) == port) {
      states.push_back(state);
    }
  }
  return states;
}

constexpr unsigned kTcpEstablished = 0x01;
constexpr unsigned kTcpCloseWait = 0x08;  // closed by the server, not yet by the client

// Whether some client still holds a connection to port: established, or
// closed by the server and not yet by the client.
inline bool ClientConnectedTo(int port) {
  for (unsigned state : ClientStatesTo(port)) {
    if (state == kTcpEstablished || state == kTcpCloseWait) return true;
  }
  return false;
}

inline bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Lets a host waiting before its "stop" and "cleanup" steps (then once more
// before its end) go on: both give 0, the queue is empty while the host still
// runs (its exit record is queued at unload), and it exits with 0.
inline void StopAndCleanUp(testsupport::ChildProcess &host, const std::string &queue) {
  ASSERT_TRUE(host.WriteLine("go"));
  const std::vector<std::string> ending = HostLines(host.LinesUntil("cleanup"));
  const std::vector<std::string> expected_ending = {"stop = 0 QZE_OK", "cleanup = 0 QZE_OK"};
  EXPECT_EQ(ending, expected_ending);
  EXPECT_EQ(QueuedRows(queue), 0);
  ASSERT_TRUE(host.WriteLine("go"));
  EXPECT_EQ(host.Stop(0), 0);
}

}  // namespace e2e
