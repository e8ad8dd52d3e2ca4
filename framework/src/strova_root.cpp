#include "strova_root.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "async_invoker.h"
#include "bizfa_frame.h"
#include "debug_report.h"
#include "easy_timer.h"
#include "cached_object_factory.h"
#include "data_driven_engine.h"
#include "easy_xml.h"
#include "lock_factory.h"
#include "log_factory.h"
#include "metadata_manager.h"
#include "no_destroy.h"
#include "string_pool.h"
#include "text_buffer.h"
#include "thread_factory.h"
#include "thread_launcher.h"

namespace {

// The lock and thread factories outlive their root: threads may still report
// to them while a program ends. They stay reachable here until the process
// does.
void KeepForProcess(std::shared_ptr<void> object) {
  static NoDestroy<std::mutex> mutex;
  static NoDestroy<std::vector<std::shared_ptr<void>>> kept;
  std::lock_guard lock(mutex.get());
  kept->push_back(std::move(object));
}

// Builds a service and publishes it once; a loser of a concurrent race is
// destroyed, a failed construction leaves the slot null for the next request.
// A service kept for the process outlives the root; any other belongs to the
// root, which destroys it.
enum class Lifetime { kRoot, kProcess };

template <class Impl, class Iface>
Iface *CreateOnce(std::atomic<Iface *> &slot, IStrovaRoot *root, Lifetime lifetime) {
  if (Iface *existing = slot.load(std::memory_order_acquire)) return existing;
  std::unique_ptr<Impl> fresh;
  try {
    fresh = std::make_unique<Impl>(root);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  Iface *expected = nullptr;
  if (!slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return expected;
  }
  if (lifetime == Lifetime::kRoot) return fresh.release();
  Iface *published = fresh.get();
  KeepForProcess(std::shared_ptr<Impl>(std::move(fresh)));
  return published;
}

constexpr const char *kTextFormats[] = {
    "%04d-%02d-%02d %02d:%02d:%02d",
    "%02d:%02d:%02d",
    "%02d-%02d %02d:%02d:%02d",
};

// A text cell holds at most 23 characters and stays terminated.
void FormatCell(char *out, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(out, strova_clock::kTextSlotWidth, format, args);
  va_end(args);
}

constexpr uint32_t kFlagNow = 1u << 0;
constexpr uint32_t TmFlag(int set) {
  return 1u << (1 + set);
}
constexpr uint32_t TextFlag(int set, int text) {
  return 1u << (3 + 3 * set + text);
}

}  // namespace

CStrovaRoot::CStrovaRoot(std::unique_ptr<plat::IClockSource> clock, bool with_xml_factory)
    : t_construct_(time(nullptr)),
      with_xml_factory_(with_xml_factory),
      clock_(std::move(clock)),
      p_malloc_(&malloc),
      p_realloc_(&realloc),
      p_free_(&free) {
  run_state_.t_start = t_construct_;
}

CStrovaRoot::~CStrovaRoot() {
  // The invoker's main thread asks this root whether the process runs: end
  // and join it before anything else goes; its Invoke gives 0 from then on.
  // The invoker itself, like the lock and thread factories and the string
  // pool, outlives the root. The root-owned services go below in this order:
  // the frame, the metadata manager, the debug report, the timer, the cached
  // object factory, the data-driven engine, the thread launcher, the log
  // factory last.
  if (CAsyncInvoker *invoker = async_invoker_.load(std::memory_order_acquire)) {
    invoker->Shutdown();
  }
  // The clock ticks this root: stop and join it before anything goes away.
  if (clock_) clock_->Stop();
  // The checker thread asks this root whether the process still runs.
  if (ILockFactory *locks = lock_factory_.load(std::memory_order_acquire)) {
    locks->StopDeadLockCheck();
  }
  // Root-owned services go in this order, the log factory last, because the
  // others write to logs while they go.
  // The frame first: its machines and threads may still use the others.
  delete bizfa_frame_.exchange(nullptr, std::memory_order_acq_rel);
  delete metadata_manager_.exchange(nullptr, std::memory_order_acq_rel);
  // The root-owned services after the metadata manager, in this order: the
  // debug report, the timer (its thread stops and is joined before the clock
  // cell it reads goes with this root), the cached object factory, the
  // data-driven engine, the thread launcher (its threads are detached and
  // need nothing of it); all before the XML factory whose objects the debug
  // report holds.
  delete debug_report_.exchange(nullptr, std::memory_order_acq_rel);
  delete easy_timer_.exchange(nullptr, std::memory_order_acq_rel);
  delete cached_object_factory_.exchange(nullptr, std::memory_order_acq_rel);
  delete data_driven_engine_.exchange(nullptr, std::memory_order_acq_rel);
  delete thread_launcher_.exchange(nullptr, std::memory_order_acq_rel);
  delete xml_factory_.exchange(nullptr, std::memory_order_acq_rel);
  // Last: every other service may log while it goes.
  if (ILogFactory *logs = log_factory_.exchange(nullptr, std::memory_order_acq_rel)) {
    logs->Destroy();
  }
}

IEasyXMLFactory *CStrovaRoot::GetEasyXMLFactory() {
  if (!with_xml_factory_) return nullptr;
  return CreateOnce<CEasyXMLFactory>(xml_factory_, this, Lifetime::kRoot);
}

ILockFactory *CStrovaRoot::GetLockFactory() {
  return CreateOnce<CLockFactory>(lock_factory_, this, Lifetime::kProcess);
}

IThreadFactory *CStrovaRoot::GetThreadFactory() {
  return CreateOnce<CThreadFactory>(thread_factory_, this, Lifetime::kProcess);
}

// Pooled texts live as long as the process, so the pool does too.
IStringPool *CStrovaRoot::GetStringPool() {
  return CreateOnce<CStringPool>(string_pool_, this, Lifetime::kProcess);
}

IThreadLauncher *CStrovaRoot::GetThreadLauncher() {
  return CreateOnce<CThreadLauncher>(thread_launcher_, this, Lifetime::kRoot);
}

// The timer reads "now": with no clock the slot stays null and the next
// request tries again.
IEasyTimer *CStrovaRoot::GetEasyTimer() {
  if (IEasyTimer *timer = easy_timer_.load(std::memory_order_acquire)) return timer;
  if (!GetNowCell()) return nullptr;
  return CreateOnce<CEasyTimer>(easy_timer_, this, Lifetime::kRoot);
}

ILogFactory *CStrovaRoot::GetLogFactory() {
  return CreateOnce<CLogFactory>(log_factory_, this, Lifetime::kRoot);
}

IBizFAFrame *CStrovaRoot::GetBizFAFrame() {
  return CreateOnce<CBizFAFrame>(bizfa_frame_, this, Lifetime::kRoot);
}

IMetaDataManager *CStrovaRoot::GetMetaDataManager() {
  return CreateOnce<CMetaDataManager>(metadata_manager_, this, Lifetime::kRoot);
}

// Static builds have no XML factory, so no debug report: null, never a
// service that silently writes nothing. Without a clock the slot stays null
// and the next request tries again.
IEasyDebugReport *CStrovaRoot::GetDebugReport() {
  if (!with_xml_factory_) return nullptr;
  if (IEasyDebugReport *existing = debug_report_.load(std::memory_order_acquire)) return existing;
  if (!GetNowCell() || !GetEasyXMLFactory()) return nullptr;
  return CreateOnce<CEasyDebugReport>(debug_report_, this, Lifetime::kRoot);
}

// Kept for the process. It reads "now": without the clock the slot stays null
// and the next request tries again.
IAsyncInvoker *CStrovaRoot::GetAsyncInvoker() {
  if (!GetNowCell()) return nullptr;
  return CreateOnce<CAsyncInvoker>(async_invoker_, this, Lifetime::kProcess);
}

ICachedObjectFactory *CStrovaRoot::GetCachedObjectFactory() {
  if (!GetNowCell()) return nullptr;
  return CreateOnce<CCachedObjectFactory>(cached_object_factory_, this, Lifetime::kRoot);
}

IDataDrivenEngine *CStrovaRoot::GetDataDrivenEngine() {
  return CreateOnce<CDataDrivenEngine>(data_driven_engine_, this, Lifetime::kRoot);
}

// A new object on every call; the caller destroys it through the interface.
IEasyTextBuffer *CStrovaRoot::NewTextBuffer() {
  try {
    return std::make_unique<CEasyTextBuffer>(this).release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

StrovaQuickAccess *CStrovaRoot::GetQuickAccess() {
  std::atomic_ref<IStrovaRoot *> word0(table_.p_root);
  if (word0.load(std::memory_order_acquire)) return &table_;
  std::lock_guard lock(table_mutex_);
  if (word0.load(std::memory_order_acquire)) return &table_;
  // Without the clock the programs would read a null "now": leave the table
  // unfilled, so they stop, and fill it on a later call.
  const StrovaTimeCell *now = GetNowCell();
  const StrovaTmCell *utc = GetUtcTmCell();
  const StrovaTmCell *local = GetLocalTmCell();
  const StrovaTextCell *now_text = GetTimeTextCell(STROVA_TEXT_DATE_TIME, STROVA_SET_UTC);
  const StrovaTextCell *local_text = GetTimeTextCell(STROVA_TEXT_DATE_TIME, STROVA_SET_LOCAL);
  if (!now || !utc || !local || !now_text || !local_text) return nullptr;
  table_.p_malloc = GetMalloc();
  table_.p_realloc = GetRealloc();
  table_.p_free = GetFree();
  if (ILogFactory *logs = GetLogFactory()) {
    table_.p_error_log = logs->GetErrorLog();
    table_.p_debug_log = logs->GetDebugLog();
    table_.p_main_log = logs->GetMainLog();
  }
  table_.p_now = now;
  table_.pp_utc_tm = utc;
  table_.pp_local_tm = local;
  table_.pp_now_text = now_text;
  table_.pp_local_now_text = local_text;
  table_.p_run_state = &run_state_;
  word0.store(this, std::memory_order_release);
  return &table_;
}

bool CStrovaRoot::EnsureClock() {
  if (clock_running_.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(clock_mutex_);
  if (clock_running_.load(std::memory_order_relaxed)) return true;
  if (!clock_) return false;
  now_.store(clock_->Now(), std::memory_order_release);
  if (!clock_->Start([this] { Tick(); })) return false;
  clock_running_.store(true, std::memory_order_release);
  return true;
}

const StrovaTimeCell *CStrovaRoot::GetNowCell() {
  if (!EnsureClock()) return nullptr;
  cell_flags_.fetch_or(kFlagNow, std::memory_order_acq_rel);
  return &now_;
}

const StrovaTmCell *CStrovaRoot::GetTmCell(int set) {
  if (!EnsureClock()) return nullptr;
  TmSet &cells = tm_sets_[set];
  if (!cells.published.load(std::memory_order_acquire)) {
    std::lock_guard lock(clock_mutex_);
    // The tick leaves a set alone until its flag is up, so slot 0 is ours.
    if (!cells.published.load(std::memory_order_relaxed)) {
      struct tm tm;
      BreakDown(set, now_.load(std::memory_order_acquire), &tm);
      strova_clock::StoreTm(&cells.slots[0], tm);
      cells.published.store(&cells.slots[0], std::memory_order_release);
      cell_flags_.fetch_or(TmFlag(set), std::memory_order_acq_rel);
    }
  }
  return &cells.published;
}

const StrovaTextCell *CStrovaRoot::GetTimeTextCell(int format, char set) {
  if (set != STROVA_SET_UTC && set != STROVA_SET_LOCAL) return nullptr;
  if (format < STROVA_TEXT_DATE_TIME || format > STROVA_TEXT_MONTH_TIME) return nullptr;
  const StrovaTmCell *tm_cell = GetTmCell(set);
  if (!tm_cell) return nullptr;
  const int text = format - STROVA_TEXT_DATE_TIME;
  TextSet &cells = texts_[static_cast<int>(set)][text];
  if (!cells.published.load(std::memory_order_acquire)) {
    std::lock_guard lock(clock_mutex_);
    if (!cells.published.load(std::memory_order_relaxed)) {
      // The clock thread may be rewriting the slot the cell points to.
      char formatted[kTextWidth];
      FormatText(text, strova_clock::LoadTm(tm_cell->load(std::memory_order_acquire)), formatted);
      strova_clock::StoreText(cells.slots[0], formatted);
      cells.published.store(cells.slots[0], std::memory_order_release);
      cell_flags_.fetch_or(TextFlag(set, text), std::memory_order_acq_rel);
    }
  }
  return &cells.published;
}

void CStrovaRoot::Tick() {
  const time_t t = clock_->Now();
  now_.store(t, std::memory_order_release);
  const int i = static_cast<int>(t & (kSlots - 1));
  const uint32_t flags = cell_flags_.load(std::memory_order_acquire);
  for (int set = 0; set < kSets; ++set) {
    if (!(flags & TmFlag(set))) continue;
    TmSet &cells = tm_sets_[set];
    // Slot i was published eight seconds ago and may still be read: it is
    // filled from a local copy by relaxed atomic stores (see strova/clock_slots.h).
    struct tm tm;
    BreakDown(set, t, &tm);
    strova_clock::StoreTm(&cells.slots[i], tm);
    cells.published.store(&cells.slots[i], std::memory_order_release);
    for (int text = 0; text < kTexts; ++text) {
      if (!(flags & TextFlag(set, text))) continue;
      TextSet &texts = texts_[set][text];
      char formatted[kTextWidth];
      FormatText(text, tm, formatted);
      strova_clock::StoreText(texts.slots[i], formatted);
      texts.published.store(texts.slots[i], std::memory_order_release);
    }
  }
}

void CStrovaRoot::BreakDown(int set, time_t t, struct tm *out) {
  if (set == STROVA_SET_UTC) {
    gmtime_r(&t, out);
  } else {
    localtime_r(&t, out);
  }
}

void CStrovaRoot::FormatText(int text, const struct tm &tm, char *out) {
  switch (text) {
    case 0:
      FormatCell(out, kTextFormats[0], tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
      break;
    case 1:
      FormatCell(out, kTextFormats[1], tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    default:
      FormatCell(out, kTextFormats[2], tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
  }
}

bool CStrovaRoot::SetAllocator(StrovaMallocFn m, StrovaReallocFn r, StrovaFreeFn f) {
  if (!m || !r || !f) return false;
  p_malloc_.store(m, std::memory_order_release);
  p_realloc_.store(r, std::memory_order_release);
  p_free_.store(f, std::memory_order_release);
  return true;
}

bool CStrovaRoot::IsRunning() {
  return run_state_.stop_flag.load(std::memory_order_acquire) == STROVA_RUNNING;
}

int32_t CStrovaRoot::RequestStop() {
  return run_state_.stop_flag.exchange(STROVA_STOP_REQUESTED, std::memory_order_acq_rel);
}
