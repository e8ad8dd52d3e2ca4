// The roads with a host whose stdout never takes a byte: a pipe that is full
// and never read, or a pipe whose reader is gone. The updaters the library
// starts get /dev/null, not the host's stdout, and the library answers the
// updater's notices without waiting on that stdout: the host survives, both
// updaters (the update mode at the start, the post-message mode at unload)
// end with 0, and every record the host left queued reaches the stand-in.
// The host prints its own lines on stderr ("quiet"), which the test reads.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "dead_pipe.h"
#include "devserver_recording.h"
#include "road_support.h"

namespace roads {
namespace stdout_roads_test {
namespace {

using testsupport::Console;

constexpr int kRecords = 200;

class StdoutRoad : public RoadTest, public testing::WithParamInterface<Console> {
 protected:
  // The library has the server's connect answer: from now on its unload
  // hands over to the updater.
  bool WaitLoggedIn() {
    return testsupport::WaitUntil(
        [&] {
          return testsupport::ReadFile(dir() + "/tvx/qz_dll.log")
                     .find("InitTovixConnection = SRV_RESP_OK") != std::string::npos;
        },
        60s);
  }

  // The stand-in with its stdout read and dropped: it prints a line per
  // record, more than the pipe holds; the test reads its recording instead.
  bool StartQuietServer(const std::vector<std::string> &extra) {
    if (!StartServer(extra)) return false;
    server_.Drain();
    return true;
  }

  // The host's reports the stand-in accepted in a batch, each by its
  // number; every number must be there once.
  void ExpectEveryRecordDeliveredOnce() {
    EXPECT_EQ(server_.Stop(SIGTERM), 0);
    std::map<std::string, int> accepted;
    // The stand-in refuses no batch here.
    const std::regex record("text=\"left queued ([0-9]+)\"");
    for (const Recorded &row : ReadRecording((dir() + "/devserver.db").c_str())) {
      std::smatch m;
      if (row.cls == "kvRmtLog" && row.batch > 0 && std::regex_search(row.line, m, record)) {
        ++accepted[m[1].str()];
      }
    }
    EXPECT_EQ(accepted.size(), static_cast<size_t>(kRecords));
    for (const auto &[number, count] : accepted) EXPECT_EQ(count, 1) << number;
    EXPECT_EQ(QueuedRows(QueuePath()), 0);
  }

  // The steps after the host's start: a line from the test, then kRecords
  // remote logs "left queued <n>", then the end.
  static std::vector<std::string> StepsAfterGo() {
    std::vector<std::string> steps = {"waitline"};
    for (int i = 0; i < kRecords; ++i) {
      steps.insert(steps.end(), {"rmtlog", "INFO", "unload", "left queued " + std::to_string(i)});
    }
    steps.insert(steps.end(), {"stop", "cleanup"});
    return steps;
  }

  // Tells the host to go on and waits for its end, which must be exit 0; its
  // stderr.
  static std::string GoAndExpectExitZero(testsupport::DeadStdoutProcess &host) {
    EXPECT_TRUE(host.WriteLine("go"));
    std::string err;
    const int status = host.WaitEnd(&err, 60);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << testsupport::DescribeStatus(status) << "\n"
        << err;
    return err;
  }
};

// The stand-in drops every report the library sends, so the host leaves
// them queued; the updater started at unload delivers them all and ends
// with 0 whatever the host's stdout was.
TEST_P(StdoutRoad, UnloadDeliveryNeverWaitsOnTheHostsStdout) {
  SetUpRoad();
  ASSERT_TRUE(StartQuietServer({"--allow-mode", "0", "--on", "kvRmtLog=close"}));
  testsupport::DeadStdoutProcess host;
  ASSERT_TRUE(host.Run(HostArgs({"quiet"}, StepsAfterGo()), GetParam()));
  ASSERT_TRUE(WaitLoggedIn());
  GoAndExpectExitZero(host);

  EXPECT_EQ(WaitExits(1, 60s), std::vector<std::string>{"exit 0"});
  ASSERT_TRUE(NoneLeft(60s));
  ExpectEveryRecordDeliveredOnce();
}

// The stand-in allows the update and publishes a new version: the library
// passes the updater's notice to the host (which declines it) and answers
// the updater; the update-mode run ends, the host then queues its reports
// and ends, and the updater at unload delivers them.
TEST_P(StdoutRoad, NoticesAreAnsweredAndBothUpdatersEndWithZero) {
  SetUpRoad();
  ASSERT_TRUE(StartQuietServer({"--download-mode", "1", "--on", "kvRmtLog=close"}));
  testsupport::DeadStdoutProcess host;
  ASSERT_TRUE(host.Run(HostArgs({"quiet", "answerto", "66", "1"}, StepsAfterGo()), GetParam()));
  // The update-mode run ends by itself once the host declined; only then may
  // the host end, or the library would find that run's updater still there.
  EXPECT_EQ(WaitExits(1, 60s), std::vector<std::string>{"exit 0"});
  const std::string err = GoAndExpectExitZero(host);
  EXPECT_NE(err.find("\nevent 66 "), std::string::npos) << err;
  EXPECT_NE(err.find(" -> 1\n"), std::string::npos) << err;

  EXPECT_EQ(WaitExits(2, 60s), (std::vector<std::string>{"exit 0", "exit 0"}));
  ASSERT_TRUE(NoneLeft(60s));
  ExpectEveryRecordDeliveredOnce();
  // The declined version changed nothing.
  EXPECT_EQ(testsupport::ReadFile(dir() + "/data.txt"), "data of version 1\n");
}

INSTANTIATE_TEST_SUITE_P(Stdouts, StdoutRoad, testing::Values(Console::kFull, Console::kClosed),
                         [](const testing::TestParamInfo<Console> &info) {
                           return std::string(info.param == Console::kFull ? "full_pipe"
                                                                           : "closed_pipe");
                         });

}  // namespace
}  // namespace stdout_roads_test
}  // namespace roads
