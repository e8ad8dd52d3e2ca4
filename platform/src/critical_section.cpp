#include "platform/critical_section.h"

#include "platform/thread.h"

namespace plat {

CsCore::CsCore() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

CsCore::~CsCore() {
  pthread_mutex_destroy(&mutex_);
}

void CsCore::Enter() {
  pthread_mutex_lock(&mutex_);
  if (recursion_++ == 0) owner_.store(CurrentThreadId(), std::memory_order_release);
}

bool CsCore::TryEnter() {
  if (pthread_mutex_trylock(&mutex_) != 0) return false;
  if (recursion_++ == 0) owner_.store(CurrentThreadId(), std::memory_order_release);
  return true;
}

void CsCore::Leave() {
  if (--recursion_ == 0) owner_.store(0, std::memory_order_release);
  pthread_mutex_unlock(&mutex_);
}

CsGuard::CsGuard(CsCore &cs, int line) : cs_(cs) {
  const bool other_owner = cs_.Owner() != CurrentThreadId();
  cs_.Enter();
  LockStat &stat = cs_.Stat();
  stat.last_line.store(line, std::memory_order_relaxed);
  if (other_owner) stat.thread_changes.fetch_add(1, std::memory_order_relaxed);
  stat.entries.fetch_add(1, std::memory_order_relaxed);
}

CsGuard::~CsGuard() {
  cs_.Stat().last_line.store(0, std::memory_order_relaxed);
  cs_.Leave();
}

}  // namespace plat
