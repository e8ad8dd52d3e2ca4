#include "easy_log.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "common/md_text.h"
#include "common/paths.h"
#include "log_factory.h"
#include "strova/clock_slots.h"

namespace {

constexpr time_t kSecondsPerDay = 86400;

bool SameSecond(const struct tm &a, const struct tm &b) {
  return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour &&
         a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year;
}

void BreakDown(bool utc, time_t t, struct tm *out) {
  if (utc) {
    gmtime_r(&t, out);
  } else {
    localtime_r(&t, out);
  }
}

// The text without one trailing LF or CR LF.
std::string_view WithoutLineEnd(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  return text;
}

// ---- The console echo (see easy_log.h) --------------------------------------

// One echoed line, its LF included.
constexpr size_t kEchoLineMax = PIPE_BUF;
// Four pipe buffers of lines, each with a 2-byte length.
constexpr size_t kEchoQueueBytes = CEasyLog::kEchoQueueBytes;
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

CEasyLog::CEasyLog(const char *name, IStrovaRoot *root, const EasyLogSettings *settings,
                   CLogFactory *owner)
    : root_(root), owner_(owner), file_(0x200000, 0x80000) {
  if (root_) {
    now_cell_ = root_->GetNowCell();
    if (!now_cell_) last_cell_try_ = time(nullptr);
    text_.reset(root_->NewTextBuffer());
    if (ILockFactory *locks = root_->GetLockFactory()) {
      char lock_name[80];
      snprintf(lock_name, sizeof lock_name, "CEasyLog-%.63s", name ? name : "");
      if (locks->RegisterLock(cs_.Ref(), lock_name, 5)) registered_with_ = locks;
    }
  }
  ApplySettings(settings);
}

CEasyLog::~CEasyLog() {
  // The registry is left before our own section is taken: the factory takes
  // its section and then a log's, never the other way round.
  if (CLogFactory *owner = owner_.exchange(nullptr, std::memory_order_acq_rel)) {
    owner->Forget(this);
  }
  {
    plat::CsGuard guard(cs_);
    if (file_.IsOpen()) {
      WriteOut(last_write_);
      file_.Close();
    }
  }
  if (registered_with_) registered_with_->UnregisterLock(cs_.Key());
}

bool CEasyLog::ApplySettings(const EasyLogSettings *settings) {
  if (!settings) return false;
  plat::CsGuard guard(cs_);
  // Lines still in memory belong to the file of the old settings; the new
  // settings then take effect at once.
  if (file_.IsOpen()) {
    WriteOut(last_write_);
    file_.Close();
  }
  fill_ = 0;
  settings_ = *settings;
  settings_.name[sizeof settings_.name - 1] = '\0';
  settings_.path[sizeof settings_.path - 1] = '\0';

  bool ok = true;
  buffer_.reset();
  buffer_size_ = 0;
  if (settings_.b_buffered && settings_.buffer_size > 0) {
    try {
      buffer_ = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(settings_.buffer_size));
      buffer_size_ = static_cast<size_t>(settings_.buffer_size);
    } catch (const std::bad_alloc &) {
      ok = false;  // lines then go straight to the file
    }
  }

  const size_t n = strlen(settings_.path);
  if (n > 0 && (settings_.path[n - 1] == '/' || settings_.path[n - 1] == '\\')) {
    settings_.path[n - 1] = '\0';
  }
  ok = ok && (settings_.b_daily ? MakeDirs(settings_.path) : MakeFileDirs(settings_.path));

  last_write_ = 0;
  stamp_valid_ = false;
  open_ = ok && Prepare(Now());
  return open_;
}

const EasyLogSettings *CEasyLog::GetSettings() {
  plat::CsGuard guard(cs_);
  return &settings_;
}

void CEasyLog::SetEcho(bool echo) {
  plat::CsGuard guard(cs_);
  settings_.b_echo = echo ? 1 : 0;
}

bool CEasyLog::IsOpen() {
  plat::CsGuard guard(cs_);
  return open_;
}

const char *CEasyLog::GetFilePath() {
  plat::CsGuard guard(cs_);
  return file_path_.c_str();
}

time_t CEasyLog::Now() {
  if (!now_cell_) {
    const time_t t = time(nullptr);
    // Asking starts the clock; ask at most once a second while it refuses.
    if (!root_ || t == last_cell_try_) return t;
    last_cell_try_ = t;
    now_cell_ = root_->GetNowCell();
    if (!now_cell_) return t;
  }
  return now_cell_->load(std::memory_order_acquire);
}

struct tm CEasyLog::BrokenDown(time_t now) {
  const int set = settings_.b_utc ? STROVA_SET_UTC : STROVA_SET_LOCAL;
  // With the "now" cell in hand the clock runs, so the root has this cell too.
  if (!tm_cells_[set] && now_cell_) {
    tm_cells_[set] = set == STROVA_SET_UTC ? root_->GetUtcTmCell() : root_->GetLocalTmCell();
  }
  if (tm_cells_[set]) {
    // A copy: the clock rewrites the slot while a slow writer may hold it.
    if (const struct tm *tm = tm_cells_[set]->load(std::memory_order_acquire)) {
      return strova_clock::LoadTm(tm);
    }
  }
  struct tm own;
  BreakDown(settings_.b_utc, now, &own);
  return own;
}

void CEasyLog::FormatStamp(time_t now) {
  const struct tm tm = BrokenDown(now);
  if (stamp_valid_ && SameSecond(tm, stamp_tm_)) return;
  int n = 0;
  switch (settings_.time_format) {
    case EASYLOG_TIME_HMS:
      n = snprintf(stamp_, sizeof stamp_, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    case EASYLOG_TIME_MD_HMS:
      n = snprintf(stamp_, sizeof stamp_, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    case EASYLOG_TIME_YMD_HMS:
      n = snprintf(stamp_, sizeof stamp_, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    default:
      stamp_[0] = '\0';
      break;
  }
  stamp_length_ = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof stamp_ - 1);
  stamp_tm_ = tm;
  stamp_valid_ = true;
}

bool CEasyLog::OpenFile(const char *path) {
  try {
    file_path_ = path;
  } catch (const std::bad_alloc &) {
    return false;
  }
  return file_.Open(path, /*read_only=*/false, /*scan_back=*/true);
}

bool CEasyLog::Prepare(time_t now) {
  // A failed write-out keeps its bytes for a later try.
  if (settings_.b_buffered && now - last_flush_ > settings_.flush_secs) WriteOut(now);
  if (settings_.b_daily) {
    if (file_.IsOpen() && now / kSecondsPerDay == last_write_ / kSecondsPerDay) {
      last_write_ = now;
      return true;
    }
    if (file_.IsOpen()) {
      WriteOut(now);
      file_.Close();
    }
    struct tm day;
    BreakDown(settings_.b_utc, now, &day);
    char name[sizeof settings_.path + 32];
    snprintf(name, sizeof name, "%s/%04d-%02d-%02d.txt", settings_.path, day.tm_year + 1900,
             day.tm_mon + 1, day.tm_mday);
    if (!OpenFile(name)) return false;
  } else if (!file_.IsOpen() && !OpenFile(settings_.path)) {
    return false;
  }
  last_write_ = now;
  return true;
}

bool CEasyLog::WriteOut(time_t when) {
  if (fill_ > 0) {
    if (!file_.Write(buffer_.get(), fill_)) return false;
    fill_ = 0;
  }
  last_flush_ = when;
  return true;
}

bool CEasyLog::WriteBytes(const char *bytes, size_t length) {
  if (length == 0) return true;
  if (length < buffer_size_) {
    if (fill_ + length > buffer_size_ && !WriteOut(last_write_)) return false;
    memcpy(buffer_.get() + fill_, bytes, length);
    fill_ += length;
    return true;
  }
  // Lines still in memory go first, so the file keeps the call order.
  return WriteOut(last_write_) && file_.Write(bytes, length);
}

bool CEasyLog::WriteLine(const char *tag, const char *text) {
  const time_t now = Now();
  if (!Prepare(now)) return false;
  try {
    line_.clear();
    if (settings_.time_format != EASYLOG_TIME_NONE) {
      FormatStamp(now);
      if (stamp_length_ > 0) {
        line_.append(stamp_, stamp_length_);
        line_ += '\t';
      }
    }
    if (tag) {
      line_ += tag;
      line_ += '\t';
    }
    line_ += WithoutLineEnd(text);
    line_ += "\r\n";
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (!WriteBytes(line_.data(), line_.size())) return false;
  if (settings_.b_echo) Echo(std::string_view(line_.data(), line_.size() - 2));
  return true;
}

bool CEasyLog::WriteNewLine() {
  plat::CsGuard guard(cs_);
  if (!Prepare(Now()) || !WriteBytes("\r\n", 2)) return false;
  if (settings_.b_echo) Echo({});
  return true;
}

void CEasyLog::Echo(std::string_view body) {
  ConsoleEcho *echo = ConsoleEcho::Get(true);
  if (!echo || !echo->Push(body)) echo_dropped_.fetch_add(1, std::memory_order_relaxed);
}

uint64_t CEasyLog::EchoWriteFailures() {
  ConsoleEcho *echo = ConsoleEcho::Get(false);
  return echo ? echo->Failures() : 0;
}

void CEasyLog::WaitEchoWritten() {
  if (ConsoleEcho *echo = ConsoleEcho::Get(false)) echo->WaitIdle();
}

bool CEasyLog::Write(const char *text) {
  if (!text) return false;
  plat::CsGuard guard(cs_);
  return WriteLine(nullptr, text);
}

bool CEasyLog::WriteTagged(const char *tag, const char *text) {
  if (!tag || !text) return false;
  plat::CsGuard guard(cs_);
  return WriteLine(tag, text);
}

IEasyTextBuffer *CEasyLog::TextBuffer() {
  if (!text_ && root_) text_.reset(root_->NewTextBuffer());
  return text_.get();
}

bool CEasyLog::WriteFormatted(const char *tag, const char *fmt, va_list args) {
  if (!fmt) return false;
  plat::CsGuard guard(cs_);
  IEasyTextBuffer *text = TextBuffer();
  if (!text) return false;
  text->Clear();
  return text->AppendFormatV(fmt, args) && WriteLine(tag, text->GetText());
}

bool CEasyLog::WriteFormatV(const char *fmt, va_list args) {
  return WriteFormatted(nullptr, fmt, args);
}

bool CEasyLog::WriteFormatTaggedV(const char *tag, const char *fmt, va_list args) {
  return tag && WriteFormatted(tag, fmt, args);
}

bool CEasyLog::WriteFormat(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const bool ok = WriteFormatted(nullptr, fmt, args);
  va_end(args);
  return ok;
}

bool CEasyLog::WriteFormatTagged(const char *tag, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const bool ok = tag && WriteFormatted(tag, fmt, args);
  va_end(args);
  return ok;
}

bool CEasyLog::WriteRecord(const char *tag, const md::md_class *cls, const void *record) {
  if (!cls || !record) return false;
  plat::CsGuard guard(cs_);
  IEasyTextBuffer *text = TextBuffer();
  if (!text) return false;
  const md::md_class_name name(cls);
  text->Clear();
  return text->AppendFormat("%s = ", name.GetText()) && text->AppendObject(cls, record) &&
         WriteLine(tag, text->GetText());
}

bool CEasyLog::WriteObject(const md::md_class *cls, const void *record) {
  return WriteRecord(nullptr, cls, record);
}

bool CEasyLog::WriteObjectTagged(const char *tag, const md::md_class *cls, const void *record) {
  return tag && WriteRecord(tag, cls, record);
}

bool CEasyLog::Clear() {
  plat::CsGuard guard(cs_);
  if (!file_.IsOpen() && !Prepare(Now())) return false;
  // Lines waiting in memory belong to the file that goes away.
  fill_ = 0;
  file_.Close();
  last_write_ = 0;
  return unlink(file_path_.c_str()) == 0;
}
