// The root's timer (slot 18).
//
// Every timer object owns its thread, its pacing and the "now" cell it read
// when built, so a second timer in one process (a lost creation race, two
// roots) fires its own entries and never reads another root's clock.
//
// The schedule holds the occurrences due within the next hour, rebuilt on
// every change and every half hour. Each entry keeps the first occurrence it
// has not served yet, so a rebuild never drops an item the thread has not
// reached and never brings back one it fired: each occurrence fires once.
// The thread takes one due item at a time under the section, after checking
// that its entry is still there and enabled, and calls it without the
// section held.
#pragma once

#include <cstdint>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "service_support.h"
#include "strova/easy_timer.h"
#include "strova/root.h"

class CEasyTimer final : public IEasyTimer {
 public:
  // The root's "now" cell must be available (the root's getter sees to it).
  explicit CEasyTimer(IStrovaRoot *root);
  ~CEasyTimer() override;
  CEasyTimer(const CEasyTimer &) = delete;
  CEasyTimer &operator=(const CEasyTimer &) = delete;

  bool AddTimer(TimerEntry *entry) override;
  bool AddOneShot(const char *name, EasyTimerCallback callback, time_t when, int param1, int param2,
                  int param3) override;
  bool RemoveTimer(int id) override;
  bool EnableTimer(int id) override;
  bool DisableTimer(int id) override;
  TimerEntry *GetTimer(int id) override;
  TimerEntry *GetTimers(int *count) override;
  TimerEntry *GetOneShotTimers(int *count) override;
  TimerEntry *GetPeriodicTimers(int *count) override;
  TimerEntry *GetSkippedTimers(int *count) override;
  void FreeMemory(void *p) override;
  IStrovaRoot *GetRoot() override { return root_; }

  // True while the timer's thread runs (it could not start otherwise).
  bool ThreadStarted() const { return static_cast<bool>(thread_); }

 private:
  struct Slot {
    TimerEntry entry;
    // The first occurrence not served yet (a one-shot's `when`); none left
    // when `done`.
    time_t next;
    bool done;
  };
  using Item = std::pair<time_t, int>;  // fire_at, id: time order, then id order

  static constexpr time_t kWindowS = 3600;
  static constexpr time_t kRebuildAfterS = 1800;

  time_t Now() const;
  bool Add(const TimerEntry &entry);
  bool SetEnabled(int id, bool enabled);
  Slot *Find(int id);
  // From `now` on: a periodic entry's first occurrence at or after it,
  // computed directly however far back its start lies.
  static void Arm(Slot &slot, time_t now);
  void Rebuild(time_t now);
  TimerEntry *Copies(int mask, int *count);

  static unsigned ThreadProc(void *self);
  void RunThread();
  // Fires, one by one, every item due at the current "now".
  void FireDue();

  IStrovaRoot *const root_;
  const StrovaTimeCell *const now_cell_;
  strova_svc::NamedSection section_;
  std::vector<Slot> slots_;  // by id, ascending
  std::set<Item> schedule_;
  time_t schedule_stamp_ = 0;
  int next_id_ = 1;  // never reused
  IThreadFactory *const threads_;
  plat::PeriodicWait pacing_;
  plat::Thread thread_;  // last: started once everything above is ready
};
