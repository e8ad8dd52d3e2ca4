/*
 * Hands out tickets that wait in a reserved set until AdmitReserved moves all of them to the
 * admitted set, or Close drops them. WaitAdmitted blocks until its ticket leaves the reserved set,
 * then reports whether it was admitted. Close then blocks until every admitted ticket is Released.
 */
#include "admin/worker_gate.h"

CWorkerGate::Ticket CWorkerGate::Reserve() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return kNoTicket;
  reserved_.insert(++last_);
  return last_;
}

void CWorkerGate::AdmitReserved() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    admitted_.insert(reserved_.begin(), reserved_.end());
    reserved_.clear();
  }
  changed_.notify_all();
}

bool CWorkerGate::WaitAdmitted(Ticket ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !reserved_.count(ticket); });
  return admitted_.count(ticket) != 0;
}

void CWorkerGate::Release(Ticket ticket) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reserved_.erase(ticket);
    admitted_.erase(ticket);
  }
  changed_.notify_all();
}

void CWorkerGate::Close() {
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  // Dropping the reserved tickets wakes their WaitAdmitted callers, who then get false.
  reserved_.clear();
  changed_.notify_all();
  // Only Release empties admitted_, so every admitted holder must call it or Close never returns.
  changed_.wait(lock, [&] { return admitted_.empty(); });
}

bool CWorkerGate::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}
