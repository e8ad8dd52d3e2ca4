// The door through which threads started by the windows (the version
// submit's worker) enter the producer machine. The program may end the
// machine while such a thread is still on its way to it, so the thread never
// holds on to the machine alone: it holds a ticket of this gate, which it
// shares (std::shared_ptr) and which outlives the machine.
//
// A ticket is taken when the worker is started (Reserve), admitted once the
// main window has taken the worker's start and refuses to close
// (AdmitReserved), and given back when the worker is done with the machine
// (Release). The program's end closes the gate (Close): tickets not yet
// admitted are refused, so their workers leave the machine alone, and the end
// waits only for admitted ones, which the window's refusal to close kept from
// it.
//
// Every member is thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

class CWorkerGate {
 public:
  using Ticket = uint64_t;
  static constexpr Ticket kNoTicket = 0;

  CWorkerGate() = default;
  CWorkerGate(const CWorkerGate &) = delete;
  CWorkerGate &operator=(const CWorkerGate &) = delete;

  // A ticket for a worker about to start; kNoTicket once the gate closed.
  Ticket Reserve();
  // Every ticket reserved so far may go in.
  void AdmitReserved();
  // Waits until the ticket was admitted (true: the worker may call the
  // machine) or refused by the close (false). kNoTicket is refused.
  bool WaitAdmitted(Ticket ticket);
  // The worker is done with the machine (or was refused, or never started).
  void Release(Ticket ticket);
  // The end: no more tickets, the reserved ones refused; then waits until
  // the admitted ones were given back.
  void Close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  Ticket last_ = kNoTicket;
  std::set<Ticket> reserved_;
  std::set<Ticket> admitted_;
};
