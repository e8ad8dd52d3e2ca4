// Reading the time through the quick-access table against computing it on
// every read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>

#include "strova/root.h"

namespace {

// Creates a root from strova.xml and returns its quick-access table; it is called before the timed
// loop, so setup stays out of the timing.
StrovaQuickAccess *Table() {
  IStrovaRoot *root = nullptr;
  __strova_create(&root, "strova.xml");
  return root->GetQuickAccess();
}

void BM_TableNow(benchmark::State &state) {
  StrovaQuickAccess *table = Table();
  for (auto _ : state) benchmark::DoNotOptimize(table->p_now->load(std::memory_order_relaxed));
}
// Runs with 1, 2 and 4 threads, and each thread makes its own Table() call.
BENCHMARK(BM_TableNow)->ThreadRange(1, 4);

void BM_TableNowText(benchmark::State &state) {
  StrovaQuickAccess *table = Table();
  for (auto _ : state) {
    // Acquire, so the characters behind the pointer are read no earlier than the pointer itself.
    const char *text = table->pp_now_text->load(std::memory_order_acquire);
    benchmark::DoNotOptimize(text[0]);
  }
}
BENCHMARK(BM_TableNowText)->ThreadRange(1, 4);

void BM_TimeGmtimeSnprintf(benchmark::State &state) {
  char text[64];  // roomy enough that the compiler sees no truncation
  for (auto _ : state) {
    const time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    benchmark::DoNotOptimize(text[0]);
  }
}
BENCHMARK(BM_TimeGmtimeSnprintf)->ThreadRange(1, 4);

}  // namespace
