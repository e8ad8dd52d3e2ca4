// The process-wide registry of named locks and its dead-lock checker.
#pragma once

#include "platform/critical_section.h"

class IStrovaRoot;

struct LockInfo {
  plat::CsCore *cs;  // the registry key: the section's core
  char name[32];
  int timeout_ms;
};

// One lock to watch: found by name when bit 0 of flags is set, else by cs;
// bit 1 takes timeout_ms (milliseconds) in place of the registered time-out.
struct LockCheckSpec {
  plat::CsCore *cs;
  char name[32];
  int flags;
  int timeout_ms;
};

enum : int { LOCK_SPEC_BY_NAME = 1, LOCK_SPEC_TIMEOUT = 2 };

using DeadLockCallback = void (*)();

// Operations are declared in slot order.
class ILockFactory {
 public:
  virtual bool WriteLockReport(const char *path, bool open) = 0;
  virtual bool EnableDeadLockCheck(const LockCheckSpec *specs, int count,
                                   DeadLockCallback on_deadlock) = 0;
  virtual bool StartDeadLockCheck(DeadLockCallback on_deadlock) = 0;
  virtual bool StopDeadLockCheck() = 0;
  virtual bool RegisterLock(const plat::CsRef &cs, const char *name, int timeout_s) = 0;
  virtual bool UnregisterLock(plat::CsCore *cs) = 0;
  // A new array (null when empty), released with FreeMemory.
  virtual LockInfo *GetLocks(int *count) = 0;
  virtual LockInfo *GetWatchedLocks(int *count) = 0;
  virtual void FreeMemory(void *p) = 0;
  virtual IStrovaRoot *GetRoot() = 0;

 protected:
  ~ILockFactory() = default;
};
