/*
 * Tests the service object against a scripted loopback peer that plays the record server, reading
 * results back from what the peer received, from the queue's database file and from files the
 * worker writes in the test folder. Each networked test builds a peer script, starts the service
 * through the fixture (which points the service at the peer's address), then waits with bounded
 * polls for a record class at the peer or a state of the queue file before checking and calling
 * Stop. The fixture's TearDown stops any service still started. HttpStub serves a fixed answer for
 * the updater downloads, and UpdaterPathFixture counts the ERROR lines logged around the static
 * path confinement.
 */
#include "service_imp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/guid_md5_base64.h"
#include "datamodel/db_manager.h"
#include "loopback_peer.h"
#include "common/machine_id.h"
#include "platform/instance_lock.h"
#include "service_fixture.h"
#include "service_imp_test_util.h"
#include "strova/log.h"
#include "temp_dir.h"
#include "wait.h"

namespace service_imp_test {
namespace {

using namespace std::chrono_literals;
using servicetest::FromKvl;
using servicetest::KvlLine;
using testsupport::LoopbackPeer;
using testsupport::PeerScript;
using testsupport::PeerStep;

using servicetest::Accepted;
using servicetest::Connect;
using servicetest::kPreface;
using servicetest::PeerSaw;
using servicetest::ServiceImpTest;

// The session id of the accepted answer; delivered records are compared with it byte for byte.
const GUID kSid = servicetest::Sid();

}  // namespace

namespace {

// One start-record check: when null_record is set, Start gets nullptr instead of param, and
// expected is Start's return code.
struct StartCase {
  const char *name;
  bool null_record;
  tvx_start_param param;
  int expected;
};

// Lets gtest name the case in its messages instead of dumping the struct's bytes.
void PrintTo(const StartCase &c, std::ostream *out) {
  *out << c.name;
}

class ServiceStartTest : public ServiceImpTest, public testing::WithParamInterface<StartCase> {};

TEST_P(ServiceStartTest, ChecksTheRecord) {
  // The address of a peer already destroyed, so these tests see only what Start does before any
  // exchange.
  servicetest::SetServer(DeadServer());
  const StartCase &c = GetParam();
  EXPECT_EQ(service_->Start(c.null_record ? nullptr : &c.param), c.expected);
  // Started and Database follow the outcome: a refused record leaves no service running and no
  // database open.
  EXPECT_EQ(service_->Started(), c.expected == QZE_OK);
  EXPECT_EQ(service_->Database() != nullptr, c.expected == QZE_OK);
}

// Each refused case leaves one field empty, in turn login, project and version, and the null case
// passes no record at all.
INSTANTIATE_TEST_SUITE_P(
    Records, ServiceStartTest,
    testing::Values(
        StartCase{"null", true, {}, QZE_INVALID_PARAMTER},
        StartCase{"no_login", false, servicetest::StartParam(""), QZE_INVALID_PARAMTER},
        StartCase{"no_project", false, servicetest::StartParam("a", ""), QZE_INVALID_PARAMTER},
        StartCase{"no_version", false, servicetest::StartParam("a", "b", ""), QZE_INVALID_PARAMTER},
        StartCase{"valid", false, servicetest::StartParam(), QZE_OK}),
    [](const testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

TEST_F(ServiceImpTest, StartFillsIdentityAndKeepsTheWholeRecord) {
  servicetest::SetServer(DeadServer());
  // With the last argument empty, the copy's iden_prog is expected to be the machine id, cut to
  // fit the field.
  tvx_start_param param = servicetest::StartParam("alice", "demo", "1.2", "");
  // A host may fill a text completely; the copy ends it.
  memset(param.login, 'x', sizeof param.login);
  // The callback and user_data are copied as pointers and compared by address below.
  int token = 0;
  param.callback = [](int, void *, void *) { return 0; };
  param.user_data = &token;
  ASSERT_EQ(service_->Start(&param), QZE_OK);
  const tvx_start_param &copy = service_->StartParam();
  // substr keeps one byte for the terminator, so a longer machine id is cut to the field's size
  // less one.
  EXPECT_EQ(std::string(copy.iden_prog), MakeMachineId().substr(0, sizeof copy.iden_prog - 1));
  // login was filled with 'x' to its last byte, so the copy keeps every byte but the last and ends
  // the text there.
  EXPECT_EQ(strlen(copy.login), sizeof copy.login - 1);
  EXPECT_EQ(copy.callback, param.callback);
  EXPECT_EQ(copy.user_data, &token);
  // The record's project is also stored in the database's system table.
  tb_system *system = service_->Database()->GetSystem();
  ASSERT_NE(system, nullptr);
  EXPECT_STREQ(system->project, "demo");
}

// QueuePath lies in dir()/tvx, so a regular file at that name keeps the database from being made,
// and Start fails before the worker exists.
TEST_F(ServiceImpTest, StartRefusesADatabaseItCannotMake) {
  // A regular file where the database's folder should be.
  FILE *blocker = fopen((dir() + "/tvx").c_str(), "w");
  ASSERT_NE(blocker, nullptr);
  fclose(blocker);
  const tvx_start_param param = servicetest::StartParam();
  EXPECT_EQ(service_->Start(&param), QZE_DATABASE_ERROR);
  EXPECT_FALSE(service_->Started());
}

TEST_F(ServiceImpTest, ReportsAreQueuedWithoutSessionFields) {
  // With the server gone, every report stays queued, so its row can be read back unchanged.
  servicetest::SetServer(DeadServer());
  const tvx_start_param param = servicetest::StartParam();
  ASSERT_EQ(service_->Start(&param), QZE_OK);
  // The length decides, not the terminator.
  EXPECT_EQ(service_->SetSuggest("abcdef", 4), QZE_OK);
  // A length of zero queues an empty suggestion rather than refusing it.
  EXPECT_EQ(service_->SetSuggest("ignored", 0), QZE_OK);
  // Length 3 of "bug!" queues "bug".
  EXPECT_EQ(service_->SetBugReport("bug!", 3), QZE_OK);
  // Type and keyword of 40 characters are cut, to 15 and 31 characters as checked below.
  EXPECT_EQ(service_->RmtLog(std::string(40, 't').c_str(), std::string(40, 'k').c_str(), "text"),
            QZE_OK);
  EXPECT_EQ(service_->CodePoint("main.c", 12), QZE_OK);
  // A null first argument is accepted; only the comment is checked.
  EXPECT_EQ(service_->FeaturePoint(nullptr, "c"), QZE_OK);
  EXPECT_EQ(service_->DebugPoint(nullptr), QZE_OK);

  // Queued reads the rows without removing them, so the counts hold between calls.
  const std::vector<kvSuggest> suggests = Queued<kvSuggest>();
  ASSERT_EQ(suggests.size(), 2u);
  EXPECT_EQ(suggests[0].suggest, "abcd");
  EXPECT_EQ(suggests[1].suggest, "");
  // No answer has been applied yet, so the session fields are still empty or zero.
  EXPECT_EQ(suggests[0].version[0], '\0');
  EXPECT_EQ(suggests[0].prj_id, 0);
  EXPECT_EQ(Queued<kvBugReport>().at(0).bug_rpt, "bug");
  const kvRmtLog log = Queued<kvRmtLog>().at(0);
  EXPECT_EQ(std::string(log.type), std::string(15, 't'));
  EXPECT_EQ(std::string(log.keyword), std::string(31, 'k'));
  EXPECT_EQ(Queued<kvCodePoint>().at(0).line, 12);
  EXPECT_EQ(Queued<kvFeaturePoint>().at(0).comment, "c");
  EXPECT_EQ(Queued<kvDebugPoint>().size(), 1u);
}

// A text and the length passed with it; the length may be negative or reach past an embedded NUL.
struct BadInput {
  const char *name;
  const char *text;
  int len;
};

void PrintTo(const BadInput &c, std::ostream *out) {
  *out << c.name;
}

class ServiceBadInputTest : public ServiceImpTest, public testing::WithParamInterface<BadInput> {};

// Both report kinds must refuse the same input and leave the queue untouched.
TEST_P(ServiceBadInputTest, IsRefusedAndNothingQueued) {
  servicetest::SetServer(DeadServer());
  const tvx_start_param param = servicetest::StartParam();
  ASSERT_EQ(service_->Start(&param), QZE_OK);
  EXPECT_EQ(service_->SetSuggest(GetParam().text, GetParam().len), QZE_INVALID_PARAMTER);
  EXPECT_EQ(service_->SetBugReport(GetParam().text, GetParam().len), QZE_INVALID_PARAMTER);
  EXPECT_TRUE(Queued<kvSuggest>().empty());
  EXPECT_TRUE(Queued<kvBugReport>().empty());
}

// The NUL cases count the NUL inside the length: "T80-0000035" has 11 characters, then the NUL and
// 9 more make 21, and "abc\0" with length 4 ends in it.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ServiceBadInputTest,
    testing::Values(BadInput{"null_with_length", nullptr, 4}, BadInput{"negative", "abc", -1},
                    BadInput{"null_negative", nullptr, -5},
                    BadInput{"nul_within_length", "T80-0000035\0after-nul", 21},
                    BadInput{"nul_last_byte", "abc\0", 4}),
    [](const testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

TEST_F(ServiceImpTest, AcceptedAnswerIsAppliedAndTheQueueDelivered) {
  kvRmtLogResp plain{};
  kvProgBehaviorResp behaved{};
  // After the connect exchange the peer answers the next two lines in turn, then stays silent so
  // the connection stays open.
  PeerScript script = Connect(Accepted());
  for (int i = 0; i < 2; ++i) {
    script.push_back(PeerStep::ExpectLine());
    script.push_back(PeerStep::Send(i == 0 ? KvlLine(plain) : KvlLine(behaved)));
  }
  script.push_back(PeerStep::Silent());
  LoopbackPeer peer({script});
  ASSERT_NO_FATAL_FAILURE(StartAgainst(peer));
  // Queued after Start, so the log may travel before or after the start record.
  ASSERT_EQ(service_->RmtLog("info", "key", "hello"), QZE_OK);
  // Waits until the first connection has received both record classes.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return peer.Received(0).find("kvProgBehavior") != std::string::npos &&
           peer.Received(0).find("kvRmtLog") != std::string::npos;
  })) << peer.Received(0);
  // Both rows gone from the file, not just out of the worker's hands.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return servicetest::QueueRows(QueuePath()).empty(); }));

  // Both delivered lines carry the answer's session.
  bool saw_log = false;
  bool saw_start = false;
  const std::string received = peer.Received(0);
  // Splits the received text on CRLF; a last piece without CRLF runs to the end, so "a\r\nb" gives
  // "a" and then "b".
  for (size_t begin = 0; begin < received.size();) {
    const size_t end = received.find("\r\n", begin);
    const std::string line = received.substr(begin, end - begin);
    begin = end == std::string::npos ? received.size() : end + 2;
    kvRmtLog log{};
    kvProgBehavior start{};
    // FromKvl succeeds only for its own record class, so each line is tried as a log first and
    // then as a behavior record.
    if (FromKvl(line, &log)) {
      saw_log = true;
      EXPECT_EQ(memcmp(&log.sid, &kSid, sizeof log.sid), 0);
      // prj_id 8 comes from the Accepted answer and the version from the start record.
      EXPECT_EQ(log.prj_id, 8);
      EXPECT_STREQ(log.version, "1.2");
      EXPECT_EQ(log.text, "hello");
    } else if (FromKvl(line, &start)) {
      saw_start = true;
      EXPECT_EQ(memcmp(&start.sid, &kSid, sizeof start.sid), 0);
      // BHV_START with login 7, program 9 and life cycle 5, all taken from the Accepted answer.
      EXPECT_EQ(start.behavior, BHV_START);
      EXPECT_EQ(start.login_id, 7);
      EXPECT_EQ(start.prg_id, 9);
      EXPECT_EQ(start.qz_life_cycle, 5);
    }
  }
  EXPECT_TRUE(saw_log);
  EXPECT_TRUE(saw_start);
  // The answer is also stored: ids in the system table, and srv_net_kvl from the answer's
  // srv_addr_kvl_updater.
  tb_system *system = service_->Database()->GetSystem();
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->login_id, 7);
  EXPECT_EQ(system->prj_id, 8);
  EXPECT_EQ(system->prg_id, 9);
  EXPECT_STREQ(system->srv_net_kvl, "127.0.0.1:9");
  EXPECT_EQ(service_->Stop(), QZE_OK);
}

// What happens to a queued row with each form of answer.
struct AnswerCase {
  const char *name;
  PeerScript answer;
  bool row_kept;
  int last_srv_error;
};

// An answer that parses but carries an error code; its case expects the row removed and no server
// error kept.
kvRmtLogResp ErrorAnswer() {
  kvRmtLogResp resp{};
  resp.err.code = QZE_FORBIDDEN;
  return resp;
}

void PrintTo(const AnswerCase &c, std::ostream *out) {
  *out << c.name;
}

class ServiceAnswerTest : public ServiceImpTest, public testing::WithParamInterface<AnswerCase> {};

// The peer answers the connect and the start record, then gives the remote log the case's answer.
TEST_P(ServiceAnswerTest, DecidesTheRow) {
  PeerScript script = Connect(Accepted());
  script.push_back(PeerStep::ExpectLine());  // the start record
  script.push_back(PeerStep::Send(KvlLine(kvProgBehaviorResp{})));
  script.push_back(PeerStep::ExpectLine());  // the remote log
  for (const PeerStep &step : GetParam().answer) script.push_back(step);
  script.push_back(PeerStep::Silent());
  LoopbackPeer peer({script});
  ASSERT_NO_FATAL_FAILURE(StartAgainst(peer));
  // Queued once the start record has gone, so the log is the next exchange.
  ASSERT_TRUE(PeerSaw(peer, "kvProgBehavior"));
  ASSERT_EQ(service_->RmtLog("info", "key", "hello"), QZE_OK);
  ASSERT_TRUE(PeerSaw(peer, "kvRmtLog"));
  // The exchange has ended when the row is gone from the file, or back in
  // the queue (a Stop meanwhile would cut it short).
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    // QueueRows reads the file on its own connection and reports the status by its item name.
    const std::vector<servicetest::QueueRow> rows = servicetest::QueueRows(QueuePath());
    return GetParam().row_kept ? rows.size() == 1 && rows[0].status == "ST_KVL_NORMAL"
                               : rows.empty();
  })) << "the row is still PENDING or in the wrong state";
  EXPECT_EQ(service_->Stop(), QZE_OK);
  // After Stop, a kept row is queued again and Queued finds it.
  EXPECT_EQ(Queued<kvRmtLog>().size(), GetParam().row_kept ? 1u : 0u);
  // A parsed answer, even one with an error code, leaves 0; an unparsable line or a closed
  // connection leaves QZE_BAD_RESPONSE.
  EXPECT_EQ(service_->GetLastSrvError(), GetParam().last_srv_error);
}

// plain and error remove the row; unparsable and closed put it back with status ST_KVL_NORMAL.
INSTANTIATE_TEST_SUITE_P(
    Answers, ServiceAnswerTest,
    testing::Values(AnswerCase{"plain", {PeerStep::Send(KvlLine(kvRmtLogResp{}))}, false, 0},
                    AnswerCase{"error", {PeerStep::Send(KvlLine(ErrorAnswer()))}, false, 0},
                    AnswerCase{
                        "unparsable", {PeerStep::Send("no such line\n")}, true, QZE_BAD_RESPONSE},
                    AnswerCase{"closed", {PeerStep::Close()}, true, QZE_BAD_RESPONSE}),
    [](const testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });

TEST_F(ServiceImpTest, ReportsDoNotWaitForTheNetwork) {
  // The peer reads the connect request and never answers it.
  LoopbackPeer peer({{PeerStep::Expect(kPreface), PeerStep::ExpectLine(), PeerStep::Silent()}});
  ASSERT_NO_FATAL_FAILURE(StartAgainst(peer));
  ASSERT_TRUE(PeerSaw(peer, "kvTovixConnect"));
  // The worker is inside the exchange now; the report still goes through.
  EXPECT_EQ(service_->RmtLog("info", "key", "while waiting"), QZE_OK);
  // The row is written at once even though the worker is still blocked in the connect exchange.
  EXPECT_EQ(Queued<kvRmtLog>().size(), 1u);
  // Only the first connection was made; the worker never reconnected.
  EXPECT_EQ(peer.Accepted(), 1u);
}

// What the host callback last saw, with a counter that the callback raises per event.
struct Forbidden {
  std::atomic<int> events{0};
  int code = -1;
  std::string text;
  void *user_data = nullptr;
};

TEST_F(ServiceImpTest, ForbidRaisesOneEventAndEndsTheWorker) {
  kvTovixConnectResp refused = Accepted();
  // The same answer with an error code makes the connect a refusal.
  refused.err.code = QZE_NO_RIGHT;
  LoopbackPeer peer({Connect(refused)});

  // static because the callback is a captureless lambda, which converts to a plain function
  // pointer and so can reach it only this way.
  static Forbidden seen;
  tvx_start_param param = servicetest::StartParam();
  param.user_data = &seen;
  param.callback = [](int event, void *data, void *user_data) {
    auto *info = static_cast<tvx_error_info *>(data);
    // Adding 1 per error event and 100 per any other event makes a total of exactly 1 mean one
    // error event and nothing else.
    seen.events += event == QZ_MSG_ERROR ? 1 : 100;
    seen.code = info->code;
    seen.text = info->text;
    seen.user_data = user_data;
    return 0;
  };
  ASSERT_NO_FATAL_FAILURE(StartAgainst(peer, param));
  // Waits for the first event; the checks after Stop show that no second one followed.
  ASSERT_TRUE(testsupport::WaitUntil([] { return seen.events.load() > 0; }));
  EXPECT_EQ(service_->Stop(), QZE_OK);
  EXPECT_EQ(seen.events.load(), 1);
  EXPECT_EQ(seen.code, QZE_NO_RIGHT);
  // The event's text is the error code's name.
  EXPECT_EQ(seen.text, "QZE_NO_RIGHT");
  EXPECT_EQ(seen.user_data, &seen);
  // A refusal ends the worker: no second connection is made.
  EXPECT_EQ(peer.Accepted(), 1u);
  EXPECT_EQ(service_->GetLastSrvError(), QZE_NO_RIGHT);
}

TEST_F(ServiceImpTest, FailedSendsWaitForTheRetryPause) {
  // Every connection after the first is accepted and closed at once.
  std::vector<PeerScript> scripts{Connect(Accepted())};
  scripts[0].push_back(PeerStep::ExpectLine());
  scripts[0].push_back(PeerStep::Close());
  // The added scripts are empty, and the peer accepts and closes each such connection at once.
  scripts.resize(40);
  LoopbackPeer peer(scripts);
  ASSERT_NO_FATAL_FAILURE(StartAgainst(peer));
  // A second connection means the first one closed after the start record and the worker has
  // reconnected once.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return peer.Accepted() >= 2; }));
  const auto begin = std::chrono::steady_clock::now();
  // Twenty rows queued while every connection fails.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(service_->RmtLog("t", "k", "queued"), QZE_OK);
  std::this_thread::sleep_for(2500ms);
  // One retry pause is 3 s: a spinning drain would have used up the scripts.
  EXPECT_LE(peer.Accepted(), 3u);
  EXPECT_EQ(service_->Stop(), QZE_OK);
  // Stop does not wait out the pause; the whole test stays well under 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  // Nothing was delivered, so all twenty rows remain queued.
  EXPECT_EQ(Queued<kvRmtLog>().size(), 20u);
}

// The life-cycle number belongs to the process: a service made after another
// one ended sends the number its predecessor was given.
TEST_F(ServiceImpTest, LifeCycleOutlivesTheService) {
  kvTovixConnectResp answer = Accepted();
  // The first service is given 42.
  answer.qz_life_cycle = 42;
  PeerScript script = Connect(answer);
  script.push_back(PeerStep::ExpectLine());  // the start record
  script.push_back(PeerStep::Silent());
  LoopbackPeer first({script});
  LoopbackPeer second({script});
  std::vector<int32_t> sent;
  for (LoopbackPeer *peer : {&first, &second}) {
    // The first service is stopped and a new one made before the second peer is used.
    if (peer == &second) {
      EXPECT_EQ(service_->Stop(), QZE_OK);
      service_ = std::make_shared<CQZServiceImp>(servicetest::Root(), xml_.get());
    }
    ASSERT_NO_FATAL_FAILURE(StartAgainst(*peer));
    ASSERT_TRUE(PeerSaw(*peer, "kvProgBehavior"));
    const std::string received = peer->Received(0);
    // The connect request is the first line after the preface.
    const size_t begin = received.find(kPreface) + kPreface.size();
    kvTovixConnect request{};
    ASSERT_TRUE(FromKvl(received.substr(begin, received.find("\r\n", begin) - begin), &request));
    sent.push_back(request.qz_life_cycle);
  }
  // The first service has no earlier number in the process and sends 0; the new service sends the
  // 42 its predecessor was given.
  const std::vector<int32_t> expected = {0, 42};
  EXPECT_EQ(sent, expected);
}

TEST_F(ServiceImpTest, PingsCarryTheSession) {
  kvTovixConnectResp answer = Accepted();
  // A ping period of 0 makes the worker ping right after the start record is answered.
  answer.ping_period_sec = 0;
  PeerScript script = Connect(answer);
  script.push_back(PeerStep::ExpectLine());  // the start record
  script.push_back(PeerStep::Send(KvlLine(kvProgBehaviorResp{})));
  script.push_back(PeerStep::ExpectLine());  // a ping
  script.push_back(PeerStep::Send(KvlLine(kvPingResp{})));
  script.push_back(PeerStep::Silent());
  LoopbackPeer peer({script});
  ASSERT_NO_FATAL_FAILURE(StartAgainst(peer));
  ASSERT_TRUE(PeerSaw(peer, "kvPing"));
  const std::string received = peer.Received(0);
  // The received text ends "\r\n<ping>\r\n"; searching back from size-3 skips the last CRLF and
  // finds the one before the ping.
  const size_t at = received.rfind("\r\n", received.size() - 3);
  kvPing ping{};
  ASSERT_TRUE(FromKvl(received.substr(at + 2), &ping)) << received;
  EXPECT_EQ(memcmp(&ping.sid, &kSid, sizeof ping.sid), 0);
  // The first ping has index 0.
  EXPECT_EQ(ping.idx, 0);
}

}  // namespace

namespace {

// Serves one fixed response to every request on 127.0.0.1 and counts them.
class HttpStub {
 public:
  // Binds to port 0 on loopback so the system picks a free port, read back by getsockname; the
  // port stays 0 if any step fails.
  explicit HttpStub(std::string response) : response_(std::move(response)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    // The serving thread starts only after the socket is listening or has failed.
    thread_ = std::thread([this] { Run(); });
  }
  // Run polls in 50 ms steps and checks stop_ each time, so the join returns soon after stop_ is
  // set.
  ~HttpStub() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/QzUpdater"; }
  int Gets() const { return gets_.load(); }

  // Content-Length and Connection: close let the client tell where the body ends.
  static std::string Response(int status, const std::string &body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  // Accepts one connection at a time, reads the head up to the blank line, counts it if it starts
  // with GET, and sends the same response whatever was asked.
  void Run() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) != 1) continue;
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string head;
      char block[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd in{conn, POLLIN, 0};
        // A client silent for 5 s or a closed connection ends the read with whatever head has
        // come.
        if (poll(&in, 1, 5000) != 1) break;
        const ssize_t got = recv(conn, block, sizeof block, 0);
        if (got <= 0) break;
        head.append(block, static_cast<size_t>(got));
      }
      if (head.rfind("GET ", 0) == 0) ++gets_;
      // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in the test
      // process.
      send(conn, response_.data(), response_.size(), MSG_NOSIGNAL);
      // Shutting the write side first signals the end of the response before the socket is closed.
      shutdown(conn, SHUT_WR);
      close(conn);
    }
  }

  std::string response_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> gets_{0};
  std::thread thread_;
};

// The MD5 of the bytes in CEasyMD5's text form, as an answer's md5_update_exe carries it.
std::string Md5Of(const std::string &bytes) {
  char text[CEasyMD5::kTextSize] = {};
  CEasyMD5::HashTo(bytes.data(), static_cast<int64_t>(bytes.size()), text);
  return text;
}

// One updater download: what the stub answers, the md5 the connect answer announces, and the
// outcome expected.
struct DownloadCase {
  const char *name;
  int allow_mode;
  int status;
  std::string body;
  std::string md5;  // the answer's md5_update_exe
  bool replaced;
  bool retried;  // the worker stays on the step and fetches again
};

void PrintTo(const DownloadCase &c, std::ostream *out) {
  *out << c.name;
}

// The downloaded updater's content; a shell script, so the file can run.
const std::string kNewUpdater = "#!/bin/sh\necho new updater\n";

class ServiceUpdaterTest : public ServiceImpTest,
                           public testing::WithParamInterface<DownloadCase> {};

// The updater's place in the host folder, filled with text.
void WriteFileWithMode(const std::string &path, const char *text, mode_t mode) {
  FILE *file = fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs(text, file);
  fclose(file);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST_P(ServiceUpdaterTest, ReplacesOnlyAMatchingDownload) {
  const DownloadCase &c = GetParam();
  service::SetHostFolder(dir());
  const std::string updater = dir() + "/QzUpdater";
  // The old updater, with mode 0700, which every case checks afterwards.
  WriteFileWithMode(updater, "old", 0700);
  HttpStub http(HttpStub::Response(c.status, c.body));
  kvTovixConnectResp answer = Accepted();
  // The answer permits the updater download only when allow_mode holds ALLOW_UDP_UPDATE_EXE.
  answer.allow_mode = static_cast<AllowUpdateFlags>(c.allow_mode);
  snprintf(answer.md5_update_exe, sizeof answer.md5_update_exe, "%s", c.md5.c_str());
  answer.url_file_update_exe = http.Url();
  PeerScript script = Connect(answer);
  script.push_back(PeerStep::ExpectLine());  // the start record, once past the step
  script.push_back(PeerStep::Send(KvlLine(kvProgBehaviorResp{})));
  script.push_back(PeerStep::Silent());
  LoopbackPeer peer({script});
  ASSERT_NO_FATAL_FAILURE(StartAgainst(peer));
  // A rejected download leaves the worker on the step, so a second GET proves it retried;
  // otherwise the start record shows the worker has moved past the step.
  if (c.retried) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return http.Gets() >= 2; }));
  } else {
    ASSERT_TRUE(PeerSaw(peer, "kvProgBehavior"));
    // One GET when replaced; none when the md5 is empty or the download is not allowed.
    EXPECT_EQ(http.Gets(), c.replaced ? 1 : 0);
  }
  EXPECT_EQ(service_->Stop(), QZE_OK);
  // The updater path is the host folder's QzUpdater.
  EXPECT_EQ(service_->UpdaterPath(), updater);
  EXPECT_EQ(testsupport::ReadFile(updater), c.replaced ? kNewUpdater : "old");
  struct stat st {};
  ASSERT_EQ(stat(updater.c_str(), &st), 0);
  // The old file's mode survives in every case, also when the content was replaced.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // No temporary .download file remains, whether the download succeeded or not.
  EXPECT_FALSE(std::filesystem::exists(updater + ".download"));
}

// matching replaces the file; a wrong md5 or a 404 is retried; an empty md5 or a missing
// permission skips the download.
INSTANTIATE_TEST_SUITE_P(
    Downloads, ServiceUpdaterTest,
    testing::Values(
        DownloadCase{"matching", ALLOW_UDP_UPDATE_EXE, 200, kNewUpdater, Md5Of(kNewUpdater), true,
                     false},
        DownloadCase{"other_md5", ALLOW_UDP_UPDATE_EXE, 200, kNewUpdater, Md5Of("another"), false,
                     true},
        DownloadCase{"not_found", ALLOW_UDP_UPDATE_EXE, 404, "", Md5Of(kNewUpdater), false, true},
        DownloadCase{"no_md5", ALLOW_UDP_UPDATE_EXE, 200, kNewUpdater, "", false, false},
        DownloadCase{"not_allowed", ALLOW_UDP_HOST_PROGRAM, 200, kNewUpdater, Md5Of(kNewUpdater),
                     false, false}),
    [](const testing::TestParamInfo<DownloadCase> &info) { return std::string(info.param.name); });

// With no old file to take a mode from, the new updater at the answer's relative path is made
// 0755.
TEST_F(ServiceImpTest, NewUpdaterIsExecutable) {
  service::SetHostFolder(dir());
  HttpStub http(HttpStub::Response(200, kNewUpdater));
  kvTovixConnectResp answer = Accepted();
  answer.allow_mode = ALLOW_UDP_UPDATE_EXE;
  snprintf(answer.md5_update_exe, sizeof answer.md5_update_exe, "%s", Md5Of(kNewUpdater).c_str());
  answer.url_file_update_exe = http.Url();
  answer.path_rlt_update_exe = "bin/up";
  // The updater goes into dir()/bin, so that folder is made first.
  std::filesystem::create_directory(dir() + "/bin");
  PeerScript script = Connect(answer);
  script.push_back(PeerStep::ExpectLine());
  script.push_back(PeerStep::Silent());
  LoopbackPeer peer({script});
  ASSERT_NO_FATAL_FAILURE(StartAgainst(peer));
  // The start record follows the updater step, so once it has come the file is in place.
  ASSERT_TRUE(PeerSaw(peer, "kvProgBehavior"));
  struct stat st {};
  ASSERT_EQ(stat((dir() + "/bin/up").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(testsupport::ReadFile(dir() + "/bin/up"), kNewUpdater);
}

// A relative updater path, the path expected below the host folder, and whether it is refused with
// an error line.
struct PathCase {
  const char *name;
  const char *relative;
  const char *expected;  // below the host folder
  bool refused;
};

void PrintTo(const PathCase &c, std::ostream *out) {
  *out << c.name;
}

// The updater path made of a relative one below dir()/host/, and the ERROR
// lines the library's log got meanwhile.
class UpdaterPathFixture : public testsupport::TempDirTest {
 protected:
  // The trailing slash lets the relative path be appended directly.
  std::string Host() const { return dir() + "/host/"; }

  // Logs to dir()/qz_dll.log only for the call to the static ConfinedUpdaterPath, then counts
  // every "ERROR" in that file.
  std::string Confine(const char *relative, size_t *errors) {
    ILogFactory *logs = servicetest::Root()->GetLogFactory();
    IEasyLog *log = logs ? logs->OpenLog((dir() + "/qz_dll.log").c_str(), 2) : nullptr;
    EXPECT_NE(log, nullptr);
    service::SetLog(log);
    std::filesystem::create_directory(Host());
    const std::string path = CQZServiceImp::ConfinedUpdaterPath(Host(), relative);
    service::SetLog(nullptr);
    const std::string text = testsupport::ReadFile(dir() + "/qz_dll.log");
    *errors = 0;
    // Searching again from at + 1 counts each occurrence once.
    for (size_t at = text.find("ERROR"); at != std::string::npos; at = text.find("ERROR", at + 1)) {
      ++*errors;
    }
    return path;
  }
};

class UpdaterPathTest : public UpdaterPathFixture, public testing::WithParamInterface<PathCase> {};

TEST_P(UpdaterPathTest, StaysInTheHostFolder) {
  size_t errors = 0;
  EXPECT_EQ(Confine(GetParam().relative, &errors), Host() + GetParam().expected);
  EXPECT_EQ(errors, GetParam().refused ? 1u : 0u);
}

// A refused path falls back to "QzUpdater" with one ERROR line; an empty path gets the same
// default without an error.
INSTANTIATE_TEST_SUITE_P(
    Paths, UpdaterPathTest,
    testing::Values(PathCase{"empty", "", "QzUpdater", false},
                    PathCase{"plain", "QzUp", "QzUp", false},
                    PathCase{"below", "tools/QzUp", "tools/QzUp", false},
                    PathCase{"absolute", "/usr/bin/env", "QzUpdater", true},
                    PathCase{"parent", "../QzUp", "QzUpdater", true},
                    PathCase{"climbing_out", "tools/../../QzUp", "QzUpdater", true},
                    PathCase{"backslash_parent", "..\\QzUp", "QzUpdater", true},
                    PathCase{"backslash_absolute", "\\QzUp", "QzUpdater", true},
                    PathCase{"empty_part", "tools//QzUp", "QzUpdater", true},
                    PathCase{"drive", "C:\\QzUp", "QzUpdater", true}),
    [](const testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

// The whole path must fit 511 characters; a longer one is refused like any
// other rather than becoming an empty path.
struct PathLengthCase {
  const char *name;
  size_t total;  // characters of the joined path
  bool refused;
};

void PrintTo(const PathLengthCase &c, std::ostream *out) {
  *out << c.name;
}

class UpdaterPathLengthTest : public UpdaterPathFixture,
                              public testing::WithParamInterface<PathLengthCase> {};

TEST_P(UpdaterPathLengthTest, TooLongIsRefusedNeverEmptied) {
  // The relative part must be at least two characters long.
  ASSERT_LT(Host().size() + 1, GetParam().total);
  // The relative part gets total minus the host length, so the joined path has exactly total
  // characters.
  std::string relative(GetParam().total - Host().size(), 'u');
  // Names of at most 200 characters, none empty.
  for (size_t at = 200; at + 1 < relative.size(); at += 201) relative[at] = '/';
  size_t errors = 0;
  const std::string path = Confine(relative.c_str(), &errors);
  // A refused path becomes the default, never an empty one.
  EXPECT_EQ(path, Host() + (GetParam().refused ? "QzUpdater" : relative));
  EXPECT_EQ(errors, GetParam().refused ? 1u : 0u);
}

// Joined paths of 510 and 511 characters are kept; 512 and more are refused.
INSTANTIATE_TEST_SUITE_P(Lengths, UpdaterPathLengthTest,
                         testing::Values(PathLengthCase{"fits_510", 510, false},
                                         PathLengthCase{"fits_511", 511, false},
                                         PathLengthCase{"over_512", 512, true},
                                         PathLengthCase{"over_1023", 1023, true},
                                         PathLengthCase{"over_1024", 1024, true}),
                         [](const testing::TestParamInfo<PathLengthCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// The worker's chain after the updater check. The "updater" is a script in
// the host folder that records its arguments, so the start itself is seen.
struct ChainCase {
  // The case name, the answer's extra permissions, and what the chain is expected to do with them.
  const char *name;
  int allow_mode;
  bool hold_instance;  // an updater already holds the instance name
  bool registered;
  bool ipc_server;
  bool updater_started;
};

void PrintTo(const ChainCase &c, std::ostream *out) {
  *out << c.name;
}

// The "updater" script appends its arguments to started.txt next to itself, so a started updater
// leaves that file behind.
class ServiceChainTest : public ServiceImpTest, public testing::WithParamInterface<ChainCase> {
 protected:
  void SetUp() override {
    ServiceImpTest::SetUp();
    service::SetHostFolder(dir());
    WriteFileWithMode(dir() + "/QzUpdater",
                      "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/started.txt\"\n", 0755);
  }
  void TearDown() override {
    ServiceImpTest::TearDown();
    // The host folder is cleared so later tests do not use this one.
    service::SetHostFolder("");
  }
  // Names of this process alone: test processes run side by side.
  const std::string login_ = "chain" + std::to_string(getpid());
  const std::string ipc_name_ = "chain-ipc-" + std::to_string(getpid());
};

TEST_P(ServiceChainTest, RegistersServesAndStartsAsAllowed) {
  const ChainCase &c = GetParam();
  kvTovixConnectResp answer = Accepted();
  snprintf(answer.ipc_tovix_srv, sizeof answer.ipc_tovix_srv, "%s", ipc_name_.c_str());
  // The timeout of 5 is clamped to 30 in the registered host record.
  answer.ipc_mem_size = 0x100000;
  answer.ipc_timeout_sec = 5;
  // ALLOW_UDP_TOVIX_DLL is always added; the host record reports it as b_allow_udp_tovix_dll.
  answer.allow_mode = static_cast<AllowUpdateFlags>(c.allow_mode | ALLOW_UDP_TOVIX_DLL);
  PeerScript script = Connect(answer);
  // Two lines are answered, the start record and the report, then the connection stays open.
  for (int i = 0; i < 2; ++i) {
    script.push_back(PeerStep::ExpectLine());
    script.push_back(PeerStep::Send(KvlLine(kvRmtLogResp{})));
  }
  script.push_back(PeerStep::Silent());
  LoopbackPeer peer({script});

  // The instance name the registered start record must carry, built from the login and the
  // project.
  const std::string instance = "updater-" + login_ + "-demo";
  plat::InstanceLock running_updater;
  // Holding the name stands for an updater already running: the program is still registered, but
  // no IPC server is made and no updater started.
  if (c.hold_instance) {
    ASSERT_TRUE(running_updater.Acquire(instance.c_str()));
  }

  ASSERT_NO_FATAL_FAILURE(StartAgainst(peer, servicetest::StartParam(login_.c_str())));
  // The report is queued so that its arrival at the peer marks the end of the chain.
  ASSERT_EQ(service_->RmtLog("info", "key", "after the chain"), QZE_OK);
  // The chain runs before the send loop: once the report arrives it is over.
  ASSERT_TRUE(PeerSaw(peer, "kvRmtLog"));

  EXPECT_EQ(service_->IpcServer() != nullptr, c.ipc_server);
  const std::string started = dir() + "/started.txt";
  if (c.updater_started) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !testsupport::ReadFile(started).empty(); }));
    // The updater is started with the database path as its only argument.
    EXPECT_EQ(testsupport::ReadFile(started), service::DatabasePath() + "\n");
  } else {
    EXPECT_FALSE(std::filesystem::exists(started));
  }

  tb_host_program row{};
  // AcceptAttachedHostProgram tells whether a host program row exists, and with it whether the
  // program was registered.
  ASSERT_EQ(service_->Database()->AcceptAttachedHostProgram(&row), c.registered);
  if (!c.registered) return;
  EXPECT_EQ(row.process_id, static_cast<uint32_t>(getpid()));
  QZUpdateStart start{};
  // The row holds the updater's start record and the host record as KVL text.
  ASSERT_TRUE(FromKvl(row.start_param, &start)) << row.start_param;
  EXPECT_EQ(start.mode, UDP_MODE_UPDATE);
  EXPECT_EQ(start.instance_mutex, instance);
  EXPECT_EQ(start.ipc_srv, ipc_name_);
  EXPECT_EQ(start.ipc_mem_size, 0x100000);
  EXPECT_EQ(start.login, login_);
  // The start record carries the identity from the service's start record.
  EXPECT_STREQ(start.iden_prog, "box-1");
  QZHostProgram host{};
  ASSERT_TRUE(FromKvl(row.host_param, &host)) << row.host_param;
  // The answer's 5, 0 and 10, clamped.
  EXPECT_EQ(host.ipc_timeout_sec, 30);
  // sleep_sec_conn 0 is raised to 1 and max_block_sec 10 to 30.
  EXPECT_EQ(host.sleep_sec_conn, 1);
  EXPECT_EQ(host.max_block_sec, 30);
  EXPECT_TRUE(host.b_allow_udp_tovix_dll);
  EXPECT_EQ(host.host_process_id, static_cast<uint32_t>(getpid()));
  EXPECT_STREQ(host.srv_kvl_address, "127.0.0.1:9");
  // work_dir has no trailing slash, dir_host_bin has one.
  EXPECT_EQ(std::string(host.work_dir), dir());
  EXPECT_EQ(std::string(host.dir_host_bin), dir() + "/");
  EXPECT_EQ(host.tovix_ver_num, 1);
}

// Without ALLOW_UDP_HOST_PROGRAM nothing in the chain runs.
INSTANTIATE_TEST_SUITE_P(
    Chain, ServiceChainTest,
    testing::Values(ChainCase{"not_allowed", 0, false, false, false, false},
                    ChainCase{"allowed", ALLOW_UDP_HOST_PROGRAM, false, true, true, true},
                    ChainCase{"updater_runs", ALLOW_UDP_HOST_PROGRAM, true, true, false, false}),
    [](const testing::TestParamInfo<ChainCase> &info) { return std::string(info.param.name); });

TEST_F(ServiceImpTest, StopDuringTheUpdaterCheckSkipsTheChain) {
  service::SetHostFolder(dir());
  kvTovixConnectResp answer = Accepted();
  // A new updater that cannot be fetched keeps the worker in its check loop.
  answer.allow_mode = static_cast<AllowUpdateFlags>(ALLOW_UDP_HOST_PROGRAM | ALLOW_UDP_UPDATE_EXE);
  snprintf(answer.md5_update_exe, sizeof answer.md5_update_exe, "%s",
           "0123456789abcdef0123456789abcdef");
  answer.url_file_update_exe = "http://" + DeadServer() + "/QzUpdater";
  LoopbackPeer peer({Connect(answer)});
  ASSERT_NO_FATAL_FAILURE(
      StartAgainst(peer, servicetest::StartParam(("stop" + std::to_string(getpid())).c_str())));
  // A non-empty updater path shows the worker is inside the check.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return service_->UpdaterPath() != ""; }));
  // Stop during the check ends the worker before the chain.
  EXPECT_EQ(service_->Stop(), QZE_OK);
  tb_host_program row{};
  // No registration and no IPC server follow.
  EXPECT_FALSE(service_->Database()->AcceptAttachedHostProgram(&row));
  EXPECT_EQ(service_->IpcServer(), nullptr);
  service::SetHostFolder("");
}

}  // namespace
}  // namespace service_imp_test
