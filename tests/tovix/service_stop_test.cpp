// Stop returns promptly whatever the server does: every network wait of the
// worker ends when the stop flag is set, and the row being sent stays
// queued. The waits are made far longer than the test program's time-out, so
// a wait that only ends by its own time-out fails the test as a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace service_stop_test {
namespace {

using namespace std::chrono_literals;
using servicetest::Accepted;
using servicetest::Connect;
using servicetest::KvlLine;
using servicetest::PeerSaw;
using testsupport::LoopbackPeer;
using testsupport::PeerScript;
using testsupport::PeerStep;

struct StopCase {
  const char *name;
  // What the kvl peer does once the worker has connected.
  enum Kind { kHttpSilent, kHttpEndless, kConnectUnanswered, kReportUnanswered, kHalfLine } kind;
};

void PrintTo(const StopCase &c, std::ostream *out) {
  *out << c.name;
}

class ServiceStopTest : public servicetest::ServiceImpTest,
                        public testing::WithParamInterface<StopCase> {
 protected:
  // The connect answer that makes the worker fetch a new updater from url.
  static kvTovixConnectResp WithUpdaterAt(const std::string &url) {
    kvTovixConnectResp answer = Accepted();
    answer.allow_mode = ALLOW_UDP_UPDATE_EXE;
    snprintf(answer.md5_update_exe, sizeof answer.md5_update_exe, "%s",
             "0123456789ABCDEF0123456789ABCDEF");
    answer.url_file_update_exe = url;
    return answer;
  }
};

TEST_P(ServiceStopTest, ReturnsWhileThePeerHoldsItsConnection) {
  const StopCase::Kind kind = GetParam().kind;
  const bool http = kind == StopCase::kHttpSilent || kind == StopCase::kHttpEndless;
  // The HTTP peers: one that reads the request and says nothing, one that
  // streams a body without end.
  LoopbackPeer silent_http({{PeerStep::ExpectLine(), PeerStep::Silent()}});
  LoopbackPeer endless_http(
      {{PeerStep::ExpectLine(), PeerStep::Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"),
        PeerStep::Stream(std::string(4096, 'x'), 1ms)}});
  LoopbackPeer &http_peer = kind == StopCase::kHttpSilent ? silent_http : endless_http;
  const int http_port = http_peer.Port();
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port) + "/QzUpdater";

  PeerScript script;
  if (kind == StopCase::kConnectUnanswered) {
    script = {PeerStep::Expect(servicetest::kPreface), PeerStep::ExpectLine(), PeerStep::Silent()};
  } else {
    script = Connect(http ? WithUpdaterAt(url) : Accepted());
    if (!http) {
      script.push_back(PeerStep::ExpectLine());  // the start record
      script.push_back(PeerStep::Send(KvlLine(kvProgBehaviorResp{})));
      script.push_back(PeerStep::ExpectLine());  // the report
      if (kind == StopCase::kHalfLine) script.push_back(PeerStep::Send("class=kvRmtLogResp, er"));
    }
    script.push_back(PeerStep::Silent());
  }
  LoopbackPeer peer({script});
  // Far past the test's time-out: only the stop can end these waits.
  service_->Session().limits.timeout_ms = 3600 * 1000;
  ASSERT_NO_FATAL_FAILURE(StartAgainst(peer));

  switch (kind) {
    case StopCase::kHttpSilent:
    case StopCase::kHttpEndless:
      ASSERT_TRUE(testsupport::WaitUntil([&] { return !http_peer.Received(0).empty(); }));
      break;
    case StopCase::kConnectUnanswered:
      ASSERT_TRUE(PeerSaw(peer, "kvTovixConnect"));
      break;
    case StopCase::kReportUnanswered:
    case StopCase::kHalfLine:
      ASSERT_TRUE(PeerSaw(peer, "kvProgBehavior"));
      ASSERT_EQ(service_->RmtLog("info", "key", "held"), QZE_OK);
      ASSERT_TRUE(PeerSaw(peer, "kvRmtLog"));
      break;
  }
  EXPECT_EQ(service_->Stop(), QZE_OK);
  EXPECT_FALSE(service_->WorkerRunning());
  // The peers never let go on their own: Stop did not wait for them.
  EXPECT_EQ(peer.Accepted(), 1u);
  EXPECT_FALSE(peer.WaitFinished(1, 0ms));
  if (kind == StopCase::kHttpSilent) {
    EXPECT_FALSE(silent_http.WaitFinished(1, 0ms));
  }

  // The row being sent is still queued, as it was, and not counted as a
  // failure of its own.
  if (kind == StopCase::kReportUnanswered || kind == StopCase::kHalfLine) {
    const std::vector<servicetest::QueueRow> rows = servicetest::QueueRows(QueuePath());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].text.find("held"), std::string::npos);
    EXPECT_EQ(rows[0].status, "ST_KVL_NORMAL");
    EXPECT_EQ(rows[0].send_fail_times, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ServiceStopTest,
    testing::Values(StopCase{"updater_download_silent", StopCase::kHttpSilent},
                    StopCase{"updater_download_endless", StopCase::kHttpEndless},
                    StopCase{"connect_request_unanswered", StopCase::kConnectUnanswered},
                    StopCase{"report_unanswered", StopCase::kReportUnanswered},
                    StopCase{"half_an_answer_line", StopCase::kHalfLine}),
    [](const testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace service_stop_test
