/*
 * Tests CStrovaRoot through its public calls: the shared root from __strova_create, the clock
 * cells it publishes, the quick-access table, allocator changes, run state, reserved slots and
 * concurrent first requests. Most tests build a RootWithTestClock, whose test clock lets a test
 * set the current second and call Tick by hand, so each published cell can be checked second by
 * second. Two tests use the real clock source and watch its thread instead. The first request for
 * a clock cell starts the clock. A clock that refuses to start leaves every clock cell and the
 * table null until a later request finds it willing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "service_test_support.h"
#include "strova/clock_slots.h"
#include "strova/lock_factory.h"
#include "strova/log.h"
#include "strova/root.h"
#include "strova/thread_factory.h"
#include "strova_root.h"
#include "temp_dir.h"
#include "test_clock.h"

namespace root_test {
namespace {

using testsupport::MakeTestClock;

// Divisible by 8, which the slot arithmetic in UnrequestedSetIsNotTouchedByTicks relies on.
constexpr time_t kT0 = 1700000000;  // 2023-11-14 22:13:20 UTC

// Each root works in a folder of its own: its logs go to "./log".
struct RootWithTestClock {
  // Declared before root, so the folder exists before the root is built and is destroyed only
  // after the root is gone.
  testsupport::TempDir folder;
  testsupport::TestClock *clock;
  CStrovaRoot root;
  explicit RootWithTestClock(time_t now = kT0, bool refuse = false)
      : RootWithTestClock(MakeTestClock(now), refuse) {}

 private:
  // The comma operator sets the refusal before the owner is moved into root, so a refusing clock
  // is already refusing while CStrovaRoot is constructed. clock is initialised from owned.clock
  // before the move empties owned.
  RootWithTestClock(testsupport::OwnedTestClock owned, bool refuse)
      : clock(owned.clock), root((owned.clock->SetRefuseStart(refuse), std::move(owned.owner))) {}
};

// Loads the cell with acquire ordering and copies the published text into a local 32-byte buffer,
// so the caller gets a std::string that later ticks cannot change.
std::string Text(const StrovaTextCell *cell) {
  char text[32];
  strova_clock::LoadText(cell->load(std::memory_order_acquire), text, sizeof text);
  return text;
}

// These three only forward to the C allocator. Their use is as function addresses distinct from
// the root's defaults.
void *CountingMalloc(size_t n) {
  return malloc(n);
}
void *CountingRealloc(void *p, size_t n) {
  return realloc(p, n);
}
void CountingFree(void *p) {
  free(p);
}

// Any file name yields the same process root, and the call reports success both times.
TEST(StrovaCreate, SameRootAndTrueWhateverTheFileName) {
  IStrovaRoot *a = nullptr;
  IStrovaRoot *b = nullptr;
  ASSERT_TRUE(__strova_create(&a, "strova.xml"));
  ASSERT_TRUE(__strova_create(&b, "something/else.xml"));
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_NE(__strova_version(), nullptr);
}

TEST(RootClock, FirstTextRequestStartsClockWithEveryFormat) {
  // POSIX TZ "CST-8" puts local time eight hours ahead of UTC, so set 1 reads 06:13:20 on the next
  // day while set 0 reads 22:13:20.
  setenv("TZ", "CST-8", 1);
  tzset();
  RootWithTestClock r;
  // Building the root alone does not start the clock.
  EXPECT_FALSE(r.clock->Running());
  struct Case {
    int format;
    char set;
    const char *text;
  } cases[] = {
      {64, 0, "2023-11-14 22:13:20"}, {65, 0, "22:13:20"}, {66, 0, "11-14 22:13:20"},
      {64, 1, "2023-11-15 06:13:20"}, {65, 1, "06:13:20"}, {66, 1, "11-15 06:13:20"},
  };
  // The first GetTimeTextCell call starts the clock. Every later one must find the texts already
  // formatted from kT0.
  for (const Case &c : cases) {
    const StrovaTextCell *cell = r.root.GetTimeTextCell(c.format, c.set);
    ASSERT_NE(cell, nullptr) << c.format << "/" << int(c.set);
    EXPECT_EQ(Text(cell), c.text) << c.format << "/" << int(c.set);
  }
  EXPECT_TRUE(r.clock->Running());
  // Six requests, one start.
  EXPECT_EQ(r.clock->StartCount(), 1);
  EXPECT_EQ(r.root.GetNowCell()->load(), kT0);
  EXPECT_EQ(r.root.GetUtcTmCell()->load()->tm_hour, 22);
  EXPECT_EQ(r.root.GetLocalTmCell()->load()->tm_hour, 6);
}

// Formats below 64 or above 66, and sets other than 0 and 1, including a character code, all get
// null rather than a cell.
TEST(RootClock, BadFormatOrSetGivesNull) {
  RootWithTestClock r;
  const std::pair<int, char> bad[] = {{63, 0}, {67, 0}, {0, 0}, {64, 2}, {64, -1}, {66, 'a'}};
  for (auto [format, set] : bad) {
    EXPECT_EQ(r.root.GetTimeTextCell(format, set), nullptr) << format << "/" << int(set);
  }
}

TEST(RootClock, TickRefreshesOnlyRequestedCells) {
  RootWithTestClock r;
  const StrovaTextCell *date = r.root.GetTimeTextCell(64, 0);
  const StrovaTextCell *month = r.root.GetTimeTextCell(66, 0);
  const StrovaTmCell *utc = r.root.GetUtcTmCell();
  ASSERT_TRUE(date && month && utc);
  // The pointer to the currently published slot, kept to compare across a tick.
  const char *before = date->load();

  // Between ticks every reader gets the same published slot.
  EXPECT_EQ(r.root.GetTimeTextCell(64, 0)->load(), before);

  // kT0 + 3 gives seconds 20 + 3 = 23 in every requested cell after the tick.
  r.clock->SetNow(kT0 + 3);
  ASSERT_TRUE(r.clock->Tick());
  EXPECT_EQ(r.root.GetNowCell()->load(), kT0 + 3);
  EXPECT_EQ(Text(date), "2023-11-14 22:13:23");
  EXPECT_EQ(Text(month), "11-14 22:13:23");
  EXPECT_EQ(utc->load()->tm_sec, 23);
  // A tick publishes into a different slot rather than overwriting the one readers hold.
  EXPECT_NE(date->load(), before);
  EXPECT_STREQ(before, "2023-11-14 22:13:20") << "the previous slot is not rewritten at once";

  // A text requested later is formatted from the current time.
  r.clock->SetNow(kT0 + 4);
  ASSERT_TRUE(r.clock->Tick());
  // Format 65 was never requested before this, so its first text comes from the latest tick's
  // time, 22:13:24.
  EXPECT_EQ(Text(r.root.GetTimeTextCell(65, 0)), "22:13:24");
}

TEST(RootClock, UnrequestedSetIsNotTouchedByTicks) {
  setenv("TZ", "CST-8", 1);
  tzset();
  static_assert(kT0 % 8 == 0, "slot arithmetic below counts from slot 0");
  // Only set 0 is requested, so the nine ticks below leave the set-1 cells unfilled.
  RootWithTestClock r;
  ASSERT_NE(r.root.GetTimeTextCell(64, 0), nullptr);
  for (int s = 1; s <= 9; ++s) {
    r.clock->SetNow(kT0 + s);
    ASSERT_TRUE(r.clock->Tick());
  }
  // Still unpublished after nine ticks: the first request fills slot 0 from
  // the current "now" (a set the ticks had written would sit in slot 1).
  const StrovaTmCell *local = r.root.GetLocalTmCell();
  ASSERT_NE(local, nullptr);
  const struct tm *first = local->load();
  // Filled from the current second: 20 + 9 = 29.
  EXPECT_EQ(first->tm_sec, 29);
  EXPECT_EQ(Text(r.root.GetTimeTextCell(64, 1)), "2023-11-15 06:13:29");
  r.clock->SetNow(kT0 + 10);
  ASSERT_TRUE(r.clock->Tick());
  // With kT0 a multiple of 8, the tick to kT0 + 10 lands in slot 10 % 8 = 2, two cells after slot
  // 0, where the late first request wrote.
  EXPECT_EQ(local->load(), first + 2);
  EXPECT_EQ(local->load()->tm_sec, 30);
}

// A reader copies the cells after each tick while the clock goes round its
// eight slots four times, so every slot it read is rewritten later: each copy
// is the second just published, whole. The steps are ordered by relaxed
// counts on purpose: like a real reader, nothing orders its reads before the
// rewrites, so the thread sanitizer tree shows that the two do not race.
TEST(RootClock, CellsReadWhileTheClockRewritesEverySlotStayWhole) {
  RootWithTestClock r;
  const StrovaTmCell *utc = r.root.GetUtcTmCell();
  const StrovaTextCell *text = r.root.GetTimeTextCell(STROVA_TEXT_DATE_TIME, STROVA_SET_UTC);
  ASSERT_TRUE(utc && text);
  // 32 ticks send the clock round its eight slots four times.
  constexpr int kSeconds = 4 * 8;
  struct Copy {
    time_t tm;
    std::string text;
  };
  std::vector<Copy> copies;  // the side thread's; read after the steps
  // The side callback runs once after each tick and copies both cells before the next tick may
  // rewrite anything.
  EXPECT_TRUE(servicetest::StepClockWithSideThread(*r.clock, kT0, kSeconds, [&](int) {
    struct tm tm = strova_clock::LoadTm(utc->load(std::memory_order_acquire));
    copies.push_back({timegm(&tm), Text(text)});
  }));
  ASSERT_EQ(copies.size(), static_cast<size_t>(kSeconds));
  for (int second = 1; second <= kSeconds; ++second) {
    // Copy n was taken after the tick to kT0 + n, so it must show exactly that second in both the
    // tm and the text.
    EXPECT_EQ(copies[second - 1].tm, kT0 + second) << "second " << second;
    EXPECT_EQ(copies[second - 1].text, servicetest::UtcDateTime(kT0 + second));
  }
}

TEST(RootClock, RefusingClockLeavesSlotsAndTableNullUntilItStarts) {
  RootWithTestClock r(kT0, /*refuse=*/true);
  // The refused start leaves every clock cell null, and the table too, since the table holds clock
  // cells.
  EXPECT_EQ(r.root.GetNowCell(), nullptr);
  EXPECT_EQ(r.root.GetUtcTmCell(), nullptr);
  EXPECT_EQ(r.root.GetLocalTmCell(), nullptr);
  EXPECT_EQ(r.root.GetTimeTextCell(64, 0), nullptr);
  EXPECT_EQ(r.root.GetQuickAccess(), nullptr);

  // Once the clock may start, the next table request starts it and fills the time words.
  r.clock->SetRefuseStart(false);
  StrovaQuickAccess *table = r.root.GetQuickAccess();
  ASSERT_NE(table, nullptr);
  ASSERT_NE(table->p_now, nullptr);
  EXPECT_EQ(table->p_now->load(), kT0);
  EXPECT_EQ(Text(table->pp_now_text), "2023-11-14 22:13:20");
}

TEST(RootClock, RealClockAdvancesNow) {
  // A real clock source: the root runs its own ticking thread.
  CStrovaRoot root(plat::MakeRealClockSource());
  const StrovaTimeCell *now = root.GetNowCell();
  ASSERT_NE(now, nullptr);
  const time_t first = now->load();
  // Bounded wait: the clock ticks once a second.
  for (int i = 0; i < 500 && now->load() == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(now->load(), first);
}

// Thread ids, not counts: a sanitizer runtime starts helper threads of its
// own with the first thread of the process, and those stay.
TEST(RootClock, DestroyingRootStopsItsClockThread) {
  std::thread([] {}).join();  // the runtime's helpers, if any, start here
  // Thread ids taken after the sanitizer helpers exist, so only threads the root starts differ
  // from this list.
  const std::vector<pid_t> before = plat::ListProcessThreads();
  std::vector<pid_t> started;
  {
    CStrovaRoot root(plat::MakeRealClockSource());
    ASSERT_NE(root.GetNowCell(), nullptr);
    // Any id not in before was started while building the root, its clock thread among them.
    for (pid_t tid : plat::ListProcessThreads()) {
      if (std::find(before.begin(), before.end(), tid) == before.end()) started.push_back(tid);
    }
    ASSERT_FALSE(started.empty()) << "no clock thread started";
  }
  // Taken after the root's scope closes, so its destructor has already run.
  const std::vector<pid_t> after = plat::ListProcessThreads();
  for (pid_t tid : started) {
    EXPECT_EQ(std::find(after.begin(), after.end(), tid), after.end())
        << "thread " << tid << " outlived its root";
  }
}

TEST(RootTable, WordsHoldRootAllocatorCellsAndRunState) {
  RootWithTestClock r;
  StrovaQuickAccess *table = r.root.GetQuickAccess();
  ASSERT_NE(table, nullptr);
  // A second call returns the same table, not a new one.
  EXPECT_EQ(table, r.root.GetQuickAccess());
  EXPECT_EQ(table->p_root, &r.root);
  EXPECT_EQ(table->p_malloc, r.root.GetMalloc());
  EXPECT_EQ(table->p_realloc, r.root.GetRealloc());
  EXPECT_EQ(table->p_free, r.root.GetFree());
  ILogFactory *logs = r.root.GetLogFactory();
  ASSERT_NE(logs, nullptr);
  EXPECT_NE(table->p_error_log, nullptr);
  EXPECT_EQ(table->p_error_log, logs->GetErrorLog());
  EXPECT_EQ(table->p_main_log, logs->GetMainLog());
  EXPECT_EQ(table->p_debug_log, logs->GetDebugLog());
  EXPECT_EQ(table->p_now, r.root.GetNowCell());
  EXPECT_EQ(table->pp_utc_tm, r.root.GetUtcTmCell());
  EXPECT_EQ(table->pp_local_tm, r.root.GetLocalTmCell());
  EXPECT_EQ(table->pp_now_text, r.root.GetTimeTextCell(64, 0));
  EXPECT_EQ(table->pp_local_now_text, r.root.GetTimeTextCell(64, 1));
  ASSERT_NE(table->p_run_state, nullptr);
  EXPECT_EQ(table->p_run_state->t_start, r.root.GetStartTime());
  // A zero stop flag means no stop has been requested yet.
  EXPECT_EQ(table->p_run_state->stop_flag.load(), 0);

  // The allocator words are callable through the table alone.
  void *p = table->p_malloc(16);
  p = table->p_realloc(p, 64);
  ASSERT_NE(p, nullptr);
  table->p_free(p);
}

TEST(RootTable, AllocatorChangesLeaveFilledWordsAlone) {
  RootWithTestClock r;
  const StrovaMallocFn original = r.root.GetMalloc();
  // Each call has one null function, and any null makes SetAllocator refuse without changing the
  // allocator.
  EXPECT_FALSE(r.root.SetAllocator(nullptr, &CountingRealloc, &CountingFree));
  EXPECT_FALSE(r.root.SetAllocator(&CountingMalloc, nullptr, &CountingFree));
  EXPECT_FALSE(r.root.SetAllocator(&CountingMalloc, &CountingRealloc, nullptr));
  EXPECT_EQ(r.root.GetMalloc(), original);

  // The table is filled here, before the allocator changes.
  StrovaQuickAccess *table = r.root.GetQuickAccess();
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(r.root.SetAllocator(&CountingMalloc, &CountingRealloc, &CountingFree));
  EXPECT_EQ(r.root.GetMalloc(), &CountingMalloc);
  EXPECT_EQ(r.root.GetRealloc(), &CountingRealloc);
  EXPECT_EQ(r.root.GetFree(), &CountingFree);
  // The table keeps the functions it was filled with. Only the root's getters see the new set.
  EXPECT_EQ(table->p_malloc, original);
  EXPECT_NE(table->p_realloc, &CountingRealloc);
  EXPECT_NE(table->p_free, &CountingFree);
}

TEST(RootRunState, RequestStopReturnsPreviousAndStopsRunning) {
  RootWithTestClock r;
  EXPECT_TRUE(r.root.IsRunning());
  // RequestStop returns the state it replaced: 0 on the first call, then 2 once a stop is already
  // set.
  EXPECT_EQ(r.root.RequestStop(), 0);
  EXPECT_FALSE(r.root.IsRunning());
  EXPECT_EQ(r.root.RequestStop(), 2);
}

TEST(RootRunState, StopWrittenThroughTableIsSeen) {
  RootWithTestClock r;
  StrovaQuickAccess *table = r.root.GetQuickAccess();
  ASSERT_NE(table, nullptr);
  // Writes straight into the shared run state, bypassing RequestStop.
  table->p_run_state->t_stop.store(table->p_now->load());
  table->p_run_state->stop_flag.store(STROVA_STOP_REQUESTED);
  // The root reads the same run state the table points to.
  EXPECT_FALSE(r.root.IsRunning());
  EXPECT_EQ(r.root.RequestStop(), 2);
}

TEST(RootSlots, SharedLibraryRootHandsOutTheXmlFactoryOnce) {
  testsupport::TempDir folder;
  testsupport::OwnedTestClock owned = MakeTestClock(kT0);
  // The second constructor argument asks for an XML factory, as the shared library build does.
  CStrovaRoot root(std::move(owned.owner), /*with_xml_factory=*/true);
  IEasyXMLFactory *factory = root.GetEasyXMLFactory();
  ASSERT_NE(factory, nullptr);
  // Repeated calls return the one factory object.
  EXPECT_EQ(root.GetEasyXMLFactory(), factory);
}

TEST(RootSlots, ReservedAndStaticBuildSlots) {
  RootWithTestClock r;
  IStrovaRoot &root = r.root;
  // A root built without the XML factory returns null from slot 4, as from the reserved slots.
  EXPECT_EQ(root.Reserved2(), nullptr);
  EXPECT_EQ(root.GetEasyXMLFactory(), nullptr);
  void *(IStrovaRoot::*reserved[])() = {
      &IStrovaRoot::Reserved5,  &IStrovaRoot::Reserved6,  &IStrovaRoot::Reserved7,
      &IStrovaRoot::Reserved8,  &IStrovaRoot::Reserved9,  &IStrovaRoot::Reserved15,
      &IStrovaRoot::Reserved20, &IStrovaRoot::Reserved21, &IStrovaRoot::Reserved22,
      &IStrovaRoot::Reserved23,
  };
  for (auto slot : reserved) EXPECT_EQ((root.*slot)(), nullptr);
  EXPECT_EQ(root.Reserved10(0, 0), 0);
  EXPECT_EQ(root.Reserved10(-7, 123456), 0);
  // The start time is fixed at construction and cannot be later than now.
  EXPECT_EQ(root.GetStartTime(), root.GetStartTime());
  EXPECT_LE(root.GetStartTime(), time(nullptr));
}

// Sixteen threads make their first requests at the same moment. Each service must still be created
// once, and every thread must get the same pointer.
TEST(RootServices, ConcurrentFirstRequestsPublishOneOfEach) {
  RootWithTestClock r;
  constexpr int kThreads = 16;
  std::vector<ILockFactory *> locks(kThreads);
  std::vector<IThreadFactory *> threads(kThreads);
  std::vector<StrovaQuickAccess *> tables(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      threads[i] = r.root.GetThreadFactory();
      locks[i] = r.root.GetLockFactory();
      tables[i] = r.root.GetQuickAccess();
    });
  }
  go.store(true);
  for (auto &w : workers) w.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_NE(locks[i], nullptr);
    EXPECT_EQ(locks[i], locks[0]);
    EXPECT_EQ(threads[i], threads[0]);
    EXPECT_EQ(tables[i], tables[0]);
  }
  // Concurrent table requests start the clock only once.
  EXPECT_EQ(r.clock->StartCount(), 1);

  int count = 0;
  LockInfo *infos = locks[0]->GetLocks(&count);
  int thread_factory_locks = 0;
  for (int i = 0; i < count; ++i) {
    // Counts the registered locks named CThreadFactory. Exactly one shows that racing
    // GetThreadFactory calls built a single factory.
    if (std::strcmp(infos[i].name, "CThreadFactory") == 0) ++thread_factory_locks;
  }
  // The array from GetLocks is owned by the caller and goes back through FreeMemory.
  locks[0]->FreeMemory(infos);
  EXPECT_EQ(thread_factory_locks, 1);
}

}  // namespace
}  // namespace root_test
