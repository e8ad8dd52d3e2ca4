// A re-entrant critical section with a known owner.
//
// The section's state lives in a shared-owned core: the object that owns the
// lock holds one reference, and whoever must outlive an unregister (the lock
// registry, its parked list, a checker pass) holds others. Raw Enter, TryEnter
// and Leave never touch the statistics; only CsGuard counts into them.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace plat {

// Statistics of one named lock: last_line is -2 never entered, -1 entered
// without a line, 0 left, otherwise the line given on entry.
struct LockStat {
  std::atomic<int32_t> last_line{-2};
  std::atomic<int32_t> thread_changes{0};
  std::atomic<int32_t> entries{0};
};

class CsCore {
 public:
  CsCore();
  ~CsCore();
  CsCore(const CsCore &) = delete;
  CsCore &operator=(const CsCore &) = delete;

  void Enter();
  bool TryEnter();
  void Leave();
  // Kernel tid of the owning thread, 0 while free.
  pid_t Owner() const { return owner_.load(std::memory_order_acquire); }
  LockStat &Stat() { return stat_; }
  const LockStat &Stat() const { return stat_; }

 private:
  pthread_mutex_t mutex_;
  std::atomic<pid_t> owner_{0};
  int recursion_ = 0;  // touched only by the owner
  LockStat stat_;
};

using CsRef = std::shared_ptr<CsCore>;

// The handle an object keeps as its lock.
class CriticalSection {
 public:
  CriticalSection() : core_(std::make_shared<CsCore>()) {}
  CsCore &Core() const { return *core_; }
  CsCore *Key() const { return core_.get(); }
  const CsRef &Ref() const { return core_; }

 private:
  CsRef core_;
};

// Holds a section for a scope without counting.
class CsLock {
 public:
  explicit CsLock(CsCore &cs) : cs_(cs) { cs_.Enter(); }
  explicit CsLock(const CriticalSection &cs) : CsLock(cs.Core()) {}
  ~CsLock() { cs_.Leave(); }
  CsLock(const CsLock &) = delete;
  CsLock &operator=(const CsLock &) = delete;

 private:
  CsCore &cs_;
};

// Enters and leaves a section keeping its LockStat, for holds that span calls
// (a group opened by one call and closed by another); CsGuard is the scoped form.
void CountedEnter(CsCore &cs, int line = -1);
void CountedLeave(CsCore &cs);

// Holds a section for a scope and keeps its LockStat: a change of owner counts
// as a thread change (a free section counts as one), every entry counts.
class CsGuard {
 public:
  explicit CsGuard(CsCore &cs, int line = -1);
  explicit CsGuard(const CriticalSection &cs, int line = -1) : CsGuard(cs.Core(), line) {}
  ~CsGuard();
  CsGuard(const CsGuard &) = delete;
  CsGuard &operator=(const CsGuard &) = delete;

 private:
  CsCore &cs_;
};

}  // namespace plat
