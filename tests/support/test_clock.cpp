/*
 * TestClock holds now in an atomic and the tick under a mutex; Tick runs the tick while holding
 * that mutex, so a Stop from another thread waits until a running tick ends.
 */
#include "test_clock.h"

namespace testsupport {

bool TestClock::Start(std::function<void()> tick) {
  if (refuse_.load()) return false;
  std::lock_guard lock(mutex_);
  // A second Start while running is refused and not counted.
  if (tick_) return false;
  tick_ = std::move(tick);
  starts_.fetch_add(1);
  return true;
}

void TestClock::Stop() {
  std::lock_guard lock(mutex_);
  tick_ = nullptr;
}

bool TestClock::Running() {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(tick_);
}

bool TestClock::Tick() {
  std::lock_guard lock(mutex_);
  if (!tick_) return false;
  tick_();
  return true;
}

OwnedTestClock MakeTestClock(time_t now) {
  auto owner = std::make_unique<TestClock>(now);
  TestClock *clock = owner.get();
  return {std::move(owner), clock};
}

}  // namespace testsupport
