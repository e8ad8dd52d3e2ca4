/*
 * Runs scripted TCP conversations for the tests on a thread of its own. The constructor makes a
 * stop pipe and a non-blocking listener, then starts Run, which accepts one connection per script,
 * hands it to RunScript and counts accepted and finished connections under mutex_, waking
 * WaitFinished through changed_. Every blocking wait goes through WaitFor, which also polls the
 * stop pipe, so the destructor's single byte ends any wait. received_ and failures_ are written by
 * the peer thread and read by the test thread, always under mutex_.
 */
#include "loopback_peer.h"

#include "loopback_bind.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes as a readable quoted text for failure lines, cut when long.
std::string Quote(const std::string &bytes) {
  // Bytes 0x80 and above are copied unchanged. For example, the bytes o, k, CR, LF, 0x01 become
  // "ok\r\n\x01".
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size() && i < 200; ++i) {
    const unsigned char c = bytes[i];
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  // Only the first 200 bytes are shown, followed by the total size.
  if (bytes.size() > 200) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out + "\"";
}

}  // namespace

LoopbackPeer::LoopbackPeer(std::vector<PeerScript> scripts, std::chrono::milliseconds step_limit)
    : scripts_(std::move(scripts)), step_limit_(step_limit), received_(scripts_.size()) {
  // On any failure here port_ stays 0 and no thread starts, which makes Listening() false.
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  int port = 0;
  listen_fd_ = BindLoopback(&port, SOCK_NONBLOCK);
  if (listen_fd_ < 0 || listen(listen_fd_, 16) != 0) return;
  port_ = static_cast<uint16_t>(port);
  // The thread is started last, so Run sees every descriptor already set.
  thread_ = std::thread([this] { Run(); });
}

LoopbackPeer::~LoopbackPeer() {
  if (stop_pipe_[1] >= 0) {
    // The byte is never read, so the stop pipe stays readable and every later WaitFor returns -1
    // as well.
    const char byte = 0;
    while (write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  // Joining first matters: Run may close listen_fd_ itself, and after the join it can no longer
  // touch it.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) close(fd);
  }
}

std::string LoopbackPeer::Address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

bool LoopbackPeer::WaitFinished(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // finished_ counts scripts that failed as well as those that completed.
  return changed_.wait_for(lock, limit, [&] { return finished_ >= count; });
}

bool LoopbackPeer::WaitDone(std::chrono::milliseconds limit) {
  if (!WaitFinished(scripts_.size(), limit)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_.empty();
}

std::string LoopbackPeer::Failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

size_t LoopbackPeer::Accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

std::string LoopbackPeer::Received(size_t connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection < received_.size() ? received_[connection] : std::string();
}

void LoopbackPeer::Run() {
  for (size_t index = 0; index < scripts_.size();) {
    // No time limit: only a connection or the stop byte ends this wait. On -1 the thread ends and
    // the destructor closes the listener.
    if (WaitFor(listen_fd_, POLLIN, std::chrono::milliseconds::max()) < 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // index does not advance, so the same script waits for the next connection.
    if (fd < 0) continue;  // the connection went away before it was taken
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++accepted_;
    }
    RunScript(index, fd);
    shutdown(fd, SHUT_WR);
    close(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++finished_;
    }
    changed_.notify_all();
    ++index;
  }
  // Closing here makes any further connect refused; the -1 keeps the destructor from closing the
  // descriptor again.
  close(listen_fd_);
  listen_fd_ = -1;
}

void LoopbackPeer::RunScript(size_t index, int fd) {
  const PeerScript &script = scripts_[index];
  for (size_t step = 0; step < script.size(); ++step) {
    const PeerStep &s = script[step];
    switch (s.kind) {
      case PeerStep::Kind::kExpect: {
        std::string got;
        // With empty bytes, Read succeeds at once without reading anything.
        const bool complete = Read(index, fd, s.bytes.size(), false, got);
        if (!complete || got != s.bytes) {
          Fail(index, step,
               "expected " + Quote(s.bytes) + ", got " + Quote(got) +
                   (complete ? "" : " before the connection ended or the wait ran out"));
          return;
        }
        break;
      }
      case PeerStep::Kind::kExpectLine: {
        std::string got;
        if (!Read(index, fd, 0, true, got)) {
          Fail(index, step, "expected a line, got " + Quote(got) + " and no LF");
          return;
        }
        break;
      }
      case PeerStep::Kind::kSend:
        // A failed Send ends the script without recording a failure.
        if (!WriteAll(fd, s.bytes)) return;
        break;
      case PeerStep::Kind::kStream:
        // Empty bytes would make WriteAll succeed without ever blocking, so the loop below would
        // spin with no way to stop it.
        if (s.bytes.empty()) {
          Fail(index, step, "nothing to stream");
          return;
        }
        for (;;) {
          if (!WriteAll(fd, s.bytes)) return;
          // fd -1 makes WaitFor a sleep that only the stop byte can cut short. Without a pause,
          // the loop ends only when a write fails or a blocked write is stopped.
          if (s.time.count() > 0 && WaitFor(-1, 0, s.time) < 0) return;
        }
      case PeerStep::Kind::kSilent:
        // The default time, milliseconds::max(), waits until the peer is destroyed.
        if (WaitFor(-1, 0, s.time) < 0) return;
        break;
      case PeerStep::Kind::kClose:
        return;
    }
  }
}

bool LoopbackPeer::Read(size_t index, int fd, size_t count, bool to_lf, std::string &out) {
  // The deadline covers the whole step, not each recv on its own.
  const auto end = Clock::now() + step_limit_;
  char buf[65536];
  for (;;) {
    if (!to_lf && out.size() >= count) return true;
    // Rounding up keeps a remaining 0.3 ms from counting as zero and ending the step early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || WaitFor(fd, POLLIN, left) <= 0) return false;
    // In count mode only the missing bytes are asked for: with 14 expected and 10 already read,
    // want is 4, so nothing beyond the expectation is taken.
    const size_t want = to_lf ? sizeof buf : std::min(sizeof buf, count - out.size());
    // A line is peeked first, so nothing after its LF is taken.
    ssize_t n = recv(fd, buf, want, to_lf ? MSG_PEEK : 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // A result of 0 means the client closed the connection.
    if (n <= 0) return false;
    bool line_ended = false;
    if (to_lf) {
      const void *lf = memchr(buf, '\n', static_cast<size_t>(n));
      if (lf) {
        // For peeked bytes "ab\ncd", n becomes 3, so "cd" stays in the socket for the next step.
        n = static_cast<const char *>(lf) - buf + 1;
        line_ended = true;
      }
      n = recv(fd, buf, static_cast<size_t>(n), 0);  // the peeked bytes are there
      if (n <= 0) return false;
    }
    out.append(buf, static_cast<size_t>(n));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Partial data is recorded too, so Received shows what arrived even when the step fails.
      received_[index].append(buf, static_cast<size_t>(n));
    }
    if (line_ended) return true;
  }
}

bool LoopbackPeer::WriteAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed client into an EPIPE error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The step limit applies to each blocked wait, not to the whole write.
      if (WaitFor(fd, POLLOUT, step_limit_) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

int LoopbackPeer::WaitFor(int fd, short events, std::chrono::milliseconds limit) {
  // A deadline of now() + max() would overflow, so an unlimited wait is handled on its own.
  const bool forever = limit == std::chrono::milliseconds::max();
  const auto end = forever ? Clock::time_point::max() : Clock::now() + limit;
  for (;;) {
    int timeout = -1;
    if (!forever) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return 0;
      // Each poll waits at most 60 s, which keeps the value in int range; the loop then works out
      // the time left again.
      timeout = static_cast<int>(std::min<int64_t>(left, 60000));
    }
    pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, events, 0}};  // fd -1 is skipped
    const int rc = poll(fds, 2, timeout);
    if (rc < 0 && errno != EINTR) return -1;
    // The stop pipe is checked before fd, so stopping wins even when fd is also ready.
    if (fds[0].revents) return -1;
    if (rc > 0 && fds[1].revents) return 1;
  }
}

void LoopbackPeer::Fail(size_t index, size_t step, const std::string &what) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_ +=
      "connection " + std::to_string(index) + ", step " + std::to_string(step) + ": " + what + "\n";
}

}  // namespace testsupport
