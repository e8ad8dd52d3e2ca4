// A scripted TCP peer on 127.0.0.1 for the tests of socket clients.
//
// It listens on a free port (port 0) and accepts connections one after
// another, on a thread of its own. Connection i runs scripts[i], a list of
// steps; when the script ends the connection is closed and the next one is
// accepted. After the last script the listener is closed too, so a further
// connect is refused.
//
//   using testsupport::PeerStep;
//   testsupport::LoopbackPeer peer({
//       {PeerStep::Expect("kvl protocol\r\n"), PeerStep::ExpectLine(),
//        PeerStep::Send("answer\n"), PeerStep::Close()},   // first connection
//       {PeerStep::Expect("kvl protocol\r\n"), PeerStep::Silent()},  // second
//   });
//   ASSERT_TRUE(peer.Listening());
//   ... client connects to peer.Address() ("127.0.0.1:<port>") ...
//   EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
//   EXPECT_EQ(peer.Received(0), "kvl protocol\r\n" "<the request line>\r\n");
//
// Steps:
//   Expect(bytes)  reads exactly that many bytes and compares them. A
//                  mismatch, the client closing or the step limit (10 s
//                  unless the peer is given another) passing without them
//                  fail the script: the connection is closed at once.
//   ExpectLine()   reads everything up to and including the next LF, of any
//                  content (the test looks at it through Received); nothing
//                  after the LF is taken. Fails like Expect.
//   Send(bytes)    writes the bytes. When the client has gone (or takes none
//                  of them for the step limit) the connection ends there; that is not a
//                  failure, since tests make clients give up on purpose.
//   Stream(bytes, pause)
//                  writes the bytes again and again, with the pause between
//                  them when given, reading nothing, until the client has
//                  gone (that ends the connection, as for Send) or the peer
//                  is destroyed.
//   Silent(time)   neither reads nor writes for that long; without a time,
//                  until the peer is destroyed. Data the client sends stays
//                  unread, so its sends block once the buffers are full.
//   Close()        closes the connection now (the rest of the script is
//                  dropped); a script that just ends closes it as well. The
//                  client reads everything sent before the close, then the
//                  end of the stream, provided the peer has read all the
//                  client sent (unread bytes make the kernel send a reset).
//
// Connections that only need to be accepted (and closed at once) take empty
// scripts: LoopbackPeer peer{std::vector<PeerScript>(3)}.
//
// Every wait ends when the peer is destroyed, so a test never hangs on it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The lines of a text a peer reads, counted by their line feeds.
inline size_t CountLines(const std::string &text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct PeerStep {
  enum class Kind { kExpect, kExpectLine, kSend, kStream, kSilent, kClose };

  static PeerStep Expect(std::string bytes) { return {Kind::kExpect, std::move(bytes), {}}; }
  static PeerStep ExpectLine() { return {Kind::kExpectLine, {}, {}}; }
  static PeerStep Send(std::string bytes) { return {Kind::kSend, std::move(bytes), {}}; }
  static PeerStep Stream(std::string bytes,
                         std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    return {Kind::kStream, std::move(bytes), pause};
  }
  static PeerStep Silent(std::chrono::milliseconds time = std::chrono::milliseconds::max()) {
    return {Kind::kSilent, {}, time};
  }
  static PeerStep Close() { return {Kind::kClose, {}, {}}; }

  Kind kind;
  std::string bytes;
  std::chrono::milliseconds time;
};

using PeerScript = std::vector<PeerStep>;

class LoopbackPeer {
 public:
  // step_limit: how long Expect, ExpectLine and Send wait for the client.
  explicit LoopbackPeer(std::vector<PeerScript> scripts,
                        std::chrono::milliseconds step_limit = std::chrono::seconds(10));
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer &) = delete;
  LoopbackPeer &operator=(const LoopbackPeer &) = delete;

  // The listener is up (false when it could not be made).
  bool Listening() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;

  // Waits until `count` connections have run their scripts to the end (or
  // failed); false when the limit passes first.
  bool WaitFinished(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until every script has run; true when they all did and no step
  // failed.
  bool WaitDone(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The steps that failed, one line each ("connection 0, step 1: ..."); empty
  // when none did.
  std::string Failures() const;
  // Connections accepted so far.
  size_t Accepted() const;
  // Every byte the Expect and ExpectLine steps of connection i took.
  std::string Received(size_t connection) const;

 private:
  void Run();
  void RunScript(size_t index, int fd);
  // Reads count bytes, or through the next LF when to_lf, into out and the
  // connection's record; false when the connection or the wait ended first.
  bool Read(size_t index, int fd, size_t count, bool to_lf, std::string &out);
  // False when the client has gone or takes nothing for the step limit.
  bool WriteAll(int fd, const std::string &bytes);
  // Polls fd (and the stop pipe) for events, at most limit; 1 ready, 0 timed
  // out, -1 stopped.
  int WaitFor(int fd, short events, std::chrono::milliseconds limit);
  void Fail(size_t index, size_t step, const std::string &what);

  std::vector<PeerScript> scripts_;
  const std::chrono::milliseconds step_limit_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t accepted_ = 0;
  size_t finished_ = 0;
  std::vector<std::string> received_;
  std::string failures_;

  std::thread thread_;
};

}  // namespace testsupport
