/*
 * Keeps a registry of critical sections keyed by core pointer, each with a name and a timeout, and
 * can run one checker thread that watches a subset of them for deadlock. Every sixth one-second
 * sleep the checker copies the watched list under cs_, rewrites a realtime report, and probes each
 * watched lock; one held past its timeout without changing hands makes dated reports, calls the
 * user callback and ends the process. In all-locks mode later registrations join the watched list
 * as well; in chosen mode only the chosen locks are watched. cs_ guards the registry, the watched
 * list, the parked references and the callback, while sleep_mutex_ and sleep_cv_ only let a stop
 * wake the sleeping checker early.
 */
#include "lock_factory.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/clock.h"
#include "platform/console_echo.h"
#include "platform/system.h"
#include "strova/thread_factory.h"
#include "strova_root.h"

namespace {

// The name the checker thread is started under.
constexpr const char *kCheckerName = "CLockFactory::__Thread_DLChecker";
// Rewritten on every pass with the state of every registered lock.
constexpr const char *kRealtimeReport = "./deadlock/locker realtime.txt";
constexpr const char *kDeadLockFolder = "./deadlock";
// Six one-second cycles per pass, so a pass runs about every six seconds unless a stop wakes the
// checker.
constexpr int kCyclesPerPass = 6;
constexpr auto kCycle = std::chrono::milliseconds(1000);
// The clock is read only once per 20 failed tries at a lock.
constexpr int kTriesPerTimeCheck = 20;
// A parked reference older than 120 seconds is dropped at the next pass.
constexpr time_t kParkSeconds = 120;

struct FileCloser {
  // Closes the file on every early return; WriteLockReport releases it so it can check fclose's
  // result itself.
  void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Copies at most size - 1 bytes and zero-fills the rest.
template <size_t N>
void CopyName(char (&out)[N], const char *name) {
  // A null name leaves the whole array zero, an empty name.
  std::memset(out, 0, N);
  if (name) std::memcpy(out, name, strnlen(name, N - 1));
}

int SecondsToMs(int timeout_s) {
  // Multiplied in 64 bits, then clamped: 3000000 seconds is 3000000000 ms, which clamps to
  // 2147483647. Negative inputs stay negative, and IsDeadLocked treats them as zero.
  const long long ms = static_cast<long long>(timeout_s) * 1000;
  return static_cast<int>(std::clamp<long long>(ms, INT_MIN, INT_MAX));
}

void LastLineText(int32_t line, char (&out)[64]) {
  // -2, -1 and 0 get fixed texts; any other line number is padded to 10 digits, so report columns
  // stay aligned.
  switch (line) {
    case -2:
      CopyName(out, "last line: never entry,    ");
      break;
    case -1:
      CopyName(out, "last line: code not set,    ");
      break;
    case 0:
      CopyName(out, "last line: left already,    ");
      break;
    default:
      snprintf(out, sizeof out, "last line: %10d,    ", line);
      break;
  }
}

bool CreateParentFolders(const char *path) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent folder to make.
  if (parent.empty()) return true;
  std::filesystem::create_directories(parent, ec);
  return !ec;
}

}  // namespace

// root_ must be non-null: the starts, the checker and Now all call it without a check.
CLockFactory::CLockFactory(IStrovaRoot *root) : root_(root) {}

CLockFactory::~CLockFactory() {
  // Stops and joins the checker, so the thread never runs after the factory is gone.
  StopDeadLockCheck();
}

bool CLockFactory::RegisterLock(const plat::CsRef &cs, const char *name, int timeout_s) {
  if (!cs) return false;
  plat::CsLock lock(cs_);
  Record record{};
  record.info.cs = cs.get();
  CopyName(record.info.name, name);
  record.info.timeout_ms = SecondsToMs(timeout_s);
  record.ref = cs;
  // A second registration of the same core fails and keeps the first name and timeout.
  if (!registry_.try_emplace(cs.get(), record).second) return false;
  // In chosen mode a new lock is registered but not watched.
  if (check_mode_.load() == kModeAll) watched_.push_back(std::move(record));
  return true;
}

// Removal from the watched list does not depend on the registry, and the result tells only whether
// the core was registered.
bool CLockFactory::UnregisterLock(plat::CsCore *cs) {
  plat::CsLock lock(cs_);
  plat::CsRef ref;
  bool registered = false;
  if (auto it = registry_.find(cs); it != registry_.end()) {
    ref = std::move(it->second.ref);
    registry_.erase(it);
    registered = true;
  }
  auto watched = std::find_if(watched_.begin(), watched_.end(),
                              [cs](const Record &r) { return r.info.cs == cs; });
  if (watched != watched_.end()) watched_.erase(watched);
  // A checker pass may be probing the core right now: keep it for a while.
  if (ref && check_mode_.load() != kModeOff) parked_.push_back({std::move(ref), Now()});
  return registered;
}

bool CLockFactory::StartDeadLockCheck(DeadLockCallback on_deadlock) {
  plat::CsLock lock(cs_);
  // Refused while a checker runs or while a stop is still joining one.
  if (checker_ || stopping_) return false;
  // Made first: its section then belongs to the registry being copied.
  IThreadFactory *threads = root_->GetThreadFactory();
  // All-locks mode starts from a copy of every registered lock.
  watched_.clear();
  for (const auto &entry : registry_) watched_.push_back(entry.second);
  return StartChecker(threads, kModeAll, on_deadlock);
}

// Each choice is matched by name or by core pointer; unknown choices are logged and skipped, and
// its timeout is taken in milliseconds as given. If nothing matches, no checker starts and the
// watched list is left as it was.
bool CLockFactory::EnableDeadLockCheck(const LockCheckSpec *choices, int count,
                                       DeadLockCallback on_deadlock) {
  plat::CsLock lock(cs_);
  if (checker_ || stopping_) return false;
  // Made first: its section can then be chosen like any other.
  IThreadFactory *threads = root_->GetThreadFactory();
  std::vector<Record> chosen;
  for (int i = 0; choices && i < count; ++i) {
    const LockCheckSpec &choice = choices[i];
    // One byte longer than the field, so a name that fills the whole field still ends with a NUL.
    char name[sizeof choice.name + 1] = {};
    std::memcpy(name, choice.name, sizeof choice.name);
    const Record *found = nullptr;
    if (choice.flags & LOCK_SPEC_BY_NAME) {
      // The first registry entry with that name is chosen, in the registry's own order.
      for (const auto &entry : registry_) {
        if (std::strcmp(entry.second.info.name, name) == 0) {
          found = &entry.second;
          break;
        }
      }
    } else if (auto it = registry_.find(choice.cs); it != registry_.end()) {
      found = &it->second;
    }
    if (!found) {
      plat::EchoFormat(
          "can't find lock when enable dead lock, lock data: ptr = %llX, name = %s, mask = %X\n",
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(choice.cs)), name,
          static_cast<unsigned>(choice.flags));
      continue;
    }
    Record record = *found;
    if (choice.flags & LOCK_SPEC_TIMEOUT) record.info.timeout_ms = choice.timeout_ms;
    chosen.push_back(std::move(record));
  }
  if (chosen.empty()) return false;
  watched_ = std::move(chosen);
  return StartChecker(threads, kModeChosen, on_deadlock);
}

bool CLockFactory::StartChecker(IThreadFactory *threads, int mode, DeadLockCallback on_deadlock) {
  // Runs under cs_. The mode is set before the thread starts, so the checker's first loop test
  // already sees it on.
  if (threads) {
    on_deadlock_ = on_deadlock;
    check_mode_.store(mode);
    checker_ = threads->BeginThread(kCheckerName, &CLockFactory::CheckerProc, this);
  }
  if (checker_) return true;
  // With no thread factory or no thread, everything goes back to off.
  check_mode_.store(kModeOff);
  on_deadlock_ = nullptr;
  watched_.clear();
  return false;
}

bool CLockFactory::StopDeadLockCheck() {
  // Returns false when no checker runs or another stop is already joining one.
  plat::Thread checker;
  {
    plat::CsLock lock(cs_);
    if (!checker_ || stopping_) return false;
    // Off under the lock: the checker's loop, pass and probes all test this mode and leave.
    check_mode_.store(kModeOff);
    on_deadlock_ = nullptr;
    checker = std::move(checker_);
    // Refuses starts until the join is over, so only one checker ever runs.
    stopping_ = true;
  }
  WakeChecker();
  // The checker takes this section for its reports and purge: join outside.
  checker.Join();
  plat::CsLock lock(cs_);
  // Cleared only after the join, so the checker never reads a list that is being torn down.
  watched_.clear();
  stopping_ = false;
  return true;
}

LockInfo *CLockFactory::GetLocks(int *count) {
  // A snapshot taken under the lock and copied out after it is released.
  std::vector<LockInfo> infos;
  {
    plat::CsLock lock(cs_);
    infos.reserve(registry_.size());
    for (const auto &entry : registry_) infos.push_back(entry.second.info);
  }
  return CopyOut(infos, count);
}

LockInfo *CLockFactory::GetWatchedLocks(int *count) {
  std::vector<LockInfo> infos;
  {
    plat::CsLock lock(cs_);
    infos.reserve(watched_.size());
    for (const Record &record : watched_) infos.push_back(record.info);
  }
  return CopyOut(infos, count);
}

LockInfo *CLockFactory::CopyOut(const std::vector<LockInfo> &infos, int *count) {
  // The caller owns the block and frees it with FreeMemory. An empty list or a failed allocation
  // returns null with *count 0.
  if (count) *count = 0;
  if (infos.empty()) return nullptr;
  auto *out = static_cast<LockInfo *>(std::malloc(infos.size() * sizeof(LockInfo)));
  if (!out) return nullptr;
  std::memcpy(out, infos.data(), infos.size() * sizeof(LockInfo));
  if (count) *count = static_cast<int>(infos.size());
  return out;
}

void CLockFactory::FreeMemory(void *p) {
  std::free(p);
}

bool CLockFactory::WriteLockReport(const char *path, bool open) {
  if (!path || !*path) return false;
  // Held for the whole report, so no lock can be registered or removed while it is written.
  plat::CsLock lock(cs_);
  if (!CreateParentFolders(path)) return false;
  FilePtr file(fopen(path, "wb"));
  if (!file) return false;
  FILE *f = file.get();
  fprintf(f, "total: %d\r\n", static_cast<int>(registry_.size()));
  fputs("\r\n", f);
  for (const auto &[core, record] : registry_) {
    const plat::LockStat &stat = core->Stat();
    char last_line[64];
    LastLineText(stat.last_line.load(std::memory_order_relaxed), last_line);
    // A successful try means nobody held the lock; it is released at once, and only then is the
    // line written.
    if (core->TryEnter()) {
      core->Leave();
      fprintf(f, "lock: %-32s free.\t%sthread change: %10d,    total entry: %10d\r\n",
              record.info.name, last_line, stat.thread_changes.load(std::memory_order_relaxed),
              stat.entries.load(std::memory_order_relaxed));
    } else {
      const pid_t owner = core->Owner();
      char owner_name[64];
      OwnerName(ExistingThreadFactory(), owner, owner_name);
      fprintf(f, "lock: %-32s owner: %d(%s). %sthread change: %10d,    total entry: %10d\r\n",
              record.info.name, static_cast<int>(owner), owner_name, last_line,
              stat.thread_changes.load(std::memory_order_relaxed),
              stat.entries.load(std::memory_order_relaxed));
    }
  }
  const bool written = !ferror(f);
  // Released from the holder so fclose runs once and its result counts: a write error or a failed
  // close both fail the report.
  if (fclose(file.release()) != 0 || !written) return false;
  if (open) plat::OpenForUser(path);
  return true;
}

// Both file names use the same second in UTC: the _all file holds the full lock report, and the
// other names the deadlocked lock, its owner, and who holds every lock.
void CLockFactory::WriteDeadLockReport(const Record &watched) {
  plat::CsLock lock(cs_);
  IThreadFactory *threads = ExistingThreadFactory();
  const time_t t = time(nullptr);
  struct tm utc {};
  gmtime_r(&t, &utc);
  std::error_code ec;
  // Folder errors are ignored; if the folder is missing, opening the file fails and that report is
  // skipped.
  std::filesystem::create_directories(kDeadLockFolder, ec);
  const int year = utc.tm_year + 1900, month = utc.tm_mon + 1;
  char path[160];
  snprintf(path, sizeof path, "./deadlock/%04d-%02d-%02d %02d-%02d-%02d_all.txt", year, month,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  WriteLockReport(path, false);
  snprintf(path, sizeof path, "./deadlock/%04d-%02d-%02d %02d-%02d-%02d.txt", year, month,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  FilePtr file(fopen(path, "wb"));
  if (!file) return;
  FILE *f = file.get();
  fprintf(f, "time:\t\t\t%04d-%02d-%02d %02d:%02d:%02d\r\n", year, month, utc.tm_mday, utc.tm_hour,
          utc.tm_min, utc.tm_sec);
  const pid_t owner = watched.ref->Owner();
  char owner_name[64];
  OwnerName(threads, owner, owner_name);
  fprintf(f, "deadlock cs:\t%-32s owner_thread: %-10d %s\r\n", watched.info.name,
          static_cast<int>(owner), owner_name);
  fputs("\r\n", f);
  fputs("\r\n", f);
  fputs("all lock with thread\r\n", f);
  for (const auto &[core, record] : registry_) {
    if (core->TryEnter()) {
      core->Leave();
      fprintf(f, "lock: %-32s free\r\n", record.info.name);
    } else {
      const pid_t held_by = core->Owner();
      OwnerName(threads, held_by, owner_name);
      fprintf(f, "lock: %-32s owner_thread: %-10d%s\r\n", record.info.name,
              static_cast<int>(held_by), owner_name);
    }
  }
}

IThreadFactory *CLockFactory::ExistingThreadFactory() const {
  // Null when the root is not a CStrovaRoot or has no factory; the reports then show empty thread
  // names.
  const auto *root = dynamic_cast<const CStrovaRoot *>(root_);
  return root ? root->FindThreadFactory() : nullptr;
}

void CLockFactory::OwnerName(IThreadFactory *threads, pid_t owner, char (&out)[64]) {
  // Starts empty, so with no factory the owner's name is left empty.
  out[0] = '\0';
  if (threads) threads->GetThreadName(static_cast<uint32_t>(owner), out);
}

time_t CLockFactory::Now() {
  // Prefers the root's shared time cell and falls back to the system clock when there is none.
  const StrovaTimeCell *now = root_->GetNowCell();
  return now ? now->load(std::memory_order_acquire) : time(nullptr);
}

unsigned CLockFactory::CheckerProc(void *self) {
  // Thread entry: self is the factory passed to BeginThread.
  static_cast<CLockFactory *>(self)->RunChecker();
  return 0;
}

void CLockFactory::RunChecker() {
  IThreadFactory *threads = root_->GetThreadFactory();
  // Tells the thread factory this thread has started, and that it has ended when the loop exits.
  const auto self = static_cast<uint32_t>(plat::CurrentThreadId());
  if (threads) threads->OnThreadEnter(self);
  int cycle = 0;
  while (root_->IsRunning() && check_mode_.load() != kModeOff) {
    SleepCycle();
    if (++cycle % kCyclesPerPass != 0) continue;
    // Checked again after the sleep, so a stop or shutdown during the sleep skips the pass.
    if (!root_->IsRunning() || check_mode_.load() == kModeOff) break;
    RunPass();
  }
  if (!root_->IsRunning()) {
    // The process is ending: the checker is off from now on.
    plat::CsLock lock(cs_);
    // checker_ stays set, so no new check can start until StopDeadLockCheck joins this thread.
    check_mode_.store(kModeOff);
  }
  if (threads) threads->OnThreadExit(self);
}

void CLockFactory::RunPass() {
  // Only the parked purge and the copy of the watched list hold cs_; the probes run on the copy
  // without it, so locks can still be registered and removed during a pass.
  std::vector<Record> pass;
  {
    plat::CsLock lock(cs_);
    const time_t now = Now();
    std::erase_if(parked_, [now](const Parked &p) { return now - p.parked_at > kParkSeconds; });
    pass = watched_;
  }
  WriteLockReport(kRealtimeReport, false);
  for (const Record &record : pass) {
    if (check_mode_.load() == kModeOff) break;
    if (IsDeadLocked(record)) OnDeadLock(record);
  }
}

bool CLockFactory::IsDeadLocked(const Record &watched) {
  // Returns false as soon as the lock turns out free, changes hands or checking stops. For a 5000
  // ms timeout it returns true only when tries have failed for over 5000 ms and the change count
  // still matches the one read at the start.
  plat::CsCore &core = *watched.ref;
  // The count is read before each clock reading and again after it: this
  // thread may be held up anywhere (a busy machine), and the lock is stuck
  // only if it did not change hands in all the time measured.
  const auto moved = [&core, changes = core.Stat().thread_changes.load(std::memory_order_relaxed)] {
    return core.Stat().thread_changes.load(std::memory_order_relaxed) != changes;
  };
  const uint64_t start = plat::TickCount64();
  // A negative timeout counts as zero, so the first clock check after 20 tries decides.
  const auto timeout = static_cast<uint64_t>(std::max(watched.info.timeout_ms, 0));
  for (int tries = 1;; ++tries) {
    if (core.TryEnter()) {
      core.Leave();
      return false;
    }
    // Another thread had the lock meanwhile: it is moving.
    if (moved()) return false;
    if (tries % kTriesPerTimeCheck == 0 && plat::TickCount64() - start > timeout) return !moved();
    if (check_mode_.load() == kModeOff) return false;
    plat::YieldThread();
  }
}

void CLockFactory::OnDeadLock(const Record &watched) {
  // The reports are written first. The callback is read under cs_ but called outside it, and the
  // process is terminated after the call.
  WriteDeadLockReport(watched);
  DeadLockCallback callback;
  {
    plat::CsLock lock(cs_);
    callback = on_deadlock_;
  }
  if (callback) callback();
  plat::TerminateSelf();
}

void CLockFactory::SleepCycle() {
  std::unique_lock lock(sleep_mutex_);
  // Waits at most one cycle and wakes early once the mode is off; the test inside the wait also
  // covers a wake that comes before the wait starts.
  sleep_cv_.wait_for(lock, kCycle, [this] { return check_mode_.load() == kModeOff; });
}

void CLockFactory::WakeChecker() {
  // Taking the mutex orders the mode change before the sleeper's test.
  { std::lock_guard lock(sleep_mutex_); }
  // The notify comes after the mutex is released, so the woken checker does not block on it at
  // once.
  sleep_cv_.notify_all();
}
