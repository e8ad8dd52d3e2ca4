// Shared pieces of the lock and thread factory tests: a root on the test clock
// in a temporary folder, bounded waits, report parsing and a thread that
// holds a section until told to let go.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/critical_section.h"
#include "platform/thread.h"
#include "strova/bizfa_frame.h"
#include "strova/lock_factory.h"
#include "strova/thread_factory.h"
#include "strova_root.h"
#include "temp_dir.h"
#include "test_clock.h"
#include "wait.h"

namespace factorytest {

constexpr time_t kT0 = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr const char *kCheckerName = "CLockFactory::__Thread_DLChecker";
constexpr const char *kRealtimeReport = "deadlock/locker realtime.txt";

// A tick source the test holds still or moves.
class HeldTicks final : public IBizFATickSource {
 public:
  explicit HeldTicks(uint64_t now) : now_(now) {}
  uint64_t GetTickCount() override { return now_.load(); }
  void Set(uint64_t now) { now_.store(now); }

 private:
  std::atomic<uint64_t> now_;
};

// The name the thread factory gave the calling thread.
inline std::string ThreadName(IThreadFactory *threads) {
  char name[64] = {};
  if (!threads || !threads->GetThreadName(static_cast<uint32_t>(plat::CurrentThreadId()), name)) {
    return "<unregistered>";
  }
  return std::string(name, strnlen(name, sizeof name));
}

// Checker passes come about every 6 s: allow several.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return testsupport::WaitUntil(pred, limit);
}

// Removes the realtime report and waits for it to come back, `times` times.
// Every pass rewrites it after its purge and before it probes, so the k-th
// reappearance comes from a pass that began after the call, and by then the
// probes of the k - 1 passes before it are over.
inline bool WaitForReports(int times) {
  for (int i = 0; i < times; ++i) {
    std::error_code ec;
    std::filesystem::remove(kRealtimeReport, ec);
    if (!WaitUntil([] { return std::filesystem::exists(kRealtimeReport); })) return false;
  }
  return true;
}

// Waits for a pass that began, purge included, after the call.
inline bool WaitForFreshPass() {
  return WaitForReports(2);
}

// Text split at "\r\n"; a last piece without its "\r\n" is kept as is.
inline std::vector<std::string> CrLfLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no CRLF>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

inline std::string PadRight(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Processes whose parent is this process, zombies included.
inline std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testsupport::ReadFile(entry.path().string() + "/stat");
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) {
      children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return children;
}

inline bool ProcessHasThread(pid_t tid) {
  for (pid_t t : plat::ListProcessThreads()) {
    if (t == tid) return true;
  }
  return false;
}

// The first thread of this process registered under name, or 0.
inline pid_t FindThreadNamed(IThreadFactory &threads, const std::string &name) {
  for (pid_t tid : plat::ListProcessThreads()) {
    char found[64] = {};
    if (threads.GetThreadName(static_cast<uint32_t>(tid), found) && name == found) return tid;
  }
  return 0;
}

// A GetLocks or GetWatchedLocks array, released through its factory.
class LockArray {
 public:
  enum Which { kRegistered, kWatched };
  LockArray(ILockFactory &factory, Which which) : factory_(factory) {
    items_ = which == kRegistered ? factory.GetLocks(&count_) : factory.GetWatchedLocks(&count_);
  }
  ~LockArray() { factory_.FreeMemory(items_); }
  LockArray(const LockArray &) = delete;
  LockArray &operator=(const LockArray &) = delete;

  int count() const { return count_; }
  bool null() const { return items_ == nullptr; }
  const LockInfo *begin() const { return items_; }
  const LockInfo *end() const { return items_ ? items_ + count_ : items_; }

 private:
  ILockFactory &factory_;
  LockInfo *items_ = nullptr;
  int count_ = -1;
};

// A thread that enters a section through the counting guard, holds it until
// Release, and leaves. Started through a thread factory it is registered
// under a name and brackets its body; started raw it is unknown to it.
class Holder {
 public:
  Holder(plat::CsCore &core, int line) : core_(core), line_(line) {}
  ~Holder() { Release(); }

  void StartRegistered(IThreadFactory &threads, const char *name) {
    threads_ = &threads;
    thread_ = threads.BeginThread(name, &Holder::Run, this);
    held_.wait();
  }
  void StartRaw() {
    thread_ = plat::StartThread(&Holder::Run, this);
    held_.wait();
  }
  void Release() {
    if (!thread_) return;
    release_.count_down();
    thread_.Join();
  }
  pid_t tid() const { return tid_.load(); }

 private:
  static unsigned Run(void *p) {
    auto *self = static_cast<Holder *>(p);
    self->tid_ = plat::CurrentThreadId();
    if (self->threads_) self->threads_->OnThreadEnter(self->tid_);
    {
      plat::CsGuard guard(self->core_, self->line_);
      self->held_.count_down();
      self->release_.wait();
    }
    if (self->threads_) self->threads_->OnThreadExit(self->tid_);
    return 0;
  }

  plat::CsCore &core_;
  const int line_;
  IThreadFactory *threads_ = nullptr;
  std::latch held_{1};
  std::latch release_{1};
  std::atomic<pid_t> tid_{0};
  plat::Thread thread_;
};

// A root on the test clock, in a temporary working folder.
class FactoryTest : public testsupport::TempDirTest {
 protected:
  FactoryTest() : FactoryTest(testsupport::MakeTestClock(kT0)) {}

  ILockFactory &locks() { return *root_.GetLockFactory(); }
  IThreadFactory &threads() { return *root_.GetThreadFactory(); }

  testsupport::TestClock *clock_;
  CStrovaRoot root_;

 private:
  explicit FactoryTest(testsupport::OwnedTestClock owned)
      : clock_(owned.clock), root_(std::move(owned.owner)) {}
};

}  // namespace factorytest
