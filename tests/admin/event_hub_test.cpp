// The event hub: queue and notification, record copies and their release,
// the listener table, and dispatch with the lock released while listeners run.
#include "admin/event_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "md_packages/test_pkg.h"
#include "temp_dir.h"

namespace event_hub_test {
namespace {

// A copy of TestTexts' class whose record operations count what they do, so
// a test sees every record made and freed, and can make copies fail.
struct RecordCounts {
  std::atomic<int> made{0};
  std::atomic<int> freed{0};
  std::atomic<bool> fail_copy{false};
};
RecordCounts g_counts;

void *CountingNew() {
  void *record = md::class_of<TestTexts>().new_record();
  if (record) ++g_counts.made;
  return record;
}
void CountingDelete(void *record) {
  ++g_counts.freed;
  md::class_of<TestTexts>().delete_record(record);
}
bool CountingCopy(void *destination, const void *source) {
  if (g_counts.fail_copy) return false;
  return md::class_of<TestTexts>().copy_record(destination, source);
}

md::md_class MakeCountingClass() {
  md::md_class cls = md::class_of<TestTexts>();
  cls.new_record = &CountingNew;
  cls.delete_record = &CountingDelete;
  cls.copy_record = &CountingCopy;
  return cls;
}
const md::md_class kCounting = MakeCountingClass();

// What a listener saw of one event.
struct Seen {
  std::string who;
  int code = 0;
  const md::md_class *cls = nullptr;
  const void *record = nullptr;
  std::string name;  // TestTexts::name of the record, when there is one
  int freed_then = 0;
};

// Appends what it sees to a shared log, then runs an optional action.
class Recorder : public CEventListener {
 public:
  Recorder(std::string who, std::vector<Seen> *log, std::mutex *log_mutex)
      : who_(std::move(who)), log_(log), log_mutex_(log_mutex) {}
  void OnEvent(int code, const md::md_class *cls, const void *record) override {
    Seen seen{who_, code, cls, record, "", g_counts.freed.load()};
    if (record) seen.name = static_cast<const TestTexts *>(record)->name;
    {
      std::lock_guard<std::mutex> lock(*log_mutex_);
      log_->push_back(seen);
    }
    if (action) action(code);
  }
  std::function<void(int)> action;

 private:
  std::string who_;
  std::vector<Seen> *log_;
  std::mutex *log_mutex_;
};

class EventHubTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override { ResetCounts(); }
  static void ResetCounts() {
    g_counts.made = 0;
    g_counts.freed = 0;
    g_counts.fail_copy = false;
  }
  // The codes the log holds, in order.
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::vector<int> codes;
    for (const Seen &seen : log_) codes.push_back(seen.code);
    return codes;
  }
  std::vector<std::string> Whos() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::vector<std::string> whos;
    for (const Seen &seen : log_) whos.push_back(seen.who + ":" + std::to_string(seen.code));
    return whos;
  }
  Recorder MakeRecorder(const std::string &who) { return Recorder(who, &log_, &log_mutex_); }

  CEventHub hub_;
  std::mutex log_mutex_;
  std::vector<Seen> log_;
};

TEST_F(EventHubTest, PostsBeforeTheTargetWaitAndTheFirstDispatchDeliversAllInOrder) {
  Recorder main = MakeRecorder("main");
  hub_.RegisterRange(&main, 1, 34);
  EXPECT_TRUE(hub_.PostCode(EVT_INIT_OK));
  EXPECT_TRUE(hub_.PostCode(EVT_LOGIN_START));
  EXPECT_TRUE(hub_.PostCode(EVT_LOGIN_OK));
  EXPECT_EQ(hub_.QueuedCount(), 3u);

  std::atomic<int> notified{0};
  hub_.SetTarget([&] { ++notified; });
  EXPECT_EQ(notified, 0);  // setting the target tells nothing
  EXPECT_TRUE(hub_.PostCode(EVT_PRODUCER_START));
  EXPECT_EQ(notified, 1);

  hub_.Dispatch();
  EXPECT_EQ(Codes(),
            (std::vector<int>{EVT_INIT_OK, EVT_LOGIN_START, EVT_LOGIN_OK, EVT_PRODUCER_START}));
  EXPECT_EQ(hub_.QueuedCount(), 0u);
  hub_.Dispatch();  // a later notification finds the queue empty
  EXPECT_EQ(Codes().size(), 4u);

  // One notification per post; none once the target is cleared.
  hub_.PostCode(EVT_LOG_OUT);
  hub_.PostCode(EVT_LOG_OUT);
  EXPECT_EQ(notified, 3);
  hub_.SetTarget(nullptr);
  hub_.PostCode(EVT_LOG_OUT);
  EXPECT_EQ(notified, 3);
}

TEST_F(EventHubTest, TheNotifierRunsWithoutTheLock) {
  // A notifier that reads the hub from another thread would wait forever on a
  // lock the posting thread holds.
  size_t seen_queued = 0;
  hub_.SetTarget([&] { std::thread([&] { seen_queued = hub_.QueuedCount(); }).join(); });
  hub_.PostCode(EVT_INIT_OK);
  EXPECT_EQ(seen_queued, 1u);
}

struct RecordCase {
  const char *what;
  bool with_class;
  bool with_record;
  const char *delivered_name;  // null: no record delivered
};

TEST_F(EventHubTest, RecordsAreCopiedOrDefaultAndFreedOnceAfterTheListeners) {
  const RecordCase cases[] = {
      {"class and record: a copy", true, true, "source"},
      {"class, null record: a default record", true, false, ""},
      {"no class: the record is ignored", false, true, nullptr},
  };
  for (const RecordCase &c : cases) {
    SCOPED_TRACE(c.what);
    ResetCounts();
    log_.clear();
    Recorder listener = MakeRecorder("l");
    hub_.Register(&listener, {EVT_LOGIN_FAILED});
    TestTexts source;
    std::snprintf(source.name, sizeof source.name, "source");
    source.description = std::string(200, 'd');  // a heap text: a leak shows under ASan

    ASSERT_TRUE(hub_.Post(EVT_LOGIN_FAILED, c.with_class ? &kCounting : nullptr,
                          c.with_record ? &source : nullptr));
    std::snprintf(source.name, sizeof source.name, "changed");  // the hub holds its own copy
    hub_.Dispatch();

    ASSERT_EQ(log_.size(), 1u);
    const Seen &seen = log_[0];
    if (c.delivered_name) {
      EXPECT_EQ(seen.cls, &kCounting);
      ASSERT_NE(seen.record, nullptr);
      EXPECT_NE(seen.record, &source);
      EXPECT_EQ(seen.name, c.delivered_name);
      EXPECT_EQ(seen.freed_then, 0);  // alive while the listener ran
      EXPECT_EQ(g_counts.made, 1);
      EXPECT_EQ(g_counts.freed, 1);
    } else {
      EXPECT_EQ(seen.cls, nullptr);
      EXPECT_EQ(seen.record, nullptr);
      EXPECT_EQ(g_counts.made, 0);
      EXPECT_EQ(g_counts.freed, 0);
    }
    hub_.UnregisterAll(&listener);
  }
}

TEST_F(EventHubTest, RecordsWithoutListenersOrLeftQueuedAreFreedOnce) {
  {
    CEventHub hub;
    TestTexts source;
    source.description = std::string(200, 'x');
    hub.Post(EVT_MODULE_CHANGED, &kCounting, &source);  // nobody listens
    hub.Dispatch();
    EXPECT_EQ(g_counts.freed, 1);
    hub.Post(EVT_MODULE_CHANGED, &kCounting, &source);
    hub.Post(EVT_MODULE_CHANGED, &kCounting, nullptr);
    hub.PostCode(EVT_LOG_OUT);
  }  // the hub goes with two records queued
  EXPECT_EQ(g_counts.made, 3);
  EXPECT_EQ(g_counts.freed, 3);
}

TEST_F(EventHubTest, AFailedCopyQueuesNothingAndFreesItsRecord) {
  TestTexts source;
  source.description = std::string(200, 'x');
  g_counts.fail_copy = true;
  std::atomic<int> notified{0};
  hub_.SetTarget([&] { ++notified; });
  EXPECT_FALSE(hub_.Post(EVT_MODULE_CHANGED, &kCounting, &source));
  EXPECT_EQ(hub_.QueuedCount(), 0u);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(g_counts.made, 1);
  EXPECT_EQ(g_counts.freed, 1);
}

TEST_F(EventHubTest, ListenersAreCalledInRegistrationOrderOnceEach) {
  Recorder main = MakeRecorder("main");
  Recorder log = MakeRecorder("log");
  Recorder dialog = MakeRecorder("dialog");
  hub_.Register(&main, {EVT_INIT_OK, EVT_SUBMIT_START});
  hub_.RegisterRange(&log, 2, 32);
  hub_.Register(&dialog, {EVT_SUBMIT_START, EVT_SUBMIT_PROGRESS});
  hub_.Register(&main, {EVT_SUBMIT_START, EVT_SUBMIT_START});  // held already
  hub_.RegisterRange(&log, 5, 4);                              // empty range
  hub_.RegisterRange(&dialog, 34, 34);                         // held already

  for (int code : {EVT_INIT_OK, EVT_SUBMIT_START, EVT_SUBMIT_PROGRESS, EVT_PRODUCER_START}) {
    hub_.PostCode(code);
  }
  hub_.Dispatch();
  EXPECT_EQ(Whos(), (std::vector<std::string>{"main:2", "log:2", "main:11", "log:11", "dialog:11",
                                              "dialog:34"}));

  // Removing one listener of a code keeps the others' order; removing from a
  // code not held or not in the table changes nothing.
  log_.clear();
  hub_.Unregister(&log, {EVT_SUBMIT_START, EVT_SUBMIT_PROGRESS, 99});
  hub_.Unregister(&main, {});
  hub_.PostCode(EVT_SUBMIT_START);
  hub_.PostCode(EVT_INIT_OK);
  hub_.Dispatch();
  EXPECT_EQ(Whos(), (std::vector<std::string>{"main:11", "dialog:11", "main:2", "log:2"}));
  hub_.UnregisterAll(&main);
  hub_.UnregisterAll(&log);
  hub_.UnregisterAll(&dialog);
}

TEST_F(EventHubTest, UnregisterAllSilencesTheListenerAndKeepsTheTable) {
  Recorder log = MakeRecorder("log");
  Recorder main = MakeRecorder("main");
  hub_.RegisterRange(&log, 2, 32);
  hub_.Register(&log, {EVT_SUBMIT_PROGRESS});
  hub_.Register(&main, {EVT_LOGIN_OK});
  hub_.UnregisterAll(&log);
  for (int code : {EVT_INIT_OK, EVT_LOGIN_OK, EVT_WRITE_LOG, EVT_SUBMIT_PROGRESS}) {
    hub_.PostCode(code);
  }
  hub_.Dispatch();
  EXPECT_EQ(Whos(), (std::vector<std::string>{"main:4"}));

  // Registering again afterwards works as the first time.
  log_.clear();
  hub_.Register(&log, {EVT_LOGIN_OK});
  hub_.PostCode(EVT_LOGIN_OK);
  hub_.Dispatch();
  EXPECT_EQ(Whos(), (std::vector<std::string>{"main:4", "log:4"}));
}

TEST_F(EventHubTest, WhatAListenerPostsOrRegistersDuringAPassIsServedInThatPass) {
  Recorder main = MakeRecorder("main");
  Recorder late = MakeRecorder("late");
  hub_.Register(&main, {EVT_LOGIN_START, EVT_LOGIN_OK});
  main.action = [&](int code) {
    if (code != EVT_LOGIN_START) return;
    hub_.Post(EVT_LOGIN_OK, &kCounting, nullptr);
    hub_.Register(&late, {EVT_LOGIN_START});  // joins the vector being walked
  };
  hub_.PostCode(EVT_LOGIN_START);
  hub_.Dispatch();
  EXPECT_EQ(Whos(), (std::vector<std::string>{"main:3", "late:3", "main:4"}));
  EXPECT_EQ(hub_.QueuedCount(), 0u);
  EXPECT_EQ(g_counts.freed, 1);
  hub_.UnregisterAll(&main);
  hub_.UnregisterAll(&late);
}

TEST_F(EventHubTest, ANestedDispatchDeliversAndFreesEachEntryOnce) {
  Recorder main = MakeRecorder("main");
  hub_.RegisterRange(&main, 1, 34);
  bool nested = false;
  main.action = [&](int code) {
    if (code == EVT_INIT_OK && !nested) {
      nested = true;
      hub_.Dispatch();  // a modal loop inside a listener
    }
  };
  for (int code : {EVT_INIT_OK, EVT_LOGIN_START, EVT_LOGIN_OK})
    hub_.Post(code, &kCounting, nullptr);
  hub_.Dispatch();
  EXPECT_EQ(Codes(), (std::vector<int>{EVT_INIT_OK, EVT_LOGIN_START, EVT_LOGIN_OK}));
  EXPECT_EQ(g_counts.made, 3);
  EXPECT_EQ(g_counts.freed, 3);
}

TEST_F(EventHubTest, ManyThreadsPostsAreEachDeliveredOnceInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  constexpr int kTotal = kThreads * kPerThread;
  // Per thread, the sequence numbers in delivery order.
  std::vector<std::vector<int>> delivered(kThreads);
  std::atomic<int> delivered_count{0};
  class Collector : public CEventListener {
   public:
    explicit Collector(std::vector<std::vector<int>> *out, std::atomic<int> *count)
        : out_(out), count_(count) {}
    void OnEvent(int, const md::md_class *, const void *record) override {
      const auto *texts = static_cast<const TestTexts *>(record);
      (*out_)[texts->scalars.i_value].push_back(texts->scalars.l_value);
      ++*count_;
    }

   private:
    std::vector<std::vector<int>> *out_;
    std::atomic<int> *count_;
  } collector(&delivered, &delivered_count);
  hub_.Register(&collector, {EVT_SUBMIT_PROGRESS});

  // The dispatching thread runs a pass for each notification, as the GUI
  // thread's handler would.
  std::mutex wake_mutex;
  std::condition_variable wake;
  int pending = 0;
  std::atomic<int> notified{0};
  hub_.SetTarget([&] {
    ++notified;
    std::lock_guard<std::mutex> lock(wake_mutex);
    ++pending;
    wake.notify_one();
  });
  std::thread gui([&] {
    while (delivered_count < kTotal) {
      {
        std::unique_lock<std::mutex> lock(wake_mutex);
        wake.wait(lock, [&] { return pending > 0; });
        pending = 0;
      }
      hub_.Dispatch();
    }
  });

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      TestTexts record;
      record.scalars.i_value = t;
      for (int i = 0; i < kPerThread; ++i) {
        record.scalars.l_value = i;
        EXPECT_TRUE(hub_.Post(EVT_SUBMIT_PROGRESS, &kCounting, &record));
      }
    });
  }
  for (std::thread &poster : posters) poster.join();
  gui.join();

  std::vector<int> expected(kPerThread);
  for (int i = 0; i < kPerThread; ++i) expected[i] = i;
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(delivered[t], expected) << "thread " << t;
  EXPECT_EQ(notified, kTotal);
  EXPECT_EQ(g_counts.made, kTotal);
  EXPECT_EQ(g_counts.freed, kTotal);
  EXPECT_EQ(hub_.QueuedCount(), 0u);
}

TEST_F(EventHubTest, AListenerWaitingForAPostersMutexDoesNotBlockThatPost) {
  // The poster holds a mutex and posts while the dispatching listener waits
  // for that mutex. Were the listeners called under the hub's lock, the post
  // would wait for the pass and the pass for the mutex.
  std::mutex shared;
  std::latch poster_holds{1};
  std::latch listener_waits{1};
  Recorder main = MakeRecorder("main");
  main.action = [&](int code) {
    if (code != EVT_DATA_REFRESH_START) return;
    listener_waits.count_down();
    std::lock_guard<std::mutex> lock(shared);
  };
  hub_.Register(&main, {EVT_DATA_REFRESH_START, EVT_DATA_REFRESH_DONE});
  hub_.PostCode(EVT_DATA_REFRESH_START);

  std::thread poster([&] {
    std::unique_lock<std::mutex> held(shared);
    poster_holds.count_down();
    listener_waits.wait();
    EXPECT_TRUE(hub_.PostCode(EVT_DATA_REFRESH_DONE));
  });
  poster_holds.wait();
  hub_.Dispatch();  // returns only after the listener got the mutex
  poster.join();
  EXPECT_EQ(Codes(), (std::vector<int>{EVT_DATA_REFRESH_START, EVT_DATA_REFRESH_DONE}));
}

TEST(EventHubInstanceTest, EveryThreadReachesTheSameHub) {
  CEventHub *other = nullptr;
  std::thread([&] { other = &CEventHub::Instance(); }).join();
  EXPECT_EQ(&CEventHub::Instance(), other);
}

}  // namespace
}  // namespace event_hub_test
