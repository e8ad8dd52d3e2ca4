// The framework services against plain standard-library yardsticks, one
// block per service.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "async_invoker.h"
#include "cached_object_factory.h"
#include "platform/clock.h"
#include "string_pool.h"
#include "strova/async_invoker.h"
#include "strova/root.h"
#include "strova_root.h"

// ---- String pool: Intern of pooled texts against unordered_set::find ----
namespace {

// 10,000 distinct texts of 16-40 bytes, in a scrambled order.
const std::vector<std::string> &PoolTexts() {
  // A fixed seed makes every run see the same texts. The set rejects duplicates until 10,000
  // distinct ones exist. The shuffle sets the final order.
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

// Interns all 10,000 texts once, before any timing. The Intern calls inside the benchmark
// therefore look up texts the pool already holds. The filled static runs its initializer only
// once, even when eight threads call this together.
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
  // Each thread starts 1,237 texts further on; thread 7 starts at 8,659, still below 10,000.
  size_t i = static_cast<size_t>(state.thread_index()) * 1237;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.Intern(texts[i].c_str()));
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StringPoolIntern);
// The same benchmark on eight threads sharing one pool, measured in wall time.
BENCHMARK(BM_StringPoolIntern)->Threads(8)->UseRealTime();

void BM_StringPoolYardstickSetFind(benchmark::State &state) {
  const std::vector<std::string> &texts = PoolTexts();
  // Built once, holding exactly the pool's texts, so every find succeeds.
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

// ---- Timer: the periodic wait's pacing against a bare absolute sleep ----
namespace {

// us holds one lateness per period in microseconds; worst_drift_us holds the largest end-of-block
// lateness seen across blocks.
struct Lateness {
  std::vector<double> us;  // per period
  double worst_drift_us = 0;

  // Sorts a copy to get percentiles. The standard deviation divides by n, not n - 1. With 10,000
  // samples the p99 is sorted[9900].
  void Report(benchmark::State &state, const char *prefix) {
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double v : sorted) sum += v;
    const double mean = sum / static_cast<double>(sorted.size());
    double sq = 0;
    for (double v : sorted) sq += (v - mean) * (v - mean);
    const std::string p(prefix);
    state.counters[p + "_mean_us"] = mean;
    state.counters[p + "_sd_us"] = std::sqrt(sq / static_cast<double>(sorted.size()));
    state.counters[p + "_p99_us"] = sorted[sorted.size() * 99 / 100];
    state.counters[p + "_max_us"] = sorted.back();
    state.counters[p + "_drift_us"] = worst_drift_us;
  }
};

// Positive when now is past the deadline, in microseconds.
double MicrosSince(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - deadline)
      .count();
}

// 10 ms periods, 10,000 of each kind, in alternating blocks of 1,000 so both
// see the same machine noise. Each block starts its deadlines afresh.
void BM_TimerPacing(benchmark::State &state) {
  using namespace std::chrono_literals;
  // Ten blocks of 1,000 periods of 10 ms for each kind come to about 200 s of sleeping per
  // iteration.
  constexpr auto kPeriod = 10ms;
  constexpr int kBlocks = 10;
  constexpr int kPerBlock = 1000;
  Lateness wait_late;
  Lateness bare_late;
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      {
        // A new PeriodicWait per block, so its deadlines count from this block's start.
        plat::PeriodicWait wait(kPeriod);
        for (int i = 0; i < kPerBlock; ++i) {
          // A false return ends this block early; the drift below is still recorded.
          if (!wait.Wait()) break;
          wait_late.us.push_back(MicrosSince(wait.Deadline(wait.Step())));
        }
        // Drift: the last return against start + k * period, k counted
        // from the block's start.
        wait_late.worst_drift_us =
            std::max(wait_late.worst_drift_us, MicrosSince(wait.Deadline(wait.Step())));
      }
      {
        // The start is read from CLOCK_MONOTONIC as an integer for the deadlines, and from
        // steady_clock as a time point for the drift.
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        const auto start_tp = std::chrono::steady_clock::now();
        const int64_t start_ns = start.tv_sec * 1000000000LL + start.tv_nsec;
        const int64_t period_ns = std::chrono::nanoseconds(kPeriod).count();
        for (int k = 1; k <= kPerBlock; ++k) {
          // k starts at 1, so the first deadline is start_ns + 10,000,000 ns.
          const int64_t due = start_ns + k * period_ns;
          const timespec ts{static_cast<time_t>(due / 1000000000LL), due % 1000000000LL};
          // clock_nanosleep returns the error number instead of setting errno, hence the
          // comparison with EINTR. Sleeping to an absolute time keeps a late wake from pushing
          // back later deadlines.
          while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
          }
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          // Lateness in microseconds: nanoseconds past due divided by 1000.
          bare_late.us.push_back(
              static_cast<double>(now.tv_sec * 1000000000LL + now.tv_nsec - due) / 1000.0);
        }
        // Drift measured against start_tp + 1,000 × 10 ms = 10 s after the block began.
        bare_late.worst_drift_us =
            std::max(bare_late.worst_drift_us, MicrosSince(start_tp + kPeriod * kPerBlock));
      }
    }
  }
  wait_late.Report(state, "wait");
  bare_late.Report(state, "bare");
}
// One iteration is enough, since that single iteration already runs 20,000 periods.
BENCHMARK(BM_TimerPacing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
// ---------------------------------------------------------------------------
// Asynchronous invoker: four threads each queue 250,000 untimed calls, timed
// until the last one has run, against the same producers feeding a plain
// deque + mutex + condition variable queue drained by one thread (goal: the
// invoker at least 0.2 of the plain queue's rate).
namespace invoker_bench {

constexpr int kProducers = 4;
constexpr int kEach = 250'000;
// 4 × 250,000 = 1,000,000 calls per iteration.
constexpr int kTotal = kProducers * kEach;

// Counts runs; the last one wakes the waiting benchmark.
struct Done {
  std::atomic<int> runs{0};
  // fetch_add returns the count before this run, so only the call that brings it to kTotal
  // notifies.
  void Add() {
    if (runs.fetch_add(1, std::memory_order_acq_rel) + 1 == kTotal) runs.notify_all();
  }
  void WaitAll() {
    // atomic::wait blocks only while the value still equals seen. The loop reloads after every
    // wake and stops once all runs are counted.
    for (int seen = runs.load(); seen < kTotal; seen = runs.load()) runs.wait(seen);
  }
};

// user_data carries the Done pointer that was passed in as an intptr_t.
int CountCall(IAsyncInvoker *, const AsyncCall *call) {
  reinterpret_cast<Done *>(call->user_data)->Add();
  return 0;
}

// Four threads each call queue(i) for i = 0 to 249,999. All are joined before returning, but calls
// may still be pending, so callers follow with WaitAll.
template <class Queue>
void Produce(Queue &&queue) {
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue] {
      for (int i = 0; i < kEach; ++i) queue(i);
    });
  }
  for (std::thread &t : producers) t.join();
}

// One root with the real clock source, built on first use and kept for the process.
CStrovaRoot &Root() {
  static CStrovaRoot root(plat::MakeRealClockSource());
  return root;
}

void BM_InvokerThroughput(benchmark::State &state) {
  // Both queues live across the iterations, as the root's invoker lives for
  // the process.
  auto invoker = std::make_unique<CAsyncInvoker>(&Root());
  for (auto _ : state) {
    // Done lives on the stack for one iteration; WaitAll returns only after every call has
    // counted, so no call touches it after the iteration ends.
    Done done;
    const auto data = reinterpret_cast<intptr_t>(&done);
    Produce([&](int i) {
      if (!invoker->Invoke(&CountCall, data, 0, 0, i, 0, 0)) state.SkipWithError("refused");
    });
    done.WaitAll();
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_InvokerThroughput)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// The yardstick: one lock, one pop per wake-up check, one consumer.
class PlainQueue {
 public:
  struct Item {
    int (*callback)(Done *, intptr_t);
    Done *done;
    intptr_t param;
  };
  // consumer_ is declared last, so the mutex, condition variable, deque and flag it uses exist
  // before Drain starts.
  PlainQueue() : consumer_([this] { Drain(); }) {}
  // stop_ is set under the lock so Drain cannot miss it between its check and its wait.
  ~PlainQueue() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_one();
    consumer_.join();
  }
  void Push(const Item &item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(item);
    }
    ready_.notify_one();
  }

 private:
  // Wakes when items arrive or stop_ is set. It returns only once stop_ is set and the deque is
  // empty, so queued items still run during destruction. Each callback runs outside the lock.
  void Drain() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stop_ || !items_.empty(); });
        if (items_.empty()) return;
        item = items_.front();
        items_.pop_front();
      }
      item.callback(item.done, item.param);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  bool stop_ = false;
  std::thread consumer_;
};

int CountPlain(Done *done, intptr_t) {
  done->Add();
  return 0;
}

void BM_PlainQueueThroughput(benchmark::State &state) {
  PlainQueue queue;
  for (auto _ : state) {
    Done done;
    Produce([&](int i) { queue.Push({&CountPlain, &done, i}); });
    done.WaitAll();
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_PlainQueueThroughput)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace invoker_bench

// ---- Cached object factory ----
// GetObject + PutObject over 10,000 entries in a scrambled order, against an
// std::unordered_map<int, Entry> under an std::mutex counting up and down in
// two locked steps (goal: the cache at least 0.5 of the map, one thread).
// BM_CacheHitRatio alternates batches of both inside each iteration, so both
// see the same machine state. Also: the same by name, and eight threads.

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

// refcount starts at 1 for each entry and is raised and lowered around each read.
struct Entry {
  BenchRecord record;
  int refcount = 1;
};

// One cache, one map and one scrambled order, shared by every thread.
struct Setup {
  // root is declared before cache, so it is built first and the factory pointer comes from a live
  // root.
  CStrovaRoot root{plat::MakeRealClockSource()};
  ICachedObjectFactory *cache = root.GetCachedObjectFactory();
  std::unordered_map<int, Entry> map;
  std::mutex map_mutex;
  std::vector<int> order;
  std::vector<std::string> names;

  // names[i] is "entry-i", created in order i = 0 to 9,999. Each returned id gets a map entry and
  // a place in order.
  Setup() {
    for (int i = 0; i < kEntries; ++i) {
      names.push_back("entry-" + std::to_string(i));
      const int id = cache->CreateObject(&kBenchClass, names.back().c_str(), nullptr);
      map.emplace(id, Entry{});
      order.push_back(id);
    }
    // A fixed seed gives the same scrambled order on every run.
    std::shuffle(order.begin(), order.end(), std::mt19937(12345));
  }
  // Built once on first use and shared by every benchmark and thread in this namespace.
  static Setup &Get() {
    static Setup setup;
    return setup;
  }
};

// 1,000 GetObject/PutObject pairs. The cursor wraps modulo the order's size and persists between
// calls. The sum is returned so the reads are not discarded.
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

// The count goes up and down in two separately locked steps, with the read done between them
// outside the lock. e stays valid because unordered_map elements keep their address and nothing is
// inserted here.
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

// The same walk as CacheBatch, but each entry is looked up by class and name instead of id.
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
  // Threads start 997 entries apart; thread 7 starts at 6,979.
  size_t at = static_cast<size_t>(state.thread_index()) * 997 % s.order.size();
  for (auto _ : state) benchmark::DoNotOptimize(Batch(s, at));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Separate cursors let each side walk the full order independently. Each iteration times one cache
// batch, then one map batch. For example, 2M/s against 4M/s gives ratio 0.5, the stated goal.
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
// Threads(1)->Threads(8) registers two runs of each, one with a single thread and one with eight
// sharing Setup.
BENCHMARK_TEMPLATE(BM_Batches, CacheBatch)->Name("BM_CacheGetPut")->Threads(1)->Threads(8);
BENCHMARK_TEMPLATE(BM_Batches, MapBatch)->Name("BM_MapGetPut")->Threads(1)->Threads(8);
BENCHMARK_TEMPLATE(BM_Batches, ByNameBatch)->Name("BM_CacheByName")->Threads(1)->Threads(8);

}  // namespace cachebench
