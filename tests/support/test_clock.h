// A clock source the test drives: it sets "now", forces a tick (returning once
// the tick has run) and can refuse to start.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/clock.h"

namespace testsupport {

class TestClock final : public plat::IClockSource {
 public:
  explicit TestClock(time_t now = 1700000000) : now_(now) {}

  time_t Now() override { return now_.load(); }
  bool Start(std::function<void()> tick) override;
  void Stop() override;

  void SetNow(time_t t) { now_.store(t); }
  void SetRefuseStart(bool refuse) { refuse_.store(refuse); }
  bool Running();
  int StartCount() const { return starts_.load(); }
  // Runs one tick on the calling thread; false when the clock is not running.
  bool Tick();

 private:
  std::atomic<time_t> now_;
  std::atomic<bool> refuse_{false};
  std::atomic<int> starts_{0};
  std::mutex mutex_;
  std::function<void()> tick_;
};

// A test clock handed to a root, with a pointer kept for the test.
struct OwnedTestClock {
  std::unique_ptr<TestClock> owner;
  TestClock *clock;
};
OwnedTestClock MakeTestClock(time_t now = 1700000000);

}  // namespace testsupport
