/*
 * Checks the lock factory's registry, its dead-lock checker and its text reports through a fixture
 * that supplies a root with locks(), threads(), a settable clock_ and root_. Sections are keyed by
 * their core's address: the registered list comes back sorted by that address, while the watched
 * list keeps the order in which locks were chosen or registered. The thread factory registers a
 * section of its own named "CThreadFactory" once threads() is called, so counts in these tests
 * include it. The checker is started by StartDeadLockCheck or by EnableDeadLockCheck with at least
 * one matching choice, and it runs until StopDeadLockCheck or root_.RequestStop(). While it runs,
 * unregistered sections stay alive until a later pass purges them; a lock held past its time-out
 * writes reports and ends the process.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.h"
#include "factory_test_support.h"
#include "lock_factory.h"

namespace lock_factory_test {
namespace {

using factorytest::CrLfLines;
using factorytest::FactoryTest;
using factorytest::Holder;
using factorytest::kCheckerName;
using factorytest::kT0;
using factorytest::LockArray;
using factorytest::PadRight;
using factorytest::WaitForFreshPass;
using factorytest::WaitUntil;

// Keeps the array's own iteration order, so comparing the vectors checks order as well as content.
std::vector<std::string> Names(const LockArray &a) {
  std::vector<std::string> names;
  for (const LockInfo &info : a) names.push_back(info.name);
  return names;
}

// Value-initialised first, so any field not set here is zero; snprintf cuts a long name to the
// field size and always ends it with a terminator.
LockCheckSpec Choice(plat::CsCore *cs, const char *name, int flags, int timeout_ms) {
  LockCheckSpec choice{};
  choice.cs = cs;
  snprintf(choice.name, sizeof choice.name, "%s", name);
  choice.flags = flags;
  choice.timeout_ms = timeout_ms;
  return choice;
}

using LockFactoryTest = FactoryTest;

TEST_F(LockFactoryTest, RegisterDuplicateAndUnregister) {
  threads();  // its section is part of every registry
  // Forty characters go in and thirty-one come out: the stored name is cut so that byte 31 stays
  // the terminator.
  const std::string name40(40, 'n');
  struct Case {
    const char *given;
    int timeout_s;
    std::string stored;
    int timeout_ms;
  } cases[] = {
      {"alpha", 5, "alpha", 5000},
      {name40.c_str(), 1, std::string(31, 'n'), 1000},
      {"exactly thirty-one characters..", 0, "exactly thirty-one characters..", 0},
      {nullptr, 7, "", 7000},
  };
  std::vector<plat::CriticalSection> sections(std::size(cases));
  // Keyed by address, so each record can be looked up whatever order the registry returns.
  std::map<plat::CsCore *, const Case *> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(locks().RegisterLock(sections[i].Ref(), cases[i].given, cases[i].timeout_s)) << i;
    expected[sections[i].Key()] = &cases[i];
  }
  // A second registration of an address keeps the first record.
  EXPECT_FALSE(locks().RegisterLock(sections[0].Ref(), "other name", 9));
  // A default CsRef holds no section, so it cannot be registered.
  EXPECT_FALSE(locks().RegisterLock(plat::CsRef(), "no section", 5));

  {
    LockArray all(locks(), LockArray::kRegistered);
    // The extra record is the thread factory's own section, registered by threads() above.
    ASSERT_EQ(all.count(), static_cast<int>(std::size(cases)) + 1);
    // std::less gives a total order on pointers to unrelated objects, which the built-in < does
    // not promise.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const LockInfo &a, const LockInfo &b) {
      return std::less<plat::CsCore *>()(a.cs, b.cs);
    }));
    int own = 0;
    for (const LockInfo &info : all) {
      EXPECT_EQ(info.name[31], '\0');
      auto it = expected.find(info.cs);
      // Any record not made by this test must be the thread factory's, with its 5 s stored as 5000
      // ms.
      if (it == expected.end()) {
        EXPECT_STREQ(info.name, "CThreadFactory");
        EXPECT_EQ(info.timeout_ms, 5000);
        ++own;
        continue;
      }
      EXPECT_EQ(info.name, it->second->stored);
      EXPECT_EQ(info.timeout_ms, it->second->timeout_ms);
    }
    // Exactly one foreign record: the factory's section is not registered twice.
    EXPECT_EQ(own, 1);
  }

  // With the checker off, the registry's reference goes at once.
  std::weak_ptr<plat::CsCore> gone;
  {
    plat::CriticalSection transient;
    // The weak pointer watches the core without keeping it alive, so expiry shows when the
    // registry drops its reference.
    gone = transient.Ref();
    ASSERT_TRUE(locks().RegisterLock(transient.Ref(), "transient", 5));
  }
  // The section object is gone, but the registry still holds the core.
  EXPECT_FALSE(gone.expired());
  // lock() makes a temporary strong reference that ends with this statement, so the next check
  // sees only the registry's release.
  EXPECT_TRUE(locks().UnregisterLock(gone.lock().get()));
  EXPECT_TRUE(gone.expired());

  EXPECT_TRUE(locks().UnregisterLock(sections[1].Key()));
  // A second unregister of the same address fails, as do unknown and null addresses below.
  EXPECT_FALSE(locks().UnregisterLock(sections[1].Key()));
  plat::CriticalSection stranger;
  EXPECT_FALSE(locks().UnregisterLock(stranger.Key()));
  EXPECT_FALSE(locks().UnregisterLock(nullptr));
  LockArray after(locks(), LockArray::kRegistered);
  // Four cases plus the factory's section, minus the one just removed: 4 + 1 - 1 = 4.
  EXPECT_EQ(after.count(), static_cast<int>(std::size(cases)));
  for (const LockInfo &info : after) EXPECT_NE(info.cs, sections[1].Key());

  LockArray watched(locks(), LockArray::kWatched);
  // The checker was never started, so there is no watched list at all rather than an empty one.
  EXPECT_TRUE(watched.null());
  EXPECT_EQ(watched.count(), 0);
}

TEST_F(LockFactoryTest, WatchedListKeepsInsertionOrder) {
  std::vector<plat::CriticalSection> sections(4);
  const char *names[] = {"w0", "w1", "w2", "w3"};
  for (size_t i = 0; i < sections.size(); ++i) {
    ASSERT_TRUE(locks().RegisterLock(sections[i].Ref(), names[i], 5));
  }
  // The choices name the locks against their address order.
  std::vector<size_t> order(sections.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices by descending address, so the choices run against the registry's order; a
  // watched list that sorted by address would fail the comparison below.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::less<plat::CsCore *>()(sections[b].Key(), sections[a].Key());
  });
  std::vector<LockCheckSpec> choices;
  std::vector<std::string> chosen;
  for (size_t i : order) {
    // Flags 0 means the spec is matched by address alone, so the empty name is ignored.
    choices.push_back(Choice(sections[i].Key(), "", 0, 0));
    chosen.push_back(names[i]);
  }
  ASSERT_TRUE(
      locks().EnableDeadLockCheck(choices.data(), static_cast<int>(choices.size()), nullptr));
  EXPECT_EQ(Names(LockArray(locks(), LockArray::kWatched)), chosen);
  ASSERT_TRUE(locks().StopDeadLockCheck());
  // Stopping the checker discards the watched list.
  EXPECT_TRUE(LockArray(locks(), LockArray::kWatched).null());

  // Watching everything starts from the registry and appends newcomers.
  ASSERT_TRUE(locks().StartDeadLockCheck(nullptr));
  // Watching everything copies the registry in its address order; later registrations are
  // appended, not sorted into place.
  std::vector<std::string> expected = Names(LockArray(locks(), LockArray::kRegistered));
  EXPECT_EQ(Names(LockArray(locks(), LockArray::kWatched)), expected);
  plat::CriticalSection late;
  ASSERT_TRUE(locks().RegisterLock(late.Ref(), "late", 5));
  expected.push_back("late");
  EXPECT_EQ(Names(LockArray(locks(), LockArray::kWatched)), expected);
  // Unregistering removes the lock from the watched list too, leaving the others in their order.
  ASSERT_TRUE(locks().UnregisterLock(sections[2].Key()));
  expected.erase(std::find(expected.begin(), expected.end(), "w2"));
  EXPECT_EQ(Names(LockArray(locks(), LockArray::kWatched)), expected);
  EXPECT_TRUE(locks().StopDeadLockCheck());
}

TEST_F(LockFactoryTest, UnmatchedChoicesArePrintedAndLeaveCheckerOff) {
  plat::CriticalSection alpha;
  ASSERT_TRUE(locks().RegisterLock(alpha.Ref(), "alpha", 5));
  // An address that belongs to no registered section.
  auto *far = reinterpret_cast<plat::CsCore *>(uintptr_t{0x7F0011223344});
  // Each spec fails for a different reason; the printed masks below show LOCK_SPEC_BY_NAME as 1
  // and LOCK_SPEC_TIMEOUT as 2.
  const LockCheckSpec choices[] = {
      Choice(far, "", 0, 0),
      Choice(nullptr, "Alpha", LOCK_SPEC_BY_NAME, 0),  // names match case-sensitively
      Choice(alpha.Key(), "beta", LOCK_SPEC_BY_NAME | LOCK_SPEC_TIMEOUT, 100),
      Choice(far, "alpha", LOCK_SPEC_TIMEOUT, 100),  // bit 0 off: found by address only
  };
  // Formats the address in upper-case hex with no prefix, the form the checker prints.
  const std::string alpha_ptr = [&] {
    char text[32];
    snprintf(text, sizeof text, "%llX",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(alpha.Key())));
    return std::string(text);
  }();
  testsupport::CaptureConsole();
  const bool started =
      locks().EnableDeadLockCheck(choices, static_cast<int>(std::size(choices)), nullptr);
  const std::string printed = testsupport::CapturedConsole();
  // No spec matched, so the checker stays off.
  EXPECT_FALSE(started);
  const std::string prefix = "can't find lock when enable dead lock, lock data: ptr = ";
  // One line per unmatched spec, in spec order, each giving the address (0 for null), name and
  // flags; the time-out is not printed.
  EXPECT_EQ(printed, prefix + "7F0011223344, name = , mask = 0\n" +  //
                         prefix + "0, name = Alpha, mask = 1\n" +    //
                         prefix + alpha_ptr + ", name = beta, mask = 3\n" + prefix +
                         "7F0011223344, name = alpha, mask = 2\n");
  EXPECT_TRUE(LockArray(locks(), LockArray::kWatched).null());
  // Stop reports false when the checker is not running.
  EXPECT_FALSE(locks().StopDeadLockCheck());
  // A null array or a zero count is refused.
  EXPECT_FALSE(locks().EnableDeadLockCheck(nullptr, 3, nullptr));
  EXPECT_FALSE(locks().EnableDeadLockCheck(choices, 0, nullptr));

  // Still off: an unregistered section is not kept back.
  std::weak_ptr<plat::CsCore> gone;
  {
    plat::CriticalSection transient;
    gone = transient.Ref();
    ASSERT_TRUE(locks().RegisterLock(transient.Ref(), "transient", 5));
    ASSERT_TRUE(locks().UnregisterLock(transient.Key()));
  }
  // Because the checker is off, unregistering dropped the registry's reference at once.
  EXPECT_TRUE(gone.expired());
}

TEST_F(LockFactoryTest, MatchingChoiceStartsCheckerOnce) {
  plat::CriticalSection first, second, twin_a, twin_b;
  ASSERT_TRUE(locks().RegisterLock(first.Ref(), "first", 5));
  ASSERT_TRUE(locks().RegisterLock(second.Ref(), "second", 2));
  ASSERT_TRUE(locks().RegisterLock(twin_a.Ref(), "twin", 3));
  ASSERT_TRUE(locks().RegisterLock(twin_b.Ref(), "twin", 4));
  // Names are matched by scanning the address-sorted registry, so the lower of the two twin
  // addresses is taken.
  plat::CsCore *twin_first = std::min(twin_a.Key(), twin_b.Key(), std::less<plat::CsCore *>());
  auto *far = reinterpret_cast<plat::CsCore *>(uintptr_t{0x7F0011223344});
  struct Case {
    const char *what;
    LockCheckSpec choice;
    plat::CsCore *cs;
    int timeout_ms;
  } cases[] = {
      {"by name", Choice(far, "first", LOCK_SPEC_BY_NAME, 777), first.Key(), 5000},
      {"by name, own time-out", Choice(far, "first", LOCK_SPEC_BY_NAME | LOCK_SPEC_TIMEOUT, 777),
       first.Key(), 777},
      {"by address", Choice(second.Key(), "first", 0, 777), second.Key(), 2000},
      {"by address, own time-out", Choice(second.Key(), "", LOCK_SPEC_TIMEOUT, 250), second.Key(),
       250},
      {"shared name: first in address order", Choice(nullptr, "twin", LOCK_SPEC_BY_NAME, 0),
       twin_first, twin_first == twin_a.Key() ? 3000 : 4000},
  };
  // Put first to show that an unmatched spec is only printed and does not stop a later match from
  // starting the checker.
  const LockCheckSpec unmatched = Choice(far, "nobody", LOCK_SPEC_BY_NAME, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const LockCheckSpec choices[] = {unmatched, c.choice};
    testsupport::CaptureConsole();
    ASSERT_TRUE(locks().EnableDeadLockCheck(choices, 2, nullptr));
    // Throws away the line printed for the unmatched spec.
    testsupport::CapturedConsole();
    {
      LockArray watched(locks(), LockArray::kWatched);
      ASSERT_EQ(watched.count(), 1);
      EXPECT_EQ(watched.begin()->cs, c.cs);
      EXPECT_EQ(watched.begin()->timeout_ms, c.timeout_ms);
    }
    // While the checker runs, further enable or start calls fail.
    EXPECT_FALSE(locks().EnableDeadLockCheck(&c.choice, 1, nullptr));
    EXPECT_FALSE(locks().StartDeadLockCheck(nullptr));
    EXPECT_TRUE(locks().StopDeadLockCheck());
    // Stop succeeds once, then reports false because nothing is running.
    EXPECT_FALSE(locks().StopDeadLockCheck());
  }
  // The registered time-out is untouched by a choice's.
  for (const LockInfo &info : LockArray(locks(), LockArray::kRegistered)) {
    if (info.cs == first.Key()) {
      EXPECT_EQ(info.timeout_ms, 5000);
    } else if (info.cs == second.Key()) {
      EXPECT_EQ(info.timeout_ms, 2000);
    }
  }
}

TEST_F(LockFactoryTest, ReportShowsEachLockState) {
  plat::CriticalSection never, left, by_registered, by_stranger;
  ASSERT_TRUE(locks().RegisterLock(never.Ref(), "never entered", 5));
  ASSERT_TRUE(locks().RegisterLock(left.Ref(), "left behind", 5));
  ASSERT_TRUE(locks().RegisterLock(by_registered.Ref(), "held by a named thread", 5));
  ASSERT_TRUE(locks().RegisterLock(by_stranger.Ref(), "held by a stranger", 5));
  { plat::CsGuard guard(left, 42); }
  // Held with code 1234 by a thread registered under "lock holder", so its owner is named in the
  // report.
  Holder named(by_registered.Core(), 1234);
  named.StartRegistered(threads(), "lock holder");
  // Held by a thread the thread factory does not know, so the owner name is empty, and code -1
  // prints as "code not set".
  Holder stranger(by_stranger.Core(), -1);
  stranger.StartRaw();

  ASSERT_TRUE(locks().WriteLockReport("lock report.txt", false));
  const std::vector<std::string> lines = CrLfLines(testsupport::ReadFile("lock report.txt"));

  // Names are padded to 32 columns and counts to a fixed width.
  const std::string never_line = "lock: " + PadRight("never entered", 32) +
                                 " free.\tlast line: never entry,    "
                                 "thread change:          0,    total entry:          0";
  const std::string left_line = "lock: " + PadRight("left behind", 32) +
                                " free.\tlast line: left already,    "
                                "thread change:          1,    total entry:          1";
  const std::string named_line = "lock: " + PadRight("held by a named thread", 32) +
                                 " owner: " + std::to_string(named.tid()) +
                                 "(lock holder). last line:       1234,    "
                                 "thread change:          1,    total entry:          1";
  const std::string stranger_line = "lock: " + PadRight("held by a stranger", 32) +
                                    " owner: " + std::to_string(stranger.tid()) +
                                    "(). last line: code not set,    "
                                    "thread change:          1,    total entry:          1";
  const std::map<plat::CsCore *, std::string> expected = {
      {never.Key(), never_line},
      {left.Key(), left_line},
      {by_registered.Key(), named_line},
      {by_stranger.Key(), stranger_line},
  };
  // One line per registered lock, in address order.
  LockArray all(locks(), LockArray::kRegistered);
  // Four locks here plus the thread factory's section.
  ASSERT_EQ(all.count(), 5);
  // Two header lines, "total: 5" and a blank, then one line per lock.
  ASSERT_EQ(lines.size(), 2u + 5u);
  EXPECT_EQ(lines[0], "total: 5");
  EXPECT_EQ(lines[1], "");
  // Report lines are walked in step with the address-sorted registry.
  size_t i = 2;
  for (const LockInfo &info : all) {
    const std::string &line = lines[i++];
    auto it = expected.find(info.cs);
    if (it == expected.end()) {
      // The thread factory's own section, with whatever counts it has.
      EXPECT_EQ(line.rfind("lock: " + PadRight("CThreadFactory", 32) + " free.\t", 0), 0u) << line;
    } else {
      EXPECT_EQ(line, it->second);
    }
  }
  named.Release();
  stranger.Release();
}

// A report makes nothing: on a fresh root it lists and counts only the locks
// registered there, and a held lock's owner is named only through a thread
// factory that already exists (none here, so the name stays empty).
TEST_F(LockFactoryTest, FirstReportOfAFreshRootListsOnlyRegisteredLocks) {
  struct Case {
    const char *name;
    int locks;  // registered as "lock 0", "lock 1", ...
    bool hold_first;
  } cases[] = {
      {"nothing registered", 0, false},
      {"one free lock", 1, false},
      {"a held lock and a free one", 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new root with its own clock; nothing has asked it for a thread factory yet.
    CStrovaRoot root(testsupport::MakeTestClock(kT0).owner);
    ILockFactory &fresh = *root.GetLockFactory();
    std::vector<plat::CriticalSection> sections(static_cast<size_t>(c.locks));
    std::map<plat::CsCore *, std::string> names;
    for (int i = 0; i < c.locks; ++i) {
      const std::string name = "lock " + std::to_string(i);
      ASSERT_TRUE(fresh.RegisterLock(sections[i].Ref(), name.c_str(), 5));
      names[sections[i].Key()] = name;
    }
    // Only the last case holds a lock, on a raw thread, with code 7.
    std::optional<Holder> holder;
    if (c.hold_first) {
      holder.emplace(sections[0].Core(), 7);
      holder->StartRaw();
    }

    ASSERT_TRUE(fresh.WriteLockReport("first report.txt", false));
    // Writing the report did not make a thread factory appear.
    EXPECT_EQ(root.FindThreadFactory(), nullptr);
    const std::vector<std::string> lines = CrLfLines(testsupport::ReadFile("first report.txt"));
    ASSERT_EQ(lines.size(), 2u + names.size());
    EXPECT_EQ(lines[0], "total: " + std::to_string(c.locks));
    size_t i = 2;
    // The map orders its keys with std::less, the same address order the report uses.
    for (const auto &[core, name] : names) {
      const std::string &line = lines[i++];
      const std::string state =
          holder && core == sections[0].Key()
              ? " owner: " + std::to_string(holder->tid()) + "(). last line:          7,"
              : " free.\tlast line: never entry,";
      EXPECT_EQ(line.rfind("lock: " + PadRight(name, 32) + state, 0), 0u) << line;
    }
    for (const std::string &line : lines) {
      // No line mentions the factory's section, because no factory exists on this root.
      EXPECT_EQ(line.find("CThreadFactory"), std::string::npos) << line;
    }
  }
}

TEST_F(LockFactoryTest, ReportCreatesFoldersAndFailsOnUnwritablePath) {
  // Registers the factory's section, so every written report counts two locks.
  threads();
  plat::CriticalSection section;
  ASSERT_TRUE(locks().RegisterLock(section.Ref(), "only", 5));
  { std::ofstream("blocker") << "a file, not a folder"; }
  // Writing a report to an existing folder's own path fails.
  std::filesystem::create_directory("a folder");
  struct Case {
    const char *path;
    bool written;
  } cases[] = {
      {"plain.txt", true},
      {"one/two/three/nested report.txt", true},
      {"./deadlock/locker realtime.txt", true},
      {"blocker/report.txt", false},
      {"blocker/deeper/report.txt", false},
      {"a folder", false},
      {"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(locks().WriteLockReport(c.path, false), c.written);
    if (c.written) {
      const std::vector<std::string> lines = CrLfLines(testsupport::ReadFile(c.path));
      // The header, a blank line, then "only" and the factory's section.
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0], "total: 2");
      EXPECT_EQ(lines[1], "");
    }
  }
  // The failed writes left the blocking file in place.
  EXPECT_TRUE(std::filesystem::is_regular_file("blocker"));
}

// --- The checker at work -------------------------------------------------

constexpr const char *kDeathFolderVariable = "LOCK_FACTORY_DEATH_FOLDER";

// Runs as the checker's callback; the death test expects it to count two report files besides the
// realtime one.
void NoteDeadLockCallback() {
  // Written after the reports: note whether both were there already.
  int reports = 0;
  std::error_code ec;
  // The error_code form yields no entries instead of throwing if the folder is missing.
  for (const auto &entry : std::filesystem::directory_iterator("deadlock", ec)) {
    if (entry.path().filename() != "locker realtime.txt") ++reports;
  }
  FILE *f = fopen("callback ran.txt", "wb");
  if (!f) return;
  fprintf(f, "reports before callback: %d", reports);
  fclose(f);
}

// Runs in the death-test child: holds a lock on this thread until the
// checker ends the process.
void HoldLockUntilChecked(const std::string &folder) {
  // Changes into the test's folder so every relative path below lands where the parent looks; each
  // early return lets the child exit normally, which fails the exit-code check.
  if (chdir(folder.c_str()) != 0) return;
  auto owned = testsupport::MakeTestClock(kT0);
  CStrovaRoot root(std::move(owned.owner));
  ILockFactory &locks = *root.GetLockFactory();
  plat::CriticalSection stuck, idle;
  if (!locks.RegisterLock(stuck.Ref(), "stuck lock", 5)) return;
  if (!locks.RegisterLock(idle.Ref(), "idle lock", 5)) return;
  // Gives this thread the name the reports show as the owner.
  root.GetThreadFactory()->RegisterThread("stuck holder");
  {
    // The parent needs this thread's id to build the expected report lines.
    std::ofstream out("holder tid.txt");
    out << plat::CurrentThreadId();
  }
  // Entered with code 77 and never left, so after 300 ms the checker finds it held too long.
  plat::CsGuard hold(stuck, 77);
  const LockCheckSpec choice =
      Choice(nullptr, "stuck lock", LOCK_SPEC_BY_NAME | LOCK_SPEC_TIMEOUT, 300);
  if (!locks.EnableDeadLockCheck(&choice, 1, &NoteDeadLockCallback)) return;
  // Bounded: a checker that never fires lets the child return, and the death
  // test then fails instead of hanging.
  for (int i = 0; i < 120; ++i) sleep(1);
}

TEST(LockFactoryDeathTest, LockHeldPastTimeOutEndsProcessAfterReports) {
  // The death-test child runs this body again; it must work in our folder.
  const testsupport::DeathTestFolder death(kDeathFolderVariable);
  const std::string &folder = death.path();
  // The child must end with exit code 255; its error output is not checked.
  EXPECT_EXIT(HoldLockUntilChecked(folder), testing::ExitedWithCode(255), "");

  // Both report files existed before the callback ran.
  EXPECT_EQ(testsupport::ReadFile(folder + "/callback ran.txt"), "reports before callback: 2");
  const std::string tid = testsupport::ReadFile(folder + "/holder tid.txt");
  ASSERT_FALSE(tid.empty());
  std::set<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(folder + "/deadlock")) {
    files.insert(entry.path().filename().string());
  }
  // The realtime file plus one dead-lock report and one full lock list sharing a time stamp.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.count("locker realtime.txt"), 1u);
  std::string stamp;
  const std::regex all_name(R"((\d{4}-\d\d-\d\d) (\d\d)-(\d\d)-(\d\d)_all\.txt)");
  std::smatch m;
  for (const std::string &f : files) {
    // Drops the 8 characters of "_all.txt" to leave the stamp.
    if (std::regex_match(f, m, all_name)) stamp = f.substr(0, f.size() - 8);
  }
  ASSERT_FALSE(stamp.empty());
  ASSERT_EQ(files.count(stamp + ".txt"), 1u);

  const std::string stuck_all = "lock: " + PadRight("stuck lock", 32) + " owner: " + tid +
                                "(stuck holder). last line:         77,    "
                                "thread change:          1,    total entry:          1";
  const std::vector<std::string> all =
      CrLfLines(testsupport::ReadFile(folder + "/deadlock/" + stamp + "_all.txt"));
  // Header, blank, then three locks: stuck, idle and the factory's section.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], "total: 3");
  EXPECT_NE(std::find(all.begin(), all.end(), stuck_all), all.end());

  std::string clock_text = stamp;
  // The file name writes the time as HH-MM-SS; inside the report it is HH:MM:SS, so indices 13 and
  // 16 of "YYYY-MM-DD HH-MM-SS" become colons.
  clock_text[13] = ':';
  clock_text[16] = ':';
  const std::vector<std::string> report =
      CrLfLines(testsupport::ReadFile(folder + "/deadlock/" + stamp + ".txt"));
  ASSERT_EQ(report.size(), 8u);
  EXPECT_EQ(report[0], "time:\t\t\t" + clock_text);
  // The dead-lock line puts a space between the padded thread id and the thread name; the list
  // lines below do not.
  EXPECT_EQ(report[1], "deadlock cs:\t" + PadRight("stuck lock", 32) +
                           " owner_thread: " + PadRight(tid, 10) + " stuck holder");
  EXPECT_EQ(report[2], "");
  EXPECT_EQ(report[3], "");
  EXPECT_EQ(report[4], "all lock with thread");
  // Compared as a set, so the order of the lock list is not checked.
  const std::set<std::string> lock_lines(report.begin() + 5, report.end());
  const std::set<std::string> expected_locks = {
      "lock: " + PadRight("stuck lock", 32) + " owner_thread: " + PadRight(tid, 10) +
          "stuck holder",
      "lock: " + PadRight("idle lock", 32) + " free",
      "lock: " + PadRight("CThreadFactory", 32) + " free",
  };
  EXPECT_EQ(lock_lines, expected_locks);
}

using DeadLockCheckTest = FactoryTest;

// Keeps a thread on one processor.
bool PinToCpu(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // A tid of 0 means the calling thread.
  return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Returns the first CPU this process may run on, or 0 if the mask can't be read.
int SomeAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

TEST_F(DeadLockCheckTest, LockChangingHandsIsNeverReported) {
  plat::CriticalSection busy;
  ASSERT_TRUE(locks().RegisterLock(busy.Ref(), "busy", 5));
  const LockCheckSpec choice = Choice(busy.Key(), "", LOCK_SPEC_TIMEOUT, 300);
  ASSERT_TRUE(locks().EnableDeadLockCheck(&choice, 1, nullptr));
  // The checker and both workers share one processor, so the checker runs
  // only while a worker sleeps holding the lock: it never finds the lock
  // free, and only the owner changes tell it the lock is moving.
  const int cpu = SomeAllowedCpu();
  // The checker thread is found by its registered name.
  const pid_t checker = factorytest::FindThreadNamed(threads(), kCheckerName);
  ASSERT_NE(checker, 0);
  ASSERT_TRUE(PinToCpu(checker, cpu));
  std::atomic<bool> stop{false};
  std::atomic<int> pinned{0};
  auto worker = [&] {
    // Each worker pins itself; the count is checked once both have joined.
    if (PinToCpu(0, cpu)) ++pinned;
    while (!stop.load()) {
      plat::CsGuard guard(busy);
      // Sleeping with the lock held hands the processor to the checker while the lock is taken.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  };
  std::thread a(worker), b(worker);
  // A report would end this process; two passes probe the lock without one.
  EXPECT_TRUE(factorytest::WaitForReports(3));
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(pinned.load(), 2);
  // Many owner changes show the lock really moved between the workers.
  EXPECT_GT(busy.Core().Stat().thread_changes.load(), 100);
  EXPECT_TRUE(locks().StopDeadLockCheck());
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator("deadlock")) {
    files.push_back(entry.path().filename().string());
  }
  // Only the realtime file exists: no dead-lock report was written.
  EXPECT_EQ(files, std::vector<std::string>{"locker realtime.txt"});
}

TEST_F(DeadLockCheckTest, UnregisteredSectionOutlivesOwnerUntilPurge) {
  ASSERT_TRUE(locks().StartDeadLockCheck(nullptr));
  // Registers and unregisters while the checker runs, then lets the section object die; the weak
  // pointer shows whether the core lives on.
  auto park = [&](const char *name) {
    plat::CriticalSection section;
    std::weak_ptr<plat::CsCore> seen = section.Ref();
    EXPECT_TRUE(locks().RegisterLock(section.Ref(), name, 5));
    EXPECT_TRUE(locks().UnregisterLock(section.Key()));
    return seen;
  };
  const std::weak_ptr<plat::CsCore> early = park("early");
  // Exactly 120 s later a pass still keeps it.
  clock_->SetNow(kT0 + 120);
  ASSERT_TRUE(clock_->Tick());
  ASSERT_TRUE(WaitForFreshPass());
  EXPECT_FALSE(early.expired());
  {
    // Still a working section, though its owner is gone.
    plat::CsRef core = early.lock();
    ASSERT_TRUE(core);
    // The core still works as a lock although its section object is gone.
    EXPECT_TRUE(core->TryEnter());
    core->Leave();
  }
  // Past 120 s, the next pass lets it go.
  clock_->SetNow(kT0 + 121);
  ASSERT_TRUE(clock_->Tick());
  // Parked at kT0 + 121, so it is 0 s old and survives that pass.
  const std::weak_ptr<plat::CsCore> late = park("late");
  EXPECT_TRUE(WaitUntil([&] { return early.expired(); }));
  EXPECT_FALSE(late.expired());

  // Stopping the checker purges nothing; only a later unregister is immediate.
  ASSERT_TRUE(locks().StopDeadLockCheck());
  EXPECT_FALSE(late.expired());
  // With the checker stopped, unregistering releases the core at once.
  EXPECT_TRUE(park("after stop").expired());
}

TEST_F(DeadLockCheckTest, OwnersComeAndGoWhileCheckerRuns) {
  threads();
  ASSERT_TRUE(locks().StartDeadLockCheck(nullptr));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> rounds{0};
  auto owner = [&] {
    while (!stop.load()) {
      // Each owner drops its section right after unregistering it, while a
      // pass may hold it in its copy of the watched list.
      plat::CriticalSection section;
      if (!locks().RegisterLock(section.Ref(), "short-lived", 5)) ++failures;
      for (int i = 0; i < 3; ++i) {
        // Passes the line number as the entry code, as a report would show it.
        plat::CsGuard guard(section, __LINE__);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      if (!locks().UnregisterLock(section.Key())) ++failures;
      ++rounds;
    }
  };
  auto reader = [&] {
    while (!stop.load()) {
      // Reports and watched-list copies are made concurrently with registration and passes.
      if (!locks().WriteLockReport("reader report.txt", false)) ++failures;
      LockArray watched(locks(), LockArray::kWatched);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back(owner);
  workers.emplace_back(reader);
  // At least one checker pass ran while the owners churned.
  EXPECT_TRUE(WaitForFreshPass());
  stop = true;
  for (std::thread &t : workers) t.join();
  EXPECT_TRUE(locks().StopDeadLockCheck());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(rounds.load(), 0);
  // Every owner unregistered its section, leaving only the factory's.
  EXPECT_EQ(Names(LockArray(locks(), LockArray::kRegistered)),
            std::vector<std::string>{"CThreadFactory"});
}

TEST_F(DeadLockCheckTest, CheckerRegistersItselfAndEndsAfterRootStop) {
  ASSERT_TRUE(locks().StartDeadLockCheck(nullptr));
  const pid_t checker = factorytest::FindThreadNamed(threads(), kCheckerName);
  ASSERT_NE(checker, 0);
  // Stopping the root ends the checker thread.
  root_.RequestStop();
  EXPECT_TRUE(WaitUntil([&] {
    // The checker is gone both from the thread factory's records and from the process.
    return !threads().IsThreadKnown(static_cast<uint32_t>(checker)) &&
           !factorytest::ProcessHasThread(checker);
  }));
  // Off now: an unregistered section goes at once.
  std::weak_ptr<plat::CsCore> gone;
  {
    plat::CriticalSection section;
    gone = section.Ref();
    ASSERT_TRUE(locks().RegisterLock(section.Ref(), "after stop", 5));
    ASSERT_TRUE(locks().UnregisterLock(section.Key()));
  }
  EXPECT_TRUE(gone.expired());
  // After the root stop, StopDeadLockCheck still succeeds once and then reports false.
  EXPECT_TRUE(locks().StopDeadLockCheck());
  EXPECT_FALSE(locks().StopDeadLockCheck());
}

}  // namespace
}  // namespace lock_factory_test
