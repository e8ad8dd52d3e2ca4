/*
 * Tests CAsyncInvoker against the fixture's root with a held millisecond tick source and the test
 * clock's whole-second now. A Recorder, passed as each call's user word, logs the id, first
 * parameter, ticks and thread name of every call that runs, and a Gate callback parks the
 * invoker's main thread so that calls can be queued or cancelled before any of them is taken. The
 * tests cover ids that start at 1, due times for delays and absolute times, running by priority
 * then id, cancellation, own-thread calls, re-queueing from a callback, concurrent callers, and
 * what happens when threads are refused or the root stops.
 */
#include "async_invoker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "factory_test_support.h"
#include "strova/async_invoker.h"

namespace async_invoker_test {
namespace {

using factorytest::FactoryTest;
using factorytest::FindThreadNamed;
using factorytest::kT0;
using factorytest::LockArray;
using testsupport::WaitUntil;

// Thread names the invoker's threads report; each test compares them with the name a callback
// recorded while it ran.
constexpr const char *kMainName = "CAsyncInvoker::__Thread_MainExcute";
constexpr const char *kSingleName = "CAsyncInvoker::__Thread_SingleExcute";
// The held ticks start here; a delay of 5 s comes due at kT0Tick + 5000, so delays are counted in
// milliseconds of this source.
constexpr uint64_t kT0Tick = 1000;

// What each call saw when it ran, keyed by its id.
struct CallRun {
  int id;
  intptr_t param1;
  unsigned ticks;
  std::string thread;
};

// Record runs on the invoker's threads while the test thread reads the list, so runs_ is only
// touched under mutex_.
class Recorder {
 public:
  explicit Recorder(IThreadFactory *threads) : threads_(threads) {}

  // user_data carries the Recorder; the thread name is read outside the lock, and the callback
  // always returns 0.
  static int Record(IAsyncInvoker *, const AsyncCall *call) {
    auto *self = reinterpret_cast<Recorder *>(call->user_data);
    const std::string name = factorytest::ThreadName(self->threads_);
    std::lock_guard lock(self->mutex_);
    self->runs_.push_back({call->id, call->param1, call->ticks, name});
    return 0;
  }

  // Returns a copy taken under the lock, so callers can walk it while new runs are being appended.
  std::vector<CallRun> Runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::vector<int> Ids() {
    std::vector<int> ids;
    for (const CallRun &r : Runs()) ids.push_back(r.id);
    return ids;
  }
  bool Ran(int id) {
    const std::vector<int> ids = Ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // Bounded by WaitUntil: false means the id did not run in time, not that it never will.
  bool WaitFor(int id) {
    return WaitUntil([&] { return Ran(id); });
  }

 private:
  IThreadFactory *const threads_;
  std::mutex mutex_;
  std::vector<CallRun> runs_;
};

// Holds the main thread inside a callback until opened.
struct Gate {
  // Hold sets entered before it waits, so a test that sees entered knows the thread is now parked
  // until open is set.
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  static int Hold(IAsyncInvoker *, const AsyncCall *call) {
    auto *self = reinterpret_cast<Gate *>(call->user_data);
    self->entered = true;
    WaitUntil([self] { return self->open.load(); });
    return 0;
  }
};

// An invoker on the fixture's root, driven by a held tick source and the
// test clock's "now".
class AsyncInvokerTest : public FactoryTest {
 protected:
  IAsyncInvoker &invoker() { return *invoker_; }
  // The Recorder goes in as the user word and param2 is always 0, so every queued call logs into
  // recorder_.
  int Queue(int flags, int when, intptr_t param1 = 0, int priority = 0) {
    return invoker_->Invoke(&Recorder::Record, reinterpret_cast<intptr_t>(&recorder_), flags, when,
                            param1, 0, priority);
  }
  // Moves the clock's now and ticks it so the root publishes the new second; the ASSERT only ends
  // this helper, not the test.
  void SetNow(time_t t) {
    clock_->SetNow(t);
    ASSERT_TRUE(clock_->Tick());
  }
  // Queues a call behind every due one of the same or a lower priority
  // number and waits for it: the main thread has looked at the queue since.
  bool Witness(int priority = 100) { return recorder_.WaitFor(Queue(0, 0, -1, priority)); }
  // A priority-0 call due at once; returns its id only after the main thread is inside it.
  int HoldMainThread(Gate &gate) {
    const int id = invoker_->Invoke(&Gate::Hold, reinterpret_cast<intptr_t>(&gate), 0, 0, 0, 0, 0);
    EXPECT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
    return id;
  }

  // Declared before invoker_, so the tick source and the recorder are built before the invoker and
  // destroyed after it.
  factorytest::HeldTicks ticks_{kT0Tick};
  Recorder recorder_{root_.GetThreadFactory()};
  std::unique_ptr<CAsyncInvoker> invoker_ = std::make_unique<CAsyncInvoker>(&root_, &ticks_);
};

TEST_F(AsyncInvokerTest, InvokeQueuesTheCallWithItsWordsAndNumbersFromOne) {
  // On a 64-bit build this value needs more than 32 bits, so any narrowing of user_data or the
  // parameters would show.
  const intptr_t wide = intptr_t{0x12345678} << 16;  // pointer-sized words pass whole
  const int id =
      invoker().Invoke(&Recorder::Record, wide, ASYNC_CALL_DELAY, 60, wide + 1, wide + 2, 7);
  EXPECT_EQ(id, 1);
  // GetCall returns a copy that the caller frees with FreeMemory; state 1 means queued, -1 not
  // queued.
  AsyncCall *copy = invoker().GetCall(id);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->id, 1);
  EXPECT_EQ(copy->callback, &Recorder::Record);
  EXPECT_EQ(copy->user_data, wide);
  EXPECT_EQ(copy->priority, 7);
  EXPECT_EQ(copy->param1, wide + 1);
  EXPECT_EQ(copy->param2, wide + 2);
  // posted comes from the clock's now, ticks from the tick source at Invoke, and time_out is
  // INT_MAX when none is given.
  EXPECT_EQ(copy->posted, kT0);
  EXPECT_EQ(copy->when, 60);
  EXPECT_EQ(copy->time_out, INT_MAX);
  EXPECT_EQ(copy->ticks, kT0Tick);
  EXPECT_EQ(copy->result, 0);
  EXPECT_EQ(copy->call_flags, ASYNC_CALL_DELAY);
  EXPECT_EQ(copy->state, 1);
  invoker().FreeMemory(copy);
  // Freeing the copy leaves the queued call untouched.
  EXPECT_EQ(invoker().GetCallState(id), 1);

  // Nulls queue nothing and use no id.
  EXPECT_EQ(invoker().Invoke(nullptr, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(invoker().InvokeAgain(nullptr), 0);
  EXPECT_EQ(invoker().InvokeCopyWith(nullptr, 1), 0);
  EXPECT_EQ(invoker().GetCall(2), nullptr);
  EXPECT_EQ(invoker().GetCallState(2), -1);
  // The next real call gets id 2, so the three null calls used none.
  EXPECT_EQ(Queue(ASYNC_CALL_DELAY, 60), 2);

  // Exactly one lock of that name is registered, for this fixture's single invoker.
  LockArray all(locks(), LockArray::kRegistered);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const LockInfo &i) { return std::string(i.name) == "CAsyncInvoker"; }),
            1);
}

TEST_F(AsyncInvokerTest, CallsRunWhenDueByTheirTimingBits) {
  struct Case {
    const char *what;
    int flags;
    int when_from_now;  // for ASYNC_CALL_AT; the delay in seconds otherwise
    // Leaves the call just short of due; null when it is due at once.
    std::function<void()> not_yet;
    std::function<void()> due;
  } cases[] = {
      {"no bits", 0, 0, nullptr, nullptr},
      {"a delay of 0", ASYNC_CALL_DELAY, 0, nullptr, nullptr},
      {"a delay of 5 s", ASYNC_CALL_DELAY, 5, [this] { ticks_.Set(kT0Tick + 4999); },
       [this] { ticks_.Set(kT0Tick + 5000); }},
      {"a delay ignores the whole-second now", ASYNC_CALL_DELAY, 1,
       [this] { SetNow(clock_->Now() + 5); }, [this] { ticks_.Set(kT0Tick + 1000); }},
      {"an absolute time in the past", ASYNC_CALL_AT, -10, nullptr, nullptr},
      {"an absolute time now", ASYNC_CALL_AT, 0, nullptr, nullptr},
      {"an absolute time ahead", ASYNC_CALL_AT, 2,
       [this] {
         SetNow(clock_->Now() + 1);
         ticks_.Set(kT0Tick + 60000);
       },
       [this] { SetNow(clock_->Now() + 1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Ticks restart for each case while the clock's now carries over, which is why when is
    // computed from the current Now().
    ticks_.Set(kT0Tick);
    const int when = c.flags & ASYNC_CALL_AT ? static_cast<int>(clock_->Now()) + c.when_from_now
                                             : c.when_from_now;
    const int id = Queue(c.flags, when, 1);
    ASSERT_NE(id, 0);
    if (c.not_yet) {
      c.not_yet();
      // The witness ran, so the main thread has looked at the queue since not_yet and passed this
      // call over.
      ASSERT_TRUE(Witness());
      EXPECT_FALSE(recorder_.Ran(id)) << "ran before it was due";
      EXPECT_EQ(invoker().GetCallState(id), 1);
      c.due();
    }
    EXPECT_TRUE(recorder_.WaitFor(id));
    EXPECT_EQ(invoker().GetCallState(id), -1) << "a call that ran is no longer queued";
  }
}

TEST_F(AsyncInvokerTest, DueCallsRunByPriorityThenIdOnTheMainThread) {
  Gate gate;
  // The main thread is parked, so all six calls are queued before any is taken.
  HoldMainThread(gate);
  // A delayed call that comes due joins its priority's calls at its id's place.
  const int late = Queue(ASYNC_CALL_DELAY, 1, 0, 5);
  const int a = Queue(0, 0, 0, 5);
  const int b = Queue(0, 0, 0, 1);
  const int c = Queue(0, 0, 0, 1);
  const int d = Queue(0, 0, 0, 5);
  const int e = Queue(0, 0, 0, -3);
  ticks_.Set(kT0Tick + 1000);
  gate.open = true;
  ASSERT_TRUE(WaitUntil([&] { return recorder_.Runs().size() == 6; }));
  // Lower numbers go first: e (-3), then b and c (1) by id, then the priority-5 calls late, a, d
  // by id, late first because its id is smallest.
  EXPECT_EQ(recorder_.Ids(), (std::vector<int>{e, b, c, late, a, d}));
  for (const CallRun &r : recorder_.Runs()) {
    EXPECT_EQ(r.thread, kMainName);
    EXPECT_EQ(r.ticks, kT0Tick + 1000) << "a running call's ticks hold its start";
  }
}

// The main thread held inside the first of three calls of priority 5 that
// were queued together while it ran an earlier call: the other two have not
// started. Gives their ids.
struct HeldQueue {
  Gate running;
  int waiting = 0;
  int last = 0;
};

class AsyncInvokerWaitingTest : public AsyncInvokerTest {
 protected:
  // The first gate keeps the main thread busy while three priority-5 calls are queued; once it
  // opens, the running gate's call holds the smallest id of the three, so it is taken first and
  // the other two wait.
  void HoldBeforeTwoWaiting(HeldQueue &held) {
    Gate first;
    HoldMainThread(first);
    ASSERT_NE(
        invoker_->Invoke(&Gate::Hold, reinterpret_cast<intptr_t>(&held.running), 0, 0, 0, 0, 5), 0);
    held.waiting = Queue(0, 0, 1, 5);
    held.last = Queue(0, 0, 2, 5);
    first.open = true;
    ASSERT_TRUE(WaitUntil([&] { return held.running.entered.load(); }));
  }
};

TEST_F(AsyncInvokerWaitingTest, ACallWaitingBehindARunningOneCanBeCancelled) {
  HeldQueue held;
  ASSERT_NO_FATAL_FAILURE(HoldBeforeTwoWaiting(held));
  EXPECT_EQ(invoker().GetCallState(held.waiting), 1) << "not started, so still queued";
  AsyncCall *copy = invoker().GetCall(held.waiting);
  EXPECT_NE(copy, nullptr);
  invoker().FreeMemory(copy);
  EXPECT_TRUE(invoker().Cancel(held.waiting));
  held.running.open = true;
  ASSERT_TRUE(recorder_.WaitFor(held.last));
  // The cancelled call never ran; only the last call did.
  EXPECT_EQ(recorder_.Ids(), std::vector<int>{held.last}) << "the cancelled call ran";
}

TEST_F(AsyncInvokerWaitingTest, AnUrgentCallGoesBeforeCallsWaitingBehindARunningOne) {
  HeldQueue held;
  ASSERT_NO_FATAL_FAILURE(HoldBeforeTwoWaiting(held));
  // Priority 1 beats the waiting priority-5 calls; same, queued later at priority 5, comes after
  // them by id.
  const int urgent = Queue(0, 0, 3, 1);
  const int same = Queue(0, 0, 4, 5);
  held.running.open = true;
  ASSERT_TRUE(recorder_.WaitFor(same));
  EXPECT_EQ(recorder_.Ids(), (std::vector<int>{urgent, held.waiting, held.last, same}));
}

// Thousands of calls of one priority, the main thread held again deep in the
// queue: what has not started still cancels, keeps its id order, and gives
// way to an urgent call.
TEST_F(AsyncInvokerWaitingTest, ALongQueueStaysInOrderAndCancellableAsItIsTaken) {
  constexpr int kCalls = 3000;
  constexpr int kHeldAt = 2000;  // well past the first thousand taken
  Gate first;
  HoldMainThread(first);
  Gate deep;
  std::vector<int> ids;
  for (int i = 0; i < kCalls; ++i) {
    // The deep gate gets priority 0 like its neighbours, so it is taken in id order after the 2000
    // calls before it.
    ids.push_back(i == kHeldAt ? invoker_->Invoke(&Gate::Hold, reinterpret_cast<intptr_t>(&deep), 0,
                                                  0, 0, 0, 0)
                               : Queue(0, 0, i, 0));
  }
  first.open = true;
  ASSERT_TRUE(WaitUntil([&] { return deep.entered.load(); }));
  std::vector<int> expected(ids.begin(), ids.begin() + kHeldAt);
  // Calls taken before the deep gate have already run and can no longer be cancelled.
  EXPECT_FALSE(invoker().Cancel(ids[kHeldAt - 1])) << "already ran";
  for (int i : {kHeldAt + 1, kHeldAt + 500, kCalls - 1}) {
    EXPECT_EQ(invoker().GetCallState(ids[i]), 1);
    EXPECT_TRUE(invoker().Cancel(ids[i])) << i;
  }
  // Queued while the deep gate is held, this priority -1 call runs before every priority-0 call
  // still waiting.
  expected.push_back(Queue(0, 0, -2, -1));
  for (int i = kHeldAt + 1; i < kCalls; ++i) {
    if (i != kHeldAt + 1 && i != kHeldAt + 500 && i != kCalls - 1) expected.push_back(ids[i]);
  }
  deep.open = true;
  // The last id was cancelled, so the second-last is the final call to run.
  ASSERT_TRUE(recorder_.WaitFor(ids[kCalls - 2]));
  EXPECT_EQ(recorder_.Ids(), expected);
}

// Each side arrives and waits, bounded, for the other: both inside at once.
struct Meeting {
  // Both calls bump inside and wait for it to reach 2, so met is only true for both if they were
  // running at the same time; a timed-out wait records false.
  explicit Meeting(IThreadFactory *t) : threads(t) {}
  IThreadFactory *threads;
  std::atomic<int> inside{0};
  std::mutex mutex;
  std::map<intptr_t, std::string> thread_of;
  std::map<intptr_t, bool> met;

  static int Arrive(IAsyncInvoker *, const AsyncCall *call) {
    auto *self = reinterpret_cast<Meeting *>(call->user_data);
    ++self->inside;
    const bool met = WaitUntil([self] { return self->inside.load() == 2; });
    std::lock_guard lock(self->mutex);
    self->thread_of[call->param1] = factorytest::ThreadName(self->threads);
    self->met[call->param1] = met;
    return 0;
  }
};

TEST_F(AsyncInvokerTest, AnOwnThreadCallRunsBesideTheMainThreadsNextCall) {
  Meeting meeting(&threads());
  const auto data = reinterpret_cast<intptr_t>(&meeting);
  // Own-thread call keyed 1 at priority 0 and a main-thread call keyed 2 at priority 1; both wait
  // on the same Meeting.
  ASSERT_NE(invoker().Invoke(&Meeting::Arrive, data, ASYNC_CALL_OWN_THREAD, 0, 1, 0, 0), 0);
  ASSERT_NE(invoker().Invoke(&Meeting::Arrive, data, 0, 0, 2, 0, 1), 0);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(meeting.mutex);
    return meeting.met.size() == 2;
  }));
  std::lock_guard lock(meeting.mutex);
  EXPECT_TRUE(meeting.met[1] && meeting.met[2]) << "the two calls were never inside at once";
  EXPECT_EQ(meeting.thread_of[1], kSingleName);
  EXPECT_EQ(meeting.thread_of[2], kMainName);
}

TEST_F(AsyncInvokerTest, CancelRemovesOnlyQueuedCalls) {
  // Timed and ready calls are kept apart: cancel each kind.
  struct Case {
    const char *what;
    int flags;
    int when;
  } cases[] = {{"timed", ASYNC_CALL_DELAY, 1}, {"ready", 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ticks_.Set(kT0Tick);
    Gate gate;
    const int held = HoldMainThread(gate);
    const int id = Queue(c.flags, c.when, 1);
    const int kept = Queue(c.flags, c.when, 2);
    EXPECT_EQ(invoker().GetCallState(id), 1);
    EXPECT_TRUE(invoker().Cancel(id));
    EXPECT_EQ(invoker().GetCallState(id), -1);
    EXPECT_EQ(invoker().GetCall(id), nullptr);
    EXPECT_FALSE(invoker().Cancel(id)) << "cancelled twice";
    EXPECT_FALSE(invoker().Cancel(held)) << "a running call was taken: too late";
    // The 1 s delay of the timed case is due from here on.
    ticks_.Set(kT0Tick + 1000);
    gate.open = true;
    ASSERT_TRUE(recorder_.WaitFor(kept));
    // Run after kept, the witness shows the main thread has gone past the point where the
    // cancelled call would have run.
    ASSERT_TRUE(Witness());
    EXPECT_FALSE(recorder_.Ran(id));
  }
  // 0 is never a call id, and 12345 was never issued.
  EXPECT_FALSE(invoker().Cancel(0));
  EXPECT_FALSE(invoker().Cancel(12345));
}

// Re-queues itself from inside the callback: twice as it is, then once for a
// minute later.
struct Requeues {
  // The first two runs re-queue the call unchanged; the third queues a copy due 60 s later and
  // records its id.
  std::mutex mutex;
  std::vector<int> ids;  // the ids that ran, then the last one queued

  std::vector<int> Ids() {
    std::lock_guard lock(mutex);
    return ids;
  }
  static int Again(IAsyncInvoker *invoker, const AsyncCall *call) {
    auto *self = reinterpret_cast<Requeues *>(call->user_data);
    size_t ran = 0;
    {
      std::lock_guard lock(self->mutex);
      self->ids.push_back(call->id);
      ran = self->ids.size();
    }
    if (ran < 3) return invoker->InvokeAgain(call);
    const int later = invoker->InvokeCopyWith(call, 60);
    std::lock_guard lock(self->mutex);
    self->ids.push_back(later);
    return 0;
  }
};

TEST_F(AsyncInvokerTest, ACallbackMayQueueAgainWithTheSameOrANewTime) {
  Requeues requeues;
  // ASYNC_CALL_DELAY with 0 makes the first run due at once; param1 9 must survive both kinds of
  // re-queue.
  ASSERT_EQ(invoker().Invoke(&Requeues::Again, reinterpret_cast<intptr_t>(&requeues),
                             ASYNC_CALL_DELAY, 0, 9, 0, 0),
            1);
  // Three runs with ids 1, 2, 3 plus id 4 of the copy, which stays queued since ticks never
  // advance 60 s.
  ASSERT_TRUE(WaitUntil([&] { return requeues.Ids().size() == 4; }));
  EXPECT_EQ(requeues.Ids(), (std::vector<int>{1, 2, 3, 4}));
  AsyncCall *last = invoker().GetCall(4);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->when, 60);
  EXPECT_EQ(last->call_flags, ASYNC_CALL_DELAY);
  EXPECT_EQ(last->param1, 9);
  invoker().FreeMemory(last);
}

TEST_F(AsyncInvokerTest, ManyThreadsInvokingAndCancellingRunEachCallAtMostOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::vector<std::vector<int>> queued(kThreads), cancelled(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Some wait a moment, so cancels find them queued; the rest race the
        // main thread.
        const int id = Queue(i % 3 == 0 ? ASYNC_CALL_DELAY : 0, i % 3 == 0 ? 1 : 0, i, i % 4);
        ASSERT_NE(id, 0);
        queued[t].push_back(id);
        if (i % 2 == 0 && invoker().Cancel(id)) cancelled[t].push_back(id);
      }
    });
  }
  for (std::thread &t : callers) t.join();
  // Delayed calls become due; the witness at priority INT_MAX sorts after every priority 0 to 3,
  // so once it has run all due calls have run.
  ticks_.Set(kT0Tick + 1000);
  ASSERT_TRUE(Witness(INT_MAX));
  std::map<int, int> runs;
  for (int id : recorder_.Ids()) ++runs[id];
  // The witness was queued last, so it has the largest id of all runs.
  runs.erase(runs.rbegin()->first);  // the witness
  std::map<int, int> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int id : queued[t]) expected[id] = 1;
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int id : cancelled[t]) expected.erase(id);
  }
  // Cancelled ids are a subset of the queued ones, so the total comes to 1200 only if no id was
  // handed out twice.
  EXPECT_EQ(
      expected.size() +
          [&] {
            size_t n = 0;
            for (const auto &c : cancelled) n += c.size();
            return n;
          }(),
      size_t{kThreads * kEach})
      << "ids are distinct";
  EXPECT_EQ(runs, expected) << "every call not cancelled ran once, no cancelled one ran";
}

TEST_F(AsyncInvokerTest, AfterTheRootStopsQueuedCallsStayQueued) {
  root_.RequestStop();
  const int id = Queue(0, 0);
  ASSERT_NE(id, 0);
  // FindThreadNamed returns 0 once no thread of that name is left.
  EXPECT_TRUE(WaitUntil([&] { return FindThreadNamed(threads(), kMainName) == 0; }));
  EXPECT_EQ(invoker().GetCallState(id), 1);
  EXPECT_FALSE(recorder_.Ran(id));
}

// A thread factory that refuses to start threads of one name and hands every
// other request to the root's own.
class RefusingThreads final : public IThreadFactory {
 public:
  // BeginThread returns an empty thread for the refused name; every other call goes to the real
  // factory.
  RefusingThreads(IThreadFactory &real, std::string refused)
      : real_(real), refused_(std::move(refused)) {}
  plat::Thread BeginThread(const char *name, plat::ThreadProc proc, void *arg) override {
    if (refused_ == name) return {};
    return real_.BeginThread(name, proc, arg);
  }
  bool RegisterThread(const char *name) override { return real_.RegisterThread(name); }
  bool GetThreadName(uint32_t id, char out[64]) override { return real_.GetThreadName(id, out); }
  bool IsThreadKnown(uint32_t id) override { return real_.IsThreadKnown(id); }
  bool WriteThreadReport(const char *path, bool open, bool unregistered) override {
    return real_.WriteThreadReport(path, open, unregistered);
  }
  IStrovaRoot *GetRoot() override { return real_.GetRoot(); }
  bool OnThreadEnter(uint32_t id) override { return real_.OnThreadEnter(id); }
  bool OnThreadExit(uint32_t id) override { return real_.OnThreadExit(id); }
  void Allow() { refused_.clear(); }

 private:
  IThreadFactory &real_;
  std::string refused_;
};

// The fixture's root, but its thread factory refuses one thread name.
class RefusingRoot final : public IStrovaRoot {
 public:
  // Forwards every service to the real root except its thread factory, its invoker, which it
  // reports as null, and the reserved slots.
  RefusingRoot(CStrovaRoot &real, const char *refused)
      : real_(real), threads_(*real.GetThreadFactory(), refused) {}
  RefusingThreads &threads() { return threads_; }

  StrovaQuickAccess *GetQuickAccess() override { return real_.GetQuickAccess(); }
  void *Reserved2() override { return nullptr; }
  IBizFAFrame *GetBizFAFrame() override { return real_.GetBizFAFrame(); }
  IEasyXMLFactory *GetEasyXMLFactory() override { return real_.GetEasyXMLFactory(); }
  void *Reserved5() override { return nullptr; }
  void *Reserved6() override { return nullptr; }
  void *Reserved7() override { return nullptr; }
  void *Reserved8() override { return nullptr; }
  void *Reserved9() override { return nullptr; }
  intptr_t Reserved10(intptr_t, intptr_t) override { return 0; }
  ILockFactory *GetLockFactory() override { return real_.GetLockFactory(); }
  IThreadFactory *GetThreadFactory() override { return &threads_; }
  IStringPool *GetStringPool() override { return real_.GetStringPool(); }
  ILogFactory *GetLogFactory() override { return real_.GetLogFactory(); }
  void *Reserved15() override { return nullptr; }
  IMetaDataManager *GetMetaDataManager() override { return real_.GetMetaDataManager(); }
  IEasyDebugReport *GetDebugReport() override { return real_.GetDebugReport(); }
  IEasyTimer *GetEasyTimer() override { return real_.GetEasyTimer(); }
  ICachedObjectFactory *GetCachedObjectFactory() override { return real_.GetCachedObjectFactory(); }
  void *Reserved20() override { return nullptr; }
  void *Reserved21() override { return nullptr; }
  void *Reserved22() override { return nullptr; }
  void *Reserved23() override { return nullptr; }
  IDataDrivenEngine *GetDataDrivenEngine() override { return real_.GetDataDrivenEngine(); }
  IAsyncInvoker *GetAsyncInvoker() override { return nullptr; }
  IThreadLauncher *GetThreadLauncher() override { return real_.GetThreadLauncher(); }
  IEasyTextBuffer *NewTextBuffer() override { return real_.NewTextBuffer(); }
  time_t GetStartTime() override { return real_.GetStartTime(); }
  const StrovaTimeCell *GetNowCell() override { return real_.GetNowCell(); }
  const StrovaTmCell *GetUtcTmCell() override { return real_.GetUtcTmCell(); }
  const StrovaTmCell *GetLocalTmCell() override { return real_.GetLocalTmCell(); }
  const StrovaTextCell *GetTimeTextCell(int format, char set) override {
    return real_.GetTimeTextCell(format, set);
  }
  bool SetAllocator(StrovaMallocFn m, StrovaReallocFn r, StrovaFreeFn f) override {
    return real_.SetAllocator(m, r, f);
  }
  StrovaMallocFn GetMalloc() override { return real_.GetMalloc(); }
  StrovaReallocFn GetRealloc() override { return real_.GetRealloc(); }
  StrovaFreeFn GetFree() override { return real_.GetFree(); }
  bool IsRunning() override { return real_.IsRunning(); }
  int32_t RequestStop() override { return real_.RequestStop(); }

 private:
  CStrovaRoot &real_;
  RefusingThreads threads_;
};

TEST_F(AsyncInvokerTest, AMainThreadThatCannotStartQueuesNothing) {
  RefusingRoot refusing(root_, kMainName);
  CAsyncInvoker refused(&refusing, &ticks_);
  // With its main thread refused, Invoke returns 0 and queues nothing, not even a delayed call.
  EXPECT_EQ(refused.Invoke(&Recorder::Record, 0, ASYNC_CALL_DELAY, 60, 0, 0, 0), 0);
  EXPECT_EQ(refused.GetCallState(1), -1);
  refusing.threads().Allow();
  // Once threads are allowed, the next call gets id 1.
  EXPECT_EQ(refused.Invoke(&Recorder::Record, 0, ASYNC_CALL_DELAY, 60, 0, 0, 0), 1)
      << "the refused call used no id";
}

TEST_F(AsyncInvokerTest, AnOwnThreadCallWithoutItsThreadRunsOnTheMainThread) {
  RefusingRoot refusing(root_, kSingleName);
  CAsyncInvoker refused(&refusing, &ticks_);
  const int id = refused.Invoke(&Recorder::Record, reinterpret_cast<intptr_t>(&recorder_),
                                ASYNC_CALL_OWN_THREAD, 0, 0, 0, 0);
  ASSERT_TRUE(recorder_.WaitFor(id));
  // With the own thread refused, the call runs on the main thread instead.
  EXPECT_EQ(recorder_.Runs().front().thread, kMainName);
}

TEST(AsyncInvokerRoot, TheRootsInvokerWaitsForItsClockAndEndsWithTheRoot) {
  testsupport::TempDir folder;
  auto owned = testsupport::MakeTestClock(kT0);
  // While the clock refuses to start, the root offers no invoker; once it starts, the same invoker
  // comes back on every call.
  owned.clock->SetRefuseStart(true);
  auto root = std::make_unique<CStrovaRoot>(std::move(owned.owner));
  EXPECT_EQ(root->GetAsyncInvoker(), nullptr) << "no clock, no invoker";
  owned.clock->SetRefuseStart(false);
  IAsyncInvoker *invoker = root->GetAsyncInvoker();
  ASSERT_NE(invoker, nullptr);
  EXPECT_EQ(root->GetAsyncInvoker(), invoker);

  IThreadFactory *threads = root->GetThreadFactory();
  Recorder recorder(threads);
  const auto data = reinterpret_cast<intptr_t>(&recorder);
  const int ran = invoker->Invoke(&Recorder::Record, data, 0, 0, 0, 0, 0);
  // An hour's delay keeps this call queued for the rest of the test.
  const int waiting = invoker->Invoke(&Recorder::Record, data, ASYNC_CALL_DELAY, 3600, 0, 0, 0);
  ASSERT_TRUE(recorder.WaitFor(ran));
  const pid_t main = FindThreadNamed(*threads, kMainName);
  ASSERT_NE(main, 0);

  root.reset();
  EXPECT_FALSE(factorytest::ProcessHasThread(main));
  EXPECT_EQ(FindThreadNamed(*threads, kMainName), 0);
  // After the root is gone, Invoke returns 0, but the call already queued keeps state 1.
  EXPECT_EQ(invoker->Invoke(&Recorder::Record, data, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(invoker->GetCallState(waiting), 1) << "the invoker lives on with its queue";
}

}  // namespace
}  // namespace async_invoker_test
