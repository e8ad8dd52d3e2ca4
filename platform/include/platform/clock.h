// Time sources: the one-second clock behind the framework's time cells, a
// millisecond tick count and a yield.
#pragma once

#include <ctime>
#include <cstdint>
#include <functional>
#include <memory>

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

}  // namespace plat
