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
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_http.h"
#include "common/easy_http.h"

namespace {

constexpr size_t kBodySize = size_t{64} << 20;

class BlobServer {
 public:
  BlobServer() : body_(kBodySize) {
    std::mt19937 random(7);
    for (char &c : body_) c = static_cast<char>(random());
    head_ = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(kBodySize) + "\r\n\r\n";
    server_.Start([this](int fd) {
      if (ReadHead(fd) && benchhttp::SendAll(fd, head_.data(), head_.size())) {
        benchhttp::SendAll(fd, body_.data(), body_.size());
      }
    });
  }

  std::string Url() const { return server_.Url("blob"); }
  bool Up() const { return server_.Up(); }
  const std::vector<char> &Body() const { return body_; }

 private:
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
  std::vector<char> body_;
  std::string head_;
  benchhttp::LoopbackServer server_;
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
  unsigned long long size = 0;
  const double seconds = benchhttp::CurlTimeTotal({server.Url()}, &size);
  return size == kBodySize ? seconds : -1;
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
