// The registry of named locks, its reports and the dead-lock checker.
//
// A section is known by its core's address; the registry keeps a reference to
// each core beside its record, so a report or a checker pass never reaches a
// core its owner has already dropped. While the checker is on, an unregistered
// core is parked for 120 s of the root's clock before its last reference here
// goes, because a pass may still be probing it; with the checker off the
// reference goes at once.
//
// Every operation but FreeMemory and GetRoot holds the factory's own section,
// which is not registered and keeps no statistics. Lock order: this section
// before the thread factory's (the reports name owners through it); nothing
// here waits on a watched section, the checker and the reports only try them.
// A report names owners through the thread factory only if the root already
// has one: making it would register its lock, and the report would list a
// lock it made itself.
//
// The checker thread is started through the thread factory and owned here.
// StopDeadLockCheck turns it off and takes its handle under the section, then
// joins outside it (the checker needs the section for its passes); starts are
// refused until the join is over. After the root's stop the checker ends by
// itself and turns the mode off; its handle stays until StopDeadLockCheck.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "platform/critical_section.h"
#include "platform/thread.h"
#include "strova/lock_factory.h"
#include "strova/root.h"
#include "strova/thread_factory.h"

class CLockFactory final : public ILockFactory {
 public:
  explicit CLockFactory(IStrovaRoot *root);
  ~CLockFactory();
  CLockFactory(const CLockFactory &) = delete;
  CLockFactory &operator=(const CLockFactory &) = delete;

  bool WriteLockReport(const char *path, bool open) override;
  bool EnableDeadLockCheck(const LockCheckSpec *choices, int count,
                           DeadLockCallback on_deadlock) override;
  bool StartDeadLockCheck(DeadLockCallback on_deadlock) override;
  bool StopDeadLockCheck() override;
  bool RegisterLock(const plat::CsRef &cs, const char *name, int timeout_s) override;
  bool UnregisterLock(plat::CsCore *cs) override;
  LockInfo *GetLocks(int *count) override;
  LockInfo *GetWatchedLocks(int *count) override;
  void FreeMemory(void *p) override;
  IStrovaRoot *GetRoot() override { return root_; }

 private:
  enum : int { kModeOff = 0, kModeAll = 1, kModeChosen = 2 };

  struct Record {
    LockInfo info;
    plat::CsRef ref;
  };
  struct Parked {
    plat::CsRef ref;
    time_t parked_at;
  };

  static unsigned CheckerProc(void *self);
  void RunChecker();
  void RunPass();
  // True when the watched lock stayed held by one owner past its time-out.
  bool IsDeadLocked(const Record &watched);
  [[noreturn]] void OnDeadLock(const Record &watched);
  void WriteDeadLockReport(const Record &watched);
  // Starts the checker over watched_ in the given mode; false leaves it off.
  // The thread factory is fetched by the caller under this section: its
  // constructor registers here, which the re-entrant section allows.
  bool StartChecker(IThreadFactory *threads, int mode, DeadLockCallback on_deadlock);
  // Waits one checker cycle or until the checker is turned off.
  void SleepCycle();
  void WakeChecker();
  time_t Now();
  // The root's thread factory if it exists, never a new one.
  IThreadFactory *ExistingThreadFactory() const;
  // The owner's registered name, empty when it has none.
  static void OwnerName(IThreadFactory *threads, pid_t owner, char (&out)[64]);
  static LockInfo *CopyOut(const std::vector<LockInfo> &infos, int *count);

  IStrovaRoot *const root_;
  plat::CsCore cs_;  // the factory's own section
  std::map<plat::CsCore *, Record, std::less<plat::CsCore *>> registry_;
  std::vector<Record> watched_;
  std::vector<Parked> parked_;
  std::atomic<int> check_mode_{kModeOff};
  DeadLockCallback on_deadlock_ = nullptr;
  plat::Thread checker_;
  bool stopping_ = false;  // a stop is joining the checker

  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
};
