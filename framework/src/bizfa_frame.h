// The BizFA frame (root slot 3) and its embedded proxy invoker.
//
// Timed messages wait in a queue ordered by due tick (64-bit milliseconds of
// a tick source; no two pending messages share one: a clash moves the later
// post by 5 ms). The executor thread polls in 50 ms steps, delivers outside
// the frame's section so that a receiver may post again, and looks at the
// stop byte at every step, so a far-future message never holds up the end;
// messages still pending at the end are dropped: their references are
// released and the blocks handed over with free_data are freed.
//
// Proxy calls wait in the invoker's queue; an in-process mutex and condition
// variable wake the proxy thread, which also looks at the queue after every
// 2 s time-out. The invoker's end sets its stop flag, wakes and joins the
// proxy thread and only then lets its memory go; a call on a thread of its own
// holds only its own copy of the call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/critical_section.h"
#include "platform/thread.h"
#include "strova/bizfa_frame.h"
#include "strova/lock_factory.h"
#include "strova/root.h"
#include "strova/thread_factory.h"

class CBizFAProxyInvoker {
 public:
  explicit CBizFAProxyInvoker(IStrovaRoot *root);
  ~CBizFAProxyInvoker();
  CBizFAProxyInvoker(const CBizFAProxyInvoker &) = delete;
  CBizFAProxyInvoker &operator=(const CBizFAProxyInvoker &) = delete;

  // The call's number (1, 2, ...); 0 when it was not queued: no proxy thread
  // could be started, or the invoker is ending.
  int Invoke(BizFAProxyCallback callback, void *user_data, intptr_t param1, intptr_t param2,
             bool own_thread);
  // Ends the proxy thread and drops the calls still queued; later calls are
  // refused. The destructor does it too.
  void Shutdown();

 private:
  struct ProxyCall {
    BizFAProxyCallback callback;
    void *user_data;
    intptr_t param1;
    intptr_t param2;
    bool own_thread;
  };
  struct SingleCall;

  static unsigned ProxyProc(void *self);
  static unsigned SingleProc(void *call);
  void RunProxy();
  void Run(const ProxyCall &call);

  IStrovaRoot *const root_;
  plat::CriticalSection cs_;
  ILockFactory *registered_with_ = nullptr;
  std::deque<ProxyCall> queue_;
  IThreadFactory *threads_ = nullptr;  // the one the proxy thread reports to
  plat::Thread thread_;
  int invocations_ = 0;
  bool ended_ = false;  // under cs_
  // The wake-up event: signalled_ and stop_ change under wake_mutex_.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool signalled_ = false;
  std::atomic<bool> stop_{false};
};

class CBizFAFrame final : public IBizFAFrame {
 public:
  // Without a tick source the frame reads the platform's monotonic count.
  explicit CBizFAFrame(IStrovaRoot *root, IBizFATickSource *ticks = nullptr);
  ~CBizFAFrame() override;
  CBizFAFrame(const CBizFAFrame &) = delete;
  CBizFAFrame &operator=(const CBizFAFrame &) = delete;

  int RegisterMachine(IBizFAMachine *machine) override;
  bool UnregisterMachine(IBizFAMachine *machine) override;
  unsigned PostBizMsg(IBizFAMachine *sender, IBizFAMachine *receiver, int msg,
                      const BizMsgParam *param) override;
  int Invoke(BizFAProxyCallback callback, void *user_data, intptr_t param1, intptr_t param2,
             bool own_thread) override;
  void Trace(IBizFAMachine *machine, const char *fmt, ...) override
      __attribute__((format(printf, 3, 4)));
  void OnMachineCall(IBizFAMachine *machine, int node, int id) override;
  void OnMachineTrace(const BizFATraceRecord *record) override;
  int FindMachineId(IBizFAMachine *machine) override;
  int Reserved9(intptr_t) override { return 0; }
  IBizFAMachine *GetMachine(int id) override;
  IBizFAMachine *FirstMachine() override;
  IBizFAMachine *NextMachine(int id) override;
  int GetBizMsgCount() override;
  int GetLastMachineId() override;
  bool CheckLimit(int count) override;
  bool Reserved16(intptr_t, intptr_t) override { return false; }
  void FreeMemory(void *p) override;
  IStrovaRoot *GetRoot() override { return root_; }

 private:
  struct Entry {
    int id;
    IBizFAMachine *machine;
    time_t registered_at;
    int reserved;     // 0
    int entry_flags;  // 1
  };
  struct BizMsg {
    IBizFAMachine *sender;
    IBizFAMachine *receiver;
    int msg;
    void *data;
    int size;
    uint64_t post_tick;
    int delay_ms;
    uint8_t free_data;
    uint64_t Due() const { return post_tick + static_cast<uint64_t>(delay_ms); }
  };

  static unsigned ExecutorProc(void *self);
  void RunExecutor();
  bool StartExecutor();
  bool DueInUse(uint64_t due) const;
  // Releases the message's references and frees a handed-over block.
  static void Drop(const BizMsg &m);

  IStrovaRoot *const root_;
  IBizFATickSource *const ticks_;
  plat::CriticalSection cs_;
  ILockFactory *registered_with_ = nullptr;
  // The message queue keyed by due tick. The due ticks in use are its keys and
  // the due tick of the message taken last, until the next take or until the
  // queue is found empty.
  std::map<uint64_t, BizMsg> queue_;
  std::optional<uint64_t> taken_due_;
  std::map<int, Entry> registry_;
  int last_id_ = 0;
  IThreadFactory *executor_threads_ = nullptr;
  plat::Thread executor_;
  std::atomic<bool> stop_{false};
  CBizFAProxyInvoker invoker_;
};
