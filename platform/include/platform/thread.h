// Threads identified by kernel tids.
//
// StartThread tells the creator the new thread's tid before the body runs, so
// a registry can record the thread first. The caller owns the returned
// handle; dropping it unjoined detaches the thread.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <functional>
#include <vector>

namespace plat {

using ThreadProc = unsigned (*)(void *arg);

class Thread {
 public:
  Thread() = default;
  Thread(pthread_t handle, pid_t tid) : handle_(handle), tid_(tid), joinable_(true) {}
  Thread(Thread &&other) noexcept { *this = std::move(other); }
  Thread &operator=(Thread &&other) noexcept;
  ~Thread() { Detach(); }

  explicit operator bool() const { return joinable_; }
  pid_t Id() const { return tid_; }
  // Waits for the body's end; false on an empty handle.
  bool Join(unsigned *exit_code = nullptr);
  void Detach();

 private:
  pthread_t handle_{};
  pid_t tid_ = 0;
  bool joinable_ = false;
};

// Starts proc(arg); on_started runs on the creator with the new tid before the
// body starts. A failed start returns an empty handle and calls nothing.
Thread StartThread(ThreadProc proc, void *arg, const std::function<void(pid_t)> &on_started = {});

// Kernel tid of the calling thread.
pid_t CurrentThreadId();

// Every thread of this process, in the order of its procfs task list.
std::vector<pid_t> ListProcessThreads();

}  // namespace plat
