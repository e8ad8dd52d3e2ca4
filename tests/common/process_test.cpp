/*
 * Tests for the process helpers: building command lines, starting a program with split arguments
 * and a reset start state, counting and ending processes by name or id, checking that an id still
 * runs an expected program file, and taking single-instance locks. ProcTest copies a fixture
 * program into the current directory under a name unique to this process and test, so name-based
 * calls reach only what the test started. The fixture picks its mode from its first argument and
 * writes key=value reports to files that ParseReport turns into a multimap. The test process is
 * made a child subreaper so orphaned fixture children stay reapable, and TearDown ends every
 * process of the name and waits until none is counted.
 */
#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/process.h"
#include "temp_dir.h"
#include "wait.h"

namespace process_test {
namespace {

namespace fs = std::filesystem;

// "key=value" lines of a fixture's report; repeated keys keep every value.
std::multimap<std::string, std::string> ParseReport(const std::string &text) {
  std::multimap<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    // Splits at the first '=', so a value may itself contain '='; lines without one are skipped.
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

std::string Value(const std::multimap<std::string, std::string> &report, const std::string &key) {
  const auto it = report.find(key);
  // A missing key gives "<missing>", so it never equals an expected empty value such as the "fds"
  // check.
  return it == report.end() ? "<missing>" : it->second;
}

std::string FixtureSource() {
  // The environment variable wins over the build-time path; an empty value counts as unset, and
  // with neither the result is empty and SetUp fails.
  if (const char *env = getenv("TOVIX_PROC_FIXTURE"); env && *env) return env;
#ifdef PROC_FIXTURE_PATH
  return PROC_FIXTURE_PATH;
#else
  return {};
#endif
}

std::string Upper(std::string text) {
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every test gets the fixture program under a name no other process has, is
// the reaper of what its children leave behind, and keeps its lock files in
// its own folder.
class ProcTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    // Orphaned descendants of the fixture are reparented to the test process, so a test can wait
    // on them as the lock test does with the holder's child.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string source = FixtureSource();
    ASSERT_FALSE(source.empty())
        << "the fixture program is unknown: set TOVIX_PROC_FIXTURE or build with PROC_FIXTURE_PATH";
    static std::atomic<int> serial{0};
    // The pid plus a per-process counter gives each test a fresh name, for example
    // "tvxProc4321x0", then "tvxProc4321x1".
    name_ = "tvxProc" + std::to_string(getpid()) + "x" + std::to_string(serial++);
    exe_ = Cwd() + "/" + name_;
    std::error_code ec;
    fs::copy_file(source, exe_, ec);
    ASSERT_FALSE(ec) << "cannot copy " << source << ": " << ec.message();
    ASSERT_EQ(chmod(exe_.c_str(), 0755), 0);
    // Pointing XDG_RUNTIME_DIR at the current folder keeps the instance lock files inside it; the
    // later stat of "tovix/tvx-one.lock" relies on this.
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", Cwd().c_str(), 1), 0);
    // A report path left in the environment would make plain starts write reports.
    unsetenv("PROC_FIXTURE_REPORT");
  }

  void TearDown() override {
    unsetenv("PROC_FIXTURE_REPORT");
    // Ends every leftover process of the fixture's name, so nothing started by one test is counted
    // in the next.
    TerminateProcessByName(name_.c_str(), true);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return CountProcessByName(name_.c_str()) == 0; }));
  }

  static std::string Cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
  }

  pid_t StartSleeper() {
    pid_t pid = 0;
    // The pid of the started "sleep" fixture comes back through the third argument; the tests end
    // such sleepers by name or id.
    EXPECT_TRUE(StartProcess(exe_.c_str(), "sleep", &pid));
    EXPECT_GT(pid, 0);
    return pid;
  }

  // Starts the fixture in report mode and returns its report.
  std::multimap<std::string, std::string> StartAndReport(const char *parameters, pid_t *pid) {
    const std::string file = Cwd() + "/report" + std::to_string(reports_++);
    // The report path is set just before the start and cleared just after, so only this child
    // inherits it.
    setenv("PROC_FIXTURE_REPORT", file.c_str(), 1);
    const bool started = StartProcess(exe_.c_str(), parameters, pid);
    unsetenv("PROC_FIXTURE_REPORT");
    EXPECT_TRUE(started);
    // Waits for the report file to appear before reading and parsing it.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return access(file.c_str(), F_OK) == 0; }))
        << "no report";
    return ParseReport(testsupport::ReadFile(file));
  }

  std::string name_;
  std::string exe_;
  // Counter that gives each report of a test a fresh file name.
  int reports_ = 0;
};

TEST(ProcCommandLine, QuotesEachTextOnce) {
  // From the rows: every text is quoted unless it already starts with a quote, an already quoted
  // text is kept as written, and a null or empty parameter text adds nothing after the program.
  struct Case {
    const char *exe;
    const char *params;
    const char *expected;
  } cases[] = {
      {"C:\\a b\\x.exe", "C:\\d\\i.qz", "\"C:\\a b\\x.exe\" \"C:\\d\\i.qz\""},
      {"C:\\a b\\x.exe", "\"C:\\d\\i.qz\"", "\"C:\\a b\\x.exe\" \"C:\\d\\i.qz\""},
      {"\"/opt/x\"", nullptr, "\"/opt/x\""},
      {"/opt/x", "", "\"/opt/x\""},
      // A quote protected by a backslash does not close the text.
      {"/opt/x", "say \\\"", "\"/opt/x\" \"say \\\"\""},
      {"/opt/x", "\"a\" \"b\"", "\"/opt/x\" \"a\" \"b\""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(BuildCommandLine(c.exe, c.params), c.expected)
        << c.exe << " | " << (c.params ? c.params : "(null)");
  }
}

TEST_F(ProcTest, CountsAndEndsByNameInAnyLetterCase) {
  const pid_t first = StartSleeper();
  const pid_t second = StartSleeper();
  // Matching ignores letter case, so the upper-cased name counts both sleepers; the name with an
  // extra "x" matches none, so matching is on the whole name, not a prefix.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CountProcessByName(Upper(name_).c_str()) == 2; }))
      << CountProcessByName(name_.c_str());
  EXPECT_EQ(CountProcessByName((name_ + "x").c_str()), 0);

  // With false one of the two sleepers is ended, as the wait for a count of 1 shows; with true
  // below, all are.
  EXPECT_TRUE(TerminateProcessByName(Upper(name_).c_str(), false));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CountProcessByName(name_.c_str()) == 1; }));
  EXPECT_NE(IsProcessRunning(first), IsProcessRunning(second)) << "exactly one must be left";

  const pid_t third = StartSleeper();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CountProcessByName(name_.c_str()) == 2; }));
  EXPECT_TRUE(TerminateProcessByName(name_.c_str(), true));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return CountProcessByName(name_.c_str()) == 0; }));
  EXPECT_FALSE(IsProcessRunning(third));
  EXPECT_FALSE(TerminateProcessByName(name_.c_str(), true)) << "nothing left to end";
}

TEST_F(ProcTest, EndsByIdOnlyTheExpectedProgram) {
  // Same bytes, another file: identity is the file, not its content.
  const std::string twin = exe_ + "twin";
  fs::copy_file(exe_, twin);
  const pid_t pid = StartSleeper();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CountProcessByName(name_.c_str()) == 1; }));

  // Another program, a byte-identical copy and a missing file each make the call refuse, and the
  // process keeps running.
  EXPECT_FALSE(TerminateProcessById(pid, "/bin/sh"));
  EXPECT_FALSE(TerminateProcessById(pid, twin.c_str()));
  EXPECT_FALSE(TerminateProcessById(pid, (exe_ + "missing").c_str()));
  EXPECT_TRUE(IsProcessRunning(pid));

  // The expected path may be relative, use '\\' and pass through a link.
  ASSERT_EQ(symlink(exe_.c_str(), "link"), 0);
  // ".\\link" resolves against the current directory and then through the link to exe_, which the
  // process runs.
  EXPECT_TRUE(TerminateProcessById(pid, ".\\link"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !IsProcessRunning(pid); }));
  EXPECT_FALSE(TerminateProcessById(pid)) << "an ended process is not found";

  const pid_t other = StartSleeper();
  EXPECT_TRUE(TerminateProcessById(other, exe_.c_str()));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !IsProcessRunning(other); }));
}

TEST_F(ProcTest, RunningChecksTheExpectedProgram) {
  const std::string twin = exe_ + "twin";
  fs::copy_file(exe_, twin);
  const pid_t pid = StartSleeper();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return IsProcessRunning(pid, exe_.c_str()); }));
  // An empty expected path skips the program check.
  EXPECT_TRUE(IsProcessRunning(pid, ""));
  // A pid that runs another program is not the process asked for.
  EXPECT_FALSE(IsProcessRunning(pid, twin.c_str()));
  EXPECT_FALSE(IsProcessRunning(pid, "/bin/sh"));
  EXPECT_FALSE(IsProcessRunning(pid, (exe_ + "missing").c_str()));
  EXPECT_TRUE(TerminateProcessById(pid, exe_.c_str()));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !IsProcessRunning(pid, exe_.c_str()); }));
}

TEST_F(ProcTest, ByNameNeverReachesTheCaller) {
  const pid_t first = StartSleeper();
  const pid_t second = StartSleeper();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CountProcessByName(name_.c_str()) == 2; }));
  // The fixture ends every process of its own name: its siblings, not itself.
  const std::string file = Cwd() + "/byname";
  // The quoted texts reach the fixture as two whole arguments; nullptr means the caller does not
  // ask for the pid.
  ASSERT_TRUE(StartProcess(exe_.c_str(), ("\"byname\" \"" + file + "\"").c_str(), nullptr));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return access(file.c_str(), F_OK) == 0; }))
      << "the fixture ended itself";
  const auto report = ParseReport(testsupport::ReadFile(file));
  // "count" is 2 while three processes of the name run, so the fixture's own count leaves out the
  // caller; "ended" reports the end call's result.
  EXPECT_EQ(Value(report, "count"), "2");
  EXPECT_EQ(Value(report, "ended"), "1");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !IsProcessRunning(first); }));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !IsProcessRunning(second); }));
}

TEST_F(ProcTest, ByNameReachesOnlyThisUsersProcesses) {
  if (getuid() != 0) GTEST_SKIP() << "only root can start a process of another user";
  // Any uid other than root's works here; the fixture's "sleepas" mode is given this one to run
  // as.
  constexpr uid_t kOther = 65534;
  pid_t other = 0;
  ASSERT_TRUE(StartProcess(exe_.c_str(), ("\"sleepas\" \"" + std::to_string(kOther) + "\"").c_str(),
                           &other));
  // Ends the other user's process even when an assertion leaves the test early, since TearDown's
  // end by name does not reach it.
  struct Reap {
    pid_t pid;
    ~Reap() { TerminateProcessById(pid); }
  } reap{other};
  const auto real_uid = [](pid_t pid) {
    const std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("Uid:");
    // Reads the first number after "Uid:" in the status file, which is the real uid; -1 when the
    // field is not found.
    return at == std::string::npos ? -1L : strtol(status.c_str() + at + 4, nullptr, 10);
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return real_uid(other) == long{kOther}; }));
  const pid_t mine = StartSleeper();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return IsProcessRunning(mine); }));

  // The other user's copy runs under the same name yet is not counted.
  EXPECT_EQ(CountProcessByName(name_.c_str()), 1);
  EXPECT_TRUE(TerminateProcessByName(name_.c_str(), true));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !IsProcessRunning(mine); }));
  EXPECT_TRUE(IsProcessRunning(other)) << "another user's process of the same name was ended";
  // Nothing of this user's is left, so the call fails even though the other user's process of that
  // name still runs.
  EXPECT_FALSE(TerminateProcessByName(name_.c_str(), false));
  EXPECT_TRUE(TerminateProcessById(other));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !IsProcessRunning(other); }));
}

TEST_F(ProcTest, EndsAProgramReplacedOnDisk) {
  const pid_t pid = StartSleeper();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CountProcessByName(name_.c_str()) == 1; }));
  // The updater replaces the program file by rename before it ends the host.
  const std::string next = exe_ + ".new";
  fs::copy_file(exe_, next);
  // rename swaps only the directory entry; the running process keeps its old file, and the check
  // by id against the path must still pass.
  ASSERT_EQ(rename(next.c_str(), exe_.c_str()), 0);
  EXPECT_EQ(CountProcessByName(name_.c_str()), 1) << "the name survives the replacement";
  EXPECT_TRUE(TerminateProcessById(pid, exe_.c_str()));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !IsProcessRunning(pid); }));
}

TEST_F(ProcTest, ProcessWhoseMainThreadEndedStillRuns) {
  pid_t pid = 0;
  ASSERT_TRUE(StartProcess(exe_.c_str(), "headless", &pid));
  // Its leader shows as a zombie once the main thread is gone.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
    return status.find("State:\tZ") != std::string::npos;
  }));
  // The process counts as running even though its leader reads as a zombie, because its other
  // threads go on.
  EXPECT_TRUE(IsProcessRunning(pid));
  EXPECT_EQ(CountProcessByName(name_.c_str()), 1);
  EXPECT_TRUE(TerminateProcessById(pid, exe_.c_str()));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !IsProcessRunning(pid); }));
}

TEST_F(ProcTest, RefusesIdsThatAreNoProcess) {
  {
    testsupport::SideThread thread;
    // kill(0) and kill(-1) would reach whole groups; a thread id is no process.
    for (pid_t pid :
         {pid_t{0}, pid_t{-1}, pid_t{-2}, pid_t{INT_MIN}, pid_t{INT_MAX}, thread.tid()}) {
      EXPECT_FALSE(IsProcessRunning(pid)) << pid;
      EXPECT_FALSE(TerminateProcessById(pid)) << pid;
    }
  }
  // The test process itself counts as running, so the refusals above are not a blanket false.
  EXPECT_TRUE(IsProcessRunning(getpid()));
  EXPECT_FALSE(TerminateProcessByName("", true));
  EXPECT_FALSE(TerminateProcessByName(nullptr, true));
  EXPECT_EQ(CountProcessByName(""), 0);
}

TEST_F(ProcTest, ChildGetsSplitArgumentsAndACleanStart) {
  // What a host may hold: an inheritable descriptor, SIGPIPE ignored, a
  // blocked signal.
  const int loose = open(".", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(loose, 3);
  // An ignored disposition survives exec, so the child reporting "default" shows the starter
  // resets SIGPIPE.
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // The signal mask also survives fork and exec; "blocked" being "0" shows the child's mask is
  // cleared.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

  pid_t pid = 0;
  // Each quoted text becomes one argument, the empty pair included, with backslashes kept as
  // written.
  const auto report = StartAndReport("\"one\" \"two words\" \"C:\\d\\i.qz\" \"\"", &pid);

  // The host's state is put back once the child has reported, before the checks.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  close(loose);

  std::vector<std::string> args;
  for (auto [it, end] = report.equal_range("arg"); it != end; ++it) args.push_back(it->second);
  EXPECT_EQ(args, (std::vector<std::string>{exe_, "one", "two words", "C:\\d\\i.qz", ""}));
  // The child leads its own session and process group, and the fixture lists no extra descriptor,
  // so loose did not reach it.
  EXPECT_EQ(Value(report, "sid_is_pid"), "1");
  EXPECT_EQ(Value(report, "pgid_is_pid"), "1");
  EXPECT_EQ(Value(report, "fds"), "");
  EXPECT_EQ(Value(report, "sigpipe"), "default");
  EXPECT_EQ(Value(report, "blocked"), "0");
  // The child starts in the starter's current folder.
  EXPECT_EQ(Value(report, "cwd"), Cwd());
}

TEST_F(ProcTest, ParameterTextsBecomeArguments) {
  // Parameter text that is not fully quoted is passed whole as one argument, not split at spaces;
  // an empty or null text passes none.
  struct Case {
    const char *params;
    std::vector<std::string> args;
  } cases[] = {
      {"x \"y", {"x \"y"}},              // does not split: passed whole
      {"plain words", {"plain words"}},  // quoted whole: one argument
      {"/a/b c", {"/a/b c"}},
      {"", {}},  // an empty text passes no argument
      {nullptr, {}},
  };
  for (const Case &c : cases) {
    pid_t pid = 0;
    const auto report = StartAndReport(c.params, &pid);
    std::vector<std::string> args;
    for (auto [it, end] = report.equal_range("arg"); it != end; ++it) args.push_back(it->second);
    // argv[0] is the program path as given, followed by the case's arguments.
    std::vector<std::string> expected{exe_};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(args, expected) << (c.params ? c.params : "(null)");
  }
}

TEST_F(ProcTest, ExecutableMayComeQuotedOrWithBackslashes) {
  std::string backslashed = exe_;
  for (char &c : backslashed) {
    if (c == '/') c = '\\';
  }
  // A quoted path and one with every '/' turned into '\\' must both start the fixture.
  for (const std::string &exe : {"\"" + exe_ + "\"", backslashed}) {
    const std::string file = Cwd() + "/report" + std::to_string(reports_++);
    setenv("PROC_FIXTURE_REPORT", file.c_str(), 1);
    pid_t pid = 0;
    EXPECT_TRUE(StartProcess(exe.c_str(), "\"a\"", &pid)) << exe;
    unsetenv("PROC_FIXTURE_REPORT");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return access(file.c_str(), F_OK) == 0; })) << exe;
    // argv holds the tokens as written; only the program file is looked up.
    EXPECT_EQ(Value(ParseReport(testsupport::ReadFile(file)), "arg"),
              exe.front() == '"' ? exe_ : backslashed);
  }
}

TEST_F(ProcTest, LeavesNoZombieAndTakesNoOtherChild) {
  // A child of the test's own, left as a zombie: the starter must not reap it.
  const pid_t own = fork();
  ASSERT_GE(own, 0);
  // Exit status 7 lets the later waitpid prove that this very child was still unreaped.
  if (own == 0) _exit(7);
  plat::ProcessInfo info;
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return plat::ReadProcessInfo(own, &info) && info.zombie; }));
  EXPECT_FALSE(IsProcessRunning(own)) << "a zombie is not running";
  EXPECT_FALSE(TerminateProcessById(own));

  pid_t pid = 0;
  StartAndReport(nullptr, &pid);
  ASSERT_GT(pid, 0);
  // The fixture exits after its report; its /proc entry disappearing shows that it was reaped and
  // not left as a zombie.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
  })) << "the started child was left as a zombie";

  int status = 0;
  // With WNOHANG the pid comes back only if the zombie was still waiting, so reaping by the
  // starter would fail here.
  EXPECT_EQ(waitpid(own, &status, WNOHANG), own) << "the test's own zombie was taken";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

TEST_F(ProcTest, StartFailsForWhatCannotRun) {
  ASSERT_EQ(mkdir("folder", 0755), 0);
  { std::ofstream("plain.txt") << "#!/bin/sh\n"; }
  ASSERT_EQ(chmod("plain.txt", 0644), 0);
  for (const char *exe : {"missing-program", "./missing-program", "folder", "plain.txt", ""}) {
    // A failed start must leave the pid output untouched, so 12345 has to survive each case.
    pid_t pid = 12345;
    EXPECT_FALSE(StartProcess(exe, nullptr, &pid)) << exe;
    EXPECT_EQ(pid, 12345) << exe;
  }
  EXPECT_FALSE(StartProcess(nullptr, "x", nullptr));
  // A bare name is not looked up in PATH.
  EXPECT_FALSE(StartProcess("sh", "-c true", nullptr));
}

TEST_F(ProcTest, SingleInstanceOncePerProcessAndName) {
  EXPECT_TRUE(CheckSingleInstance("Global\\tvx-one", "ignored title"));
  EXPECT_FALSE(CheckSingleInstance("Global\\tvx-one", nullptr))
      << "a second take in the same process";
  // "Global\\", "Local\\" and a bare name map to one lock, so each of these is the name already
  // taken.
  EXPECT_FALSE(CheckSingleInstance("Local\\tvx-one", nullptr)) << "one namespace per user";
  EXPECT_FALSE(CheckSingleInstance("tvx-one", nullptr));
  EXPECT_TRUE(CheckSingleInstance("tvx-two", nullptr));
  EXPECT_TRUE(plat::IsInstanceLockHeld("tvx-one"));
  EXPECT_FALSE(CheckSingleInstance("", nullptr));
  EXPECT_FALSE(CheckSingleInstance(nullptr, nullptr));
  // Letting go under another spelling of the name frees that lock alone.
  ReleaseSingleInstance("Local\\tvx-one");
  EXPECT_FALSE(plat::IsInstanceLockHeld("tvx-one"));
  EXPECT_TRUE(plat::IsInstanceLockHeld("tvx-two"));
  // Releasing a name never taken, or null, does nothing and must not fail.
  ReleaseSingleInstance("tvx-never-taken");
  ReleaseSingleInstance(nullptr);
  EXPECT_TRUE(CheckSingleInstance("tvx-one", nullptr));
  struct stat st;
  // The lock file sits in a "tovix" folder under XDG_RUNTIME_DIR, open only to its owner (mode
  // 0700).
  ASSERT_EQ(stat("tovix/tvx-one.lock", &st), 0);
  ASSERT_EQ(stat("tovix", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ProcTest, LockFollowsItsHolderNotTheHoldersChild) {
  // The fixture's unique name in the lock name keeps it apart from any other run.
  const std::string lock_name = "Global\\tvx-held-" + name_;
  const std::string file = Cwd() + "/held";
  const std::string params = "\"hold\" \"" + lock_name + "\" \"" + file + "\"";
  pid_t holder = 0;
  ASSERT_TRUE(StartProcess(exe_.c_str(), params.c_str(), &holder));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return access(file.c_str(), F_OK) == 0; }));
  const auto report = ParseReport(testsupport::ReadFile(file));
  ASSERT_EQ(Value(report, "lock"), "1");
  // The fixture reports the pid of a child it started while holding the lock.
  const pid_t child = static_cast<pid_t>(atoi(Value(report, "child").c_str()));
  ASSERT_GT(child, 0);

  EXPECT_TRUE(plat::IsInstanceLockHeld(lock_name.c_str()));
  EXPECT_FALSE(CheckSingleInstance(lock_name.c_str(), nullptr))
      << "a second program must see the holder";

  // Ending the holder frees the lock although its child still runs, so the lock does not pass to
  // children.
  ASSERT_TRUE(TerminateProcessById(holder, exe_.c_str()));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !IsProcessRunning(holder); }));
  // The holder's own child outlives it (this test reaps it now) and holds
  // nothing.
  EXPECT_TRUE(IsProcessRunning(child));
  EXPECT_FALSE(plat::IsInstanceLockHeld(lock_name.c_str()));
  EXPECT_TRUE(CheckSingleInstance(lock_name.c_str(), nullptr));

  EXPECT_TRUE(TerminateProcessById(child, exe_.c_str()));
  // After the holder ended, the subreaper test process became the child's parent, so the test must
  // reap it.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return waitpid(child, nullptr, WNOHANG) == child; }));
}

}  // namespace
}  // namespace process_test
