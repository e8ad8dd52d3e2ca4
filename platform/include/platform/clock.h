// Time sources: the one-second clock behind the framework's time cells, a
// millisecond tick count and a yield.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace plat {

class IClockSource {
 public:
  virtual ~IClockSource() = default;
  virtual time_t Now() = 0;
  // Calls tick about once a second until Stop; false when it cannot start.
  virtual bool Start(std::function<void()> tick) = 0;
  // Stops and joins the ticking thread; safe when not started.
  virtual void Stop() = 0;
};

// Wall-clock seconds, ticked by a thread that sleeps to each whole second.
std::unique_ptr<IClockSource> MakeRealClockSource();

// Milliseconds of a monotonic clock.
uint64_t TickCount64();

// Gives up the rest of the time slice.
void YieldThread();

// Paces a loop on the monotonic clock: deadline k is start + k * period, so
// the steps never drift however long each pass takes. A pass that overran
// some deadlines gets one return, at once, for the latest one passed; the
// steps in between are skipped, not returned in a burst. Destroy ends every
// wait, current and later, at once.
class PeriodicWait {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

  // Starts counting now; a period of zero or less makes every Wait give false.
  explicit PeriodicWait(std::chrono::nanoseconds period);
  PeriodicWait(const PeriodicWait &) = delete;
  PeriodicWait &operator=(const PeriodicWait &) = delete;

  // Sleeps to the next deadline; true once it is reached, false once
  // destroyed (or with a bad period).
  bool Wait();
  void Destroy();
  bool Destroyed() const;

  Clock::time_point Start() const { return start_; }
  std::chrono::nanoseconds Period() const { return period_; }
  // The step of the deadline the last Wait reached (0 before the first) and
  // how many steps were skipped in all; read by the waiting thread.
  uint64_t Step() const { return step_; }
  uint64_t Skipped() const { return skipped_; }
  Clock::time_point Deadline(uint64_t step) const { return start_ + period_ * step; }

 private:
  const Clock::time_point start_;
  const std::chrono::nanoseconds period_;
  uint64_t step_ = 0;
  uint64_t skipped_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool destroyed_ = false;
};

}  // namespace plat
