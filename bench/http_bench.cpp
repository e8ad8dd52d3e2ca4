// CEasyHttp::Get of a 64 MiB body over loopback, side by side with curl
// fetching the same bytes from the same server (goal: at least 0.7 of curl's
// throughput).
//
// The server is a thread of this program: it answers every GET with the same
// 64 MiB (Content-Length, identity coding), one connection after another.
// CEasyHttp is timed around Get, connect included; curl runs as a child
// process with its output discarded, and its own transfer time (time_total,
// connect included) is taken, so its start-up is not counted.
// BM_HttpRatio alternates the two inside each iteration and reports both
// throughputs and their ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/easy_http.h"
#include "loopback_bind.h"

extern char **environ;

namespace {

constexpr size_t kBodySize = size_t{64} << 20;

class BlobServer {
 public:
  BlobServer() : body_(kBodySize) {
    std::mt19937 random(7);
    for (char &c : body_) c = static_cast<char>(random());
    head_ = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(kBodySize) + "\r\n\r\n";
    int port = 0;
    listen_fd_ = testsupport::BindLoopback(&port);
    if (listen_fd_ < 0 || listen(listen_fd_, 8) != 0) return;
    port_ = port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~BlobServer() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/blob"; }
  bool Up() const { return port_ != 0; }
  const std::vector<char> &Body() const { return body_; }

 private:
  void Serve() {
    while (!stop_) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (ReadHead(fd) && SendAll(fd, head_.data(), head_.size())) {
        SendAll(fd, body_.data(), body_.size());
      }
      // Wait for the client to finish and close, so no unread byte turns the
      // close into a reset.
      shutdown(fd, SHUT_WR);
      char sink[4096];
      pollfd pfd{fd, POLLIN, 0};
      while (poll(&pfd, 1, 2000) > 0 && recv(fd, sink, sizeof sink, 0) > 0) {
      }
      close(fd);
    }
  }
  static bool ReadHead(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  static bool SendAll(int fd, const char *data, size_t size) {
    while (size > 0) {
      const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  std::vector<char> body_;
  std::string head_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

BlobServer &Server() {
  static BlobServer server;
  return server;
}

// Seconds of one Get, or a negative value when it failed or the bytes differ
// (checked outside the timing).
double TimeEasyHttp(const BlobServer &server, bool check) {
  CEasyHttp http(nullptr);
  std::vector<char> body;
  const std::string url = server.Url();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = http.Get(url.c_str(), body);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok || body.size() != kBodySize) return -1;
  if (check && memcmp(body.data(), server.Body().data(), kBodySize) != 0) return -1;
  return seconds;
}

// curl's own time_total for one download, or a negative value on failure.
double TimeCurl(const BlobServer &server) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string url = server.Url();
  const char *argv[] = {"curl",      "-s",   "-o",
                        "/dev/null", "-w",   "%{time_total} %{size_download}",
                        url.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "curl", &actions, nullptr, const_cast<char **>(argv), environ);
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
  unsigned long long size = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      sscanf(text.c_str(), "%lf %llu", &seconds, &size) != 2 || size != kBodySize) {
    return -1;
  }
  return seconds;
}

bool Ready(benchmark::State &state) {
  if (Server().Up()) return true;
  state.SkipWithError("no loopback server");
  return false;
}

void SetBytes(benchmark::State &state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

void BM_EasyHttpGet(benchmark::State &state) {
  if (!Ready(state)) return;
  bool first = true;
  for (auto _ : state) {
    const double seconds = TimeEasyHttp(Server(), first);
    first = false;
    if (seconds < 0) {
      state.SkipWithError("Get failed or delivered other bytes");
      break;
    }
    state.SetIterationTime(seconds);
  }
  SetBytes(state);
}
BENCHMARK(BM_EasyHttpGet)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_CurlGet(benchmark::State &state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    const double seconds = TimeCurl(Server());
    if (seconds < 0) {
      state.SkipWithError("curl failed (is it installed?)");
      break;
    }
    state.SetIterationTime(seconds);
  }
  SetBytes(state);
}
BENCHMARK(BM_CurlGet)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_HttpRatio(benchmark::State &state) {
  if (!Ready(state)) return;
  double easy_total = 0;
  double curl_total = 0;
  for (auto _ : state) {
    const double easy = TimeEasyHttp(Server(), false);
    const double curl = TimeCurl(Server());
    if (easy < 0 || curl < 0) {
      state.SkipWithError("a download failed");
      break;
    }
    easy_total += easy;
    curl_total += curl;
    state.SetIterationTime(easy + curl);
  }
  const double mib = static_cast<double>(state.iterations()) * (kBodySize >> 20);
  state.counters["CEasyHttp_MiBps"] = mib / easy_total;
  state.counters["curl_MiBps"] = mib / curl_total;
  state.counters["ratio"] = curl_total / easy_total;  // throughput of CEasyHttp / curl
}
BENCHMARK(BM_HttpRatio)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace
