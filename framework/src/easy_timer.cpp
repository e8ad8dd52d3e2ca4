/*
 * Keeps timer entries in a vector sorted by id and turns them into a schedule of (time, id) items
 * covering a window around "now". AddTimer, AddOneShot, RemoveTimer and SetEnabled change the
 * vector under the named section and then rebuild the schedule. The timer's own thread calls
 * FireDue at startup and after each pacing wait. FireDue takes due items one at a time, checks
 * them against their slot, advances the slot and calls the callback outside the section. The Get
 * functions hand out malloc'd copies that the caller releases with FreeMemory.
 */
#include "easy_timer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <limits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kLockName = "CEasyTimer";
constexpr const char *kThreadName = "CEasyTimer::__Thread_Timer";
constexpr auto kCheckPeriod = std::chrono::milliseconds(500);

bool IsOneShot(const TimerEntry &e) {
  return (e.flags & TIMER_ONE_SHOT) != 0;
}

constexpr time_t kNever = std::numeric_limits<time_t>::max();

// For a periodic entry, t is an occurrence and period its interval. Without the clamp, an entry
// that runs to the end of time would overflow instead of stopping at kNever.
time_t SaturatingAdd(time_t t, time_t period) {
  return t > kNever - period ? kNever : t + period;
}

// The first occurrence start + k * period (k >= 0) at or after from, in one
// step however far back start lies; kNever past the end of time.
time_t FirstAtOrAfter(time_t start, time_t period, time_t from) {
  if (start >= from) return start;
  // The 128-bit arithmetic keeps from - start + period from overflowing when start lies far back.
  // Example: start 100, period 60, from 250 gives steps (150 + 59) / 60 = 3 and t = 280.
  const __int128 steps = (static_cast<__int128>(from) - start + period - 1) / period;
  const __int128 t = start + steps * period;
  return t > kNever ? kNever : static_cast<time_t>(t);
}

}  // namespace

CEasyTimer::CEasyTimer(IStrovaRoot *root)
    : root_(root),
      now_cell_(root->GetNowCell()),
      section_(root, kLockName),
      threads_(root->GetThreadFactory()),
      pacing_(kCheckPeriod) {
  // Last: the thread reads everything above.
  if (threads_) thread_ = threads_->BeginThread(kThreadName, &CEasyTimer::ThreadProc, this);
}

// Destroy comes before Join so that the thread's loop, which runs only while pacing_.Wait()
// returns true, can end and be joined.
CEasyTimer::~CEasyTimer() {
  pacing_.Destroy();
  thread_.Join();
}

time_t CEasyTimer::Now() const {
  // Without a root cell, the process clock is read directly.
  return now_cell_ ? now_cell_->load(std::memory_order_acquire) : time(nullptr);
}

// For a periodic entry, `when` is the period and not a time, as Arm and Rebuild use it. On success
// the caller's entry learns its id. slots_.back() is the new slot because Add appends it.
bool CEasyTimer::AddTimer(TimerEntry *entry) {
  if (!entry || !entry->callback || entry->name[0] == '\0') return false;
  // A period of zero or less would never reach the end of its window.
  if (!IsOneShot(*entry) && entry->when <= 0) return false;
  plat::CsGuard guard(section_.Section());
  if (!Add(*entry)) return false;
  entry->id = slots_.back().entry.id;
  return true;
}

bool CEasyTimer::AddOneShot(const char *name, EasyTimerCallback callback, time_t when, int param1,
                            int param2, int param3) {
  if (!name || name[0] == '\0' || !callback) return false;
  TimerEntry entry{};
  std::strncpy(entry.name, name, sizeof entry.name - 1);
  entry.enabled = 1;
  entry.callback = callback;
  entry.when = when;
  entry.param1 = param1;
  entry.param2 = param2;
  entry.param3 = param3;
  entry.flags = TIMER_ONE_SHOT | 4;
  plat::CsGuard guard(section_.Section());
  return Add(entry);
}

// Under the section.
bool CEasyTimer::Add(const TimerEntry &entry) {
  // Refusing at INT_MAX keeps ++next_id_ from overflowing and ids unique and ascending. Find's
  // binary search relies on that order.
  if (next_id_ == INT_MAX) return false;
  Slot slot{entry, 0, false};
  slot.entry.id = next_id_;
  slot.entry.name[sizeof slot.entry.name - 1] = '\0';  // 31 characters kept
  const time_t now = Now();
  // The slot is armed before it is appended, so a failed push_back leaves slots_ and next_id_
  // unchanged.
  Arm(slot, now);
  try {
    slots_.push_back(slot);
  } catch (const std::bad_alloc &) {
    return false;
  }
  ++next_id_;
  Rebuild(now);
  return true;
}

void CEasyTimer::Arm(Slot &slot, time_t now) {
  const TimerEntry &e = slot.entry;
  if (IsOneShot(e)) {
    slot.next = e.when;
    // done only ever turns on here, so re-arming a fired one-shot never brings it back. A one-shot
    // whose time already lies behind now never fires.
    slot.done = slot.done || e.when < now;
    return;
  }
  slot.next = FirstAtOrAfter(e.start, e.when, now);
  slot.done = slot.next >= e.end;
}

CEasyTimer::Slot *CEasyTimer::Find(int id) {
  auto it = std::lower_bound(slots_.begin(), slots_.end(), id,
                             [](const Slot &s, int key) { return s.entry.id < key; });
  return it != slots_.end() && it->entry.id == id ? &*it : nullptr;
}

bool CEasyTimer::RemoveTimer(int id) {
  plat::CsGuard guard(section_.Section());
  Slot *slot = Find(id);
  if (!slot) return false;
  // Erasing keeps the remaining slots in id order.
  slots_.erase(slots_.begin() + (slot - slots_.data()));
  Rebuild(Now());
  return true;
}

bool CEasyTimer::EnableTimer(int id) {
  return SetEnabled(id, true);
}

bool CEasyTimer::DisableTimer(int id) {
  return SetEnabled(id, false);
}

bool CEasyTimer::SetEnabled(int id, bool enabled) {
  plat::CsGuard guard(section_.Section());
  Slot *slot = Find(id);
  // Asking for the state the timer already has returns false and changes nothing.
  if (!slot || (slot->entry.enabled != 0) == enabled) return false;
  slot->entry.enabled = enabled ? 1 : 0;
  const time_t now = Now();
  // Enabled again, it serves its occurrences from now on, not the missed ones.
  if (enabled) Arm(*slot, now);
  Rebuild(now);
  return true;
}

// Under the section.
void CEasyTimer::Rebuild(time_t now) {
  schedule_.clear();
  for (Slot &slot : slots_) {
    const TimerEntry &e = slot.entry;
    // Disabled, skipped and finished entries get no items. Clearing the set first also drops any
    // items they had.
    if (!e.enabled || (e.flags & TIMER_SKIPPED) || slot.done) continue;
    if (IsOneShot(e)) {
      // A one-shot further out than the window is left out for now. A later rebuild, at most
      // kRebuildAfterS away, picks it up.
      if (slot.next < now + kWindowS) schedule_.emplace(slot.next, e.id);
      continue;
    }
    const time_t period = e.when;
    // Items more than an hour overdue are let go: a clock step forward fires
    // an hour of them at most.
    slot.next = FirstAtOrAfter(slot.next, period, now - kWindowS);
    if (slot.next >= e.end) {
      slot.done = true;
      continue;
    }
    // Each occurrence up to an hour past now is an item, so a short period yields many items per
    // rebuild.
    for (time_t t = slot.next; t < now + kWindowS && t < e.end; t = SaturatingAdd(t, period)) {
      schedule_.emplace(t, e.id);
    }
  }
  schedule_stamp_ = now;
}

void CEasyTimer::FireDue() {
  for (;;) {
    EasyTimerCallback callback = nullptr;
    int p1 = 0, p2 = 0, p3 = 0;
    {
      plat::CsGuard guard(section_.Section());
      const time_t now = Now();
      // A step back also rebuilds, so the window follows the clock.
      if (now - schedule_stamp_ > kRebuildAfterS || now < schedule_stamp_) Rebuild(now);
      if (schedule_.empty() || schedule_.begin()->first > now) return;
      const auto [fire_at, id] = *schedule_.begin();
      schedule_.erase(schedule_.begin());
      // The entry may have gone or changed since the item was scheduled.
      Slot *slot = Find(id);
      // An item that lies before slot->next was already served, so it is skipped rather than fired
      // twice.
      if (!slot || !slot->entry.enabled || (slot->entry.flags & TIMER_SKIPPED) || slot->done ||
          fire_at < slot->next)
        continue;
      const TimerEntry &e = slot->entry;
      if (IsOneShot(e)) {
        slot->done = true;
      } else {
        // The slot advances even when the item is let go below, so a stale occurrence is consumed
        // without a call.
        slot->next = SaturatingAdd(fire_at, e.when);
        slot->done = slot->next >= e.end;
      }
      if (fire_at < now - kWindowS) continue;  // let go, as in Rebuild
      // The callback and its parameters are copied while the section is held, because the slot may
      // be erased once the guard ends. The call is made after the guard's scope closes.
      callback = e.callback;
      p1 = e.param1;
      p2 = e.param2;
      p3 = e.param3;
    }
    callback(p1, p2, p3);
  }
}

unsigned CEasyTimer::ThreadProc(void *self) {
  static_cast<CEasyTimer *>(self)->RunThread();
  return 0;
}

void CEasyTimer::RunThread() {
  // The presence lasts for the whole loop. The first FireDue runs at once, before any wait.
  strova_svc::ThreadPresence presence(threads_);
  do {
    FireDue();
  } while (pacing_.Wait());
}

TimerEntry *CEasyTimer::GetTimer(int id) {
  plat::CsGuard guard(section_.Section());
  const Slot *slot = Find(id);
  if (!slot) return nullptr;
  // The copy belongs to the caller, who frees it through FreeMemory. The result is null when the
  // id is unknown or memory runs out.
  auto *copy = static_cast<TimerEntry *>(std::malloc(sizeof(TimerEntry)));
  if (copy) *copy = slot->entry;
  return copy;
}

TimerEntry *CEasyTimer::Copies(int mask, int *count) {
  if (!count) return nullptr;
  *count = 0;
  plat::CsGuard guard(section_.Section());
  size_t n = 0;
  // A mask of 0 takes every slot. Otherwise a slot counts when any bit of the mask is in its
  // flags. Counting and copying happen in one hold of the section, so n matches what is copied.
  for (const Slot &s : slots_) n += mask == 0 || (s.entry.flags & mask);
  if (n == 0) return nullptr;
  auto *out = static_cast<TimerEntry *>(std::malloc(n * sizeof(TimerEntry)));
  if (!out) return nullptr;
  size_t i = 0;
  for (const Slot &s : slots_) {
    if (mask == 0 || (s.entry.flags & mask)) out[i++] = s.entry;
  }
  *count = static_cast<int>(n);
  return out;
}

TimerEntry *CEasyTimer::GetTimers(int *count) {
  return Copies(0, count);
}

TimerEntry *CEasyTimer::GetOneShotTimers(int *count) {
  return Copies(TIMER_ONE_SHOT, count);
}

TimerEntry *CEasyTimer::GetPeriodicTimers(int *count) {
  return Copies(TIMER_PERIODIC, count);
}

TimerEntry *CEasyTimer::GetSkippedTimers(int *count) {
  return Copies(TIMER_SKIPPED, count);
}

void CEasyTimer::FreeMemory(void *p) {
  std::free(p);
}
