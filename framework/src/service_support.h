// What the framework's services share: a named lock registered with the
// root's lock factory for the object's life, and a thread body bracketed by
// the thread factory that started it.
#pragma once

#include <cstdint>

#include "platform/critical_section.h"
#include "platform/thread.h"
#include "strova/lock_factory.h"
#include "strova/root.h"
#include "strova/thread_factory.h"

namespace strova_svc {

constexpr int kLockTimeoutS = 5;

// The lock factory that took the registration, or null (no root, no factory,
// or refused); the section works unregistered either way.
inline ILockFactory *RegisterNamedLock(IStrovaRoot *root, const plat::CriticalSection &cs,
                                       const char *name) {
  ILockFactory *locks = root ? root->GetLockFactory() : nullptr;
  return locks && locks->RegisterLock(cs.Ref(), name, kLockTimeoutS) ? locks : nullptr;
}

// A section registered under a name while this object lives.
class NamedSection {
 public:
  NamedSection(IStrovaRoot *root, const char *name)
      : registered_with_(RegisterNamedLock(root, cs_, name)) {}
  ~NamedSection() {
    if (registered_with_) registered_with_->UnregisterLock(cs_.Key());
  }
  NamedSection(const NamedSection &) = delete;
  NamedSection &operator=(const NamedSection &) = delete;

  const plat::CriticalSection &Section() const { return cs_; }
  plat::CsCore &Core() const { return cs_.Core(); }
  bool Registered() const { return registered_with_ != nullptr; }

 private:
  plat::CriticalSection cs_;
  ILockFactory *const registered_with_;
};

// Brackets a thread body with the thread factory that started it.
class ThreadPresence {
 public:
  explicit ThreadPresence(IThreadFactory *threads)
      : threads_(threads), self_(static_cast<uint32_t>(plat::CurrentThreadId())) {
    if (threads_) threads_->OnThreadEnter(self_);
  }
  ~ThreadPresence() {
    if (threads_) threads_->OnThreadExit(self_);
  }
  ThreadPresence(const ThreadPresence &) = delete;
  ThreadPresence &operator=(const ThreadPresence &) = delete;

 private:
  IThreadFactory *const threads_;
  const uint32_t self_;
};

}  // namespace strova_svc
