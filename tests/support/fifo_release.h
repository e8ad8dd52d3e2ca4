// Runs a call that must not wait on a FIFO with no writer. Should the call
// still be inside after the bound, the FIFO's writing end is opened (and shut
// at once), which lets a reader's blocked open return, so a faulty call ends
// the test with a failure instead of hanging it. Header-only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

// True when call had to be released: it was still running after bound with
// a reader's open waiting on fifo.
template <class Call>
bool WaitedOnFifo(const std::string &fifo, Call &&call,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool released = false;
  std::thread watch([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (changed.wait_for(lock, bound, [&] { return done; })) return;
    released = true;
    // A non-blocking writing open succeeds only while a reader waits; each
    // one releases every open waiting at that moment.
    while (!changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; })) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  });
  call();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  watch.join();
  return released;
}

}  // namespace testsupport
