/*
 * Tests a reentrant lock and its statistics. CriticalSection exposes a core with Enter, TryEnter,
 * Leave and Owner, and CsGuard and CsLock take the section for one scope. The checks fix three
 * rules. Owner reports the holder's kernel thread id and drops to zero only after the last Leave.
 * Only CsGuard updates the line, owner-change and entry counters read through Stat. Raw calls and
 * CsLock leave those counters alone.
 */
#include "platform/critical_section.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/thread.h"

namespace critical_section_test {
namespace {

// Snapshot of the three counters, compared as a whole so that one EXPECT_EQ checks them together.
struct Counts {
  int32_t last_line, thread_changes, entries;
  bool operator==(const Counts &) const = default;
};

// Each atomic is loaded separately, so the snapshot is not one instant; the tests only read while
// no other thread is inside the section.
Counts Read(const plat::CsCore &cs) {
  return {cs.Stat().last_line.load(), cs.Stat().thread_changes.load(), cs.Stat().entries.load()};
}

// Lets gtest print a failing Counts as "{line, changes, entries}".
void PrintTo(const Counts &c, std::ostream *os) {
  *os << "{" << c.last_line << ", " << c.thread_changes << ", " << c.entries << "}";
}

TEST(CriticalSection, OwnerIsKernelTidAndReentryKeepsIt) {
  plat::CriticalSection cs;
  EXPECT_EQ(cs.Core().Owner(), 0);
  cs.Core().Enter();
  cs.Core().Enter();
  EXPECT_EQ(cs.Core().Owner(), plat::CurrentThreadId());
  cs.Core().Leave();
  EXPECT_EQ(cs.Core().Owner(), plat::CurrentThreadId()) << "still held once";
  cs.Core().Leave();
  EXPECT_EQ(cs.Core().Owner(), 0);
}

TEST(CriticalSection, TryEnterFailsWhileAnotherThreadHoldsIt) {
  plat::CriticalSection cs;
  cs.Core().Enter();
  bool other_got_it = true;
  pid_t seen_owner = 0;
  // The attempt runs on a second thread while this thread holds the section, and the join comes
  // before the results are read.
  std::thread([&] {
    other_got_it = cs.Core().TryEnter();
    seen_owner = cs.Core().Owner();
  }).join();
  EXPECT_FALSE(other_got_it);
  EXPECT_EQ(seen_owner, plat::CurrentThreadId());
  cs.Core().Leave();
  // After Leave, the same attempt from another thread succeeds, and it leaves again so the section
  // ends free.
  std::thread([&] {
    other_got_it = cs.Core().TryEnter();
    if (other_got_it) cs.Core().Leave();
  }).join();
  EXPECT_TRUE(other_got_it);
}

TEST(CriticalSection, GuardCountsEntriesAndOwnerChanges) {
  plat::CriticalSection cs;
  // Before any guarded entry, last_line is -2.
  EXPECT_EQ(Read(cs.Core()), (Counts{-2, 0, 0})) << "never entered";
  {
    plat::CsGuard outer(cs, 42);
    EXPECT_EQ(Read(cs.Core()), (Counts{42, 1, 1})) << "a free section counts as a change";
    {
      // A guard without a line records -1, and re-entry by the owner adds an entry but no change.
      plat::CsGuard inner(cs);
      EXPECT_EQ(Read(cs.Core()), (Counts{-1, 1, 2})) << "owner re-entry is no change";
    }
    // Leaving the inner guard already sets last_line to 0, although the outer guard still holds.
    EXPECT_EQ(Read(cs.Core()).last_line, 0);
  }
  EXPECT_EQ(Read(cs.Core()), (Counts{0, 1, 2})) << "left";

  // The same thread again on a free section, then a second thread.
  { plat::CsGuard again(cs, 7); }
  std::thread([&] { plat::CsGuard other(cs, 9); }).join();
  // Trace: the guard with 7 on a free section gives (2 changes, 3 entries). The other thread's
  // guard with 9 gives (3, 4). Its leave sets the line back to 0.
  EXPECT_EQ(Read(cs.Core()), (Counts{0, 3, 4}));
}

TEST(CriticalSection, RawOperationsLeaveStatisticsAlone) {
  plat::CriticalSection cs;
  ASSERT_TRUE(cs.Core().TryEnter());
  cs.Core().Leave();
  { plat::CsLock lock(cs); }
  EXPECT_EQ(Read(cs.Core()), (Counts{-2, 0, 0}));
}

TEST(CriticalSection, SecondThreadWaitingOnGuardCountsAChange) {
  plat::CriticalSection cs;
  std::atomic<bool> waiting{false};
  std::thread other;
  {
    plat::CsGuard held(cs, 1);
    other = std::thread([&] {
      waiting = true;
      plat::CsGuard g(cs, 2);
    });
    while (!waiting) std::this_thread::yield();
  }
  other.join();
  EXPECT_EQ(Read(cs.Core()), (Counts{0, 2, 2}));
}

}  // namespace
}  // namespace critical_section_test
