/*
 * Tests process inspection and control. ReadProcessInfo and ListProcesses read entries by pid.
 * KillProcess ends a process only if its entry passes an optional check. SpawnProcess starts a
 * program by path. The cases cover the own process, a program whose file is deleted while it runs,
 * a zombie, a thread id that is no process, and failed spawns.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "temp_dir.h"
#include "wait.h"

namespace process_test {
namespace {

// One byte of the buffer is held back, and an error or empty read gives an empty string.
std::string SelfExe() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

using PlatProcess = testsupport::TempDirTest;

TEST_F(PlatProcess, ReadsItsOwnEntry) {
  plat::ProcessInfo info;
  ASSERT_TRUE(plat::ReadProcessInfo(getpid(), &info));
  EXPECT_EQ(info.pid, getpid());
  EXPECT_FALSE(info.zombie);
  EXPECT_EQ(info.exe_path, SelfExe());
  EXPECT_EQ(info.name, SelfExe().substr(SelfExe().rfind('/') + 1));
  const auto all = plat::ListProcesses();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                          [](const plat::ProcessInfo &p) { return p.pid == getpid(); }));
  // Pid 0 and -1 are refused for reading and killing, instead of meaning a process group or all
  // processes as they would for kill.
  for (pid_t pid : {pid_t{0}, pid_t{-1}}) {
    EXPECT_FALSE(plat::ReadProcessInfo(pid, &info)) << pid;
    EXPECT_FALSE(plat::KillProcess(pid)) << pid;
  }
}

TEST_F(PlatProcess, ReplacedProgramKeepsItsNameAndIsKilledOnlyWhenAccepted) {
  // A copy of sleep named with this pid, so its name and path can be checked and its file deleted
  // while it runs.
  const std::string exe =
      std::filesystem::current_path().string() + "/tvxdel" + std::to_string(getpid());
  std::filesystem::copy_file("/bin/sleep", exe);
  const pid_t pid = plat::SpawnProcess(exe, {"renamed-argv0", "30"});
  ASSERT_GT(pid, 0);
  plat::ProcessInfo info;
  // Waits until the entry shows the copy as its executable, since the child's exe link may not
  // point at it right after the spawn.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return plat::ReadProcessInfo(pid, &info) && info.exe_path == exe; }));
  // After the unlink the kernel shows the link with a " (deleted)" suffix, which ReadProcessInfo
  // strips.
  ASSERT_EQ(unlink(exe.c_str()), 0);
  ASSERT_TRUE(plat::ReadProcessInfo(pid, &info));
  EXPECT_EQ(info.exe_path, exe) << "the \" (deleted)\" suffix is dropped";
  EXPECT_EQ(info.name, "tvxdel" + std::to_string(getpid()));

  // A check that rejects the entry means no kill, and the process keeps running.
  EXPECT_FALSE(plat::KillProcess(pid, [](const plat::ProcessInfo &) { return false; }));
  EXPECT_TRUE(plat::IsProcessAlive(pid));
  EXPECT_TRUE(
      plat::KillProcess(pid, [&](const plat::ProcessInfo &p) { return p.exe_path == exe; }));
  // The starter's own thread reaps it: the entry goes away entirely.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !plat::ReadProcessInfo(pid, &info); }));
}

TEST_F(PlatProcess, ZombieIsNeitherListedNorKilled) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child exits at once and stays unreaped until the end, so it remains a zombie.
  if (child == 0) _exit(0);
  plat::ProcessInfo info;
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return plat::ReadProcessInfo(child, &info) && info.zombie; }));
  // ReadProcessInfo still reads the zombie, but it counts as not alive, cannot be killed and is
  // not listed.
  EXPECT_FALSE(plat::IsProcessAlive(child));
  EXPECT_FALSE(plat::KillProcess(child));
  const auto all = plat::ListProcesses();
  EXPECT_TRUE(std::none_of(all.begin(), all.end(),
                           [&](const plat::ProcessInfo &p) { return p.pid == child; }));
  EXPECT_EQ(waitpid(child, nullptr, 0), child);
}

TEST_F(PlatProcess, ThreadIdIsNoProcess) {
  testsupport::SideThread thread;
  plat::ProcessInfo info;
  // A thread id has an entry under /proc yet is not a process, so reading and killing it both
  // fail.
  EXPECT_FALSE(plat::ReadProcessInfo(thread.tid(), &info));
  EXPECT_FALSE(plat::KillProcess(thread.tid()));
}

TEST_F(PlatProcess, SpawnReportsWhatCannotStart) {
  errno = 0;
  // errno keeps the cause of the failed start, here ENOENT.
  EXPECT_EQ(plat::SpawnProcess("./no-such-program", {"x"}), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(plat::SpawnProcess("", {}), -1);
  // A bare name is not looked up in PATH, so "sleep" fails unless such a file is in the working
  // directory.
  EXPECT_EQ(plat::SpawnProcess("sleep", {"sleep", "1"}), -1) << "no PATH search";
}

}  // namespace
}  // namespace process_test
