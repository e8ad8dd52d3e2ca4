/*
 * Supplies the wall-clock source, a millisecond steady counter and a fixed-period waiter.
 * RealClockSource keeps one thread that calls its tick at each whole wall-clock second; control_
 * orders Start and Stop, while mutex_ and cv_ carry the stop request. PeriodicWait paces a loop on
 * steady deadlines from its construction, and Destroy makes Wait return false.
 */
#include "platform/clock.h"

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace plat {

namespace {

class RealClockSource final : public IClockSource {
 public:
  ~RealClockSource() override { Stop(); }

  time_t Now() override { return time(nullptr); }

  bool Start(std::function<void()> tick) override {
    std::lock_guard control(control_);
    // A running thread is kept; Start returns false rather than replace its tick.
    if (thread_.joinable()) return false;
    {
      std::lock_guard lock(mutex_);
      // Cleared before the thread exists, so an earlier Stop does not end the new run at once.
      stopping_ = false;
    }
    tick_ = std::move(tick);
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() override {
    std::lock_guard control(control_);
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // Sleep to the next whole second of the wall clock.
      const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      // Example: 12.3 s past the epoch gives 0.3 s here and a 0.7 s wait, timed on the steady
      // clock so a wall-clock step does not stretch it.
      const auto into_second = since_epoch % std::chrono::seconds(1);
      const auto wait = std::chrono::seconds(1) - into_second;
      if (cv_.wait_until(lock, std::chrono::steady_clock::now() + wait,
                         [this] { return stopping_; }))
        break;
      // The tick runs without mutex_, so Stop can post its request meanwhile; the loop sees it
      // before sleeping again.
      lock.unlock();
      tick_();
      lock.lock();
    }
  }

  std::mutex control_;  // serialises Start and Stop
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::function<void()> tick_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<IClockSource> MakeRealClockSource() {
  return std::make_unique<RealClockSource>();
}

uint64_t TickCount64() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void YieldThread() {
  sched_yield();
}

PeriodicWait::PeriodicWait(std::chrono::nanoseconds period)
    : start_(Clock::now()), period_(period) {}

bool PeriodicWait::Wait() {
  if (period_.count() <= 0) return false;
  uint64_t next = step_ + 1;
  const Clock::time_point now = Clock::now();
  if (now >= Deadline(next)) {
    // Overran: serve only the latest deadline passed, at once.
    const auto latest = static_cast<uint64_t>((now - start_) / period_);
    skipped_ += latest - next;
    next = latest;
  }
  std::unique_lock lock(mutex_);
  if (cv_.wait_until(lock, Deadline(next), [this] { return destroyed_; })) return false;
  step_ = next;
  return true;
}

void PeriodicWait::Destroy() {
  {
    std::lock_guard lock(mutex_);
    destroyed_ = true;
  }
  cv_.notify_all();
}

bool PeriodicWait::Destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

}  // namespace plat
