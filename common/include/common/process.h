// Processes of this machine: start, find, count and end them, and hold the
// single-instance lock.
//
// Processes are started without a shell (see platform/process.h) and are
// found in /proc by executable name: the base name of the program file, with
// ASCII letters compared without regard to case. A zombie counts as exited.
// Ending a process is SIGKILL, which like the Windows call runs no clean-up;
// its parent sees signal 9, not exit code 0.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/process.h"

// The command text of a start: the executable in double quotes, then, for a
// non-empty parameter text, a blank and the parameters quoted by the same
// rule. A quote is added at the start unless the text begins with one, and at
// the end unless it ends with a quote not preceded by a backslash.
std::string BuildCommandLine(const char *executable, const char *parameters);

// Starts the executable (its '\\' read as '/'; no PATH search). The argument
// vector is the tokens of BuildCommandLine's text, or {executable,
// parameters} when that text does not split; an empty parameter text passes
// no argument. The new pid goes to *process_info when that is not null. False
// for a null or empty executable or when the start fails. The program gets
// the caller's standard streams, or /dev/null for all three (see
// platform/process.h).
bool StartProcess(const char *executable, const char *parameters, pid_t *process_info,
                  plat::StdStreams streams = plat::StdStreams::kInherit);

// Takes the single-instance lock of name until the process ends or lets go
// of it (ReleaseSingleInstance); true when nobody held it. False when it is
// held (by this process too) or cannot be taken. The window title is accepted
// and ignored: there is no window to show here.
bool CheckSingleInstance(const char *name, const char *window_title);

// Lets go of the lock CheckSingleInstance took for name in this process, so
// that another process can take it; nothing when this process holds none.
void ReleaseSingleInstance(const char *name);

// Ends the process pid. When expected_exe is given (not null or empty), only
// a process whose program file is that file is ended. False for a pid that is
// not positive, not found, a zombie, or refused.
bool TerminateProcessById(pid_t pid, const char *expected_exe = nullptr);

// Ends the processes with that executable name; without all, only the first
// one ended. Only this user's processes are reached, and never the calling
// process itself. True when at least one was ended.
bool TerminateProcessByName(const char *exe_name, bool all);

// Number of running processes with that executable name that
// TerminateProcessByName would reach (this user's, the caller left out).
int CountProcessByName(const char *exe_name);

// pid is a positive id of a running process (not a zombie); when
// expected_exe is given (not null or empty), one whose program file is that
// file, as TerminateProcessById checks it. A pid that now runs another
// program counts as not running.
bool IsProcessRunning(pid_t pid, const char *expected_exe = nullptr);
