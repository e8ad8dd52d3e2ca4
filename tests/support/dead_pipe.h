// A stdout that takes nothing, for tests of processes that must neither wait
// nor die on it: a pipe filled to the last byte, the SIGPIPE state a host may
// well have, and a forked child whose fd 1 is such a pipe. Header-only.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Fills the pipe until not one byte more fits, then makes its writing end
// block again, as a host's stdout would; false when it did not fill.
inline bool FillPipe(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, "f", 1) > 0) {
  }
  const bool full = errno == EAGAIN;
  return fcntl(fd, F_SETFL, flags) == 0 && full;
}

// SIGPIPE at its default disposition and not blocked in the calling thread,
// whatever this process inherited: a write to a pipe without a reader then
// ends the process unless the writer takes care.
inline void DefaultSigpipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_signal, nullptr);
}

enum class Console { kRead, kFull, kClosed };

struct ChildOutcome {
  int status = -1;      // the wait status
  std::string report;   // what the body returned
  std::string console;  // what reached a pipe that is read
};

inline std::string ReadToEnd(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

// Runs body in a forked child whose fd 1 is the console asked for, with
// SIGPIPE at its default disposition and not blocked; a stuck fd 1 and a
// changed one never reach the calling process. The child reports body's text
// on a pipe of its own. A child still running after limit_seconds ends by
// SIGALRM, so a body that waits on its console fails instead of hanging.
inline ChildOutcome RunWithConsole(Console console, const std::function<std::string()> &body,
                                   unsigned limit_seconds = 60) {
  ChildOutcome outcome;
  int out[2], report[2];
  if (pipe2(out, O_CLOEXEC) != 0) return outcome;
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return outcome;
  }
  if (console == Console::kFull && !FillPipe(out[1])) {
    close(out[0]);
    close(out[1]);
    close(report[0]);
    close(report[1]);
    return outcome;
  }
  if (console == Console::kClosed) close(out[0]);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(limit_seconds);
    DefaultSigpipe();
    if (dup2(out[1], STDOUT_FILENO) < 0) _exit(120);
    const std::string text = body();
    const bool sent =
        write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(sent ? 0 : 121);
  }
  close(out[1]);
  close(report[1]);
  if (pid > 0) {
    if (console == Console::kRead) outcome.console = ReadToEnd(out[0]);
    outcome.report = ReadToEnd(report[0]);
    while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
    }
  }
  if (console != Console::kClosed) close(out[0]);
  close(report[0]);
  return outcome;
}

// The wait status in words, for failure messages.
inline std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// A program with its stdout a pipe that takes nothing (Console::kFull or
// kClosed), SIGPIPE at its default disposition; its stderr is read here and
// its stdin written. What still runs when the object goes is killed and
// reaped.
class DeadStdoutProcess {
 public:
  DeadStdoutProcess() = default;
  ~DeadStdoutProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_read_, err_, in_}) {
      if (fd >= 0) close(fd);
    }
  }
  DeadStdoutProcess(const DeadStdoutProcess &) = delete;
  DeadStdoutProcess &operator=(const DeadStdoutProcess &) = delete;

  bool Run(std::vector<std::string> args, Console kind) {
    int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0 ||
        (kind == Console::kFull && !FillPipe(out[1]))) {
      for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]}) {
        if (fd >= 0) close(fd);
      }
      return false;
    }
    if (kind == Console::kClosed) {
      close(out[0]);
    } else {
      out_read_ = out[0];  // kept open and never read
    }
    pid_ = fork();
    if (pid_ == 0) {
      DefaultSigpipe();
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      dup2(in[0], STDIN_FILENO);
      std::vector<char *> argv;
      for (std::string &arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    close(in[0]);
    err_ = err[0];
    in_ = in[1];
    return pid_ > 0;
  }

  // A program that is gone fails the write instead of ending this process.
  bool WriteLine(const std::string &line) {
    const std::string text = line + "\n";
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    const bool written = write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    sigaction(SIGPIPE, &old, nullptr);
    return written;
  }

  // Its stderr until every holder closes it (a program it started may hold
  // it too), then its wait status. After limit_seconds the reading ends and
  // a program still running is killed, so a stuck one fails the test instead
  // of hanging it.
  int WaitEnd(std::string *err, int limit_seconds = 120) {
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    bool timed_out = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      struct pollfd readable = {err_, POLLIN, 0};
      const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) timed_out = true;
      if (ready <= 0) break;
      const ssize_t n = read(err_, buf, sizeof buf);
      if (n > 0) {
        err->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    if (timed_out) kill(pid_, SIGKILL);
    int status = -1;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_read_ = -1;
  int err_ = -1;
  int in_ = -1;
};

}  // namespace testsupport
