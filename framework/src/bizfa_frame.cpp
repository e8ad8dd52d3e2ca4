/*
 * Runs timed messages between machines on one executor thread and keeps a registry of machines by
 * rising id, with a nested proxy invoker that runs callbacks on its own thread or on a detached
 * thread per call. PostBizMsg queues a message under cs_, keyed by its due tick, and takes a
 * reference on sender and receiver. The executor takes the earliest message, waits until its tick
 * has passed, delivers it outside the section, and then Drop frees a handed-over block and
 * releases both references. The destructor stops and joins the executor first, then shuts down the
 * invoker, and only then drops what is still queued.
 */
#include "bizfa_frame.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "service_support.h"

namespace {

constexpr const char *kFrameLockName = "CBizFAFrame";
constexpr const char *kInvokerLockName = "CBizFAProxyInvoker";
constexpr const char *kExecutorName = "CBizFAFrame::__Thread_BizMsgExecuter";
constexpr const char *kProxyName = "CBizFAProxyInvoker::__Thread_ProxyExecute";
constexpr const char *kSingleNameFormat = "CBizFAProxyInvoker::__Thread_SingleExecute - %d";
// Due ticks are map keys, so a post whose due collides with a queued or held message has its post
// tick raised in steps of this size until its key is free.
constexpr uint64_t kDueStepMs = 5;
// The executor's idle and due-wait step: it sees stop within about 50 ms, and a message may run up
// to 50 ms after its due tick.
constexpr auto kPollStep = std::chrono::milliseconds(50);
// The proxy thread wakes at least this often even without a signal.
constexpr auto kProxyWait = std::chrono::milliseconds(2000);

class MonotonicTicks final : public IBizFATickSource {
 public:
  uint64_t GetTickCount() override { return plat::TickCount64(); }
};
MonotonicTicks g_monotonic_ticks;

// Numbers the threads of own-thread calls across every invoker of the process.
std::atomic<int> g_single_executes{0};

using strova_svc::RegisterNamedLock;
using strova_svc::ThreadPresence;

}  // namespace

// ---------------------------------------------------------------------------
// The proxy invoker.

struct CBizFAProxyInvoker::SingleCall {
  ProxyCall call;
  IThreadFactory *threads;
};

CBizFAProxyInvoker::CBizFAProxyInvoker(IStrovaRoot *root)
    : root_(root), registered_with_(RegisterNamedLock(root, cs_, kInvokerLockName)) {}

CBizFAProxyInvoker::~CBizFAProxyInvoker() {
  Shutdown();
  if (registered_with_) registered_with_->UnregisterLock(cs_.Key());
}

// Starts the proxy thread on the first accepted call. It gives the running count of accepted
// calls, not a handle that can be cancelled, or 0 when the call is refused.
int CBizFAProxyInvoker::Invoke(BizFAProxyCallback callback, void *user_data, intptr_t param1,
                               intptr_t param2, bool own_thread) {
  if (!callback) return 0;
  plat::CsGuard guard(cs_);
  if (ended_) return 0;
  if (!thread_) {
    IThreadFactory *threads = root_ ? root_->GetThreadFactory() : nullptr;
    if (!threads) return 0;
    threads_ = threads;
    thread_ = threads->BeginThread(kProxyName, &CBizFAProxyInvoker::ProxyProc, this);
    // A failed start leaves thread_ empty, so the next Invoke tries again.
    if (!thread_) return 0;
  }
  try {
    queue_.push_back({callback, user_data, param1, param2, own_thread});
  } catch (const std::bad_alloc &) {
    return 0;
  }
  {
    // signalled_ is set under wake_mutex_ so that RunProxy's wait predicate cannot miss it.
    std::lock_guard lock(wake_mutex_);
    signalled_ = true;
  }
  wake_.notify_one();
  return ++invocations_;
}

void CBizFAProxyInvoker::Shutdown() {
  // Stop first: once Invoke refuses, the proxy thread runs no further call.
  {
    std::lock_guard lock(wake_mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  plat::Thread thread;
  {
    plat::CsGuard guard(cs_);
    ended_ = true;
    thread = std::move(thread_);
  }
  thread.Join();
  // Calls still queued never run. Their user_data is not released, only the queue entries are
  // discarded.
  std::deque<ProxyCall> dropped;
  plat::CsGuard guard(cs_);
  dropped.swap(queue_);
}

unsigned CBizFAProxyInvoker::ProxyProc(void *self) {
  static_cast<CBizFAProxyInvoker *>(self)->RunProxy();
  return 0;
}

// Each wake swaps out the whole queue and runs that batch in order. A stop seen between calls
// abandons the rest of the batch.
void CBizFAProxyInvoker::RunProxy() {
  ThreadPresence presence(threads_);
  for (;;) {
    {
      std::unique_lock lock(wake_mutex_);
      wake_.wait_for(lock, kProxyWait, [this] { return signalled_ || stop_.load(); });
      // Stop is checked before the queue is looked at, so nothing runs once Shutdown has set it.
      if (stop_.load()) return;
      signalled_ = false;
    }
    // Looked at after a time-out too: a call is never left waiting for a
    // signal that has already been consumed.
    std::deque<ProxyCall> batch;
    {
      plat::CsGuard guard(cs_);
      batch.swap(queue_);
    }
    for (const ProxyCall &call : batch) {
      if (stop_.load()) return;
      Run(call);
    }
  }
}

void CBizFAProxyInvoker::Run(const ProxyCall &call) {
  // threads_ is set in Invoke before the proxy thread starts, so it is never null on this thread.
  if (call.own_thread && threads_) {
    char name[64];
    // The counter rises even when the thread then fails to start, so thread names may skip
    // numbers.
    snprintf(name, sizeof name, kSingleNameFormat, ++g_single_executes);
    std::unique_ptr<SingleCall> copy;
    try {
      copy = std::make_unique<SingleCall>(SingleCall{call, threads_});
    } catch (const std::bad_alloc &) {
    }
    // If the allocation or the thread start fails, execution falls through and the call runs
    // inline on the proxy thread.
    if (copy && threads_->BeginThread(name, &CBizFAProxyInvoker::SingleProc, copy.get())) {
      copy.release();  // the thread frees it; its handle is dropped, so it runs detached
      return;
    }
  }
  // No thread of its own could be had: the call still runs, here.
  call.callback(call.user_data, call.param1, call.param2);
}

// Touches only the copy and the thread factory, never the invoker, so nothing has to wait for it
// to end.
unsigned CBizFAProxyInvoker::SingleProc(void *p) {
  std::unique_ptr<SingleCall> copy(static_cast<SingleCall *>(p));
  ThreadPresence presence(copy->threads);
  copy->call.callback(copy->call.user_data, copy->call.param1, copy->call.param2);
  copy.reset();
  return 0;
}

// ---------------------------------------------------------------------------
// The frame.

CBizFAFrame::CBizFAFrame(IStrovaRoot *root, IBizFATickSource *ticks)
    : root_(root),
      ticks_(ticks ? ticks : &g_monotonic_ticks),
      registered_with_(RegisterNamedLock(root, cs_, kFrameLockName)),
      invoker_(root) {}

CBizFAFrame::~CBizFAFrame() {
  {
    // Under the section, so no post can start the executor after this.
    plat::CsGuard guard(cs_);
    stop_.store(true);
  }
  // The executor looks at the stop byte every 50 ms, also while it waits for
  // a due tick, and drops the message it holds.
  executor_.Join();
  // Proxy calls may still post; they are refused from now on.
  invoker_.Shutdown();
  std::map<uint64_t, BizMsg> dropped;
  {
    plat::CsGuard guard(cs_);
    dropped.swap(queue_);
    // Clears the held due key together with the queue.
    taken_due_.reset();
  }
  // Outside the section: a last Release destroys a machine, which unregisters.
  for (const auto &[due, m] : dropped) Drop(m);
  if (registered_with_) registered_with_->UnregisterLock(cs_.Key());
}

// Ids count up from last_id_ + 1 and are never reused. Registering the same machine twice gives it
// two ids.
int CBizFAFrame::RegisterMachine(IBizFAMachine *machine) {
  if (!machine) return 0;
  plat::CsGuard guard(cs_);
  const int id = last_id_ + 1;
  try {
    registry_.emplace(id, Entry{id, machine, time(nullptr), 0, 1});
  } catch (const std::bad_alloc &) {
    return 0;
  }
  last_id_ = id;
  return id;
}

// Erases by the machine's GetInstanceId(), not by pointer, so that value must be the id
// RegisterMachine returned.
bool CBizFAFrame::UnregisterMachine(IBizFAMachine *machine) {
  if (!machine) return false;
  plat::CsGuard guard(cs_);
  return registry_.erase(machine->GetInstanceId()) != 0;
}

// Called under cs_ from PostBizMsg. A failed start leaves executor_ empty, and the next post
// retries it.
bool CBizFAFrame::StartExecutor() {
  if (executor_) return true;
  IThreadFactory *threads = root_ ? root_->GetThreadFactory() : nullptr;
  if (!threads) return false;
  executor_threads_ = threads;
  executor_ = threads->BeginThread(kExecutorName, &CBizFAFrame::ExecutorProc, this);
  return static_cast<bool>(executor_);
}

// A due is in use while it is queued or while the executor holds it, so a new post never reuses
// the key of the message being waited on.
bool CBizFAFrame::DueInUse(uint64_t due) const {
  return queue_.count(due) != 0 || taken_due_ == due;
}

unsigned CBizFAFrame::PostBizMsg(IBizFAMachine *sender, IBizFAMachine *receiver, int msg,
                                 const BizMsgParam *param) {
  if (!param) return 0;
  // free_data == 1 hands ownership of data to the frame, whether or not the message is queued.
  const bool hand_over = param->free_data == 1;
  plat::CsGuard guard(cs_);
  // stop_ is read under cs_, the same section the destructor sets it under, so no post can start
  // the executor after destruction begins.
  if (sender && receiver && !stop_.load() && StartExecutor()) {
    BizMsg m{sender,
             receiver,
             msg,
             param->data,
             param->size,
             ticks_->GetTickCount(),
             std::max(param->delay_ms, 0),
             param->free_data};
    while (DueInUse(m.Due())) m.post_tick += kDueStepMs;
    try {
      queue_.emplace(m.Due(), m);
      // References are taken only after the emplace has succeeded.
      sender->AddRef();
      receiver->AddRef();
      return static_cast<unsigned>(m.Due());
    } catch (const std::bad_alloc &) {
    }
  }
  // A handed-over block is the frame's even when nothing was queued.
  if (hand_over) std::free(param->data);
  return 0;
}

unsigned CBizFAFrame::ExecutorProc(void *self) {
  static_cast<CBizFAFrame *>(self)->RunExecutor();
  return 0;
}

// The earliest message is taken out before its wait begins. A message posted meanwhile with an
// earlier due therefore runs after it.
void CBizFAFrame::RunExecutor() {
  ThreadPresence presence(executor_threads_);
  while (!stop_.load()) {
    std::optional<BizMsg> taken;
    {
      plat::CsGuard guard(cs_);
      if (queue_.empty()) {
        taken_due_.reset();
      } else {
        auto node = queue_.extract(queue_.begin());
        taken_due_ = node.key();
        taken = node.mapped();
      }
    }
    if (!taken) {
      std::this_thread::sleep_for(kPollStep);
      continue;
    }
    const uint64_t due = taken->Due();
    while (!stop_.load() && ticks_->GetTickCount() <= due) std::this_thread::sleep_for(kPollStep);
    if (stop_.load()) {
      Drop(*taken);
      return;
    }
    // Delivered without the section held, so OnBizMsg may post further messages.
    taken->receiver->OnBizMsg(taken->sender, taken->msg, taken->data, taken->size);
    Drop(*taken);
  }
}

// A last Release here may destroy a machine, so callers hold no section.
void CBizFAFrame::Drop(const BizMsg &m) {
  if (m.free_data == 1) std::free(m.data);
  m.sender->Release();
  m.receiver->Release();
}

int CBizFAFrame::Invoke(BizFAProxyCallback callback, void *user_data, intptr_t param1,
                        intptr_t param2, bool own_thread) {
  plat::CsGuard guard(cs_);
  return invoker_.Invoke(callback, user_data, param1, param2, own_thread);
}

// Holding cs_ keeps lines printed from different threads from interleaving. The machine argument
// is ignored.
void CBizFAFrame::Trace(IBizFAMachine *, const char *fmt, ...) {
  if (!fmt) return;
  plat::CsGuard guard(cs_);
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  // A line printed just before the process ends at once is kept.
  fflush(stdout);
}

void CBizFAFrame::OnMachineCall(IBizFAMachine *, int, int) {
  plat::CsGuard guard(cs_);
}

void CBizFAFrame::OnMachineTrace(const BizFATraceRecord *) {
  plat::CsGuard guard(cs_);
}

// A linear scan by pointer. 0 means not found, since ids start at 1.
int CBizFAFrame::FindMachineId(IBizFAMachine *machine) {
  if (!machine) return 0;
  plat::CsGuard guard(cs_);
  for (const auto &[id, entry] : registry_) {
    if (entry.machine == machine) return id;
  }
  return 0;
}

IBizFAMachine *CBizFAFrame::GetMachine(int id) {
  plat::CsGuard guard(cs_);
  auto it = registry_.find(id);
  return it == registry_.end() ? nullptr : it->second.machine;
}

IBizFAMachine *CBizFAFrame::FirstMachine() {
  plat::CsGuard guard(cs_);
  return registry_.empty() ? nullptr : registry_.begin()->second.machine;
}

// Gives the machine with the next higher id, so FirstMachine followed by NextMachine(current id)
// visits the registry in ascending id order.
IBizFAMachine *CBizFAFrame::NextMachine(int id) {
  plat::CsGuard guard(cs_);
  auto it = registry_.upper_bound(id);
  return it == registry_.end() ? nullptr : it->second.machine;
}

// Counts queued messages only, not the one the executor holds.
int CBizFAFrame::GetBizMsgCount() {
  plat::CsGuard guard(cs_);
  return static_cast<int>(queue_.size());
}

int CBizFAFrame::GetLastMachineId() {
  plat::CsGuard guard(cs_);
  return last_id_;
}

bool CBizFAFrame::CheckLimit(int) {
  plat::CsGuard guard(cs_);
  return true;  // the frame sets no machine limit
}

void CBizFAFrame::FreeMemory(void *p) {
  std::free(p);
}
