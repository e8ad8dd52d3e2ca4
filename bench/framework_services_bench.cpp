// The framework services' speed against plain standard-library yardsticks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "async_invoker.h"
#include "platform/clock.h"
#include "strova/async_invoker.h"
#include "strova_root.h"

// ---------------------------------------------------------------------------
// Asynchronous invoker: four threads each queue 250,000 untimed calls, timed
// until the last one has run, against the same producers feeding a plain
// deque + mutex + condition variable queue drained by one thread (goal: the
// invoker at least 0.2 of the plain queue's rate).
namespace invoker_bench {

constexpr int kProducers = 4;
constexpr int kEach = 250'000;
constexpr int kTotal = kProducers * kEach;

// Counts runs; the last one wakes the waiting benchmark.
struct Done {
  std::atomic<int> runs{0};
  void Add() {
    if (runs.fetch_add(1, std::memory_order_acq_rel) + 1 == kTotal) runs.notify_all();
  }
  void WaitAll() {
    for (int seen = runs.load(); seen < kTotal; seen = runs.load()) runs.wait(seen);
  }
};

int CountCall(IAsyncInvoker *, const AsyncCall *call) {
  reinterpret_cast<Done *>(call->user_data)->Add();
  return 0;
}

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

CStrovaRoot &Root() {
  static CStrovaRoot root(plat::MakeRealClockSource());
  return root;
}

void BM_InvokerThroughput(benchmark::State &state) {
  // Both queues live across the iterations, as the root's invoker lives for
  // the process.
  auto invoker = std::make_unique<CAsyncInvoker>(&Root());
  for (auto _ : state) {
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
  PlainQueue() : consumer_([this] { Drain(); }) {}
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
