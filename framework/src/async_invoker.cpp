#include "async_invoker.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "platform/clock.h"
#include "platform/critical_section.h"

namespace {

constexpr const char *kLockName = "CAsyncInvoker";
constexpr const char *kMainName = "CAsyncInvoker::__Thread_MainExcute";
constexpr const char *kSingleName = "CAsyncInvoker::__Thread_SingleExcute";
constexpr int64_t kIdleWaitMs = 1000;
// Priorities whose FIFO is kept while empty, so a steady stream does not make
// and drop a FIFO on every drain.
constexpr size_t kKeptFifos = 8;
// A FIFO drops its taken front from this many calls on (and once it is half
// the vector), so short queues are never moved.
constexpr size_t kCompactAt = 1024;
constexpr int kTickClock = 0;
constexpr int kNowClock = 1;

class MonotonicTicks final : public IBizFATickSource {
 public:
  uint64_t GetTickCount() override { return plat::TickCount64(); }
};
MonotonicTicks g_monotonic_ticks;

using strova_svc::ThreadPresence;

bool IdBefore(const AsyncCall &call, int id) {
  return call.id < id;
}

// Runs a taken call on the calling thread: ticks hold its start while the
// callback runs and its duration afterwards (unsigned differences).
void Execute(IAsyncInvoker *invoker, IBizFATickSource *ticks, AsyncCall &call) {
  call.ticks = static_cast<unsigned>(ticks->GetTickCount());
  call.result = call.callback(invoker, &call);
  call.ticks = static_cast<unsigned>(ticks->GetTickCount()) - call.ticks;
}

}  // namespace

struct CAsyncInvoker::SingleCall {
  CAsyncInvoker *self;
  AsyncCall call;
};

CAsyncInvoker::CAsyncInvoker(IStrovaRoot *root, IBizFATickSource *ticks)
    : root_(root),
      ticks_(ticks ? ticks : &g_monotonic_ticks),
      now_(root ? root->GetNowCell() : nullptr),
      section_(root, kLockName) {}

CAsyncInvoker::~CAsyncInvoker() {
  Shutdown();
  // Calls on threads of their own use this object until they end.
  std::unique_lock lock(wake_mutex_);
  wake_.wait(lock, [this] { return singles_ == 0; });
}

int CAsyncInvoker::Invoke(AsyncCallback callback, intptr_t user_data, int call_flags, int when,
                          intptr_t param1, intptr_t param2, int priority) {
  if (!callback) return 0;
  const uint64_t tick = ticks_->GetTickCount();
  plat::Thread finished;  // a main thread that ended when the root stopped
  bool wake = false;
  int id = 0;
  {
    plat::CsGuard guard(section_.Section());
    if (ended_) return 0;
    // Read only now: once ended, the root and its cells may be gone.
    const time_t now = now_ ? now_->load(std::memory_order_acquire) : time(nullptr);
    if (!main_running_) {
      IThreadFactory *threads = root_ ? root_->GetThreadFactory() : nullptr;
      if (!threads) return 0;
      threads_ = threads;
      finished = std::move(main_);
      main_ = threads->BeginThread(kMainName, &CAsyncInvoker::MainProc, this);
      if (!main_) return 0;
      main_running_ = true;
    }
    const int next = last_id_ == INT_MAX ? 1 : last_id_ + 1;
    const AsyncCall call{next,
                         callback,
                         user_data,
                         priority,
                         param1,
                         param2,
                         now,
                         when,
                         kAsyncCallTimeOut,
                         static_cast<unsigned>(tick),
                         0,
                         call_flags,
                         kAsyncCallQueued};
    std::optional<TimedKey> key;
    if ((call_flags & ASYNC_CALL_DELAY) && when > 0) {
      key = TimedKey{kTickClock, static_cast<int64_t>(tick) + int64_t{when} * 1000, next};
    } else if (!(call_flags & ASYNC_CALL_DELAY) && (call_flags & ASYNC_CALL_AT) &&
               int64_t{when} > int64_t{now}) {
      key = TimedKey{kNowClock, when, next};
    }
    try {
      if (key) {
        auto placed = timed_.emplace(*key, call).first;
        try {
          timed_index_.emplace(next, *key);
        } catch (const std::bad_alloc &) {
          timed_.erase(placed);
          throw;
        }
      } else if (!InsertReady(call)) {
        return 0;
      }
    } catch (const std::bad_alloc &) {
      return 0;
    }
    last_id_ = id = next;
    wake = idle_;
    idle_ = false;
  }
  finished.Join();
  if (wake) Wake();
  return id;
}

int CAsyncInvoker::InvokeCopyWith(const AsyncCall *call, int value) {
  if (!call) return 0;
  return Invoke(call->callback, call->user_data, call->call_flags, value, call->param1,
                call->param2, call->priority);
}

int CAsyncInvoker::InvokeAgain(const AsyncCall *call) {
  return call ? InvokeCopyWith(call, call->when) : 0;
}

bool CAsyncInvoker::Cancel(int id) {
  plat::CsGuard guard(section_.Section());
  if (auto timed = timed_index_.find(id); timed != timed_index_.end()) {
    timed_.erase(timed->second);
    timed_index_.erase(timed);
    return true;
  }
  for (auto &[priority, fifo] : ready_) {
    if (auto it = fifo.Find(id); it != fifo.calls.end()) {
      fifo.Erase(it);
      return true;
    }
  }
  return false;
}

int CAsyncInvoker::GetCallState(int id) {
  plat::CsGuard guard(section_.Section());
  const AsyncCall *call = Find(id);
  return call ? call->state : -1;
}

AsyncCall *CAsyncInvoker::GetCall(int id) {
  plat::CsGuard guard(section_.Section());
  const AsyncCall *call = Find(id);
  if (!call) return nullptr;
  auto *copy = static_cast<AsyncCall *>(malloc(sizeof(AsyncCall)));
  if (copy) *copy = *call;
  return copy;
}

void CAsyncInvoker::FreeMemory(void *p) {
  free(p);
}

void CAsyncInvoker::Shutdown() {
  {
    std::lock_guard lock(wake_mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  plat::Thread thread;
  {
    plat::CsGuard guard(section_.Section());
    ended_ = true;
    thread = std::move(main_);
  }
  thread.Join();
}

AsyncCall *CAsyncInvoker::Find(int id) {
  if (auto timed = timed_index_.find(id); timed != timed_index_.end()) {
    return &timed_.find(timed->second)->second;
  }
  for (auto &[priority, fifo] : ready_) {
    if (auto it = fifo.Find(id); it != fifo.calls.end()) return &*it;
  }
  return nullptr;
}

std::vector<AsyncCall>::iterator CAsyncInvoker::ReadyFifo::Find(int id) {
  auto it = std::lower_bound(Begin(), calls.end(), id, IdBefore);
  return it != calls.end() && it->id == id ? it : calls.end();
}

void CAsyncInvoker::ReadyFifo::Erase(std::vector<AsyncCall>::iterator it) {
  calls.erase(it);
  DropTaken();
}

AsyncCall CAsyncInvoker::ReadyFifo::TakeFront() {
  const AsyncCall call = calls[head++];
  DropTaken();
  return call;
}

void CAsyncInvoker::ReadyFifo::DropTaken() {
  if (Empty()) {
    calls.clear();
    head = 0;
  } else if (head >= kCompactAt && head * 2 >= calls.size()) {
    // Moves at most as many calls as were taken since the last drop.
    calls.erase(calls.begin(), Begin());
    head = 0;
  }
}

bool CAsyncInvoker::InsertReady(const AsyncCall &call) {
  try {
    ReadyFifo &fifo = ready_[call.priority];
    // New calls carry the largest id: the common case appends.
    if (fifo.Empty() || fifo.calls.back().id < call.id) {
      fifo.calls.push_back(call);
    } else {
      fifo.calls.insert(std::lower_bound(fifo.Begin(), fifo.calls.end(), call.id, IdBefore), call);
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

int64_t CAsyncInvoker::PromoteDue() {
  int64_t wait = kIdleWaitMs;
  if (timed_.empty()) return wait;
  const int64_t current[] = {
      static_cast<int64_t>(ticks_->GetTickCount()),
      static_cast<int64_t>(now_ ? now_->load(std::memory_order_acquire) : time(nullptr))};
  for (int clock : {kTickClock, kNowClock}) {
    auto it = timed_.lower_bound(TimedKey{clock, INT64_MIN, INT_MIN});
    while (it != timed_.end() && std::get<0>(it->first) == clock) {
      const int64_t due = std::get<1>(it->first);
      if (due > current[clock]) {
        // "Now" moves in whole seconds: its calls are looked at every idle wait.
        if (clock == kTickClock) wait = std::min(wait, due - current[clock]);
        break;
      }
      // A call that cannot move yet stays timed and is tried again next pass.
      if (!InsertReady(it->second)) return 1;
      timed_index_.erase(std::get<2>(it->first));
      it = timed_.erase(it);
    }
  }
  return std::max<int64_t>(wait, 1);
}

void CAsyncInvoker::Wake() {
  {
    std::lock_guard lock(wake_mutex_);
    signalled_ = true;
  }
  wake_.notify_one();
}

unsigned CAsyncInvoker::MainProc(void *self) {
  static_cast<CAsyncInvoker *>(self)->RunMain();
  return 0;
}

bool CAsyncInvoker::TakeReady(AsyncCall &call) {
  for (auto it = ready_.begin(); it != ready_.end();) {
    if (!it->second.Empty()) {
      call = it->second.TakeFront();
      return true;
    }
    it = ready_.size() > kKeptFifos ? ready_.erase(it) : std::next(it);
  }
  return false;
}

void CAsyncInvoker::RunMain() {
  {
    ThreadPresence presence(threads_);
    while (!stop_.load() && root_->IsRunning()) {
      // One call per enter, taken only when it is about to run: the calls
      // behind it stay queued, cancellable and in priority order.
      AsyncCall call;
      bool taken = false;
      int64_t wait_ms = kIdleWaitMs;
      {
        plat::CsGuard guard(section_.Section());
        wait_ms = PromoteDue();
        taken = TakeReady(call);
        idle_ = !taken;
      }
      if (taken) {
        Run(call);
        continue;
      }
      std::unique_lock lock(wake_mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                     [this] { return signalled_ || stop_.load(); });
      signalled_ = false;
    }
  }
  plat::CsGuard guard(section_.Section());
  main_running_ = false;
  idle_ = false;
}

void CAsyncInvoker::Run(AsyncCall &call) {
  if (call.call_flags & ASYNC_CALL_OWN_THREAD) {
    std::unique_ptr<SingleCall> copy;
    try {
      copy = std::make_unique<SingleCall>(SingleCall{this, call});
    } catch (const std::bad_alloc &) {
    }
    if (copy) {
      {
        std::lock_guard lock(wake_mutex_);
        ++singles_;
      }
      if (threads_->BeginThread(kSingleName, &CAsyncInvoker::SingleProc, copy.get())) {
        copy.release();  // the thread frees it; its handle is dropped, so it runs detached
        return;
      }
      std::lock_guard lock(wake_mutex_);
      --singles_;
    }
  }
  // No thread of its own could be had: the call still runs, here.
  Execute(this, ticks_, call);
}

unsigned CAsyncInvoker::SingleProc(void *p) {
  std::unique_ptr<SingleCall> copy(static_cast<SingleCall *>(p));
  CAsyncInvoker *self = copy->self;
  {
    ThreadPresence presence(self->threads_);
    Execute(self, self->ticks_, copy->call);
    copy.reset();
  }
  // The last touch of the invoker: its destructor waits for this.
  std::lock_guard lock(self->wake_mutex_);
  if (--self->singles_ == 0) self->wake_.notify_all();
  return 0;
}
