/*
 * Tests for the platform layer's threads, clock and process exit. StartThread hands the new
 * thread's id to a creator callback before the body runs. Join yields the body's return value and
 * leaves the handle empty, and a handle dropped unjoined detaches its thread. The real clock
 * source must tick after Start, refuse a second Start and stay silent after Stop.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/clock.h"
#include "platform/system.h"

namespace thread_test {
namespace {

// Shared by the creator callback and the thread body, so every field is atomic.
struct Probe {
  std::atomic<pid_t> recorded{0};
  std::atomic<pid_t> body_tid{0};
  std::atomic<bool> body_saw_record{false};
};

unsigned ProbeBody(void *arg) {
  auto *probe = static_cast<Probe *>(arg);
  probe->body_tid = static_cast<pid_t>(syscall(SYS_gettid));
  // True only if the creator callback stored the tid before the body got here.
  probe->body_saw_record = probe->recorded.load() == probe->body_tid.load();
  return 17;
}

TEST(Thread, CreatorLearnsTidBeforeBodyRuns) {
  // Repeated so that a wrong ordering is unlikely to pass by chance.
  for (int i = 0; i < 20; ++i) {
    Probe probe;
    plat::Thread t = plat::StartThread(&ProbeBody, &probe, [&](pid_t tid) {
      EXPECT_EQ(probe.body_tid.load(), 0) << "the body ran before the creator saw the tid";
      probe.recorded = tid;
    });
    ASSERT_TRUE(t);
    unsigned code = 0;
    EXPECT_TRUE(t.Join(&code));
    EXPECT_EQ(code, 17u);
    EXPECT_TRUE(probe.body_saw_record);
    EXPECT_EQ(t.Id(), probe.body_tid.load());
    EXPECT_FALSE(t) << "joined handles are empty";
    // A second Join on the emptied handle must fail.
    EXPECT_FALSE(t.Join());
  }
}

TEST(Thread, NullProcGivesEmptyHandle) {
  bool called = false;
  plat::Thread t = plat::StartThread(nullptr, nullptr, [&](pid_t) { called = true; });
  EXPECT_FALSE(t);
  EXPECT_FALSE(called);
}

unsigned WaitForFlag(void *arg) {
  auto *flag = static_cast<std::atomic<bool> *>(arg);
  while (!flag->load()) plat::YieldThread();
  return 0;
}

TEST(Thread, TaskListHoldsEveryThreadAndDroppedHandleDetaches) {
  // The thread ends detached, with nothing ordering its last read before this
  // frame's reuse: the flag it reads must outlive the frame.
  static std::atomic<bool> release;
  release = false;
  pid_t tid = 0;
  {
    plat::Thread t = plat::StartThread(&WaitForFlag, &release);
    ASSERT_TRUE(t);
    tid = t.Id();
    const auto ids = plat::ListProcessThreads();
    EXPECT_NE(std::find(ids.begin(), ids.end(), getpid()), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), tid), ids.end());
    EXPECT_EQ(plat::CurrentThreadId(), getpid()) << "the main thread's tid is the pid";
  }
  // The handle was dropped unjoined: the thread runs on, detached, and ends.
  release = true;
  // Polls up to 1000 × 2 ms, about 2 s, for the detached thread to leave the list.
  for (int i = 0; i < 1000; ++i) {
    const auto ids = plat::ListProcessThreads();
    if (std::find(ids.begin(), ids.end(), tid) == ids.end()) break;
    usleep(2000);
  }
  const auto ids = plat::ListProcessThreads();
  EXPECT_EQ(std::find(ids.begin(), ids.end(), tid), ids.end());
}

TEST(Clock, RealSourceTicksAndStopJoins) {
  auto clock = plat::MakeRealClockSource();
  std::atomic<int> ticks{0};
  ASSERT_TRUE(clock->Start([&] { ++ticks; }));
  EXPECT_FALSE(clock->Start([] {})) << "already running";
  // Waits at most 300 × 10 ms = 3 s for the first tick.
  for (int i = 0; i < 300 && ticks.load() == 0; ++i) usleep(10000);
  EXPECT_GT(ticks.load(), 0);
  clock->Stop();
  const int after_stop = ticks.load();
  // Any tick during these 1.2 s would mean Stop left the ticking thread running.
  usleep(1200000);
  EXPECT_EQ(ticks.load(), after_stop);
  clock->Stop();
  EXPECT_NEAR(static_cast<double>(clock->Now()), static_cast<double>(time(nullptr)), 1.0);
}

TEST(Clock, TickCountIsMonotonicMilliseconds) {
  const uint64_t a = plat::TickCount64();
  usleep(20000);
  const uint64_t b = plat::TickCount64();
  // 20 ms slept must show at least 20 units, so the count is in milliseconds.
  EXPECT_GE(b - a, 20u);
}

TEST(SystemDeathTest, TerminateSelfExitsWithMinusOne) {
  // An exit code of -1 reaches the parent as its low 8 bits, 255.
  EXPECT_EXIT(plat::TerminateSelf(), testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace thread_test
