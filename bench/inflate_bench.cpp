// ZlibUncompress against a direct zlib inflate of the same gzip stream into a
// buffer of the known size. BM_InflateRatio alternates the two inside each
// iteration and reports their throughputs and ratio (goal: at least 0.95 on
// ordinary data). Both allocate their output afresh each time, as a caller
// inflating a response body does.
//
// Streams: "ordinary" is 4 MiB of module-list records (a compression ratio of
// about 3.3); "high_ratio" is 4 MiB of long repeated runs (about 950), where
// ZlibUncompress must grow its output many times.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/zlib_file.h"

namespace {

constexpr size_t kDataSize = size_t{4} << 20;

// Module-list records as the updater receives them: markup, names, numbers
// and digests.
std::string OrdinaryData() {
  std::mt19937 random(11);
  std::string data;
  char line[256];
  while (data.size() < kDataSize) {
    const unsigned id = random() % 5000;
    snprintf(line, sizeof line,
             "<module id=\"%u\" name=\"bin/plugin_%u.so\" size=\"%u\" md5=\"%08X%08X%08X%08X\" "
             "mask=\"%u\"/>\r\n",
             id, id % 97, static_cast<unsigned>(random() % 10000000),
             static_cast<unsigned>(random()), static_cast<unsigned>(random()),
             static_cast<unsigned>(random()), static_cast<unsigned>(random()),
             static_cast<unsigned>(random() % 4));
    data += line;
  }
  data.resize(kDataSize);
  return data;
}

std::string HighRatioData() {
  std::mt19937 random(12);
  std::string data;
  while (data.size() < kDataSize) data.append(4096 + random() % 65536, static_cast<char>(random()));
  data.resize(kDataSize);
  return data;
}

struct Sample {
  std::string plain;
  std::vector<char> gzip;
};

const Sample &GetSample(int kind) {
  static const Sample samples[2] = {
      [] {
        Sample s{OrdinaryData(), {}};
        ZlibCompress(s.plain.data(), s.plain.size(), kZlibGzip, s.gzip);
        return s;
      }(),
      [] {
        Sample s{HighRatioData(), {}};
        ZlibCompress(s.plain.data(), s.plain.size(), kZlibGzip, s.gzip);
        return s;
      }(),
  };
  return samples[kind];
}

bool Wrapper(const Sample &s) {
  std::vector<char> out;
  return ZlibUncompress(s.gzip.data(), s.gzip.size(), kZlibGzip, out) &&
         out.size() == s.plain.size();
}

bool Direct(const Sample &s) {
  std::unique_ptr<char[]> out(new char[s.plain.size()]);
  z_stream z{};
  if (inflateInit2(&z, 47) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(s.gzip.data()));
  z.avail_in = static_cast<uInt>(s.gzip.size());
  z.next_out = reinterpret_cast<Bytef *>(out.get());
  z.avail_out = static_cast<uInt>(s.plain.size());
  const int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  benchmark::DoNotOptimize(out[0]);
  return rc == Z_STREAM_END && z.total_out == s.plain.size();
}

void SetBytes(benchmark::State &state, const Sample &s) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.plain.size()));
  state.counters["compression_ratio"] = static_cast<double>(s.plain.size()) / s.gzip.size();
}

void BM_ZlibUncompress(benchmark::State &state) {
  const Sample &s = GetSample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!Wrapper(s)) state.SkipWithError("inflate failed");
  }
  SetBytes(state, s);
}
BENCHMARK(BM_ZlibUncompress)->ArgName("high_ratio")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DirectInflate(benchmark::State &state) {
  const Sample &s = GetSample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!Direct(s)) state.SkipWithError("inflate failed");
  }
  SetBytes(state, s);
}
BENCHMARK(BM_DirectInflate)->ArgName("high_ratio")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_InflateRatio(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  const Sample &s = GetSample(static_cast<int>(state.range(0)));
  Clock::duration wrapper{}, direct{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool wrapper_ok = Wrapper(s);
    const auto t1 = Clock::now();
    const bool direct_ok = Direct(s);
    const auto t2 = Clock::now();
    if (!wrapper_ok || !direct_ok) state.SkipWithError("inflate failed");
    wrapper += t1 - t0;
    direct += t2 - t1;
  }
  const double mib = static_cast<double>(state.iterations()) * s.plain.size() / (1 << 20);
  const double wrapper_s = std::chrono::duration<double>(wrapper).count();
  const double direct_s = std::chrono::duration<double>(direct).count();
  state.counters["ZlibUncompress_MiBps"] = mib / wrapper_s;
  state.counters["direct_MiBps"] = mib / direct_s;
  state.counters["ratio"] = direct_s / wrapper_s;  // throughput of ZlibUncompress / direct
  state.counters["compression_ratio"] = static_cast<double>(s.plain.size()) / s.gzip.size();
}
BENCHMARK(BM_InflateRatio)
    ->ArgName("high_ratio")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace
