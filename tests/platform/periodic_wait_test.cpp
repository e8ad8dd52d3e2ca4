#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

#include "platform/clock.h"

namespace periodic_wait_test {
namespace {

using namespace std::chrono_literals;
using plat::PeriodicWait;

// Never early, and each step's deadline is start + k * period however the
// passes ran.
TEST(PeriodicWait, EachReturnIsAtOrAfterItsAbsoluteDeadline) {
  PeriodicWait wait(2ms);
  uint64_t last = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(wait.Wait());
    const auto now = PeriodicWait::Clock::now();
    EXPECT_GT(wait.Step(), last);
    EXPECT_GE(now, wait.Start() + 2ms * wait.Step());
    // Steps advance by one unless the ones between were counted as skipped.
    last = wait.Step();
  }
  EXPECT_EQ(wait.Step(), 20 + wait.Skipped());
}

// A pass that overran five deadlines gets one return for the latest, and the
// return after it waits for a deadline still to come.
TEST(PeriodicWait, OverrunStepsAreSkippedNotBunched) {
  PeriodicWait wait(10ms);
  ASSERT_TRUE(wait.Wait());
  ASSERT_EQ(wait.Step(), 1u);
  std::this_thread::sleep_until(wait.Deadline(6) + 1ms);  // a long pass
  ASSERT_TRUE(wait.Wait());
  const uint64_t after_overrun = wait.Step();
  EXPECT_GE(after_overrun, 6u);
  EXPECT_EQ(wait.Skipped(), after_overrun - 2);
  ASSERT_TRUE(wait.Wait());
  EXPECT_GT(wait.Step(), after_overrun);
  EXPECT_GE(PeriodicWait::Clock::now(), wait.Deadline(wait.Step()));
}

// A destroy ends a wait on an hour-long period; without it the harness's
// time-out would catch the hang.
TEST(PeriodicWait, DestroyEndsACurrentWaitAndEveryLaterOne) {
  PeriodicWait wait(std::chrono::hours(1));
  std::latch started(1);
  bool result = true;
  std::thread waiter([&] {
    started.count_down();
    result = wait.Wait();
  });
  started.wait();
  wait.Destroy();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(wait.Destroyed());
  EXPECT_FALSE(wait.Wait());
  EXPECT_EQ(wait.Step(), 0u);
}

TEST(PeriodicWait, NonPositivePeriodIsRefused) {
  for (std::chrono::nanoseconds period :
       {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5ms)}) {
    PeriodicWait wait(period);
    EXPECT_FALSE(wait.Wait());
  }
}

}  // namespace
}  // namespace periodic_wait_test
