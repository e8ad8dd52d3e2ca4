// CEasyMD5 against OpenSSL's MD5 (through EVP, as MD5() is deprecated in
// OpenSSL 3) over the same 64 MiB. BM_Md5Ratio alternates the two inside
// each iteration, so both see the same machine state, and reports their
// throughputs and ratio (goal: CEasyMD5 at least 0.8 of OpenSSL).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "common/guid_md5_base64.h"

namespace {

constexpr size_t kBufferSize = size_t{64} << 20;

// Built on the first call only, as a function-local static, so later calls in the timed loops cost
// nothing; seed 42 gives the same bytes on every run.
const std::vector<char> &Buffer() {
  static const std::vector<char> buffer = [] {
    std::vector<char> bytes(kBufferSize);
    std::mt19937_64 random(42);
    for (char &c : bytes) c = static_cast<char>(random());
    return bytes;
  }();
  return buffer;
}

std::string EasyDigest(const std::vector<char> &bytes) {
  char text[CEasyMD5::kTextSize];
  // The std::string returned below is built from text up to its first null, so the digest text
  // must end within kTextSize.
  CEasyMD5::HashTo(bytes.data(), static_cast<int64_t>(bytes.size()), text);
  return text;
}

std::string OpenSslDigest(const std::vector<char> &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  char text[33];
  MD5DigestText(digest, text);
  return text;
}

void BM_CEasyMD5(benchmark::State &state) {
  const std::vector<char> &bytes = Buffer();
  // DoNotOptimize on the returned string keeps each 64 MiB hash from being optimized away.
  for (auto _ : state) benchmark::DoNotOptimize(EasyDigest(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CEasyMD5)->Unit(benchmark::kMillisecond);

void BM_OpenSslEvpMd5(benchmark::State &state) {
  const std::vector<char> &bytes = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(OpenSslDigest(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_OpenSslEvpMd5)->Unit(benchmark::kMillisecond);

void BM_Md5Ratio(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  const std::vector<char> &bytes = Buffer();
  // Checked once before timing, so a ratio is reported only when both sides give the same digest.
  if (EasyDigest(bytes) != OpenSslDigest(bytes)) {
    state.SkipWithError("the digests differ");
    return;
  }
  Clock::duration easy{}, openssl{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(EasyDigest(bytes));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(OpenSslDigest(bytes));
    const auto t2 = Clock::now();
    // Each side's time is summed separately, so Google Benchmark's own iteration time holds both
    // hashes together.
    easy += t1 - t0;
    openssl += t2 - t1;
  }
  // MiB hashed per side; for example, 10 iterations of 64 MiB give 640.
  const double mib = static_cast<double>(state.iterations()) * bytes.size() / (1 << 20);
  const double easy_s = std::chrono::duration<double>(easy).count();
  const double openssl_s = std::chrono::duration<double>(openssl).count();
  state.counters["CEasyMD5_MiBps"] = mib / easy_s;
  state.counters["OpenSSL_MiBps"] = mib / openssl_s;
  // Equal bytes make the time ratio the throughput ratio: 0.10 s for CEasyMD5 against 0.08 s for
  // OpenSSL gives 0.8.
  state.counters["ratio"] = openssl_s / easy_s;  // throughput of CEasyMD5 / OpenSSL
}
BENCHMARK(BM_Md5Ratio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
