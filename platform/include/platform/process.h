// Processes: start without a shell, the /proc process table, and kill.
//
// SpawnProcess starts the program by the path as given (no PATH search) in a
// session of its own, with every descriptor from 3 up closed, signal
// dispositions at their defaults and an empty signal mask, and the caller's
// environment and working folder. Standard input, output and error are the
// caller's, or /dev/null when asked: a library that starts a program inside
// a host must not hand it the host's streams. A small thread waits for that pid only, so
// no zombie is left and the host's own children and SIGCHLD handling are not
// touched.
//
// A zombie counts as exited: it is not listed and not killed. Only a positive
// pid that /proc shows as a process (not a thread of another) is ever
// signalled; kill(0) and kill(-1) would reach whole groups.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace plat {

struct ProcessInfo {
  pid_t pid = 0;
  // Exited, not yet reaped: state Z or X with no thread left but the leader.
  bool zombie = false;
  // Target of /proc/<pid>/exe without a " (deleted)" suffix; empty when the
  // link cannot be read.
  std::string exe_path;
  // Base name of exe_path, else of argv[0], else comm.
  std::string name;
};

// Reads the entry of pid; false when pid is not positive, no such process
// exists, or it names a thread that is not its process's leader.
bool ReadProcessInfo(pid_t pid, ProcessInfo *info);

// Every process that is not a zombie, in /proc order.
std::vector<ProcessInfo> ListProcesses();

// A positive pid of a process that is not a zombie.
bool IsProcessAlive(pid_t pid);

// Sends SIGKILL to pid when it is alive and accept (when given) approves its
// entry. The pid is pinned (pidfd) before the entry is read, so a pid reused
// in between is never signalled.
bool KillProcess(pid_t pid, const std::function<bool(const ProcessInfo &)> &accept = {});

enum class StdStreams { kInherit, kNull };

// Starts path with argv (argv[0] included); the new pid, or -1 with errno set
// when the program cannot be started.
pid_t SpawnProcess(const std::string &path, const std::vector<std::string> &argv,
                   StdStreams streams = StdStreams::kInherit);

}  // namespace plat
