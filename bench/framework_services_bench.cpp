// The framework services' benchmarks, one block per service, each against a
// plain standard-library yardstick doing the same work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "strova/root.h"
#include "strova_root.h"

// ---- Cached object factory ----
// GetObject + PutObject over 10,000 entries in a scrambled order, against an
// std::unordered_map<int, Entry> under an std::mutex counting up and down in
// two locked steps (goal: the cache at least 0.5 of the map, one thread).
// BM_CacheHitRatio alternates batches of both inside each iteration, so both
// see the same machine state. Also: the same by name, and eight threads.
#include "cached_object_factory.h"

namespace cachebench {

constexpr int kEntries = 10000;
constexpr int kBatch = 1000;

struct BenchRecord {
  int value = 0;
};
void *NewBench() noexcept {
  return new (std::nothrow) BenchRecord;
}
void DeleteBench(void *r) noexcept {
  delete static_cast<BenchRecord *>(r);
}
bool CopyBench(void *to, const void *from) noexcept {
  *static_cast<BenchRecord *>(to) = *static_cast<const BenchRecord *>(from);
  return true;
}
const md::md_class kBenchClass{nullptr,   "BenchRecord", sizeof(BenchRecord), 0,       nullptr,
                               &NewBench, nullptr,       &DeleteBench,        nullptr, &CopyBench};

struct Entry {
  BenchRecord record;
  int refcount = 1;
};

// One cache, one map and one scrambled order, shared by every thread.
struct Setup {
  CStrovaRoot root{plat::MakeRealClockSource()};
  ICachedObjectFactory *cache = root.GetCachedObjectFactory();
  std::unordered_map<int, Entry> map;
  std::mutex map_mutex;
  std::vector<int> order;
  std::vector<std::string> names;

  Setup() {
    for (int i = 0; i < kEntries; ++i) {
      names.push_back("entry-" + std::to_string(i));
      const int id = cache->CreateObject(&kBenchClass, names.back().c_str(), nullptr);
      map.emplace(id, Entry{});
      order.push_back(id);
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(12345));
  }
  static Setup &Get() {
    static Setup setup;
    return setup;
  }
};

int CacheBatch(Setup &s, size_t &at) {
  int sum = 0;
  for (int i = 0; i < kBatch; ++i, at = (at + 1) % s.order.size()) {
    const int id = s.order[at];
    CachedObject *o = s.cache->GetObject(id);
    sum += static_cast<BenchRecord *>(o->record)->value;
    s.cache->PutObject(id);
  }
  return sum;
}

int MapBatch(Setup &s, size_t &at) {
  int sum = 0;
  for (int i = 0; i < kBatch; ++i, at = (at + 1) % s.order.size()) {
    const int id = s.order[at];
    Entry *e;
    {
      std::lock_guard lock(s.map_mutex);
      e = &s.map.find(id)->second;
      ++e->refcount;
    }
    sum += e->record.value;
    {
      std::lock_guard lock(s.map_mutex);
      --s.map.find(id)->second.refcount;
    }
  }
  return sum;
}

int ByNameBatch(Setup &s, size_t &at) {
  int sum = 0;
  for (int i = 0; i < kBatch; ++i, at = (at + 1) % s.order.size()) {
    const char *name = s.names[s.order[at]].c_str();
    CachedObject *o = s.cache->GetObjectByName(&kBenchClass, name);
    sum += static_cast<BenchRecord *>(o->record)->value;
    s.cache->PutObjectByName(&kBenchClass, name);
  }
  return sum;
}

template <int (*Batch)(Setup &, size_t &)>
void BM_Batches(benchmark::State &state) {
  Setup &s = Setup::Get();
  size_t at = static_cast<size_t>(state.thread_index()) * 997 % s.order.size();
  for (auto _ : state) benchmark::DoNotOptimize(Batch(s, at));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_CacheHitRatio(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  Setup &s = Setup::Get();
  size_t at_cache = 0, at_map = 0;
  Clock::duration cache_time{}, map_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(CacheBatch(s, at_cache));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(MapBatch(s, at_map));
    auto t2 = Clock::now();
    cache_time += t1 - t0;
    map_time += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  const double cache_rate = n / std::chrono::duration<double>(cache_time).count();
  const double map_rate = n / std::chrono::duration<double>(map_time).count();
  state.counters["cache_per_s"] = cache_rate;
  state.counters["map_per_s"] = map_rate;
  state.counters["ratio"] = cache_rate / map_rate;
}

BENCHMARK(BM_CacheHitRatio);
BENCHMARK_TEMPLATE(BM_Batches, CacheBatch)->Name("BM_CacheGetPut")->Threads(1)->Threads(8);
BENCHMARK_TEMPLATE(BM_Batches, MapBatch)->Name("BM_MapGetPut")->Threads(1)->Threads(8);
BENCHMARK_TEMPLATE(BM_Batches, ByNameBatch)->Name("BM_CacheByName")->Threads(1)->Threads(8);

}  // namespace cachebench
