/*
 * Tests CKvlSession, a client that connects over TCP to the kvl server named by the
 * TOVIX_KVL_SERVER setting, writes a preface, and exchanges one text record per line. Each test
 * scripts a LoopbackPeer with steps such as expecting the preface or a line, sending bytes,
 * staying silent or closing. The test then points the setting at that peer, drives the session and
 * checks three things: what the session returned, what the peer received, and the lines caught by
 * RecordingLog. Every session made by the fixture shares its lock, log, life-cycle counter and
 * stop flag. Records are turned into kvl text and back through the one process-wide root, so both
 * sides encode the same way.
 */
#include "kvl_session.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/easy_socket.h"
#include "datamodel/packages.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "loopback_peer.h"
#include "common/machine_id.h"
#include "platform/thread.h"
#include "service_imp_test_util.h"
#include "strova/log.h"
#include "strova/metadata.h"
#include "strova_root.h"
#include "temp_dir.h"
#include "test_clock.h"

namespace kvl_session_test {
namespace {

using testsupport::LoopbackPeer;
using testsupport::PeerStep;
using namespace std::chrono_literals;

// Bytes that open every connection before any record; tests strip them from the front of what the
// peer received before splitting lines.
const std::string kPreface = "kvl protocol\r\n";
// Through the root's clock this becomes the connect request's time_of_client, and each ping
// carries it as client_time.
constexpr time_t kNow = 1700000123;  // the framework clock of these tests

// One root for the process, on the test clock: the XML layer keeps the
// first root it meets, and answers decode through it.
IStrovaRoot *Root() {
  // A function-local static is built once, on the first call, so every later call returns the same
  // root.
  static IStrovaRoot *const root = servicetest::NewRootWithPackages(kNow);
  return root;
}

// A record as the kvl line a server would send (without the LF).
template <class R>
std::string KvlLine(const R &record) {
  // Received lines are compared byte for byte with this text, so the session and the test must
  // encode through the same root.
  return servicetest::KvlText(record, Root());
}

// Yields nullopt when the line does not decode into R, so a test can check that a sent line is a
// well-formed record of that class without matching every field.
template <class R>
std::optional<R> FromLine(const std::string &line) {
  // Value-initialised, so any field the line does not name stays zero.
  R record{};
  if (!servicetest::FromKvl(line, &record, Root())) return std::nullopt;
  return record;
}

// The lines a connection carried, split at CR LF.
std::vector<std::string> Lines(const std::string &bytes) {
  std::vector<std::string> lines;
  // A trailing piece without CR LF still becomes a line, and a final CR LF adds no empty one. For
  // example, "a\r\nb\r\n" gives "a" and "b", then begin reaches 6, the size, and the loop stops.
  for (size_t begin = 0; begin < bytes.size();) {
    size_t end = bytes.find("\r\n", begin);
    if (end == std::string::npos) end = bytes.size();
    lines.push_back(bytes.substr(begin, end - begin));
    begin = end + 2;
  }
  return lines;
}

// Every field is distinct so it can be traced. qz_life_cycle 42 shows up in the shared counter and
// b_stop_srv_con sets the stop flag to 1. The description holds a comma and quotes, so it only
// round-trips if the encoding quotes it.
kvTovixConnectResp AcceptedAnswer() {
  kvTovixConnectResp resp{};
  resp.qz_life_cycle = 42;
  resp.login_id = 7;
  resp.prj_id = 8;
  resp.prg_id = 9;
  resp.ping_period_sec = 60;
  // snprintf cuts at sizeof server minus one and always ends the array with NUL.
  snprintf(resp.server, sizeof resp.server, "%s", "kvl-test");
  resp.url_download_frag = "http://127.0.0.1/frag";
  resp.err.b_stop_srv_con = true;
  resp.err.type = QZET_MSGBOX;
  resp.err.description = "stop for now, \"please\"";
  return resp;
}

// idx differs between tests; sent lines are checked against KvlLine of this exact record.
kvPing Ping(int idx) {
  kvPing ping{};
  ping.idx = idx;
  ping.client_time = static_cast<int32_t>(kNow);
  return ping;
}

// Counts the entries of /proc/self/fd. While the directory is open, that includes "." and ".." and
// the directory's own descriptor, but tests only compare counts taken the same way, so those
// extras cancel. Gives 0 if the directory cannot be opened.
int OpenDescriptors() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// A loopback port nobody listens on.
std::string DeadAddress() {
  // Binding port 0 lets the kernel pick a free port, and getsockname reads it back. The socket is
  // closed without ever listening, so a connect to that port is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Keeps every line as "<tag>|<text>" ("|<text>" untagged).
class RecordingLog final : public IEasyLog {
 public:
  // compare(0, n, prefix) on a line shorter than the prefix compares the whole line and is
  // non-zero, so short lines are not counted.
  size_t CountStarting(const std::string &prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string &line : lines_) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  // Matches whole lines only, tag included, such as "|" followed by the text of an untagged write.
  bool Has(const std::string &line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string &l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  // Joined with newlines for assertion messages.
  std::string All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string &line : lines_) all += line + "\n";
    return all;
  }

  // Only writes that carry text are recorded. Settings, echo, object writes and clearing report
  // success and keep nothing.
  bool ApplySettings(const EasyLogSettings *) override { return true; }
  const EasyLogSettings *GetSettings() override { return nullptr; }
  void SetEcho(bool) override {}
  bool WriteNewLine() override { return true; }
  bool WriteTagged(const char *tag, const char *text) override { return Add(tag, text); }
  bool Write(const char *text) override { return Add("", text); }
  bool WriteObjectTagged(const char *, const md::md_class *, const void *) override { return true; }
  bool WriteObject(const md::md_class *, const void *) override { return true; }
  bool WriteFormat(const char *fmt, ...) override {
    va_list args;
    va_start(args, fmt);
    const bool ok = WriteFormatV(fmt, args);
    va_end(args);
    return ok;
  }
  bool WriteFormatTagged(const char *tag, const char *fmt, ...) override {
    va_list args;
    va_start(args, fmt);
    const bool ok = WriteFormatTaggedV(tag, fmt, args);
    va_end(args);
    return ok;
  }
  // The first vsnprintf, with a null buffer, measures the text and the second fills it. Each pass
  // needs its own va_copy because a consumed va_list cannot be reused. The +1 lets vsnprintf put
  // its NUL on the string's own terminator, and a negative n, from an encoding error, gives empty
  // text.
  bool WriteFormatTaggedV(const char *tag, const char *fmt, va_list args) override {
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    va_copy(copy, args);
    vsnprintf(text.data(), text.size() + 1, fmt, copy);
    va_end(copy);
    return Add(tag, text.c_str());
  }
  bool WriteFormatV(const char *fmt, va_list args) override {
    return WriteFormatTaggedV("", fmt, args);
  }
  bool Clear() override { return true; }
  const char *GetFilePath() override { return ""; }
  bool IsOpen() override { return true; }

 private:
  // Null tag or text becomes empty. The mutex guards against readers calling from the test thread
  // while another thread writes.
  bool Add(const char *tag, const char *text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::string(tag ? tag : "") + "|" + (text ? text : ""));
    return true;
  }

  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class KvlSessionTest : public testsupport::TempDirTest {
 protected:
  // Fails each test at once when the shared root could not be built.
  void SetUp() override { ASSERT_NE(Root(), nullptr); }

  // Timeout is 3000 ms unless a test lowers it. The four start texts feed the login, project,
  // version and iden_prog fields of the connect request, in that order.
  std::unique_ptr<CKvlSession> MakeSession() {
    auto session = std::make_unique<CKvlSession>(Root(), lock_, &log_, life_, stop_);
    session->limits.timeout_ms = 3000;
    session->SetStartTexts({"alice", "demo", "1.2", "Linux-host-2020-01-01"});
    return session;
  }

  // Overwrites the setting; the session reads it each time it connects, so the next connect goes
  // to this peer.
  static void UsePeer(const LoopbackPeer &peer) {
    setenv("TOVIX_KVL_SERVER", peer.Address().c_str(), 1);
  }

  // One line per failed attempt or exchange. CheckLines counts failed-check lines and ReasonLines
  // counts the lines saying which address failed and why.
  size_t FailLines() const { return log_.CountStarting("ERROR|fail at 'QZServiceImp' - "); }
  size_t CheckLines() const { return log_.CountStarting("ASSERT|QZServiceImp, "); }
  size_t ReasonLines() const { return log_.CountStarting("ERROR|kvl server '"); }

  // Reason for a setting that is not host:port or holds white space.
  static constexpr const char *kMalformed = "malformed address, not host:port without white space";
  const kvPing ping_ = Ping(1);

  // Shared with each session from MakeSession. life_ takes the accepted qz_life_cycle and is sent
  // back in the next request, and stop_ takes the answer's b_stop_srv_con.
  plat::CriticalSection lock_;
  RecordingLog log_;
  std::atomic<int32_t> life_{0};
  std::atomic<uint8_t> stop_{0};
};

// The connect request and two pings share one connection. The second answer arrives in three
// writes with a CR before its LF, so the session must join the pieces and drop the CR.
TEST_F(KvlSessionTest, ConnectRequestAndExchangesShareOneConnection) {
  const kvPing ping = Ping(3);
  LoopbackPeer peer({{
      PeerStep::Expect(kPreface),
      PeerStep::ExpectLine(),
      PeerStep::Send(KvlLine(AcceptedAnswer()) + "\r\n"),
      PeerStep::ExpectLine(),
      // One answer in three segments, with a CR before its LF.
      PeerStep::Send("class=kvPingResp, srv_"),
      PeerStep::Send("time=1234\r"),
      PeerStep::Send("\n"),
      PeerStep::ExpectLine(),
      PeerStep::Send("class=kvPingResp, srv_time=1235\n"),
  }});
  ASSERT_TRUE(peer.Listening());
  UsePeer(peer);
  auto session = MakeSession();

  // Connecting writes the preface; the connect request then sends one line and waits for its
  // answer.
  ASSERT_TRUE(session->ConnectKvlServer()) << log_.All();
  ASSERT_TRUE(session->SendConnectRequest()) << log_.All();
  EXPECT_EQ(session->ConnectAnswer().qz_life_cycle, 42);
  EXPECT_EQ(session->ConnectAnswer().prg_id, 9);
  EXPECT_EQ(session->ConnectAnswer().url_download_frag, "http://127.0.0.1/frag");
  EXPECT_EQ(session->ConnectAnswer().err.description, "stop for now, \"please\"");
  EXPECT_EQ(life_.load(), 42);
  EXPECT_EQ(stop_.load(), 1);

  for (int32_t srv_time : {1234, 1235}) {
    // RequestServer hands back a decoded answer it owns; the guard releases it at the end of each
    // pass.
    md::md_object answer = session->RequestServer(&md::class_of<kvPing>(), &ping);
    md::md_object_guard release(&answer);
    ASSERT_EQ(answer.cls, &md::class_of<kvPingResp>()) << log_.All();
    EXPECT_EQ(static_cast<const kvPingResp *>(answer.obj)->srv_time, srv_time);
  }
  EXPECT_NE(session->Socket(), INVALID_SOCKET);
  const std::string answer_text = KvlLine(session->ConnectAnswer());
  // Destroying the session closes the connection, which lets the peer's script finish before
  // WaitDone.
  session.reset();

  ASSERT_TRUE(peer.WaitDone()) << peer.Failures();
  EXPECT_EQ(peer.Accepted(), 1u);
  const std::string received = peer.Received(0);
  ASSERT_EQ(received.compare(0, kPreface.size(), kPreface), 0) << received;
  const std::vector<std::string> lines = Lines(received.substr(kPreface.size()));
  ASSERT_EQ(lines.size(), 3u) << received;
  // Only decoding is checked here; the request's fields are covered by the next test.
  EXPECT_TRUE(FromLine<kvTovixConnect>(lines[0]).has_value()) << lines[0];
  EXPECT_EQ(lines[1], KvlLine(ping));
  EXPECT_EQ(lines[2], KvlLine(ping));

  // The request and the accepted answer are logged as kvl text.
  EXPECT_TRUE(log_.Has("|" + lines[0])) << log_.All();
  EXPECT_TRUE(log_.Has("|" + answer_text)) << log_.All();
  EXPECT_EQ(FailLines(), 0u) << log_.All();
}

// 100-character start texts are cut to 63, 63, 31 and 63 characters. The request also carries the
// life-cycle number held before connecting and the fixed build fields.
TEST_F(KvlSessionTest, ConnectRequestCarriesBuildFieldsAndCutStartTexts) {
  LoopbackPeer peer({{PeerStep::Expect(kPreface), PeerStep::ExpectLine(),
                      PeerStep::Send(KvlLine(AcceptedAnswer()) + "\n")}});
  ASSERT_TRUE(peer.Listening());
  UsePeer(peer);
  life_ = 5;  // the process-wide number from an earlier connect
  auto session = MakeSession();
  session->SetStartTexts(
      {std::string(100, 'l'), std::string(100, 'p'), std::string(100, 'v'), std::string(100, 'i')});

  ASSERT_TRUE(session->ConnectKvlServer()) << log_.All();
  ASSERT_TRUE(session->SendConnectRequest()) << log_.All();
  ASSERT_TRUE(peer.WaitDone()) << peer.Failures();

  const std::vector<std::string> lines = Lines(peer.Received(0).substr(kPreface.size()));
  ASSERT_EQ(lines.size(), 1u);
  const std::optional<kvTovixConnect> request = FromLine<kvTovixConnect>(lines[0]);
  ASSERT_TRUE(request.has_value()) << lines[0];
  EXPECT_EQ(request->qz_life_cycle, 5);
  EXPECT_EQ(request->core_type, 0);
  EXPECT_EQ(request->complile_mode, CORE_BIN_RELEASE);
  EXPECT_EQ(request->ver_num, 1);
  EXPECT_STREQ(request->ver_txt, "0.01 Build 20131106");
  EXPECT_STREQ(request->core_file, "libtovix.so");
  EXPECT_EQ(request->login, std::string(63, 'l'));
  EXPECT_EQ(request->project, std::string(63, 'p'));
  EXPECT_EQ(request->version, std::string(31, 'v'));
  EXPECT_EQ(request->iden_prog, std::string(63, 'i'));
  // The platform field comes from MakePlatformText, not from the start texts, cut to 63
  // characters.
  EXPECT_EQ(request->platform, MakePlatformText().substr(0, 63));
  EXPECT_EQ(request->time_of_client, kNow);
}

// In each case the peer answers the connect request with one line. Only the accepted answer keeps
// the socket and sets life_ to 42 and stop_ to 1. Text that does not decode, an empty line, an
// unknown class and a redirect each log one failed check; a different valid record is refused
// without one.
TEST_F(KvlSessionTest, SendConnectRequestOutcomes) {
  kvRedirect redirect{};
  snprintf(redirect.redirect_prot, sizeof redirect.redirect_prot, "%s", "kvl");
  redirect.redirect_addr = "10.0.0.2:80";
  kvPingResp other{};
  other.srv_time = 99;
  struct Case {
    const char *name;
    std::string answer;
    bool accepted;
    size_t failed_checks;
  } const cases[] = {
      {"accepted", KvlLine(AcceptedAnswer()), true, 0},
      {"not kvl", "this is not a record", false, 1},
      {"empty line", "", false, 1},
      {"unknown class", "class=kvNoSuchRecord, idx=1", false, 1},
      {"redirect", KvlLine(redirect), false, 1},
      {"another record", KvlLine(other), false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(
        {{PeerStep::Expect(kPreface), PeerStep::ExpectLine(), PeerStep::Send(c.answer + "\n")}});
    ASSERT_TRUE(peer.Listening());
    UsePeer(peer);
    // Reset each case, because an earlier accepted answer changed both.
    life_ = 5;
    stop_ = 0;
    // Baselines, since log_ keeps lines from earlier cases.
    const size_t checks = CheckLines();
    const size_t fails = FailLines();
    auto session = MakeSession();

    EXPECT_FALSE(session->SendConnectRequest());  // nothing to send it on
    ASSERT_TRUE(session->ConnectKvlServer()) << log_.All();
    EXPECT_EQ(session->SendConnectRequest(), c.accepted) << log_.All();
    EXPECT_EQ(session->Socket() != INVALID_SOCKET, c.accepted);
    EXPECT_EQ(session->ConnectAnswer().qz_life_cycle, c.accepted ? 42 : 0);
    EXPECT_EQ(life_.load(), c.accepted ? 42 : 5);
    EXPECT_EQ(stop_.load(), c.accepted ? 1 : 0);
    EXPECT_EQ(CheckLines() - checks, c.failed_checks) << log_.All();
    // The refused request without a connection, and the refused answer.
    EXPECT_EQ(FailLines() - fails, c.accepted ? 1u : 2u) << log_.All();
    session.reset();
    EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
  }
}

// The peer takes the preface and one line, then sends nothing. With a 300 ms timeout the wait
// ends, the socket is closed and a fail line is logged. In the request case, RequestServer
// connects by itself because no socket is open.
TEST_F(KvlSessionTest, SilentPeerRunsIntoTheTimeOut) {
  const kvPing ping = Ping(1);
  for (const bool connect_exchange : {true, false}) {
    SCOPED_TRACE(connect_exchange ? "connect exchange" : "request exchange");
    LoopbackPeer peer({{PeerStep::Expect(kPreface), PeerStep::ExpectLine(), PeerStep::Silent()}});
    ASSERT_TRUE(peer.Listening());
    UsePeer(peer);
    auto session = MakeSession();
    session->limits.timeout_ms = 300;
    const size_t fails = FailLines();

    if (connect_exchange) {
      ASSERT_TRUE(session->ConnectKvlServer()) << log_.All();
      EXPECT_FALSE(session->SendConnectRequest());
    } else {
      md::md_object answer = session->RequestServer(&md::class_of<kvPing>(), &ping);
      EXPECT_EQ(answer.cls, nullptr);
      // No guard holds this answer, so it is released by hand.
      answer.Release();
    }
    EXPECT_EQ(session->Socket(), INVALID_SOCKET);
    EXPECT_GT(FailLines(), fails);
  }
}

// The poller tries the lock every 5 ms. Its success shows the session leaves the lock entirely
// while it waits for an answer, even at depth two. Setting done stops the poller if the lock never
// frees, so join cannot hang.
TEST_F(KvlSessionTest, OtherThreadsTakeTheLockWhileAnExchangeWaits) {
  LoopbackPeer peer({{PeerStep::Expect(kPreface), PeerStep::ExpectLine(), PeerStep::Silent()}});
  ASSERT_TRUE(peer.Listening());
  UsePeer(peer);
  auto session = MakeSession();
  session->limits.timeout_ms = 2000;
  const kvPing ping = Ping(1);

  // Held twice, as a caller already under the lock holds it.
  lock_.Core().Enter();
  lock_.Core().Enter();
  std::atomic<bool> taken{false};
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done.load()) {
      if (lock_.Core().TryEnter()) {
        taken = true;
        lock_.Core().Leave();
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  // Blocks until the 2000 ms timeout, since the peer stays silent.
  md::md_object answer = session->RequestServer(&md::class_of<kvPing>(), &ping);
  done = true;
  other.join();
  EXPECT_EQ(answer.cls, nullptr);
  EXPECT_TRUE(taken);

  // Taken back to the depth it had.
  const pid_t self = plat::CurrentThreadId();
  EXPECT_EQ(lock_.Core().Owner(), self);
  lock_.Core().Leave();
  EXPECT_EQ(lock_.Core().Owner(), self);
  lock_.Core().Leave();
  EXPECT_EQ(lock_.Core().Owner(), 0);
}

// The first connection ends with half an answer and a close, so that exchange fails and the socket
// is dropped. The next request reconnects and writes only the preface and the ping, without a new
// connect request.
TEST_F(KvlSessionTest, AfterThePeerClosesTheNextExchangeReconnectsWithThePrefaceOnly) {
  const kvPing ping = Ping(2);
  LoopbackPeer peer({
      {PeerStep::Expect(kPreface), PeerStep::ExpectLine(),
       PeerStep::Send(KvlLine(AcceptedAnswer()) + "\n"), PeerStep::ExpectLine(),
       PeerStep::Send("class=kvPingResp, srv_ti"), PeerStep::Close()},  // no LF
      {PeerStep::Expect(kPreface), PeerStep::ExpectLine(),
       PeerStep::Send("class=kvPingResp, srv_time=77\n")},
  });
  ASSERT_TRUE(peer.Listening());
  UsePeer(peer);
  auto session = MakeSession();
  ASSERT_TRUE(session->ConnectKvlServer());
  ASSERT_TRUE(session->SendConnectRequest()) << log_.All();

  md::md_object answer = session->RequestServer(&md::class_of<kvPing>(), &ping);
  EXPECT_EQ(answer.cls, nullptr);
  EXPECT_EQ(session->Socket(), INVALID_SOCKET);

  answer = session->RequestServer(&md::class_of<kvPing>(), &ping);
  md::md_object_guard release(&answer);
  ASSERT_EQ(answer.cls, &md::class_of<kvPingResp>()) << log_.All();
  EXPECT_EQ(static_cast<const kvPingResp *>(answer.obj)->srv_time, 77);

  ASSERT_TRUE(peer.WaitDone()) << peer.Failures();
  // Received(1) is all the second accepted connection carried.
  EXPECT_EQ(peer.Received(1), kPreface + KvlLine(ping) + "\r\n");
}

// Text that does not decode fails that exchange only; the session keeps the socket, and the next
// request uses it.
TEST_F(KvlSessionTest, AnAnswerThatDoesNotDecodeKeepsTheConnection) {
  const kvPing ping = Ping(4);
  LoopbackPeer peer({{
      PeerStep::Expect(kPreface),
      PeerStep::ExpectLine(),
      PeerStep::Send("not a record\n"),
      PeerStep::ExpectLine(),
      PeerStep::Send("class=kvPingResp, srv_time=5\n"),
  }});
  ASSERT_TRUE(peer.Listening());
  UsePeer(peer);
  auto session = MakeSession();

  md::md_object answer = session->RequestServer(&md::class_of<kvPing>(), &ping);
  EXPECT_EQ(answer.cls, nullptr);
  // Kept to show the next exchange reuses this descriptor.
  const int sock = session->Socket();
  EXPECT_NE(sock, INVALID_SOCKET);

  answer = session->RequestServer(&md::class_of<kvPing>(), &ping);
  md::md_object_guard release(&answer);
  EXPECT_EQ(answer.cls, &md::class_of<kvPingResp>()) << log_.All();
  EXPECT_EQ(session->Socket(), sock);
  session.reset();

  ASSERT_TRUE(peer.WaitDone()) << peer.Failures();
  EXPECT_EQ(peer.Accepted(), 1u);
  // Connected on demand: the preface and the requests, no connect request.
  EXPECT_EQ(peer.Received(0), kPreface + KvlLine(ping) + "\r\n" + KvlLine(ping) + "\r\n");
}

// The connect exchange refuses this answer, closes the socket and leaves life_ at 0. A plain
// request reconnects on the peer's second script and takes the same line. Its answer comes back as
// kvTovixConnectResp although a ping was sent, so RequestServer returns whatever class decodes.
TEST_F(KvlSessionTest, AnAnswerOverTheConnectCapIsRefusedThereAndTakenElsewhere) {
  // 70000 bytes, quoted (it holds blanks), so a cut copy cannot read as the
  // whole record.
  kvTovixConnectResp long_answer = AcceptedAnswer();
  while (long_answer.url_download_frag.size() < 70000) long_answer.url_download_frag += " frag";
  const std::string line = KvlLine(long_answer);
  ASSERT_GT(line.size(), 70000u);
  const kvPing ping = Ping(5);
  LoopbackPeer peer({
      {PeerStep::Expect(kPreface), PeerStep::ExpectLine(), PeerStep::Send(line + "\n")},
      {PeerStep::Expect(kPreface), PeerStep::ExpectLine(), PeerStep::Send(line + "\n")},
  });
  ASSERT_TRUE(peer.Listening());
  UsePeer(peer);
  auto session = MakeSession();

  ASSERT_TRUE(session->ConnectKvlServer());
  EXPECT_FALSE(session->SendConnectRequest());
  EXPECT_EQ(session->Socket(), INVALID_SOCKET);
  EXPECT_EQ(life_.load(), 0);

  md::md_object answer = session->RequestServer(&md::class_of<kvPing>(), &ping);
  md::md_object_guard release(&answer);
  ASSERT_EQ(answer.cls, &md::class_of<kvTovixConnectResp>()) << log_.All();
  EXPECT_EQ(static_cast<const kvTovixConnectResp *>(answer.obj)->url_download_frag,
            long_answer.url_download_frag);
  EXPECT_NE(session->Socket(), INVALID_SOCKET);
  session.reset();
  EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
}

TEST_F(KvlSessionTest, AnAnswerPastTheLineCapClosesTheConnection) {
  const std::string head = "class=kvRedirect, redirect_addr=";
  // Builds a redirect record of exactly size bytes, padded with 'a', before its line ending.
  auto line_of = [&](size_t size) { return head + std::string(size - head.size(), 'a'); };
  struct Case {
    int cap;  // 0: the default
    size_t line_size;
    bool taken;
  } const cases[] = {
      {4096, 4096, true},
      {4096, 4097, false},
      {0, (1u << 20) + 1, false},
  };
  const kvPing ping = Ping(6);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line_size);
    LoopbackPeer peer({{PeerStep::Expect(kPreface), PeerStep::ExpectLine(),
                        PeerStep::Send(line_of(c.line_size) + "\r\n")}});
    ASSERT_TRUE(peer.Listening());
    UsePeer(peer);
    auto session = MakeSession();
    if (c.cap) session->limits.answer_line_max = c.cap;

    md::md_object answer = session->RequestServer(&md::class_of<kvPing>(), &ping);
    md::md_object_guard release(&answer);
    EXPECT_EQ(answer.cls != nullptr, c.taken) << log_.All();
    EXPECT_EQ(session->Socket() != INVALID_SOCKET, c.taken);
    if (c.taken) {
      // The padding lands in redirect_addr: line size minus the head's size.
      EXPECT_EQ(static_cast<const kvRedirect *>(answer.obj)->redirect_addr.size(),
                c.line_size - head.size());
    }
    session.reset();
    EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
  }
}

// A peer that streams CR bytes without an LF: every byte counts toward the
// cap and the line has a deadline from its start, so the read ends (at the
// cap, or at the deadline when the cap is out of reach) and the connection
// is closed.
TEST_F(KvlSessionTest, AStreamOfCarriageReturnsEndsTheRead) {
  // Both exchanges are tried with the default cap, then the request again with a cap near INT_MAX,
  // which no stream reaches before the 1000 ms deadline.
  struct Case {
    const char *name;
    bool connect_exchange;
    int answer_cap;  // 0: the default
  } const cases[] = {
      {"connect_exchange_cap", true, 0},
      {"request_cap", false, 0},
      {"request_deadline", false, INT_MAX - 2},
  };
  const kvPing ping = Ping(7);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer({{PeerStep::Expect(kPreface), PeerStep::ExpectLine(),
                        PeerStep::Stream(std::string(4096, '\r'))}});
    ASSERT_TRUE(peer.Listening());
    UsePeer(peer);
    auto session = MakeSession();
    session->limits.timeout_ms = 1000;
    if (c.answer_cap) session->limits.answer_line_max = c.answer_cap;
    if (c.connect_exchange) {
      ASSERT_TRUE(session->ConnectKvlServer());
      EXPECT_FALSE(session->SendConnectRequest());
    } else {
      md::md_object answer = session->RequestServer(&md::class_of<kvPing>(), &ping);
      md::md_object_guard release(&answer);
      EXPECT_EQ(answer.cls, nullptr);
      // The session reports why the exchange ended, not only that it returned nothing.
      EXPECT_EQ(session->LastOutcome(), CKvlSession::Outcome::kExchangeFailed);
    }
    EXPECT_EQ(session->Socket(), INVALID_SOCKET);
    // The peer's stream ends when the client has gone.
    EXPECT_TRUE(peer.WaitFinished(1));
  }
}

// Three rounds of failed connects and on-demand requests to a dead address must leave the
// descriptor count unchanged. A second connect while one is open must be reported once through the
// failed-check sink, and the replaced connection must be closed.
TEST_F(KvlSessionTest, ConnectFailuresAndReconnectsLeaveNoDescriptorBehind) {
  LoopbackPeer peer({{PeerStep::Expect(kPreface)}, {PeerStep::Expect(kPreface)}, {}});
  ASSERT_TRUE(peer.Listening());
  std::vector<std::pair<std::string, int>> checks;
  auto session = MakeSession();
  session->SetFailedCheckSink(
      [&](const char *source, int line) { checks.emplace_back(source, line); });
  const kvPing ping = Ping(7);
  // Taken after the session and peer exist, so only the session's sockets can change it.
  const int before = OpenDescriptors();

  setenv("TOVIX_KVL_SERVER", DeadAddress().c_str(), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(session->ConnectKvlServer());
    md::md_object answer = session->RequestServer(&md::class_of<kvPing>(), &ping);
    EXPECT_EQ(answer.cls, nullptr);
    EXPECT_EQ(session->Socket(), INVALID_SOCKET);
  }
  EXPECT_EQ(OpenDescriptors(), before);

  // A second connect while the first is open replaces it, as a failed check.
  UsePeer(peer);
  ASSERT_TRUE(session->ConnectKvlServer());
  EXPECT_TRUE(checks.empty());
  ASSERT_TRUE(session->ConnectKvlServer());
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].first, "QZServiceImp");
  EXPECT_EQ(CheckLines(), 0u);  // the sink took it, not the log
  ASSERT_TRUE(peer.WaitFinished(2)) << peer.Failures();
  EXPECT_EQ(peer.Failures(), "");
  // One open descriptor, the second connection's socket; the replaced one was closed.
  EXPECT_EQ(OpenDescriptors(), before + 1);
  session.reset();
  EXPECT_EQ(OpenDescriptors(), before);
}

// With no setting, or an empty one, the address comes from the build and must split as host:port.
// Each malformed setting is returned as it stands, fails the connect with the malformed reason and
// opens no descriptor.
TEST_F(KvlSessionTest, ServerAddressSetting) {
  unsetenv("TOVIX_KVL_SERVER");
  const std::string compiled_in = CKvlSession::KvlServerAddress();
  std::string host;
  int port = 0;
  EXPECT_TRUE(CEasySocket::SplitAddress(compiled_in.c_str(), host, port)) << compiled_in;
  setenv("TOVIX_KVL_SERVER", "", 1);
  EXPECT_EQ(CKvlSession::KvlServerAddress(), compiled_in);

  // A malformed setting fails the connect instead of falling back.
  auto session = MakeSession();
  const int before = OpenDescriptors();
  for (const char *address :
       {"no-port", "127.0.0.1:", ":4000", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:abc"}) {
    SCOPED_TRACE(address);
    setenv("TOVIX_KVL_SERVER", address, 1);
    EXPECT_EQ(CKvlSession::KvlServerAddress(), address);
    EXPECT_FALSE(session->ConnectKvlServer());
    EXPECT_EQ(session->Socket(), INVALID_SOCKET);
    EXPECT_TRUE(
        log_.Has(std::string("ERROR|kvl server '") + address + "' not reached: " + kMalformed))
        << log_.All();
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// A failed connection says which address it tried and why, beside the
// failure line of every attempt; the reason is written once for each change
// of address or reason, not at every retry. A setting holding white space is
// malformed even where the shared split would take it (a live peer listens
// at each such address).
TEST_F(KvlSessionTest, AFailedConnectionSaysWhereAndWhy) {
  // Listens only so that the white-space settings around its address would reach it if they were
  // not refused.
  LoopbackPeer live({{PeerStep::Expect(kPreface)}});
  ASSERT_TRUE(live.Listening());
  const std::string dead = DeadAddress();
  // Each step sets the address and tries once. A reason line appears only when the address or
  // reason differs from the previous attempt, so the repeated dead address at the end says its
  // reason again after the name lookup failures.
  struct Step {
    std::string address;
    const char *reason;  // null: no new reason line
  } steps[] = {
      {dead, "connection refused"},
      {dead, nullptr},
      {" " + live.Address(), kMalformed},
      {live.Address() + " ", kMalformed},
      {"127.0.0.1:\t" + std::to_string(live.Port()), kMalformed},
      {"127.0.0.1: " + std::to_string(live.Port()), kMalformed},
      {"127.0.0.1:abc", kMalformed},
      {"127.0.0.1:abc", nullptr},
      // Under the reserved top-level name: no resolver answers it.
      {"nowhere.invalid:4000", "the name did not resolve"},
      {"nowhere.invalid:4000", nullptr},
      {dead, "connection refused"},
  };
  auto session = MakeSession();
  size_t attempts = 0;
  size_t reasons = 0;
  for (const Step &step : steps) {
    SCOPED_TRACE("'" + step.address + "'");
    setenv("TOVIX_KVL_SERVER", step.address.c_str(), 1);
    EXPECT_FALSE(session->ConnectKvlServer());
    EXPECT_EQ(session->Socket(), INVALID_SOCKET);
    // Every attempt adds exactly one fail line, whether or not a reason is written.
    EXPECT_EQ(FailLines(), ++attempts);
    if (step.reason) {
      ++reasons;
      EXPECT_TRUE(log_.Has("ERROR|kvl server '" + step.address + "' not reached: " + step.reason))
          << log_.All();
    }
    EXPECT_EQ(ReasonLines(), reasons) << log_.All();
  }

  // A connection made forgets the reason: the next failure says it again.
  UsePeer(live);
  ASSERT_TRUE(session->ConnectKvlServer());
  ASSERT_TRUE(live.WaitFinished(1)) << live.Failures();  // and has closed it
  setenv("TOVIX_KVL_SERVER", dead.c_str(), 1);
  // The peer has closed the connection, and the setting now names the dead address. This exchange
  // ends with a failed connect there, which writes the reason line again.
  EXPECT_EQ(session->RequestServer(&md::class_of<kvPing>(), &ping_).cls, nullptr);
  EXPECT_EQ(ReasonLines(), reasons + 1) << log_.All();
  // None of these steps is a second connect over an open one, so no failed check is logged.
  EXPECT_EQ(CheckLines(), 0u);
}

}  // namespace
}  // namespace kvl_session_test
