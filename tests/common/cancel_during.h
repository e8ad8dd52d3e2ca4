// Sets a CSocketCancel from another thread while the call under test runs,
// for the tests of cancellable socket waits.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "common/easy_socket.h"
#include "wait.h"

namespace testsupport {

// Runs call(&cancel) on this thread while another thread waits until
// began() holds (at most 10 s, or until the call returned) and then sets
// cancel; returns call's result. began() runs on the other thread.
inline bool CancelDuring(CSocketCancel &cancel,
                         const std::function<bool(const CSocketCancel *)> &call,
                         const std::function<bool()> &began) {
  std::atomic<bool> returned{false};
  std::thread setter([&] {
    WaitUntil([&] { return returned.load() || began(); });
    cancel.Set();
  });
  const bool result = call(&cancel);
  returned = true;
  setter.join();
  return result;
}

}  // namespace testsupport
