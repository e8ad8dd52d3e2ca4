// Pieces the HTTP benchmarks share: a loopback server thread, its sends, and
// curl run as the yardstick client.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_bind.h"

extern char **environ;

namespace benchhttp {

// Writes all size bytes; false when the client has gone.
inline bool SendAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Ends a served connection: waits for the client to finish and close, so no
// unread byte turns the close into a reset.
inline void FinishConnection(int fd) {
  shutdown(fd, SHUT_WR);
  char sink[4096];
  pollfd pfd{fd, POLLIN, 0};
  while (poll(&pfd, 1, 2000) > 0 && recv(fd, sink, sizeof sink, 0) > 0) {
  }
  close(fd);
}

// A thread on a free port of 127.0.0.1 that accepts connections one after
// another, hands each to the serve function and then ends it
// (FinishConnection). Declare it after what serve uses, so that it stops
// first.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() {
    stop_ = true;
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  LoopbackServer(const LoopbackServer &) = delete;
  LoopbackServer &operator=(const LoopbackServer &) = delete;

  // Listens and starts serving; false when no socket could be had.
  bool Start(std::function<void(int fd)> serve) {
    int port = 0;
    listen_fd_ = testsupport::BindLoopback(&port);
    if (listen_fd_ < 0 || listen(listen_fd_, 8) != 0) return false;
    port_ = static_cast<uint16_t>(port);
    serve_ = std::move(serve);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  bool Up() const { return port_ != 0; }
  // "http://127.0.0.1:<port>/<path>".
  std::string Url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

 private:
  void Run() {
    while (!stop_) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      serve_(fd);
      FinishConnection(fd);
    }
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::function<void(int fd)> serve_;
  std::thread thread_;
};

// Runs curl with its output discarded and the arguments given after its own
// (-s -o /dev/null -w "time_total size_download"); curl's own time_total in
// seconds, and the bytes it received in *size, or a negative value when it
// could not run or failed.
inline double CurlTimeTotal(const std::vector<std::string> &args, unsigned long long *size) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<const char *> argv = {"curl",      "-s", "-o",
                                    "/dev/null", "-w", "%{time_total} %{size_download}"};
  for (const std::string &arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, "curl", &actions, nullptr, const_cast<char **>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double seconds = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      sscanf(text.c_str(), "%lf %llu", &seconds, size) != 2) {
    return -1;
  }
  return seconds;
}

}  // namespace benchhttp
