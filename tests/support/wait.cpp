/*
 * SideThread starts an idling thread that publishes its kernel id; the constructor waits until
 * that id is set.
 */
#include "wait.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

SideThread::SideThread()
    : thread_([this] {
        tid_ = static_cast<pid_t>(syscall(SYS_gettid));
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }) {
  WaitUntil([this] { return tid_ != 0; });
}

SideThread::~SideThread() {
  stop_ = true;
  thread_.join();
}

}  // namespace testsupport
