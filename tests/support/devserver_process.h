// Programs a test starts as real processes: a child whose stdout the test
// reads line by line with a limit and whose stdin it may write, and
// tvx-devserver on top of it (ports read from its first lines, stopped with
// SIGTERM). What is still running when the object goes is killed and reaped.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The child's end of the pipe closed with it: the drain sees the end.
    if (drain_.joinable()) drain_.join();
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Starts args[0] with the rest as its arguments, stdout (and stdin when
  // asked) piped to this test.
  bool Run(std::vector<std::string> args, bool pipe_stdin = false) {
    int out_fds[2];
    int in_fds[2] = {-1, -1};
    if (pipe2(out_fds, O_CLOEXEC) != 0) return false;
    if (pipe_stdin && pipe2(in_fds, O_CLOEXEC) != 0) {
      close(out_fds[0]);
      close(out_fds[1]);
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out_fds[1], STDOUT_FILENO);
      if (pipe_stdin) dup2(in_fds[0], STDIN_FILENO);
      std::vector<char *> argv;
      for (std::string &arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out_fds[1]);
    out_ = out_fds[0];
    if (pipe_stdin) {
      close(in_fds[0]);
      in_ = in_fds[1];
    }
    return pid_ > 0;
  }

  // Writes one line to its stdin. False, without SIGPIPE, when the child no
  // longer reads it (a host that closed by itself has gone).
  bool WriteLine(const std::string &line) {
    const std::string text = line + "\n";
    if (in_ < 0) return false;
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const ssize_t n = write(in_, text.data(), text.size());
    if (n < 0 && errno == EPIPE) {
      // The signal raised by this write is taken before it is unblocked.
      const timespec none{};
      sigtimedwait(&pipe_signal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return n == static_cast<ssize_t>(text.size());
  }

  // Sends sig and returns at once; false when it is not running.
  bool Signal(int sig) { return pid_ > 0 && kill(pid_, sig) == 0; }

  // Sends sig (none when 0), then its exit status; -1 when it did not end
  // normally.
  int Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    if (sig != 0) kill(pid_, sig);
    int status = 0;
    const pid_t ended = waitpid(pid_, &status, 0);
    pid_ = -1;
    return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits at most `limit` for it to end by itself: its exit status, -1 when it
  // did not end normally, nullopt when it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (pid_ <= 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
      usleep(20000);
    }
  }

  // The next stdout line that is not empty (the library's log may echo empty
  // lines); empty when none comes within the limit.
  std::string NextLine(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t lf = buffered_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffered_.substr(0, lf);
        buffered_.erase(0, lf + 1);
        if (line.empty()) continue;
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (drain_.joinable()) return "";
      pollfd fd{out_, POLLIN, 0};
      char buf[4096];
      if (left.count() <= 0) return "";
      // A signal to this process (a timer of the framework) is no end.
      const int ready = poll(&fd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return "";
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "";
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  // From now on its stdout is read and dropped on a thread of its own, so a
  // child that writes more than the pipe holds while the test does not read
  // it never blocks. NextLine and LinesUntil then give nothing.
  void Drain() {
    if (out_ < 0 || drain_.joinable()) return;
    drain_ = std::thread([fd = out_] {
      char buf[4096];
      for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
      }
    });
  }

  // Lines until one starts with prefix, that one included; the last line is
  // not the match when none came within the limit or the pipe closed.
  std::vector<std::string> LinesUntil(const std::string &prefix,
                                      std::chrono::milliseconds limit = 10s) {
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string line = NextLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (line.empty()) return lines;
      const bool found = line.rfind(prefix, 0) == 0;
      lines.push_back(std::move(line));
      if (found) return lines;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffered_;
  std::thread drain_;
};

class DevServer : public ChildProcess {
 public:
  // Starts it and reads the two ports it prints.
  bool Start(std::vector<std::string> args) {
    args.insert(args.begin(), DEVSERVER_PATH);
    if (!Run(std::move(args))) return false;
    // The framework may note a log it cannot open (one another process of
    // the same folder holds) before the ports.
    const std::vector<std::string> head = LinesUntil("kvl port ");
    const std::string http = NextLine();
    return !head.empty() && sscanf(head.back().c_str(), "kvl port %d", &kvl_port) == 1 &&
           sscanf(http.c_str(), "http port %d", &http_port) == 1;
  }

  std::string KvlAddress() const { return "127.0.0.1:" + std::to_string(kvl_port); }
  // The URL of an address on its HTTP port (path starts with '/'); requests in
  // the envelope are taken at any address.
  std::string HttpUrl(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(http_port) + path;
  }

  int kvl_port = 0;
  int http_port = 0;
};

}  // namespace testsupport
