#include "bizfa_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "factory_test_support.h"
#include "platform/clock.h"
#include "strova/bizfa_frame.h"

namespace bizfa_frame_test {
namespace {

using namespace std::chrono_literals;
using factorytest::FactoryTest;
using factorytest::FindThreadNamed;
using factorytest::LockArray;
using testsupport::WaitUntil;

constexpr const char *kExecutorName = "CBizFAFrame::__Thread_BizMsgExecuter";
constexpr const char *kProxyName = "CBizFAProxyInvoker::__Thread_ProxyExecute";

struct Delivery {
  IBizFAMachine *sender;
  int msg;
  void *data;
  int size;
  std::string payload;  // the block's bytes as seen inside OnBizMsg
  uint64_t tick;        // the platform tick count at delivery
  std::string thread;
};

// The machine as the frame sees it: counts references (without destroying
// anything at 0) and records every delivery.
class TestMachine final : public IBizFAMachine {
 public:
  explicit TestMachine(IThreadFactory *threads) : threads_(threads) {}

  int AddRef() override { return ++refs_; }
  int Release() override { return --refs_; }
  bool OnBizMsg(IBizFAMachine *sender, int msg, void *data, int size) override {
    Delivery d{sender, msg, data, size, {}, plat::TickCount64(), factorytest::ThreadName(threads_)};
    if (data && size > 0) d.payload.assign(static_cast<const char *>(data), size);
    if (on_msg) on_msg(d);
    std::lock_guard lock(mutex_);
    deliveries_.push_back(d);
    return false;
  }
  int GetInstanceId() override { return id; }

  int Refs() const { return refs_.load(); }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return deliveries_.size();
  }
  std::vector<Delivery> Deliveries() {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  std::vector<int> Msgs() {
    std::vector<int> msgs;
    for (const Delivery &d : Deliveries()) msgs.push_back(d.msg);
    return msgs;
  }

  int id = 0;
  std::function<void(const Delivery &)> on_msg;  // runs on the delivering thread

 private:
  IThreadFactory *const threads_;
  std::atomic<int> refs_{0};
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
};

unsigned Post(IBizFAFrame &frame, TestMachine &from, TestMachine &to, int msg, int delay_ms,
              void *data = nullptr, int size = 0, uint8_t free_data = 0) {
  const BizMsgParam param{data, size, delay_ms, free_data};
  return frame.PostBizMsg(&from, &to, msg, &param);
}

// A malloc'ed copy of text, to hand over with free_data 1.
void *Block(const std::string &text) {
  void *p = std::malloc(text.size());
  std::memcpy(p, text.data(), text.size());
  return p;
}

// A frame on the fixture's root with a tick source held at kT0Tick; the
// machines outlive it, as they must.
class BizFAFrameTest : public FactoryTest {
 protected:
  static constexpr uint64_t kT0Tick = 1000;

  IBizFAFrame &frame() { return *frame_; }
  // Waits until the executor has taken every queued message.
  bool QueueTaken() {
    return WaitUntil([&] { return frame_->GetBizMsgCount() == 0; });
  }
  // Waits until the frame holds no reference to either machine (the test's
  // own one each remains): the executor releases them after OnBizMsg has
  // returned, so a delivery is seen before they are.
  bool ReferencesReturned() {
    return WaitUntil([&] { return a_.Refs() == 1 && b_.Refs() == 1; });
  }

  factorytest::HeldTicks ticks_{kT0Tick};
  TestMachine a_{root_.GetThreadFactory()};
  TestMachine b_{root_.GetThreadFactory()};
  std::unique_ptr<CBizFAFrame> frame_ = std::make_unique<CBizFAFrame>(&root_, &ticks_);
};

TEST_F(BizFAFrameTest, RegistryNumbersInOrderWalksByIdAndNeverReusesIds) {
  TestMachine m[4] = {TestMachine(nullptr), TestMachine(nullptr), TestMachine(nullptr),
                      TestMachine(nullptr)};
  for (int i = 0; i < 3; ++i) {
    m[i].id = frame().RegisterMachine(&m[i]);
    EXPECT_EQ(m[i].id, i + 1);
  }
  EXPECT_EQ(frame().GetLastMachineId(), 3);
  EXPECT_EQ(frame().FindMachineId(&m[1]), 2);
  EXPECT_EQ(frame().FindMachineId(&m[3]), 0) << "never registered";
  EXPECT_EQ(frame().GetMachine(2), &m[1]);
  EXPECT_EQ(frame().GetMachine(4), nullptr);
  EXPECT_EQ(frame().GetMachine(0), nullptr);

  EXPECT_TRUE(frame().UnregisterMachine(&m[1]));
  EXPECT_FALSE(frame().UnregisterMachine(&m[1]));
  EXPECT_EQ(frame().FindMachineId(&m[1]), 0);
  EXPECT_EQ(frame().GetMachine(2), nullptr);

  m[3].id = frame().RegisterMachine(&m[3]);
  EXPECT_EQ(m[3].id, 4) << "id 2 is free again but is not given out";

  std::vector<IBizFAMachine *> walk;
  for (IBizFAMachine *p = frame().FirstMachine(); p; p = frame().NextMachine(p->GetInstanceId())) {
    walk.push_back(p);
  }
  EXPECT_EQ(walk, (std::vector<IBizFAMachine *>{&m[0], &m[2], &m[3]}));
  EXPECT_EQ(frame().NextMachine(1), &m[2]) << "the next larger id, past the gap";

  // The key is the id the machine reports, not the pointer it is called with.
  TestMachine stranger(nullptr);
  stranger.id = 3;
  EXPECT_TRUE(frame().UnregisterMachine(&stranger));
  EXPECT_EQ(frame().GetMachine(3), nullptr);

  EXPECT_TRUE(frame().CheckLimit(1000000));
  EXPECT_EQ(frame().GetRoot(), &root_);
}

TEST_F(BizFAFrameTest, ClashingDueTicksMoveBy5AndArriveInDueOrder) {
  struct Case {
    std::vector<int> delays;
    std::vector<unsigned> dues;  // as returned
    std::vector<int> arrival;    // message numbers (the index in delays)
  };
  const Case cases[] = {
      {{100, 100}, {1100, 1105}, {0, 1}},
      {{100, 100, 100}, {1100, 1105, 1110}, {0, 1, 2}},
      // The third clashes twice: 1005 is taken by the second, 1010 by the first.
      {{10, 5, 5}, {1010, 1005, 1015}, {1, 0, 2}},
      {{0, 0}, {1000, 1005}, {0, 1}},
  };
  uint64_t base = kT0Tick;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.delays.size());
    ticks_.Set(base);
    const size_t before = b_.Count();
    a_.AddRef();
    b_.AddRef();
    // The executor waits on this one meanwhile, so the others arrive in due
    // order whatever the order of posting.
    EXPECT_EQ(Post(frame(), a_, b_, -1, 1), static_cast<unsigned>(base + 1));
    ASSERT_TRUE(QueueTaken());
    for (size_t i = 0; i < c.delays.size(); ++i) {
      EXPECT_EQ(Post(frame(), a_, b_, static_cast<int>(i), c.delays[i]),
                c.dues[i] + static_cast<unsigned>(base - kT0Tick))
          << i;
    }
    EXPECT_EQ(a_.Refs(), 2 + static_cast<int>(c.delays.size())) << "one reference per message";
    ticks_.Set(base + 1000);
    ASSERT_TRUE(WaitUntil([&] { return b_.Count() == before + 1 + c.delays.size(); }));
    std::vector<int> got = b_.Msgs();
    got.erase(got.begin(), got.begin() + static_cast<long>(before + 1));
    EXPECT_EQ(got, c.arrival);
    EXPECT_TRUE(ReferencesReturned()) << "the frame released the sender after every delivery";
    EXPECT_EQ(a_.Release(), 0);
    EXPECT_EQ(b_.Release(), 0);
    base += 10000;  // clear of the due ticks the executor still remembers
  }
  for (const Delivery &d : b_.Deliveries()) {
    EXPECT_EQ(d.sender, &a_);
    EXPECT_EQ(d.thread, kExecutorName);
  }
}

TEST_F(BizFAFrameTest, DueTicksAre64BitAndReturnedAsTheirLow32Bits) {
  const uint64_t near_wrap = (uint64_t{1} << 32) - 10;
  ticks_.Set(near_wrap);
  a_.AddRef();
  b_.AddRef();
  EXPECT_EQ(Post(frame(), a_, b_, 7, 100), 90u);
  ASSERT_TRUE(QueueTaken());
  // A 32-bit due tick of 90 would look long past: give the executor a few of
  // its 50 ms checks.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b_.Count(), 0u);
  ticks_.Set(near_wrap + 101);
  EXPECT_TRUE(WaitUntil([&] { return b_.Count() == 1; }));
}

TEST_F(BizFAFrameTest, NothingArrivesWhileTheTickStandsStill) {
  a_.AddRef();
  b_.AddRef();
  Post(frame(), a_, b_, 1, 0);
  ASSERT_TRUE(QueueTaken());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b_.Count(), 0u) << "a due tick is reached only when the count passes it";
  ticks_.Set(kT0Tick + 1);
  EXPECT_TRUE(WaitUntil([&] { return b_.Count() == 1; }));
}

TEST_F(BizFAFrameTest, NoMessageArrivesBeforeItsDelayOnTheRealCount) {
  frame_ = std::make_unique<CBizFAFrame>(&root_);
  const int delays[] = {0, 30, 120, 250};
  std::vector<uint64_t> posted;
  a_.AddRef();
  b_.AddRef();
  for (int i = 0; i < 4; ++i) {
    posted.push_back(plat::TickCount64());
    EXPECT_NE(Post(frame(), a_, b_, i, delays[i]), 0u);
  }
  ASSERT_TRUE(WaitUntil([&] { return b_.Count() == 4; }));
  for (const Delivery &d : b_.Deliveries()) {
    SCOPED_TRACE(d.msg);
    EXPECT_GE(d.tick, posted[d.msg] + delays[d.msg]);
  }
}

TEST_F(BizFAFrameTest, HandedOverBlocksAreFreedAfterDeliveryOthersStayTheSenders) {
  void *kept = Block("kept by the sender");
  a_.AddRef();
  b_.AddRef();
  // The blocks are read inside OnBizMsg and the kept one afterwards: a block
  // freed too early, or one the frame keeps, trips the sanitizer build.
  Post(frame(), a_, b_, 1, 0, Block("handed over"), 11, 1);
  Post(frame(), a_, b_, 2, 0, kept, 18, 0);
  ticks_.Set(kT0Tick + 100);
  ASSERT_TRUE(WaitUntil([&] { return b_.Count() == 2; }));
  const std::vector<Delivery> got = b_.Deliveries();
  EXPECT_EQ(got[0].payload, "handed over");
  EXPECT_EQ(got[1].payload, "kept by the sender");
  EXPECT_EQ(got[1].data, kept);
  EXPECT_EQ(std::string(static_cast<const char *>(kept), 18), "kept by the sender");
  std::free(kept);
}

TEST_F(BizFAFrameTest, RefusedPostsTakeNoReferenceAndFreeTheHandedOverBlock) {
  EXPECT_EQ(frame().PostBizMsg(&a_, &b_, 1, nullptr), 0u);
  const BizMsgParam to_nobody{Block("x"), 1, 0, 1};
  EXPECT_EQ(frame().PostBizMsg(&a_, nullptr, 1, &to_nobody), 0u);
  CBizFAFrame rootless(nullptr, &ticks_);  // no thread factory: no executor
  EXPECT_EQ(Post(rootless, a_, b_, 1, 0, Block("y"), 1, 1), 0u);
  EXPECT_EQ(rootless.GetBizMsgCount(), 0);
  EXPECT_EQ(a_.Refs(), 0);
  EXPECT_EQ(b_.Refs(), 0);
}

TEST_F(BizFAFrameTest, ReceiverPostsFromOnBizMsgWhileTheFrameIsFree) {
  std::atomic<bool> other_thread_got_in{false};
  a_.on_msg = [&](const Delivery &d) {
    if (d.msg != 1) return;
    // The frame's section must be free during delivery: another thread
    // posts and must not have to wait for this call to return.
    auto post = std::async(std::launch::async, [&] { return Post(frame(), a_, b_, 3, 0); });
    other_thread_got_in = post.wait_for(5s) == std::future_status::ready;
    Post(frame(), a_, b_, 2, 0);
  };
  a_.AddRef();
  b_.AddRef();
  Post(frame(), b_, a_, 1, 0);
  ticks_.Set(kT0Tick + 100);
  ASSERT_TRUE(WaitUntil([&] { return a_.Count() == 1; }));
  ticks_.Set(kT0Tick + 10000);  // past the due ticks of the posts from inside
  ASSERT_TRUE(WaitUntil([&] { return b_.Count() == 2; }));
  EXPECT_TRUE(other_thread_got_in);
  EXPECT_EQ(b_.Msgs(), (std::vector<int>{3, 2}));
  EXPECT_TRUE(ReferencesReturned());
  EXPECT_EQ(a_.Release(), 0);
  EXPECT_EQ(b_.Release(), 0);
}

TEST_F(BizFAFrameTest, DestroyingTheFrameDropsPendingMessagesAndEndsTheExecutor) {
  a_.AddRef();
  b_.AddRef();
  Post(frame(), a_, b_, 1, 3600 * 1000, Block("far future"), 10, 1);
  ASSERT_TRUE(QueueTaken()) << "the executor waits on the far-future message";
  // These wait behind the head the executor holds.
  Post(frame(), a_, b_, 2, 10, Block("queued"), 6, 1);
  Post(frame(), b_, a_, 3, 20);
  ticks_.Set(kT0Tick + 100);
  EXPECT_EQ(frame().GetBizMsgCount(), 2);
  EXPECT_NE(FindThreadNamed(threads(), kExecutorName), 0);

  auto destroyed = std::async(std::launch::async, [&] { frame_.reset(); });
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready)
      << "the executor did not see the stop while waiting for a due tick";
  EXPECT_EQ(a_.Count() + b_.Count(), 0u) << "nothing is delivered at the end";
  EXPECT_EQ(a_.Refs(), 1) << "every reference the frame took is released";
  EXPECT_EQ(b_.Refs(), 1);
  EXPECT_EQ(FindThreadNamed(threads(), kExecutorName), 0);
}

// Records what each proxy call saw of its thread.
struct CallLog {
  IThreadFactory *threads;
  std::mutex mutex;
  std::vector<std::pair<intptr_t, std::string>> calls;  // param1, thread name
  std::vector<intptr_t> second_words;

  size_t Count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  static void Record(void *user_data, intptr_t param1, intptr_t param2) {
    auto *log = static_cast<CallLog *>(user_data);
    const std::string name = factorytest::ThreadName(log->threads);
    std::lock_guard lock(log->mutex);
    log->calls.emplace_back(param1, name);
    log->second_words.push_back(param2);
  }
};

TEST_F(BizFAFrameTest, InvokeNumbersCallsAndRunsThemInOrderOnTheProxyThread) {
  CallLog log{&threads(), {}, {}, {}};
  const intptr_t wide = intptr_t{0x12345678} << 16;  // pointer-sized words pass whole
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(frame().Invoke(&CallLog::Record, &log, i, wide + i, false), i);
  }
  ASSERT_TRUE(WaitUntil([&] { return log.Count() == 3; }));
  std::lock_guard lock(log.mutex);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(log.calls[i].first, i + 1);
    EXPECT_EQ(log.calls[i].second, kProxyName);
    EXPECT_EQ(log.second_words[i], wide + i + 1);
  }
}

TEST_F(BizFAFrameTest, OwnThreadCallsRunOnThreadsNamedByTheProcessCounter) {
  CallLog log{&threads(), {}, {}, {}};
  EXPECT_EQ(frame().Invoke(&CallLog::Record, &log, 1, 0, true), 1);
  EXPECT_EQ(frame().Invoke(&CallLog::Record, &log, 2, 0, false), 2);
  // Another invoker shares the counter.
  CBizFAProxyInvoker other(&root_);
  EXPECT_EQ(other.Invoke(&CallLog::Record, &log, 3, 0, true), 1);
  ASSERT_TRUE(WaitUntil([&] { return log.Count() == 3; }));
  {
    std::lock_guard lock(log.mutex);
    std::map<intptr_t, std::string> by_call(log.calls.begin(), log.calls.end());
    EXPECT_EQ(by_call[2], kProxyName);
    // Which invoker starts its single thread first is open; the names are not.
    std::set<std::string> singles{by_call[1], by_call[3]};
    EXPECT_EQ(singles, (std::set<std::string>{"CBizFAProxyInvoker::__Thread_SingleExecute - 1",
                                              "CBizFAProxyInvoker::__Thread_SingleExecute - 2"}));
  }
  // The single threads leave the registry when their call is done.
  EXPECT_TRUE(WaitUntil([&] {
    return FindThreadNamed(threads(), "CBizFAProxyInvoker::__Thread_SingleExecute - 1") == 0 &&
           FindThreadNamed(threads(), "CBizFAProxyInvoker::__Thread_SingleExecute - 2") == 0;
  }));
}

TEST_F(BizFAFrameTest, CallsFromManyThreadsAllRunOnceWithDistinctNumbers) {
  CallLog log{&threads(), {}, {}, {}};
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::vector<int>> numbers(kThreads);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        numbers[t].push_back(frame().Invoke(&CallLog::Record, &log, t * kEach + i, 0, false));
      }
    });
  }
  for (std::thread &t : posters) t.join();
  ASSERT_TRUE(WaitUntil([&] { return log.Count() == kThreads * kEach; }));
  std::set<int> all;
  for (const auto &n : numbers) all.insert(n.begin(), n.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  std::set<intptr_t> ran;
  for (const auto &[param, name] : log.calls) ran.insert(param);
  EXPECT_EQ(ran.size(), size_t{kThreads * kEach});
}

// The first call holds the proxy thread until the invoker refuses calls,
// which it does once its end has begun.
struct Blocker {
  CBizFAProxyInvoker *invoker;
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
  std::atomic<bool> saw_refusal{false};
  std::atomic<int> later_calls{0};

  static void Hold(void *user_data, intptr_t, intptr_t) {
    auto *self = static_cast<Blocker *>(user_data);
    self->entered = true;
    if (!WaitUntil([self] { return self->go.load(); })) return;
    // Calls queued meanwhile are dropped with the rest.
    self->saw_refusal =
        WaitUntil([self] { return self->invoker->Invoke(&Count, self, 0, 0, false) == 0; });
  }
  static void Count(void *user_data, intptr_t, intptr_t) {
    ++static_cast<Blocker *>(user_data)->later_calls;
  }
};

TEST_F(BizFAFrameTest, DestroyingTheInvokerDropsQueuedCallsAndEndsItsThread) {
  auto invoker = std::make_unique<CBizFAProxyInvoker>(&root_);
  Blocker blocker{invoker.get()};
  EXPECT_EQ(invoker->Invoke(&Blocker::Hold, &blocker, 0, 0, false), 1);
  ASSERT_TRUE(WaitUntil([&] { return blocker.entered.load(); }));
  ASSERT_EQ(invoker->Invoke(&Blocker::Count, &blocker, 0, 0, false), 2);
  ASSERT_EQ(invoker->Invoke(&Blocker::Count, &blocker, 0, 0, true), 3);
  const pid_t proxy = FindThreadNamed(threads(), kProxyName);
  EXPECT_NE(proxy, 0);
  blocker.go = true;

  auto destroyed = std::async(std::launch::async, [&] { invoker.reset(); });
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(blocker.saw_refusal);
  EXPECT_EQ(blocker.later_calls, 0) << "queued calls are dropped, not run";
  EXPECT_EQ(FindThreadNamed(threads(), kProxyName), 0);
  EXPECT_FALSE(factorytest::ProcessHasThread(proxy));
}

TEST_F(BizFAFrameTest, TracePrintsTheFormattedTextAndFlushes) {
  testing::internal::CaptureStdout();
  frame().Trace(&a_, "%s::%s at %d\n", "CTestMachine", "biz_fa_start", 0);
  frame().Trace(&a_, "%s", "100% plain\r\n");
  frame().Trace(nullptr, "no machine\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "CTestMachine::biz_fa_start at 0\n100% plain\r\nno machine\n");
}

TEST_F(BizFAFrameTest, TraceAndTheHooksHoldTheFrameLock) {
  // A thread holding the frame's lock (it is registered as "CBizFAFrame")
  // keeps Trace and the hooks waiting.
  plat::CsCore *core = nullptr;
  {
    LockArray all(locks(), LockArray::kRegistered);
    for (const LockInfo &info : all) {
      if (std::string(info.name) == "CBizFAFrame") core = info.cs;
    }
  }
  ASSERT_NE(core, nullptr);
  factorytest::Holder holder(*core, 1);
  holder.StartRaw();
  std::atomic<int> done{0};
  std::thread caller([&] {
    frame().OnMachineCall(&a_, 0, 1);
    frame().OnMachineTrace(nullptr);
    testing::internal::CaptureStdout();
    frame().Trace(&a_, "after the holder\n");
    testing::internal::GetCapturedStdout();
    done = 1;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(done.load(), 0);
  holder.Release();
  caller.join();
  EXPECT_EQ(done.load(), 1);
}

using RootSlot3 = testsupport::TempDirTest;

TEST_F(RootSlot3, IsOneFrameDestroyedWithTheRoot) {
  auto owned = testsupport::MakeTestClock(factorytest::kT0);
  auto root = std::make_unique<CStrovaRoot>(std::move(owned.owner));
  IBizFAFrame *frame = root->GetBizFAFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(root->GetBizFAFrame(), frame);
  EXPECT_EQ(frame->GetRoot(), root.get());
  ILockFactory *lock_factory = root->GetLockFactory();
  auto has_lock = [&](const char *name) {
    LockArray all(*lock_factory, LockArray::kRegistered);
    for (const LockInfo &info : all) {
      if (std::string(info.name) == name) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_lock("CBizFAFrame"));
  EXPECT_TRUE(has_lock("CBizFAProxyInvoker"));

  TestMachine a(nullptr), b(nullptr);
  a.AddRef();
  b.AddRef();
  EXPECT_NE(Post(*frame, a, b, 1, 3600 * 1000), 0u);
  root.reset();
  EXPECT_EQ(a.Refs(), 1) << "the root destroyed its frame, which dropped the message";
  EXPECT_EQ(b.Refs(), 1);
  EXPECT_FALSE(has_lock("CBizFAFrame"));
  EXPECT_FALSE(has_lock("CBizFAProxyInvoker"));
}

}  // namespace
}  // namespace bizfa_frame_test
