#include "common/easy_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cancel_during.h"
#include "loopback_bind.h"
#include "loopback_peer.h"
#include "wait.h"

namespace easy_socket_test {
namespace {

using testsupport::LoopbackPeer;
using testsupport::PeerStep;

// Both ends of a local stream connection; the test's end is non-blocking,
// as clients leave theirs.
struct SocketPair {
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair";
    }
    CEasySocket::SetNonBlocking(fds[0]);
  }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  int &ours() { return fds[0]; }
  int &theirs() { return fds[1]; }
  void Feed(const std::string &bytes) {
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int fds[2] = {-1, -1};
};

// Whatever is waiting on fd, without waiting.
std::string Pending(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, n);
  return out;
}

std::vector<std::pair<int32_t, int32_t>> g_progress;
void RecordProgress(int32_t sent, int32_t total) {
  g_progress.emplace_back(sent, total);
}

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i * 7 % 26);
  return data;
}

// A connected client socket, non-blocking as clients use it.
int ConnectTo(const LoopbackPeer &peer) {
  int sock = CEasySocket::Create();
  if (!CEasySocket::Connect(sock, "127.0.0.1", peer.Port()) || !CEasySocket::SetNonBlocking(sock)) {
    CEasySocket::Close(sock);
  }
  return sock;
}

TEST(EasySocketTest, CreateConnectAndClose) {
  LoopbackPeer peer(std::vector<testsupport::PeerScript>(1));
  ASSERT_TRUE(peer.Listening());
  int sock = CEasySocket::Create();
  ASSERT_GE(sock, 0);
  EXPECT_TRUE(fcntl(sock, F_GETFD) & FD_CLOEXEC);  // no started program inherits it

  ASSERT_TRUE(CEasySocket::Connect(sock, "127.0.0.1", peer.Port()));
  EXPECT_FALSE(fcntl(sock, F_GETFL) & O_NONBLOCK);  // connected and blocking, as callers expect
  ASSERT_TRUE(CEasySocket::SetNonBlocking(sock));
  EXPECT_TRUE(fcntl(sock, F_GETFL) & O_NONBLOCK);

  const int fd = sock;
  EXPECT_EQ(CEasySocket::Close(sock), 0);
  EXPECT_EQ(sock, INVALID_SOCKET);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(CEasySocket::Close(sock), -1);  // a second close harms nothing
  EXPECT_EQ(sock, INVALID_SOCKET);
  EXPECT_FALSE(CEasySocket::SetNonBlocking(sock));
}

TEST(EasySocketTest, SendAllRefusalsSendNothing) {
  SocketPair pair;
  const std::string data = "payload";
  struct Case {
    const char *what;
    bool no_socket;
    const char *data;
    int len;
    int timeout_ms;
  } cases[] = {
      {"no socket", true, data.c_str(), 7, 1000},
      {"no data", false, nullptr, 7, 1000},
      {"length 0", false, data.c_str(), 0, 1000},
      {"negative length", false, data.c_str(), -1, 1000},
      {"time-out 25", false, data.c_str(), 7, 25},
      {"time-out 0", false, data.c_str(), 7, 0},
  };
  g_progress.clear();
  for (const Case &c : cases) {
    EXPECT_FALSE(CEasySocket::SendAll(c.no_socket ? INVALID_SOCKET : pair.ours(), c.data, c.len,
                                      c.timeout_ms, RecordProgress))
        << c.what;
  }
  EXPECT_EQ(Pending(pair.theirs()), "");
  EXPECT_TRUE(g_progress.empty());
  // The smallest time-out that is not refused sends.
  EXPECT_TRUE(CEasySocket::SendAll(pair.ours(), data.c_str(), 7, 26));
  EXPECT_EQ(Pending(pair.theirs()), data);
}

TEST(EasySocketTest, SendAllReportsEachPieceWithTheRunningTotal) {
  SocketPair pair;
  const std::string data = Pattern(40000);
  g_progress.clear();
  ASSERT_TRUE(CEasySocket::SendAll(pair.ours(), data.data(), 40000, 1000, RecordProgress));
  const std::vector<std::pair<int32_t, int32_t>> expected = {
      {16384, 40000}, {32768, 40000}, {40000, 40000}};
  EXPECT_EQ(g_progress, expected);
  EXPECT_EQ(Pending(pair.theirs()), data);
}

TEST(EasySocketTest, SendAllWaitsForAReaderOverTcp) {
  // Far more than the socket buffers hold: the send has to wait for the
  // peer's reads again and again.
  const std::string data = Pattern(8 << 20);
  LoopbackPeer peer({{PeerStep::Expect(data)}});
  ASSERT_TRUE(peer.Listening());
  int sock = ConnectTo(peer);
  ASSERT_GE(sock, 0);
  g_progress.clear();
  ASSERT_TRUE(CEasySocket::SendAll(sock, data.data(), static_cast<int>(data.size()), 10000,
                                   RecordProgress));
  ASSERT_FALSE(g_progress.empty());
  int32_t before = 0;
  for (const auto &[sent, total] : g_progress) {
    EXPECT_GT(sent, before);
    EXPECT_LE(sent - before, CEasySocket::kPieceBytes);
    EXPECT_EQ(total, static_cast<int32_t>(data.size()));
    before = sent;
  }
  EXPECT_EQ(before, static_cast<int32_t>(data.size()));
  EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
  CEasySocket::Close(sock);
}

TEST(EasySocketTest, SendAllToAPeerThatStoppedReadingGivesUp) {
  LoopbackPeer peer({{PeerStep::Silent()}});
  ASSERT_TRUE(peer.Listening());
  int sock = ConnectTo(peer);
  ASSERT_GE(sock, 0);
  const std::string data(32 << 20, 'x');  // more than the socket buffers hold
  g_progress.clear();
  EXPECT_FALSE(
      CEasySocket::SendAll(sock, data.data(), static_cast<int>(data.size()), 200, RecordProgress));
  ASSERT_FALSE(g_progress.empty());  // the buffers took some before the peer's stall showed
  EXPECT_LT(g_progress.back().first, static_cast<int32_t>(data.size()));
  CEasySocket::Close(sock);
}

TEST(EasySocketTest, SendAllToAClosedPeerFailsWithoutSignal) {
  signal(SIGPIPE, SIG_DFL);  // a write to a closed connection must not end the process
  LoopbackPeer peer({{PeerStep::Close()}});
  ASSERT_TRUE(peer.Listening());
  int sock = ConnectTo(peer);
  ASSERT_GE(sock, 0);
  ASSERT_TRUE(peer.WaitFinished(1));
  const std::string data = Pattern(1 << 20);
  EXPECT_FALSE(CEasySocket::SendAll(sock, data.data(), static_cast<int>(data.size()), 2000));
  CEasySocket::Close(sock);
}

// What one read of a line gave: result, text, what stayed on the socket,
// and whether the line ended at the count.
// Whether a held connection can carry another exchange, looked at without
// waiting or taking anything.
TEST(EasySocketTest, PeerClosedTable) {
  struct Case {
    const char *name;
    const char *peer_sends;  // null: nothing
    bool peer_closes;
    bool closed;
  } const cases[] = {
      {"open_and_silent", nullptr, false, false},
      {"open_with_bytes_waiting", "x", false, false},
      {"closed", nullptr, true, true},
      // What it sent before closing is still there to read.
      {"closed_with_bytes_waiting", "x", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    if (c.peer_sends) {
      ASSERT_EQ(write(pair.fds[1], c.peer_sends, 1), 1);
    }
    if (c.peer_closes) {
      close(pair.fds[1]);
      pair.fds[1] = -1;
    }
    EXPECT_EQ(CEasySocket::PeerClosed(pair.fds[0]), c.closed);
    if (c.peer_sends) {
      char byte = 0;
      EXPECT_EQ(read(pair.fds[0], &byte, 1), 1);  // nothing was taken
    }
  }
  EXPECT_TRUE(CEasySocket::PeerClosed(INVALID_SOCKET));
}

struct LineRead {
  bool ok;
  std::string text;
  std::string rest;
  bool capped = false;
};

// Both line reader forms run every case.
enum class Form { kBuffer, kString };

// Only a silent peer makes the reader wait; every other case has its bytes
// in the socket already, and a deadline it can reach only by being preempted
// would fail it for nothing.
LineRead ReadLineBy(Form form, const std::string &bytes, bool then_close, int count, bool silent) {
  const int timeout_ms = silent ? 100 : 60000;
  SocketPair pair;
  pair.Feed(bytes);
  if (then_close) {
    close(pair.theirs());
    pair.theirs() = -1;
  }
  LineRead out{};
  if (form == Form::kBuffer) {
    std::vector<char> buf(count + 1, 'Z');  // exactly count + 1: the sanitizer sees an overrun
    out.ok = CEasySocket::RecvLine(pair.ours(), buf.data(), count, timeout_ms, &out.capped);
    out.text = buf.data();
  } else {
    out.text = "left over";
    out.capped = true;  // must be cleared
    out.ok = CEasySocket::RecvLine(pair.ours(), out.text, count, timeout_ms, &out.capped);
  }
  out.rest = Pending(pair.ours());
  return out;
}

TEST(EasySocketTest, RecvLineTable) {
  struct Case {
    const char *what;
    std::string bytes;
    bool then_close;
    int count;
    LineRead expected;
  } cases[] = {
      {"CR dropped, LF ends", "abc\r\ndef", false, 100, {true, "abc", "def"}},
      {"CR inside the line", "a\rb\n", false, 100, {true, "ab", ""}},
      {"empty line", "\nx\n", false, 100, {true, "", "x\n"}},
      {"count reached first", "abcdef\n", false, 3, {true, "abc", "def\n", true}},
      {"count reached by the last byte", "abc\n", false, 3, {true, "abc", "\n", true}},
      {"LF as the count-th byte", "ab\nc", false, 3, {true, "ab", "c"}},
      // Every byte taken counts, so CRs cannot stretch a line past count.
      {"CR counts toward count", "a\r\rbc\n", false, 3, {true, "a", "bc\n", true}},
      {"CRs alone reach count", "\r\r\r\r\n", false, 3, {true, "", "\r\n", true}},
      {"CR of a CR LF as the count-th byte", "ab\r\n", false, 3, {true, "ab", "\n", true}},
      {"peer closes before LF", "abc", true, 100, {false, "abc", ""}},
      {"peer closes at once", "", true, 100, {false, "", ""}},
      {"peer stays silent", "ab\r", false, 100, {false, "ab", ""}},
      {"line longer than one read",
       std::string(9000, 'a') + "\nrest",
       false,
       10000,
       {true, std::string(9000, 'a'), "rest"}},
  };
  for (Form form : {Form::kBuffer, Form::kString}) {
    for (const Case &c : cases) {
      const bool silent = !c.then_close && !c.expected.ok;
      const LineRead got = ReadLineBy(form, c.bytes, c.then_close, c.count, silent);
      const char *name = form == Form::kBuffer ? "buffer" : "string";
      EXPECT_EQ(got.ok, c.expected.ok) << c.what << " / " << name;
      EXPECT_EQ(got.text, c.expected.text) << c.what << " / " << name;
      EXPECT_EQ(got.rest, c.expected.rest) << c.what << " / " << name;
      EXPECT_EQ(got.capped, c.expected.capped) << c.what << " / " << name;
    }
  }
}

TEST(EasySocketTest, RecvLineRefusals) {
  SocketPair pair;
  pair.Feed("line\n");
  char buf[8] = "junk";
  std::string text = "junk";
  struct Case {
    const char *what;
    bool no_socket;
    int count;
    int timeout_ms;
  } cases[] = {
      {"no socket", true, 7, 100},
      {"count 0", false, 0, 100},
      {"time-out 0", false, 7, 0},
  };
  for (const Case &c : cases) {
    const int sock = c.no_socket ? INVALID_SOCKET : pair.ours();
    bool capped = true;
    EXPECT_FALSE(CEasySocket::RecvLine(sock, buf, c.count, c.timeout_ms, &capped)) << c.what;
    EXPECT_FALSE(capped) << c.what;
    EXPECT_STREQ(buf, "") << c.what;
    EXPECT_FALSE(CEasySocket::RecvLine(sock, text, c.count, c.timeout_ms)) << c.what;
    EXPECT_EQ(text, "") << c.what;
  }
  EXPECT_FALSE(CEasySocket::RecvLine(pair.ours(), nullptr, 7, 100));
  EXPECT_EQ(Pending(pair.ours()), "line\n");  // no refusal read anything
}

TEST(EasySocketTest, RecvLineWaitsForALineInPieces) {
  for (Form form : {Form::kBuffer, Form::kString}) {
    LoopbackPeer peer({{PeerStep::Send("ab"), PeerStep::Silent(std::chrono::milliseconds(60)),
                        PeerStep::Send("c\r"), PeerStep::Silent(std::chrono::milliseconds(60)),
                        PeerStep::Send("\nnext\n"), PeerStep::Silent()}});
    ASSERT_TRUE(peer.Listening());
    int sock = ConnectTo(peer);
    ASSERT_GE(sock, 0);
    std::string first, second;
    if (form == Form::kBuffer) {
      char buf[16];
      EXPECT_TRUE(CEasySocket::RecvLine(sock, buf, 15, 5000));
      first = buf;
      EXPECT_TRUE(CEasySocket::RecvLine(sock, buf, 15, 5000));
      second = buf;
    } else {
      EXPECT_TRUE(CEasySocket::RecvLine(sock, first, 15, 5000));
      EXPECT_TRUE(CEasySocket::RecvLine(sock, second, 15, 5000));
    }
    EXPECT_EQ(first, "abc");
    EXPECT_EQ(second, "next");
    CEasySocket::Close(sock);
  }
}

// A resolver that counts its calls and knows every name but "unknown.test".
int g_resolves = 0;
std::string g_resolved;
bool CountingResolve(const char *host, in_addr *address) {
  ++g_resolves;
  g_resolved = host;
  return std::string(host) != "unknown.test" && inet_aton("127.0.0.1", address);
}

class ConnectAddrTest : public testing::Test {
 protected:
  void SetUp() override {
    g_resolves = 0;
    g_resolved.clear();
    previous_ = CEasySocket::SetResolver(CountingResolve);
  }
  void TearDown() override { CEasySocket::SetResolver(previous_); }
  CEasySocket::ResolveFn previous_ = nullptr;
};

TEST_F(ConnectAddrTest, AddressTable) {
  struct Case {
    std::string address;  // "{port}" stands for the peer's port
    bool connects;
    int resolves;
  } cases[] = {
      {"127.0.0.1:{port}", true, 0},  // dotted: no look-up
      {"peer.test:{port}", true, 1},
      {"peer.test: {port} extra", true, 1},  // the port text ends at a blank
      {"unknown.test:{port}", false, 1},
      {std::string(127, 'h') + ":{port}", true, 1},
      {std::string(128, 'h') + ":{port}", false, 0},
      {"127.0.0.1:" + std::string(26, '0') + "{port}", true,
       0},  // 31 characters with a 5-digit port
      {"127.0.0.1:" + std::string(27, '0') + "{port}", false, 0},
      {"127.0.0.1", false, 0},
      {":{port}", false, 0},
      {"127.0.0.1:", false, 0},
      {"127.0.0.1:http", false, 0},
      {"127.0.0.1:70000", false, 0},
      {"", false, 0},
  };
  size_t connections = 0;
  for (const Case &c : cases) connections += c.connects;
  LoopbackPeer peer{std::vector<testsupport::PeerScript>(connections)};
  ASSERT_TRUE(peer.Listening());
  ASSERT_GE(peer.Port(), 10000);  // the table's widths assume five digits

  for (const Case &c : cases) {
    std::string address = c.address;
    if (const size_t at = address.find("{port}"); at != std::string::npos) {
      address.replace(at, 6, std::to_string(peer.Port()));
    }
    g_resolves = 0;
    int sock = CEasySocket::Create();
    ASSERT_GE(sock, 0);
    EXPECT_EQ(CEasySocket::ConnectAddr(sock, address.c_str()), c.connects) << address;
    EXPECT_EQ(g_resolves, c.resolves) << address;
    if (c.resolves) {
      EXPECT_EQ(g_resolved, address.substr(0, address.find(':')));
    }
    CEasySocket::Close(sock);
  }
  EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
  int sock = CEasySocket::Create();
  EXPECT_FALSE(CEasySocket::ConnectAddr(sock, nullptr));
  CEasySocket::Close(sock);
}

using testsupport::BindLoopback;

TEST_F(ConnectAddrTest, PortNobodyListensOn) {
  int port = 0;
  const int probe = BindLoopback(&port);
  ASSERT_GE(probe, 0);
  close(probe);  // bound but never listening, now free again

  int sock = CEasySocket::Create();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_FALSE(CEasySocket::ConnectAddr(sock, address.c_str()));
  CEasySocket::Close(sock);
}

// A listener that accepts nobody, its queue filled: the kernel drops further
// connection requests unanswered, so a connect to it waits.
struct FullListener {
  FullListener() {
    listener = BindLoopback(&port);
    if (listener < 0 || listen(listener, 0) != 0) return;
    for (int i = 0; i < 8 && !full; ++i) {
      int sock = CEasySocket::Create();
      if (CEasySocket::Connect(sock, "127.0.0.1", port, 300)) {
        queued.push_back(sock);
      } else {
        full = true;
        unanswered_left_blocking = !(fcntl(sock, F_GETFL) & O_NONBLOCK);
        CEasySocket::Close(sock);
      }
    }
  }
  ~FullListener() {
    for (int &sock : queued) CEasySocket::Close(sock);
    if (listener >= 0) close(listener);
  }
  int listener = -1;
  int port = 0;
  bool full = false;  // a connect went unanswered
  bool unanswered_left_blocking = false;
  std::vector<int> queued;
};

TEST_F(ConnectAddrTest, UnansweredConnectGivesUpAtItsLimit) {
  FullListener listener;
  EXPECT_TRUE(listener.full);
  EXPECT_TRUE(listener.unanswered_left_blocking);
}

// Each way a connect fails gives its own reason, which a log words.
TEST_F(ConnectAddrTest, ConnectTellsWhyItFailed) {
  int dead_port = 0;
  const int probe = BindLoopback(&dead_port);
  ASSERT_GE(probe, 0);
  close(probe);
  FullListener unanswering;
  ASSERT_TRUE(unanswering.full);
  CSocketCancel stopped;
  stopped.Set();
  LoopbackPeer peer{std::vector<testsupport::PeerScript>(1)};
  ASSERT_TRUE(peer.Listening());

  struct Case {
    const char *what;
    std::string host;
    int port;
    const CSocketCancel *cancel;
    int error;
    const char *text;
  } cases[] = {
      {"listening", "127.0.0.1", peer.Port(), nullptr, 0, "connected"},
      {"nobody listens", "127.0.0.1", dead_port, nullptr, ECONNREFUSED, "connection refused"},
      {"unknown name", "unknown.test", peer.Port(), nullptr, CEasySocket::kNameNotResolved,
       "the name did not resolve"},
      {"unanswered", "127.0.0.1", unanswering.port, nullptr, ETIMEDOUT, "timed out"},
      {"stopped", "127.0.0.1", peer.Port(), &stopped, ECANCELED, "stopped"},
      {"no port", "127.0.0.1", 0, nullptr, EINVAL, "no host or port"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int sock = CEasySocket::Create();
    ASSERT_GE(sock, 0);
    int error = -12345;
    EXPECT_EQ(CEasySocket::Connect(sock, c.host.c_str(), c.port, 100, c.cancel, &error),
              c.error == 0);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(CEasySocket::ConnectErrorText(error), c.text);
    CEasySocket::Close(sock);
  }
  EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
  EXPECT_EQ(CEasySocket::ConnectErrorText(ENETUNREACH), "network unreachable");
  EXPECT_EQ(CEasySocket::ConnectErrorText(EHOSTUNREACH), "host unreachable");
}

// ---------------------------------------------------------------------------
// Line reads against peers that never end the line

TEST(EasySocketTest, RecvLineEndsAgainstAPeerThatNeverSendsLf) {
  const std::string crs(65536, '\r');
  struct Case {
    const char *what;
    PeerStep stream;
    int count;
    int timeout_ms;
    bool string_only;  // a count no buffer could hold
    bool ok;
    bool capped;
  } cases[] = {
      // Long enough that only the count can end the read.
      {"CRs without end, ended by the count", PeerStep::Stream(crs), 1000, 600000, false, true,
       true},
      // Fast enough that the socket is never empty for long: only the
      // deadline can end the read.
      {"CRs without end, ended by the deadline", PeerStep::Stream(crs), INT_MAX, 300, true, false,
       false},
      // One byte at a time, each after more than one wait slice.
      {"bytes trickled, ended by the deadline",
       PeerStep::Stream("a", std::chrono::milliseconds(40)), 1000, 300, false, false, false},
  };
  for (Form form : {Form::kBuffer, Form::kString}) {
    for (const Case &c : cases) {
      if (form == Form::kBuffer && c.string_only) continue;
      SCOPED_TRACE(std::string(c.what) + (form == Form::kBuffer ? " / buffer" : " / string"));
      LoopbackPeer peer({{c.stream}});
      ASSERT_TRUE(peer.Listening());
      int sock = ConnectTo(peer);
      ASSERT_GE(sock, 0);
      bool capped = !c.capped;
      std::string text;
      bool ok;
      if (form == Form::kBuffer) {
        std::vector<char> buf(c.count + 1);
        ok = CEasySocket::RecvLine(sock, buf.data(), c.count, c.timeout_ms, &capped);
        text = buf.data();
      } else {
        ok = CEasySocket::RecvLine(sock, text, c.count, c.timeout_ms, &capped);
      }
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(capped, c.capped);
      EXPECT_EQ(text.find_first_not_of('a'), std::string::npos) << text;  // no CR stored
      EXPECT_FALSE(peer.WaitFinished(1, std::chrono::milliseconds(0)));   // it still sends
      CEasySocket::Close(sock);
    }
  }
}

// ---------------------------------------------------------------------------
// Cancel

TEST(SocketCancelTest, SetAndResetAreSeenByWaits) {
  CSocketCancel cancel;
  ASSERT_TRUE(cancel.Valid());
  EXPECT_TRUE(fcntl(cancel.Fd(), F_GETFD) & FD_CLOEXEC);
  SocketPair pair;
  EXPECT_FALSE(cancel.IsSet());
  EXPECT_EQ(CEasySocket::Wait(pair.ours(), POLLIN, 0, &cancel), CEasySocket::WaitResult::kTimedOut);

  // Set twice, then one Reset clears it all.
  cancel.Set();
  cancel.Set();
  EXPECT_TRUE(cancel.IsSet());
  pollfd pfd{cancel.Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 1);
  // Long waits, with and without a socket: the harness time-out catches one
  // that does not end.
  EXPECT_EQ(CEasySocket::Wait(pair.ours(), POLLIN, 600000, &cancel),
            CEasySocket::WaitResult::kCancelled);
  EXPECT_EQ(CEasySocket::Wait(-1, 0, 600000, &cancel), CEasySocket::WaitResult::kCancelled);
  cancel.Reset();
  EXPECT_FALSE(cancel.IsSet());
  EXPECT_EQ(poll(&pfd, 1, 0), 0);
  EXPECT_EQ(CEasySocket::Wait(pair.ours(), POLLIN, 0, &cancel), CEasySocket::WaitResult::kTimedOut);
  pair.Feed("x");
  EXPECT_EQ(CEasySocket::Wait(pair.ours(), POLLIN, 600000, &cancel),
            CEasySocket::WaitResult::kReady);
}

// A cancel made while no descriptor was free, so it has no eventfd and waits
// look at its flag instead.
std::unique_ptr<CSocketCancel> CancelWithoutEventfd() {
  rlimit saved{};
  if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return nullptr;
  const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest < 0) return nullptr;
  close(lowest);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest);
  if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return nullptr;
  auto cancel = std::make_unique<CSocketCancel>();
  setrlimit(RLIMIT_NOFILE, &saved);
  return cancel;
}

int TcpState(int sock) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_state : -1;
}

// Bytes waiting to be read on sock.
int Unread(int sock) {
  int n = -1;
  return ioctl(sock, FIONREAD, &n) == 0 ? n : -1;
}

std::atomic<int32_t> g_last_sent{0};
void RecordLastSent(int32_t sent, int32_t) {
  g_last_sent = sent;
}

// One call under cancel, made afresh for each run. Its waits are far longer
// than the harness allows a test, so a cancel that is not seen hangs it.
class CancelTarget {
 public:
  virtual ~CancelTarget() = default;
  virtual bool Call(const CSocketCancel *cancel) = 0;
  // The call has begun and waits (looked at from another thread).
  virtual bool Began() = 0;
  // After a cancel set before the call: nothing was done.
  virtual void ExpectNothingDone() = 0;
  // After a cancel set during the call: it returned while the other side
  // still waited for it.
  virtual void ExpectReturnedEarly() = 0;
};

class ConnectTarget : public CancelTarget {
 public:
  ConnectTarget() {
    EXPECT_TRUE(listener_.full);
    EXPECT_GE(sock_, 0);
  }
  ~ConnectTarget() override { CEasySocket::Close(sock_); }
  bool Call(const CSocketCancel *cancel) override {
    return CEasySocket::Connect(sock_, "127.0.0.1", listener_.port, 600000, cancel);
  }
  bool Began() override { return TcpState(sock_) == TCP_SYN_SENT; }
  void ExpectNothingDone() override { EXPECT_EQ(TcpState(sock_), TCP_CLOSE); }
  void ExpectReturnedEarly() override {
    EXPECT_EQ(TcpState(sock_), TCP_SYN_SENT);  // the kernel had not given up yet
    EXPECT_FALSE(fcntl(sock_, F_GETFL) & O_NONBLOCK);
  }

 private:
  FullListener listener_;
  int sock_ = CEasySocket::Create();
};

class SendAllTarget : public CancelTarget {
 public:
  SendAllTarget() : peer_({{PeerStep::Silent()}}), data_(32 << 20, 'x') {
    EXPECT_TRUE(peer_.Listening());
    sock_ = ConnectTo(peer_);
    EXPECT_GE(sock_, 0);
    g_last_sent = 0;
  }
  ~SendAllTarget() override { CEasySocket::Close(sock_); }
  bool Call(const CSocketCancel *cancel) override {
    return CEasySocket::SendAll(sock_, data_.data(), static_cast<int>(data_.size()), 600000,
                                RecordLastSent, cancel);
  }
  // The buffers took what they could; the rest waits for a reader.
  bool Began() override { return g_last_sent > 0; }
  void ExpectNothingDone() override { EXPECT_EQ(g_last_sent, 0); }
  void ExpectReturnedEarly() override {
    EXPECT_LT(g_last_sent, static_cast<int32_t>(data_.size()));
    EXPECT_FALSE(peer_.WaitFinished(1, std::chrono::milliseconds(0)));
  }

 private:
  LoopbackPeer peer_;
  std::string data_;
  int sock_ = INVALID_SOCKET;
};

class RecvLineTarget : public CancelTarget {
 public:
  explicit RecvLineTarget(Form form)
      : form_(form), peer_({{PeerStep::Send("par"), PeerStep::Silent()}}) {
    EXPECT_TRUE(peer_.Listening());
    sock_ = ConnectTo(peer_);
    EXPECT_GE(sock_, 0);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Unread(sock_) == 3; }));
  }
  ~RecvLineTarget() override { CEasySocket::Close(sock_); }
  bool Call(const CSocketCancel *cancel) override {
    if (form_ == Form::kString)
      return CEasySocket::RecvLine(sock_, text_, 15, 600000, nullptr, cancel);
    char buf[16];
    const bool ok = CEasySocket::RecvLine(sock_, buf, 15, 600000, nullptr, cancel);
    text_ = buf;
    return ok;
  }
  // The call took the partial line and waits for the rest.
  bool Began() override { return Unread(sock_) == 0; }
  void ExpectNothingDone() override {
    EXPECT_EQ(text_, "");
    EXPECT_EQ(Unread(sock_), 3);
  }
  void ExpectReturnedEarly() override {
    EXPECT_EQ(text_, "par");
    EXPECT_FALSE(peer_.WaitFinished(1, std::chrono::milliseconds(0)));
  }

 private:
  Form form_;
  LoopbackPeer peer_;
  int sock_ = INVALID_SOCKET;
  std::string text_ = "junk";
};

enum class When { kBefore, kDuring, kDuringWithoutEventfd };
enum class Call { kConnect, kSendAll, kRecvLineBuffer, kRecvLineString };

class SocketCancelCallTest : public testing::TestWithParam<std::tuple<Call, When>> {};

TEST_P(SocketCancelCallTest, CallFailsAtOnce) {
  const auto [call, when] = GetParam();
  // The cancel first: without a free descriptor the target's peer could
  // not accept.
  std::unique_ptr<CSocketCancel> cancel = when == When::kDuringWithoutEventfd
                                              ? CancelWithoutEventfd()
                                              : std::make_unique<CSocketCancel>();
  ASSERT_TRUE(cancel);
  ASSERT_EQ(cancel->Valid(), when != When::kDuringWithoutEventfd);
  std::unique_ptr<CancelTarget> target;
  switch (call) {
    case Call::kConnect:
      target = std::make_unique<ConnectTarget>();
      break;
    case Call::kSendAll:
      target = std::make_unique<SendAllTarget>();
      break;
    case Call::kRecvLineBuffer:
      target = std::make_unique<RecvLineTarget>(Form::kBuffer);
      break;
    case Call::kRecvLineString:
      target = std::make_unique<RecvLineTarget>(Form::kString);
      break;
  }
  if (when == When::kBefore) {
    cancel->Set();
    EXPECT_FALSE(target->Call(cancel.get()));
    target->ExpectNothingDone();
    return;
  }
  EXPECT_FALSE(testsupport::CancelDuring(
      *cancel, [&](const CSocketCancel *c) { return target->Call(c); },
      [&] { return target->Began(); }));
  target->ExpectReturnedEarly();
}

void PrintTo(Call call, std::ostream *os) {
  static const char *const kCalls[] = {"Connect", "SendAll", "RecvLineBuffer", "RecvLineString"};
  *os << kCalls[static_cast<int>(call)];
}

void PrintTo(When when, std::ostream *os) {
  static const char *const kWhens[] = {"SetBefore", "SetDuring", "SetDuringWithoutEventfd"};
  *os << kWhens[static_cast<int>(when)];
}

std::string CancelCallName(const testing::TestParamInfo<std::tuple<Call, When>> &info) {
  return testing::PrintToString(std::get<0>(info.param)) +
         testing::PrintToString(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SocketCancelCallTest,
    testing::Combine(testing::Values(Call::kConnect, Call::kSendAll, Call::kRecvLineBuffer,
                                     Call::kRecvLineString),
                     testing::Values(When::kBefore, When::kDuring, When::kDuringWithoutEventfd)),
    CancelCallName);

TEST(SocketCancelTest, WorksAgainAfterReset) {
  LoopbackPeer peer({{PeerStep::Send("line\n"), PeerStep::Silent()}});
  ASSERT_TRUE(peer.Listening());
  CSocketCancel cancel;
  cancel.Set();
  int sock = CEasySocket::Create();
  EXPECT_FALSE(CEasySocket::Connect(sock, "127.0.0.1", peer.Port(), 10000, &cancel));
  cancel.Reset();
  ASSERT_TRUE(CEasySocket::Connect(sock, "127.0.0.1", peer.Port(), 10000, &cancel));
  std::string line;
  EXPECT_TRUE(CEasySocket::RecvLine(sock, line, 100, 10000, nullptr, &cancel));
  EXPECT_EQ(line, "line");
  EXPECT_TRUE(CEasySocket::SendAll(sock, "x", 1, 10000, nullptr, &cancel));
  CEasySocket::Close(sock);
}

}  // namespace
}  // namespace easy_socket_test
