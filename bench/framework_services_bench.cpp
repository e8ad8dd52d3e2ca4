// The framework services against plain standard-library yardsticks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "string_pool.h"

// ---- String pool: Intern of pooled texts against unordered_set::find ----
namespace {

// 10,000 distinct texts of 16-40 bytes, in a scrambled order.
const std::vector<std::string> &PoolTexts() {
  static const std::vector<std::string> texts = [] {
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<int> length(16, 40);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::unordered_set<std::string> unique;
    while (unique.size() < 10000) {
      std::string s(static_cast<size_t>(length(rng)), ' ');
      for (char &c : s) c = static_cast<char>(letter(rng));
      unique.insert(std::move(s));
    }
    std::vector<std::string> out(unique.begin(), unique.end());
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }();
  return texts;
}

CStringPool &BenchPool() {
  static CStringPool pool(nullptr);  // unregistered: no root in a benchmark
  static const bool filled = [] {
    for (const std::string &s : PoolTexts()) pool.Intern(s.c_str());
    return true;
  }();
  (void)filled;
  return pool;
}

void BM_StringPoolIntern(benchmark::State &state) {
  const std::vector<std::string> &texts = PoolTexts();
  CStringPool &pool = BenchPool();
  size_t i = static_cast<size_t>(state.thread_index()) * 1237;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.Intern(texts[i].c_str()));
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StringPoolIntern);
BENCHMARK(BM_StringPoolIntern)->Threads(8)->UseRealTime();

void BM_StringPoolYardstickSetFind(benchmark::State &state) {
  const std::vector<std::string> &texts = PoolTexts();
  static const std::unordered_set<std::string> set(texts.begin(), texts.end());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.find(texts[i]));
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StringPoolYardstickSetFind);

}  // namespace
