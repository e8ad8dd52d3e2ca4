#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "easy_timer.h"
#include "factory_test_support.h"
#include "strova/easy_timer.h"
#include "wait.h"

namespace easy_timer_test {
namespace {

using factorytest::FactoryTest;
using factorytest::kT0;
using testsupport::WaitUntil;

// Every firing, as (param1, param2, param3); param1 tells the tests' timers
// apart.
struct Firings {
  std::mutex mutex;
  std::vector<std::tuple<int, int, int>> all;
};
Firings g_fired;

void Record(int a, int b, int c) {
  std::lock_guard lock(g_fired.mutex);
  g_fired.all.emplace_back(a, b, c);
}
int Count(int a) {
  std::lock_guard lock(g_fired.mutex);
  int n = 0;
  for (const auto &f : g_fired.all) n += std::get<0>(f) == a;
  return n;
}
std::vector<int> SecondParams(int a) {
  std::lock_guard lock(g_fired.mutex);
  std::vector<int> out;
  for (const auto &f : g_fired.all)
    if (std::get<0>(f) == a) out.push_back(std::get<1>(f));
  return out;
}

constexpr int kWitness = 999;

// An enabled periodic entry; up to all 32 name bytes, unterminated when the
// name is longer.
TimerEntry Periodic(const char *name, EasyTimerCallback callback, time_t start, time_t period,
                    time_t end, int a, int b = 0) {
  TimerEntry e{};
  std::memcpy(e.name, name, std::min(std::strlen(name), sizeof e.name));
  e.enabled = 1;
  e.callback = callback;
  e.start = start;
  e.when = period;
  e.end = end;
  e.param1 = a;
  e.param2 = b;
  e.flags = TIMER_PERIODIC;
  return e;
}

class EasyTimer : public FactoryTest {
 protected:
  EasyTimer() {
    std::lock_guard lock(g_fired.mutex);
    g_fired.all.clear();
  }
  IEasyTimer &timer() { return *root_.GetEasyTimer(); }
  // The root's "now" moves to t.
  void Step(time_t t) {
    ASSERT_NE(root_.GetNowCell(), nullptr);  // the clock runs
    clock_->SetNow(t);
    ASSERT_TRUE(clock_->Tick());
  }
  // Items fire in time order, so once a one-shot at t has fired, everything
  // due by t has had its chance.
  void StepAndSettle(time_t t) {
    Step(t);
    const int before = Count(kWitness);
    ASSERT_TRUE(timer().AddOneShot("witness", &Record, t, kWitness, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return Count(kWitness) > before; }));
  }
  int AddPeriodic(const char *name, time_t start, time_t period, time_t end, int a, int b = 0,
                  int flags = TIMER_PERIODIC, bool enabled = true) {
    TimerEntry e = Periodic(name, &Record, start, period, end, a, b);
    e.enabled = enabled ? 1 : 0;
    e.flags = flags;
    return timer().AddTimer(&e) ? e.id : -1;
  }
  // The id of the one entry named name, or -1.
  int IdOf(const char *name) {
    int n = 0;
    TimerEntry *all = timer().GetTimers(&n);
    int id = -1;
    for (int i = 0; i < n; ++i)
      if (std::strcmp(all[i].name, name) == 0) id = all[i].id;
    timer().FreeMemory(all);
    return id;
  }
};

TEST_F(EasyTimer, OneShotsFireAtTheirSecondWithTheirParametersAndNeverFromThePast) {
  Step(kT0);
  ASSERT_TRUE(timer().AddOneShot("now", &Record, kT0, 1, 22, 33));
  ASSERT_TRUE(timer().AddOneShot("past", &Record, kT0 - 1, 2, 0, 0));
  ASSERT_TRUE(timer().AddOneShot("later", &Record, kT0 + 7200, 3, 0, 0));
  ASSERT_TRUE(WaitUntil([] { return Count(1) == 1; }));
  {
    std::lock_guard lock(g_fired.mutex);
    EXPECT_EQ(g_fired.all.front(), std::make_tuple(1, 22, 33));
  }
  StepAndSettle(kT0 + 1800);  // outside the hour taken in at kT0
  EXPECT_EQ(Count(3), 0);
  StepAndSettle(kT0 + 7200);  // the half-hourly rebuild takes it in
  EXPECT_EQ(Count(3), 1);
  StepAndSettle(kT0 + 7300);
  EXPECT_EQ(Count(1), 1);
  EXPECT_EQ(Count(2), 0);
  EXPECT_EQ(Count(3), 1);
}

TEST_F(EasyTimer, PeriodicFiresExactlyItsOccurrencesBeforeItsEnd) {
  Step(kT0);
  ASSERT_GT(AddPeriodic("minute", kT0, 60, kT0 + 200, 1), 0);
  const struct {
    time_t at;
    int fired;
  } steps[] = {{kT0 + 30, 1},  {kT0 + 59, 1},  {kT0 + 60, 2},
               {kT0 + 150, 3}, {kT0 + 190, 4}, {kT0 + 400, 4}};
  for (const auto &s : steps) {
    StepAndSettle(s.at);
    EXPECT_EQ(Count(1), s.fired) << "at +" << s.at - kT0;
  }
}

// The first occurrence is found directly, not by stepping from a start
// decades back one period at a time under the lock.
TEST_F(EasyTimer, StartLongPastFiresPromptlyAtTheNextOccurrence) {
  Step(kT0);
  constexpr time_t kStart = 3;
  constexpr time_t kPeriod = 3;
  const time_t first = kStart + (kT0 - kStart + kPeriod - 1) / kPeriod * kPeriod;
  ASSERT_GT(first, kT0);
  ASSERT_GT(AddPeriodic("ancient", kStart, kPeriod, kT0 + 1000, 1), 0);
  // Extremes of time_t: no overflow on the way (the sanitizer tree checks).
  constexpr time_t kMax = std::numeric_limits<time_t>::max();
  ASSERT_GT(AddPeriodic("largest period", kT0 - 5, kMax, kMax, 2), 0);
  ASSERT_GT(AddPeriodic("earliest start", std::numeric_limits<time_t>::min(), kMax, kMax, 3), 0);
  StepAndSettle(first - 1);
  EXPECT_EQ(Count(1), 0);
  Step(first);
  EXPECT_TRUE(WaitUntil([] { return Count(1) == 1; }));
  StepAndSettle(first + 10);
  EXPECT_EQ(Count(2), 0);
}

TEST_F(EasyTimer, RefusalsAndNullsGiveTheFailureResult) {
  Step(kT0);
  const TimerEntry base = Periodic("ok", &Record, kT0, 10, kT0 + 100, 1);
  struct Case {
    const char *what;
    void (*change)(TimerEntry &);
  } cases[] = {
      {"empty name", [](TimerEntry &e) { e.name[0] = '\0'; }},
      {"null callback", [](TimerEntry &e) { e.callback = nullptr; }},
      {"period 0", [](TimerEntry &e) { e.when = 0; }},
      {"period -1", [](TimerEntry &e) { e.when = -1; }},
      {"skipped with period 0", [](TimerEntry &e) { e.when = 0, e.flags |= TIMER_SKIPPED; }},
  };
  for (const Case &c : cases) {
    TimerEntry e = base;
    c.change(e);
    EXPECT_FALSE(timer().AddTimer(&e)) << c.what;
  }
  EXPECT_FALSE(timer().AddTimer(nullptr));
  EXPECT_FALSE(timer().AddOneShot("", &Record, kT0, 1, 0, 0));
  EXPECT_FALSE(timer().AddOneShot(nullptr, &Record, kT0, 1, 0, 0));
  EXPECT_FALSE(timer().AddOneShot("x", nullptr, kT0, 1, 0, 0));
  int n = -1;
  EXPECT_EQ(timer().GetTimers(&n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(timer().GetTimers(nullptr), nullptr);
  // An id never given.
  EXPECT_FALSE(timer().RemoveTimer(7));
  EXPECT_FALSE(timer().EnableTimer(7));
  EXPECT_FALSE(timer().DisableTimer(7));
  EXPECT_EQ(timer().GetTimer(7), nullptr);
  // A zero period on a one-shot is its firing time, not a period: accepted.
  TimerEntry one_shot = base;
  one_shot.flags = TIMER_ONE_SHOT;
  one_shot.when = kT0 + 5;
  EXPECT_TRUE(timer().AddTimer(&one_shot));
}

TEST_F(EasyTimer, DisabledAndSkippedEntriesStaySilentAndEnablingServesTheNextOccurrence) {
  Step(kT0);
  const int disabled = AddPeriodic("disabled", kT0, 10, kT0 + 1000, 1, 0, TIMER_PERIODIC, false);
  const int skipped =
      AddPeriodic("skipped", kT0, 10, kT0 + 1000, 2, 0, TIMER_PERIODIC | TIMER_SKIPPED);
  ASSERT_GT(disabled, 0);
  ASSERT_GT(skipped, 0);
  StepAndSettle(kT0 + 25);
  EXPECT_EQ(Count(1), 0);
  EXPECT_EQ(Count(2), 0);

  int n = 0;
  TimerEntry *listed = timer().GetSkippedTimers(&n);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(listed[0].id, skipped);
  timer().FreeMemory(listed);

  struct Toggle {
    bool enable;
    bool expect;
  } toggles[] = {{true, true}, {true, false}, {false, true}, {false, false}, {true, true}};
  for (const Toggle &t : toggles) {
    EXPECT_EQ(t.enable ? timer().EnableTimer(disabled) : timer().DisableTimer(disabled), t.expect)
        << t.enable;
  }
  // Enabled at +25: the missed +0, +10, +20 stay missed; +30 comes.
  StepAndSettle(kT0 + 29);
  EXPECT_EQ(Count(1), 0);
  StepAndSettle(kT0 + 30);
  EXPECT_EQ(Count(1), 1);
  EXPECT_EQ(Count(2), 0);
}

TEST_F(EasyTimer, IdsAreNeverReusedAndNamesAreCutTo31) {
  Step(kT0 + 10);
  const int first = AddPeriodic("first", kT0 + 500, 10, kT0 + 1000, 1);
  const int second = AddPeriodic("second", kT0 + 500, 10, kT0 + 1000, 2);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  ASSERT_TRUE(timer().RemoveTimer(second));
  const int third =
      AddPeriodic("a name well over thirty-one characters long", kT0 + 500, 10, kT0 + 1000, 3);
  EXPECT_EQ(third, 3);
  // A stale remove of the gone id leaves the new entry alone.
  EXPECT_FALSE(timer().RemoveTimer(second));
  TimerEntry *kept = timer().GetTimer(third);
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(kept->name, std::string("a name well over thirty-one characters long", 31).c_str());
  timer().FreeMemory(kept);
  ASSERT_TRUE(
      timer().AddOneShot("0123456789012345678901234567890123456789", &Record, kT0, 4, 0, 0));
  EXPECT_EQ(IdOf("0123456789012345678901234567890"), 4);
}

TEST_F(EasyTimer, ChangesWithinOneSecondAreNeverLost) {
  Step(kT0);
  // Two one-shots for the same second, added in the same second.
  ASSERT_TRUE(timer().AddOneShot("a", &Record, kT0 + 2, 1, 0, 0));
  ASSERT_TRUE(timer().AddOneShot("b", &Record, kT0 + 2, 2, 0, 0));
  // A periodic timer removed in the second it fired.
  ASSERT_GT(AddPeriodic("every second", kT0, 1, kT0 + 1000, 3), 0);
  ASSERT_TRUE(WaitUntil([] { return Count(3) == 1; }));
  ASSERT_TRUE(timer().RemoveTimer(IdOf("every second")));
  // A one-shot for this very second, added after the thread served it.
  ASSERT_TRUE(timer().AddOneShot("late", &Record, kT0, 4, 0, 0));
  ASSERT_TRUE(WaitUntil([] { return Count(4) == 1; }));
  StepAndSettle(kT0 + 2);
  StepAndSettle(kT0 + 5);
  EXPECT_EQ(Count(1), 1);
  EXPECT_EQ(Count(2), 1);
  EXPECT_EQ(Count(3), 1);
  EXPECT_EQ(Count(4), 1);
}

// A callback that blocks until the test lets it go.
std::atomic<bool> g_entered{false};
std::atomic<bool> g_release{false};
void Blocking(int a, int b, int c) {
  Record(a, b, c);
  if (g_entered.exchange(true)) return;  // only the first call blocks
  while (!g_release) std::this_thread::yield();
}

TEST_F(EasyTimer, ItemsDueDuringALongCallbackFireOnceEachInOrder) {
  g_entered = false;
  g_release = false;
  Step(kT0);
  TimerEntry e = Periodic("long", &Blocking, kT0, 10, kT0 + 1000, 1);
  ASSERT_TRUE(timer().AddTimer(&e));
  ASSERT_TRUE(WaitUntil([] { return g_entered.load(); }));
  // While it runs: three periods pass, a one-shot comes, and a second later
  // another change.
  Step(kT0 + 1);
  ASSERT_TRUE(timer().AddOneShot("during", &Record, kT0 + 1, 2, 0, 0));
  Step(kT0 + 2);
  ASSERT_TRUE(timer().AddOneShot("unrelated", &Record, kT0 + 900, 3, 0, 0));
  Step(kT0 + 30);
  g_release = true;
  StepAndSettle(kT0 + 35);
  EXPECT_EQ(Count(1), 4);  // +0, +10, +20, +30
  EXPECT_EQ(Count(2), 1);
  EXPECT_EQ(Count(3), 0);
  std::lock_guard lock(g_fired.mutex);
  // "during" (due +1) fired between the first and second occurrences.
  ASSERT_GE(g_fired.all.size(), 3u);
  EXPECT_EQ(std::get<0>(g_fired.all[0]), 1);
  EXPECT_EQ(std::get<0>(g_fired.all[1]), 2);
  EXPECT_EQ(std::get<0>(g_fired.all[2]), 1);
}

// A callback changing the timer it runs on: the section is not held.
IEasyTimer *g_timer = nullptr;
void Reentrant(int a, int b, int) {
  Record(a, b, 0);
  g_timer->RemoveTimer(b);
  g_timer->AddOneShot("added by a callback", &Record, kT0, 2, 0, 0);
  TimerEntry *copy = g_timer->GetTimer(1);
  g_timer->FreeMemory(copy);
}

TEST_F(EasyTimer, CallbackMayChangeTheTimer) {
  g_timer = &timer();
  Step(kT0);
  TimerEntry e = Periodic("reentrant", &Reentrant, kT0, 1, kT0 + 1000, 1, 1);  // b: its own id
  ASSERT_TRUE(timer().AddTimer(&e));
  ASSERT_EQ(e.id, 1);
  ASSERT_TRUE(WaitUntil([] { return Count(2) == 1; }));
  StepAndSettle(kT0 + 3);
  EXPECT_EQ(Count(1), 1);
  EXPECT_EQ(Count(2), 1);
}

TEST_F(EasyTimer, EightThreadsChangingWhileTheClockStepsFireNoOneShotTwice) {
  Step(kT0);
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  std::atomic<bool> stop{false};
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const time_t now = kT0 + i / 10;
        ASSERT_TRUE(timer().AddOneShot("one", &Record, now + i % 3, 1, t * 1000 + i, 0));
        const int id = AddPeriodic("tick", now, 1, now + 5, 2, t);
        ASSERT_GT(id, 0);
        ids[t].push_back(id);
        if (i % 2) timer().DisableTimer(id);
        if (i % 4 == 1) timer().EnableTimer(id);
        if (i % 3 == 0) timer().RemoveTimer(id);
      }
    });
  }
  std::thread stepper([&] {
    for (time_t t = kT0; !stop; t = t < kT0 + 8 ? t + 1 : t) {
      clock_->SetNow(t);
      clock_->Tick();
      std::this_thread::yield();
    }
  });
  for (std::thread &t : threads) t.join();
  stop = true;
  stepper.join();
  StepAndSettle(kT0 + 20);
  std::vector<int> fired = SecondParams(1);
  std::set<int> once(fired.begin(), fired.end());
  EXPECT_EQ(once.size(), fired.size());
  std::set<int> all_ids;
  for (const auto &v : ids) all_ids.insert(v.begin(), v.end());
  EXPECT_EQ(all_ids.size(), static_cast<size_t>(kThreads * kRounds));
}

TEST_F(EasyTimer, RootGivesOneRegisteredTimerWithItsNamedThreadJoinedAtTheEnd) {
  IEasyTimer *t = root_.GetEasyTimer();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(root_.GetEasyTimer(), t);
  EXPECT_EQ(t->GetRoot(), &root_);
  factorytest::LockArray locks(*root_.GetLockFactory(), factorytest::LockArray::kRegistered);
  int named = 0;
  for (const LockInfo &info : locks) named += std::strcmp(info.name, "CEasyTimer") == 0;
  EXPECT_EQ(named, 1);
  const pid_t tid =
      factorytest::FindThreadNamed(*root_.GetThreadFactory(), "CEasyTimer::__Thread_Timer");
  EXPECT_NE(tid, 0);
  // Its own object's destructor ends and joins it.
  {
    CEasyTimer second(&root_);
    ASSERT_TRUE(second.ThreadStarted());
  }
  EXPECT_TRUE(factorytest::ProcessHasThread(tid));
}

TEST(EasyTimerSlot, WithNoClockTheSlotStaysNullAndTheNextRequestRetries) {
  testsupport::TempDir folder;
  testsupport::OwnedTestClock owned = testsupport::MakeTestClock(kT0);
  testsupport::TestClock *clock = owned.clock;
  clock->SetRefuseStart(true);
  pid_t tid = 0;
  {
    CStrovaRoot root(std::move(owned.owner));
    EXPECT_EQ(root.GetEasyTimer(), nullptr);
    clock->SetRefuseStart(false);
    ASSERT_NE(root.GetEasyTimer(), nullptr);
    tid = factorytest::FindThreadNamed(*root.GetThreadFactory(), "CEasyTimer::__Thread_Timer");
    ASSERT_NE(tid, 0);
  }
  EXPECT_FALSE(factorytest::ProcessHasThread(tid));
}

// Each timer object has its own thread and clock cell: both fire their own.
TEST_F(EasyTimer, TwoRootsEachFireTheirOwnEntries) {
  testsupport::OwnedTestClock owned = testsupport::MakeTestClock(kT0 + 100);
  testsupport::TestClock *other_clock = owned.clock;
  CStrovaRoot other(std::move(owned.owner));
  Step(kT0);
  ASSERT_NE(other.GetEasyTimer(), nullptr);
  ASSERT_NE(other.GetEasyTimer(), &timer());
  ASSERT_TRUE(timer().AddOneShot("mine", &Record, kT0, 1, 0, 0));
  ASSERT_TRUE(other.GetEasyTimer()->AddOneShot("other's", &Record, kT0 + 100, 2, 0, 0));
  // Due on the other root's clock only.
  ASSERT_TRUE(other.GetEasyTimer()->AddOneShot("other's later", &Record, kT0 + 101, 3, 0, 0));
  EXPECT_TRUE(WaitUntil([] { return Count(1) == 1 && Count(2) == 1; }));
  other_clock->SetNow(kT0 + 101);
  ASSERT_TRUE(other_clock->Tick());
  EXPECT_TRUE(WaitUntil([] { return Count(3) == 1; }));
}

}  // namespace
}  // namespace easy_timer_test
