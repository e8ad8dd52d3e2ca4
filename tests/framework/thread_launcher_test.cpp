/*
 * Tests the thread launcher that the root hands out. Each `Run` or `RunWithCode` call should make
 * a record with the class's new hook, copy the caller's source into it (or keep the defaults when
 * the source is null), and deliver it to a receiver on another thread, where the copy is later
 * deleted. `Rec` and its hooks count makes and deletes in global atomics. They also flag any copy
 * deleted before `Receiver` marked it seen. The fixture resets these counters, and
 * `ExpectAllCopiesGone` waits for the deletes to catch up with the makes. `Receiver` stores
 * deliveries under a mutex because they arrive on launcher threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "factory_test_support.h"
#include "platform/thread.h"
#include "strova/thread_launcher.h"
#include "thread_launcher.h"
#include "wait.h"

namespace thread_launcher_test {
namespace {

using factorytest::FactoryTest;
using testsupport::WaitUntil;

// A record class that counts its records and notices a copy destroyed before
// its receiver saw it, or destroyed twice.
struct Rec {
  int value;
  char text[24];
  bool seen;
  // `NewRec` sets this to `kAlive` and `DeleteRec` clears it, so a record whose marker differs at
  // delete time is counted as unseen.
  uint32_t alive;
};
constexpr uint32_t kAlive = 0x5eed5eed;
constexpr int kDefaultValue = 42;

std::atomic<int> g_made{0};
std::atomic<int> g_deleted{0};
std::atomic<int> g_deleted_unseen{0};
// When set, `NewRec` returns null, so the launcher's record-making step fails on demand.
std::atomic<bool> g_refuse_new{false};
// When set, `CopyRec` returns false, so the copy step fails on demand.
std::atomic<bool> g_refuse_copy{false};

void *NewRec() {
  if (g_refuse_new) return nullptr;
  // Made through `unique_ptr` and released, so that the `unique_ptr` in `DeleteRec` frees it with
  // the matching delete.
  Rec *r = std::make_unique<Rec>().release();
  r->value = kDefaultValue;
  std::strcpy(r->text, "default");
  r->seen = false;
  r->alive = kAlive;
  ++g_made;
  return r;
}
void DeleteRec(void *p) {
  std::unique_ptr<Rec> r(static_cast<Rec *>(p));
  // A copy counts as unseen when `Receiver::Take` never set `seen`, or when the marker no longer
  // holds `kAlive`.
  if (r->alive != kAlive || !r->seen) ++g_deleted_unseen;
  r->alive = 0;
  ++g_deleted;
}
// Only `value` and `text` are copied, so `seen` and `alive` keep what `NewRec` set. A copy
// therefore starts unseen even if its source was not.
bool CopyRec(void *dst, const void *src) {
  if (g_refuse_copy) return false;
  auto *d = static_cast<Rec *>(dst);
  auto *s = static_cast<const Rec *>(src);
  d->value = s->value;
  std::memcpy(d->text, s->text, sizeof d->text);
  return true;
}

// The class description passed to the launcher, with `NewRec`, `DeleteRec` and `CopyRec` as its
// hooks and the other slots null or zero.
const md::md_class kRecClass = {nullptr, "Rec",   sizeof(Rec), 0,       nullptr,
                                &NewRec, nullptr, &DeleteRec,  nullptr, &CopyRec};

struct Delivery {
  bool with_code;
  int code;
  const md::md_class *cls;
  int value;
  std::string text;
  // Thread the receiver ran on, compared with the caller's thread to show the work moved.
  pid_t thread;
};

class Receiver final : public IRecordReceiver {
 public:
  void OnRecord(const md::md_class *cls, void *record) override { Take(false, 0, cls, record); }
  void OnRecordWithCode(int code, const md::md_class *cls, void *record) override {
    Take(true, code, cls, record);
  }
  std::vector<Delivery> Deliveries() {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  size_t Count() { return Deliveries().size(); }

 private:
  // Value and text are copied into the delivery before `seen` is set, so the delivery keeps its
  // data after the record is deleted.
  void Take(bool with_code, int code, const md::md_class *cls, void *record) {
    auto *r = static_cast<Rec *>(record);
    {
      std::lock_guard lock(mutex_);
      deliveries_.push_back({with_code, code, cls, r->value, r->text, plat::CurrentThreadId()});
    }
    // `DeleteRec` checks this flag, so a copy deleted before this line shows up in
    // `g_deleted_unseen`.
    r->seen = true;
  }
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
};

class ThreadLauncher : public FactoryTest {
 protected:
  // The counters are globals shared by every test, so each test resets them here to start from
  // zero.
  ThreadLauncher() {
    g_made = 0;
    g_deleted = 0;
    g_deleted_unseen = 0;
    g_refuse_new = false;
    g_refuse_copy = false;
  }
  // Every copy made is destroyed once, after its receiver saw it.
  void ExpectAllCopiesGone(int made) {
    // Deletes happen on launcher threads after delivery, so the count is awaited rather than read
    // at once.
    EXPECT_TRUE(WaitUntil([&] { return g_deleted.load() == made; }))
        << g_deleted.load() << " of " << made;
    EXPECT_EQ(g_made.load(), made);
    EXPECT_EQ(g_deleted_unseen.load(), 0);
  }
  IThreadLauncher &launcher() { return *root_.GetThreadLauncher(); }
  Receiver receiver_;
};

TEST_F(ThreadLauncher, NullSourceHandsOverADefaultRecord) {
  // With a null source, the delivery must hold `NewRec`'s defaults, 42 and "default".
  ASSERT_EQ(launcher().Run(&receiver_, &kRecClass, nullptr), 0);
  ASSERT_TRUE(WaitUntil([&] { return receiver_.Count() == 1; }));
  const Delivery d = receiver_.Deliveries()[0];
  EXPECT_EQ(d.value, kDefaultValue);
  EXPECT_EQ(d.text, "default");
  ExpectAllCopiesGone(1);
}

TEST_F(ThreadLauncher, SourceFreedAtOnceArrivesWholeOnAnotherThreadInTheRightSlot) {
  struct Case {
    bool with_code;
    int code;
  } cases[] = {{false, 0}, {true, 7}, {true, -3}};
  for (const Case &c : cases) {
    auto src = std::make_unique<Rec>();
    src->value = 1000 + c.code;
    std::strcpy(src->text, "from the caller");
    const int rc = c.with_code ? launcher().RunWithCode(&receiver_, c.code, &kRecClass, src.get())
                               : launcher().Run(&receiver_, &kRecClass, src.get());
    ASSERT_EQ(rc, 0);
    // The source is scribbled and freed as soon as the call returns. A delivery with the right
    // text therefore shows the copy was made before the call returned.
    std::memset(src.get(), 0xAB, sizeof(Rec));  // scribbled, then freed
    src.reset();
  }
  ASSERT_TRUE(WaitUntil([&] { return receiver_.Count() == std::size(cases); }));
  for (const Case &c : cases) {
    bool found = false;
    for (const Delivery &d : receiver_.Deliveries()) {
      // Deliveries are matched by their code slot, because the three runs may arrive in any order.
      if (d.with_code != c.with_code || d.code != c.code) continue;
      found = true;
      EXPECT_EQ(d.cls, &kRecClass);
      EXPECT_EQ(d.value, 1000 + c.code);
      EXPECT_EQ(d.text, "from the caller");
      EXPECT_NE(d.thread, plat::CurrentThreadId());
    }
    EXPECT_TRUE(found) << c.with_code << ' ' << c.code;
  }
  ExpectAllCopiesGone(std::size(cases));
}

TEST_F(ThreadLauncher, EightThreadsOfFiftyRunsDeleteEachCopyOnceAfterItsReceiver) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 50;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        // The source lives on this thread's stack and goes away at the end of each loop pass.
        Rec src{};
        // Values are unique across threads: t*50+i spans 0 to 399, so thread 3, run 7 gives 157.
        // The `got` vector below then catches duplicates and gaps.
        src.value = t * kRuns + i;
        const int rc = i % 2 ? launcher().RunWithCode(&receiver_, t, &kRecClass, &src)
                             : launcher().Run(&receiver_, &kRecClass, &src);
        refused += rc != 0;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  ExpectAllCopiesGone(kThreads * kRuns);
  std::vector<bool> got(kThreads * kRuns, false);
  for (const Delivery &d : receiver_.Deliveries()) {
    ASSERT_GE(d.value, 0);
    ASSERT_LT(d.value, kThreads * kRuns);
    EXPECT_FALSE(got[d.value]) << d.value;
    got[d.value] = true;
  }
  for (size_t v = 0; v < got.size(); ++v) EXPECT_TRUE(got[v]) << v;
}

// Each refusal gives -1, runs nothing and leaves no copy behind.
TEST_F(ThreadLauncher, RefusalsRunNothingAndLeakNothing) {
  const md::md_class no_copy = {nullptr, "NoCopy", sizeof(Rec), 0,       nullptr,
                                &NewRec, nullptr,  &DeleteRec,  nullptr, nullptr};
  // A launcher whose thread-start function returns a default `plat::Thread`, used for the "thread
  // not started" cases.
  CThreadLauncher failing_start(&root_, [](plat::ThreadProc, void *) { return plat::Thread(); });
  Rec src{};
  struct Case {
    const char *what;
    IThreadLauncher *launcher;
    IRecordReceiver *receiver;
    const md::md_class *cls;
    const void *src;
    bool refuse_new;
    bool refuse_copy;
  } cases[] = {
      {"null receiver", &launcher(), nullptr, &kRecClass, &src, false, false},
      {"null class", &launcher(), &receiver_, nullptr, &src, false, false},
      {"record not made", &launcher(), &receiver_, &kRecClass, &src, true, false},
      {"copy refused", &launcher(), &receiver_, &kRecClass, &src, false, true},
      {"class without a copy", &launcher(), &receiver_, &no_copy, &src, false, false},
      {"thread not started", &failing_start, &receiver_, &kRecClass, &src, false, false},
      {"thread not started, null source", &failing_start, &receiver_, &kRecClass, nullptr, false,
       false},
  };
  for (const Case &c : cases) {
    g_refuse_new = c.refuse_new;
    g_refuse_copy = c.refuse_copy;
    EXPECT_EQ(c.launcher->Run(c.receiver, c.cls, c.src), -1) << c.what;
    EXPECT_EQ(c.launcher->RunWithCode(c.receiver, 5, c.cls, c.src), -1) << c.what;
    // After each refused pair of calls, every copy made so far must already be deleted.
    EXPECT_EQ(g_deleted.load(), g_made.load()) << c.what;
  }
  // Refused copies were never handed to a receiver; they were not "seen".
  EXPECT_EQ(g_deleted_unseen.load(), g_deleted.load());
  // A launch after the refusals still works, so nothing was left half-done.
  g_refuse_new = false;
  g_refuse_copy = false;
  // Taken before the launch, so the wait counts only the copy this launch makes.
  const int before = g_made.load();
  ASSERT_EQ(launcher().Run(&receiver_, &kRecClass, &src), 0);
  EXPECT_TRUE(WaitUntil([&] { return g_deleted.load() == before + 1; }));
  EXPECT_EQ(receiver_.Count(), 1u);
}

TEST_F(ThreadLauncher, RootGivesOneLauncher) {
  IThreadLauncher *launcher = root_.GetThreadLauncher();
  ASSERT_NE(launcher, nullptr);
  // A second call must return the same launcher.
  EXPECT_EQ(root_.GetThreadLauncher(), launcher);
}

}  // namespace
}  // namespace thread_launcher_test
