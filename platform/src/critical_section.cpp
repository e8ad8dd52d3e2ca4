/*
 * Wraps a recursive pthread mutex that also records its owner's kernel tid and depth, and counts
 * entries per lock through CsGuard.
 */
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
  // Only the outermost entry sets owner_; recursion_ changes only while the mutex is held.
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

void CountedEnter(CsCore &cs, int line) {
  // Read before entering, so entry into a free lock (owner 0) or one held elsewhere counts as a
  // thread change.
  const bool other_owner = cs.Owner() != CurrentThreadId();
  cs.Enter();
  LockStat &stat = cs.Stat();
  stat.last_line.store(line, std::memory_order_relaxed);
  if (other_owner) stat.thread_changes.fetch_add(1, std::memory_order_relaxed);
  stat.entries.fetch_add(1, std::memory_order_relaxed);
}

void CountedLeave(CsCore &cs) {
  // Cleared while still held, so a nonzero last_line belongs to a current holder.
  cs.Stat().last_line.store(0, std::memory_order_relaxed);
  cs.Leave();
}

CsGuard::CsGuard(CsCore &cs, int line) : cs_(cs) {
  CountedEnter(cs_, line);
}

CsGuard::~CsGuard() {
  CountedLeave(cs_);
}

}  // namespace plat
