// Timers on the root's clock: periodic or one-shot entries calling a plain
// function with three arguments. Times are whole seconds of the root's "now".
#pragma once

#include <cstdint>
#include <ctime>

class IStrovaRoot;

using EasyTimerCallback = void (*)(int param1, int param2, int param3);

enum : int { TIMER_PERIODIC = 1, TIMER_ONE_SHOT = 2, TIMER_SKIPPED = 8 };

struct TimerEntry {
  int id;           // given by the timer, never reused; the first is 1
  char name[32];    // not empty; 31 characters kept
  uint8_t enabled;  // 1 enabled, 0 disabled
  EasyTimerCallback callback;
  time_t start;  // periodic: first occurrence
  time_t end;    // periodic: occurrences are earlier than this
  int reserved1;
  time_t when;  // one-shot: the firing time; periodic: the period in seconds
  int reserved2;
  int param1;
  int param2;
  int param3;
  int flags;  // TIMER_* bits; without TIMER_ONE_SHOT the entry is periodic
};

// Operations are declared in slot order.
class IEasyTimer {
 public:
  virtual ~IEasyTimer() = default;
  // Copies the entry under a new id, written back into entry->id. False for a
  // null entry or callback, an empty name, or a periodic period <= 0.
  virtual bool AddTimer(TimerEntry *entry) = 0;
  // An enabled one-shot (flags 6); false for an empty or null name or a null
  // callback.
  virtual bool AddOneShot(const char *name, EasyTimerCallback callback, time_t when, int param1,
                          int param2, int param3) = 0;
  virtual bool RemoveTimer(int id) = 0;
  // True only when the entry existed and changed.
  virtual bool EnableTimer(int id) = 0;
  virtual bool DisableTimer(int id) = 0;
  // New copies released with FreeMemory; null when there is none.
  virtual TimerEntry *GetTimer(int id) = 0;
  virtual TimerEntry *GetTimers(int *count) = 0;
  virtual TimerEntry *GetOneShotTimers(int *count) = 0;
  virtual TimerEntry *GetPeriodicTimers(int *count) = 0;
  virtual TimerEntry *GetSkippedTimers(int *count) = 0;
  virtual void FreeMemory(void *p) = 0;
  virtual IStrovaRoot *GetRoot() = 0;
};
