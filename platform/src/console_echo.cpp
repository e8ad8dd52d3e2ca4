#include "platform/console_echo.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace plat {
namespace {

// One echoed line, its LF included.
constexpr size_t kEchoLineMax = PIPE_BUF;
constexpr size_t kEchoLengthBytes = 2;
static_assert(kEchoLineMax <= 0xFFFF);

// How long the exit waits for a console that takes no line, and in all.
constexpr auto kExitStall = std::chrono::milliseconds(100);
constexpr auto kExitLimit = std::chrono::seconds(1);

// The body cut to at most max bytes, never inside a UTF-8 character.
std::string_view CutUtf8(std::string_view body, size_t max) {
  if (body.size() <= max) return body;
  size_t n = max;
  // A continuation byte (10xxxxxx) at the cut means the character started
  // earlier; a well-formed character has at most 3 of them.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80; ++i) {
    --n;
  }
  return body.substr(0, n);
}

class ConsoleEcho {
 public:
  explicit ConsoleEcho(ConsoleEcho *previous)
      : ring_(std::make_unique_for_overwrite<char[]>(kEchoQueueBytes)), previous_(previous) {}
  ConsoleEcho(const ConsoleEcho &) = delete;
  ConsoleEcho &operator=(const ConsoleEcho &) = delete;

  // The process's echo, made on first use; a forked child makes its own (the
  // parent's writer does not run in it, and its queue may be mid-change).
  // Null when create is false and this process has none, or when it cannot
  // be made.
  static ConsoleEcho *Get(bool create);

  // Queues body and an LF; false drops the line.
  bool Push(std::string_view body) {
    body = CutUtf8(body, kEchoLineMax - 1);
    const size_t length = body.size() + 1;
    std::lock_guard lock(mutex_);
    if (kEchoQueueBytes - used_ < kEchoLengthBytes + length) return false;
    if (!writer_running_ && !StartWriter()) return false;
    const unsigned char size[kEchoLengthBytes] = {static_cast<unsigned char>(length & 0xFF),
                                                  static_cast<unsigned char>(length >> 8)};
    CopyIn(reinterpret_cast<const char *>(size), kEchoLengthBytes);
    CopyIn(body.data(), body.size());
    CopyIn("\n", 1);
    wake_.notify_one();
    return true;
  }

  void WaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return Idle(); });
  }

  // Waits while the console takes lines: see kExitStall and kExitLimit.
  void DrainAtExit() {
    const auto end = std::chrono::steady_clock::now() + kExitLimit;
    std::unique_lock lock(mutex_);
    while (!Idle()) {
      const uint64_t taken = taken_;
      const auto until = std::min(end, std::chrono::steady_clock::now() + kExitStall);
      if (!idle_.wait_until(lock, until, [&] { return Idle() || taken_ != taken; })) return;
    }
  }

  uint64_t Failures() const { return failures_.load(std::memory_order_relaxed); }
  pid_t Pid() const { return pid_; }

 private:
  bool Idle() const { return used_ == 0 && !writing_; }

  void CopyIn(const char *bytes, size_t n) {
    size_t at = (head_ + used_) % kEchoQueueBytes;
    while (n > 0) {
      const size_t part = std::min(n, kEchoQueueBytes - at);
      memcpy(ring_.get() + at, bytes, part);
      bytes += part;
      n -= part;
      used_ += part;
      at = 0;
    }
  }

  void CopyOut(char *bytes, size_t n) {
    while (n > 0) {
      const size_t part = std::min(n, kEchoQueueBytes - head_);
      memcpy(bytes, ring_.get() + head_, part);
      bytes += part;
      n -= part;
      used_ -= part;
      head_ = (head_ + part) % kEchoQueueBytes;
    }
  }

  // Under mutex_. The thread starts with every asynchronous signal blocked
  // and keeps that mask: it is ours, and SIGPIPE must stay pending on it.
  bool StartWriter() {
    sigset_t blocked, old;
    sigfillset(&blocked);
    // Faults stay deliverable, so a crash here reaches the host's handler.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&blocked, sig);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_sigmask(SIG_SETMASK, &blocked, &old);
    pthread_t thread;
    writer_running_ = pthread_create(&thread, &attr, &ConsoleEcho::Run, this) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    // A new thread has its creator's name (whichever thread logged first);
    // it has its own before the line that started it is queued. The thread
    // never ends, so its handle stays valid.
    if (writer_running_) pthread_setname_np(thread, "__Thread_Echo");
    return writer_running_;
  }

  static void *Run(void *self) {
    static_cast<ConsoleEcho *>(self)->WriterLoop();
    return nullptr;
  }

  // Never ends: the echo lives until the process does, and a write may hold
  // this thread for as long as stdout blocks.
  [[noreturn]] void WriterLoop() {
    char line[kEchoLineMax];
    for (;;) {
      size_t length = 0;
      {
        std::unique_lock lock(mutex_);
        writing_ = false;
        if (used_ == 0) idle_.notify_all();
        wake_.wait(lock, [&] { return used_ > 0; });
        unsigned char size[kEchoLengthBytes];
        CopyOut(reinterpret_cast<char *>(size), kEchoLengthBytes);
        length = size[0] | static_cast<size_t>(size[1]) << 8;
        CopyOut(line, length);
        writing_ = true;
        ++taken_;
        idle_.notify_all();
      }
      if (!WriteToConsole(line, length)) failures_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  static bool WriteToConsole(const char *bytes, size_t length) {
    sigset_t pending;
    const bool pipe_was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    size_t done = 0;
    while (done < length) {
      const ssize_t n = write(STDOUT_FILENO, bytes + done, length - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && errno == EPIPE && !pipe_was_pending) TakeBackSigpipe();
        return false;
      }
    }
    return true;
  }

  // The SIGPIPE our write raised, pending on this thread, taken so that it
  // is never delivered.
  static void TakeBackSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const struct timespec no_wait = {0, 0};
    while (sigtimedwait(&pipe, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // lines for the writer
  std::condition_variable idle_;  // a line taken, or all written
  std::unique_ptr<char[]> ring_;
  size_t head_ = 0;
  size_t used_ = 0;
  uint64_t taken_ = 0;
  bool writing_ = false;
  bool writer_running_ = false;
  std::atomic<uint64_t> failures_{0};
  const pid_t pid_ = getpid();
  // The echo of the process this one was forked from: kept reachable, never
  // used again.
  ConsoleEcho *const previous_;
};

std::atomic<ConsoleEcho *> g_echo{nullptr};

ConsoleEcho *ConsoleEcho::Get(bool create) {
  ConsoleEcho *echo = g_echo.load(std::memory_order_acquire);
  const pid_t pid = getpid();
  if (echo && echo->Pid() == pid) return echo;
  if (!create) return nullptr;
  std::unique_ptr<ConsoleEcho> fresh;
  try {
    fresh = std::make_unique<ConsoleEcho>(echo);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  if (!g_echo.compare_exchange_strong(echo, fresh.get(), std::memory_order_acq_rel)) {
    return echo;  // another thread of this process made it first
  }
  // Lives until the process ends: its writer may be inside a write at exit.
  return fresh.release();
}

// Late among the exit's destructors, so lines logged by the other
// destructors of this library are queued before it waits.
__attribute__((destructor(101))) void DrainEchoAtExit() {
  if (ConsoleEcho *echo = ConsoleEcho::Get(false)) echo->DrainAtExit();
}

}  // namespace

bool EchoLine(std::string_view body) {
  ConsoleEcho *echo = ConsoleEcho::Get(true);
  return echo && echo->Push(body);
}

bool EchoFormat(const char *fmt, ...) {
  if (!fmt) return false;
  char small[256];
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int needed = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  std::string large;
  std::string_view text;
  if (needed >= 0 && static_cast<size_t>(needed) < sizeof small) {
    text = std::string_view(small, static_cast<size_t>(needed));
  } else if (needed >= 0) {
    try {
      large.resize(static_cast<size_t>(needed) + 1);
      va_copy(copy, args);
      vsnprintf(large.data(), large.size(), fmt, copy);
      va_end(copy);
      large.pop_back();
      text = large;
    } catch (const std::bad_alloc &) {
      va_end(args);
      return false;
    }
  }
  va_end(args);
  if (needed < 0) return false;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return EchoLine(text);
}

uint64_t EchoWriteFailures() {
  ConsoleEcho *echo = ConsoleEcho::Get(false);
  return echo ? echo->Failures() : 0;
}

void WaitEchoWritten() {
  if (ConsoleEcho *echo = ConsoleEcho::Get(false)) echo->WaitIdle();
}

void DrainEcho() {
  if (ConsoleEcho *echo = ConsoleEcho::Get(false)) echo->DrainAtExit();
}

}  // namespace plat
