// Stopping a worker thread at one of its posts to the hub, for the window
// tests that need a worker held at a known point of its run.
#pragma once

#include <sys/syscall.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "admin/event_hub.h"
#include "platform/thread.h"

namespace guitest {

// Holds the nth post (from 1, counted from Arm) of the threads other than
// the GUI thread in the hub's target until released. The hub has no target
// once the hold is gone.
class HoldWorkersPost {
 public:
  explicit HoldWorkersPost(int nth = 1)
      : gui_(std::this_thread::get_id()), gui_tid_(plat::CurrentThreadId()), nth_(nth) {}
  ~HoldWorkersPost() {
    Release();
    if (releaser_.joinable()) releaser_.join();
    if (armed_) CEventHub::Instance().SetTarget({});
  }
  HoldWorkersPost(const HoldWorkersPost &) = delete;
  HoldWorkersPost &operator=(const HoldWorkersPost &) = delete;

  // The hub's target from now on (the window's notifier is replaced: the
  // test delivers the hub's events itself).
  void Arm() {
    armed_ = true;
    CEventHub::Instance().SetTarget([this] {
      if (std::this_thread::get_id() == gui_) return;
      std::unique_lock<std::mutex> lock(mutex_);
      if (held_ || ++posts_ < nth_) return;
      held_ = true;
      changed_.notify_all();
      // Bounded, so that a hold nobody releases never hangs the program.
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
    });
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Releases the hold once the GUI thread waits in the kernel for a lock or
  // a thread: a call on the GUI thread that joins the held worker then
  // returns, while one that does not wait goes on with the worker still
  // held.
  void ReleaseOnceTheGuiThreadWaits() {
    releaser_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!released_ && !GuiThreadWaits() && std::chrono::steady_clock::now() < limit) {
        changed_.wait_for(lock, std::chrono::milliseconds(1));
      }
      released_ = true;
      changed_.notify_all();
    });
  }

 private:
  // The GUI thread is in a futex wait (a join or a lock), not in its event
  // loop's poll nor running.
  bool GuiThreadWaits() const {
    std::ifstream in("/proc/self/task/" + std::to_string(gui_tid_) + "/syscall");
    std::string call;
    return (in >> call) && call == std::to_string(SYS_futex);
  }

  const std::thread::id gui_;
  const pid_t gui_tid_;
  const int nth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread releaser_;
  bool armed_ = false;
  int posts_ = 0;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace guitest
