// The asynchronous invoker (root slot 25).
//
// Untimed calls wait in a ready FIFO per priority, each kept in id order, so
// the main thread takes the lowest (priority, id) first. It takes one call per
// enter, just before running it: every call that has not started stays queued,
// so it can still be cancelled, and a more urgent call queued meanwhile goes
// before it. A call taken is no longer queued (nor cancellable).
//
// Timed calls wait in one map ordered by due time: a delay counts
// milliseconds of the tick source from queuing, so it never ends early on a
// whole-second "now"; an absolute time is compared with the root's "now" in
// 64 bits. A timed call that comes due joins its priority's FIFO at its id's
// place.
//
// The main thread sleeps at most 1000 ms (less when a timed call is due
// sooner) and is woken by a new call or the end. Callbacks run without the
// section, so they may queue further calls. The root's destructor ends and
// joins the main thread first (it reads the root); Invoke gives 0 from then on
// and the calls still queued stay queued.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/thread.h"
#include "service_support.h"
#include "strova/async_invoker.h"
#include "strova/bizfa_frame.h"
#include "strova/root.h"
#include "strova/thread_factory.h"

class CAsyncInvoker final : public IAsyncInvoker {
 public:
  // Without a tick source the invoker reads the platform's monotonic count.
  // The root must hand out its "now" cell (the root's getter checks first).
  explicit CAsyncInvoker(IStrovaRoot *root, IBizFATickSource *ticks = nullptr);
  ~CAsyncInvoker();
  CAsyncInvoker(const CAsyncInvoker &) = delete;
  CAsyncInvoker &operator=(const CAsyncInvoker &) = delete;

  int Invoke(AsyncCallback callback, intptr_t user_data, int call_flags, int when, intptr_t param1,
             intptr_t param2, int priority) override;
  int InvokeCopyWith(const AsyncCall *call, int value) override;
  int InvokeAgain(const AsyncCall *call) override;
  bool Cancel(int id) override;
  int GetCallState(int id) override;
  AsyncCall *GetCall(int id) override;
  void FreeMemory(void *p) override;

  // Ends and joins the main thread; later calls are refused, queued ones stay.
  // The destructor does it too.
  void Shutdown();

 private:
  // Timed calls by (clock, due, id): clock 0 is the tick source in ms, clock
  // 1 the root's "now" in seconds.
  using TimedKey = std::tuple<int, int64_t, int>;
  struct SingleCall;
  // One priority's ready calls in id order from `head`; the calls before it
  // were taken. The taken front is dropped when the FIFO empties or once it
  // is half the vector, so a steady stream reuses one vector's storage.
  struct ReadyFifo {
    std::vector<AsyncCall> calls;
    size_t head = 0;

    bool Empty() const { return head == calls.size(); }
    std::vector<AsyncCall>::iterator Begin() {
      return calls.begin() + static_cast<std::ptrdiff_t>(head);
    }
    // The queued call with that id, or end.
    std::vector<AsyncCall>::iterator Find(int id);
    void Erase(std::vector<AsyncCall>::iterator it);
    AsyncCall TakeFront();

   private:
    void DropTaken();
  };

  static unsigned MainProc(void *self);
  static unsigned SingleProc(void *call);
  void RunMain();
  void Run(AsyncCall &call);
  // Under the section: queue a due call at its id's place in its FIFO;
  // false when memory ran out.
  bool InsertReady(const AsyncCall &call);
  // Under the section: take the first ready call in queue order; false when
  // none is ready.
  bool TakeReady(AsyncCall &call);
  // Under the section: move the timed calls now due to the ready FIFOs and
  // give the milliseconds until the next one comes due (at most the idle wait).
  int64_t PromoteDue();
  // Under the section: the queued call with that id, or null.
  AsyncCall *Find(int id);
  void Wake();

  IStrovaRoot *const root_;
  IBizFATickSource *const ticks_;
  const StrovaTimeCell *const now_;
  IThreadFactory *threads_ = nullptr;
  strova_svc::NamedSection section_;

  // Under the section.
  std::map<int, ReadyFifo> ready_;  // by priority
  std::map<TimedKey, AsyncCall> timed_;
  std::unordered_map<int, TimedKey> timed_index_;
  int last_id_ = 0;
  bool main_running_ = false;
  bool ended_ = false;
  bool idle_ = false;  // the main thread found nothing ready and waits
  plat::Thread main_;

  // The wake-up: signalled_ and singles_ change under wake_mutex_; stop_ is
  // set there too.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool signalled_ = false;
  int singles_ = 0;  // calls running on threads of their own
  std::atomic<bool> stop_{false};
};
