// What the framework service tests share: a root on the test clock in a
// folder of its own, a look-up of the root's registered locks by name, and a
// hand-made md class whose records count their making and destroying, so a
// test can tell that each record was destroyed exactly once.
#pragma once

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <new>
#include <vector>

#include "md/md.h"
#include "strova/lock_factory.h"
#include "strova_root.h"
#include "temp_dir.h"
#include "test_clock.h"
#include "wait.h"

namespace servicetest {

constexpr time_t kT0 = 1700000000;

struct RootWithTestClock {
  testsupport::TempDir folder;
  testsupport::TestClock *clock;
  CStrovaRoot root;
  explicit RootWithTestClock(bool with_xml_factory = false, bool refuse_clock = false)
      : RootWithTestClock(testsupport::MakeTestClock(kT0), with_xml_factory, refuse_clock) {}

 private:
  RootWithTestClock(testsupport::OwnedTestClock owned, bool with_xml_factory, bool refuse)
      : clock(owned.clock),
        root((owned.clock->SetRefuseStart(refuse), std::move(owned.owner)), with_xml_factory) {}
};

// The sections the root's lock factory holds under `name`.
inline std::vector<plat::CsCore *> LocksNamed(IStrovaRoot &root, const char *name) {
  std::vector<plat::CsCore *> found;
  int n = 0;
  LockInfo *locks = root.GetLockFactory()->GetLocks(&n);
  for (int i = 0; i < n; ++i) {
    if (strcmp(locks[i].name, name) == 0) found.push_back(locks[i].cs);
  }
  root.GetLockFactory()->FreeMemory(locks);
  return found;
}

// Steps the clock from t0 one second at a time to t0 + seconds. After each
// tick a side thread runs side(second) once, and the next tick waits for it.
// The steps are ordered by relaxed counts on purpose: as for a real reader,
// nothing orders what side reads before the clock's later rewrites, so the
// thread sanitizer tree sees any race between the two. False when a tick or
// a side step did not happen.
inline bool StepClockWithSideThread(testsupport::TestClock &clock, time_t t0, int seconds,
                                    const std::function<void(int second)> &side) {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  std::atomic<int> wanted{0};
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::thread thread([&] {
    while (!stop.load(kRelaxed)) {
      const int next = done.load(kRelaxed);
      if (next >= wanted.load(kRelaxed)) {
        std::this_thread::yield();
        continue;
      }
      side(next + 1);
      done.fetch_add(1, kRelaxed);
    }
  });
  bool stepped = true;
  for (int second = 1; stepped && second <= seconds; ++second) {
    clock.SetNow(t0 + second);
    stepped = clock.Tick();
    wanted.store(second, kRelaxed);
    stepped = stepped && testsupport::WaitUntil([&] { return done.load(kRelaxed) >= second; });
  }
  stop.store(true);
  thread.join();
  return stepped;
}

// t as "YYYY-MM-DD hh:mm:ss" in UTC, the clock's date-time text.
inline std::string UtcDateTime(time_t t) {
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

}  // namespace servicetest

namespace countingrec {

struct Record {
  int value = 0;
};

struct Counts {
  std::atomic<int> made{0};
  std::atomic<int> destroyed{0};
  int live() const { return made.load() - destroyed.load(); }
};

// One set of counts per class object: a test takes as many classes as it
// needs (ClassA, ClassB) to tell their counts apart.
template <int N>
struct CountingClass {
  static Counts &counts() {
    static Counts c;
    return c;
  }
  static void *NewRecord() noexcept {
    auto *r = new (std::nothrow) Record;
    if (r) counts().made.fetch_add(1);
    return r;
  }
  static void DeleteRecord(void *r) noexcept {
    if (!r) return;
    counts().destroyed.fetch_add(1);
    delete static_cast<Record *>(r);
  }
  static bool CopyRecord(void *to, const void *from) noexcept {
    *static_cast<Record *>(to) = *static_cast<const Record *>(from);
    return true;
  }
  static const md::md_class &cls() {
    static const md::md_class c{nullptr,        N == 0 ? "Counted" : "CountedToo",
                                sizeof(Record), 0,
                                nullptr,        &NewRecord,
                                nullptr,        &DeleteRecord,
                                nullptr,        &CopyRecord};
    return c;
  }
};

using ClassA = CountingClass<0>;
using ClassB = CountingClass<1>;

}  // namespace countingrec
