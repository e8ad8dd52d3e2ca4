// Holds a BizFA machine's instance lock on a thread of its own from
// construction to destruction, as another thread's run (a submit, say)
// would: the GUI thread's entry operations then find the machine busy.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/bizfa_base.h"
#include "platform/critical_section.h"

namespace testsupport {

class MachineLockHolder {
 public:
  // Returns once the lock is held.
  explicit MachineLockHolder(CBizFALock &lock)
      : holder_([this, &lock] {
          plat::CsLock held(lock.Section());
          std::unique_lock<std::mutex> state(mutex_);
          holding_ = true;
          changed_.notify_all();
          changed_.wait(state, [this] { return release_; });
        }) {
    std::unique_lock<std::mutex> state(mutex_);
    changed_.wait(state, [this] { return holding_; });
  }
  ~MachineLockHolder() {
    {
      std::lock_guard<std::mutex> state(mutex_);
      release_ = true;
    }
    changed_.notify_all();
    holder_.join();
  }
  MachineLockHolder(const MachineLockHolder &) = delete;
  MachineLockHolder &operator=(const MachineLockHolder &) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool release_ = false;
  std::thread holder_;  // last: started once the members above exist
};

}  // namespace testsupport
