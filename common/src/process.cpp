#include "common/process.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cmdline.h"
#include "common/paths.h"
#include "platform/instance_lock.h"
#include "platform/process.h"

namespace {

void AppendQuoted(std::string &out, std::string_view text) {
  if (text.empty() || text.front() != '"') out += '"';
  out.append(text);
  const bool closed =
      !text.empty() && text.back() == '"' && !(text.size() >= 2 && text[text.size() - 2] == '\\');
  if (!closed) out += '"';
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The path the kernel shows as /proc/<pid>/exe for a program started from
// path: links resolved. A program file that was replaced or removed still
// names its folder, which must resolve.
std::string ExeLinkText(const char *path) {
  const std::string full = GetFullPath(path);
  if (full.empty()) return {};
  std::string real = GetRealPath(full);
  if (!real.empty()) return real;
  const std::string dir = GetRealPath(GetFileDir(full));
  if (dir.empty()) return full;
  return (dir == "/" ? dir : dir + "/") + GetFileNamePart(full.c_str());
}

// The program file of the entry is expected_exe (as ExeLinkText gives it).
bool RunsProgram(const plat::ProcessInfo &info, const std::string &want) {
  return !want.empty() && !info.exe_path.empty() && info.exe_path == want;
}

// The real user id of pid from its status; false when it cannot be read.
bool ReadRealUid(pid_t pid, uid_t *uid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE *file = fopen(path.c_str(), "re");
  if (!file) return false;
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof line, file)) {
    unsigned long value = 0;
    found = sscanf(line, "Uid: %lu", &value) == 1;
    if (found) *uid = static_cast<uid_t>(value);
  }
  fclose(file);
  return found;
}

// A process found by name is one of this user's and never this process: a
// program of the same name run by someone else, or the caller sharing the
// name, is not ours to end.
bool OursByName(const plat::ProcessInfo &info, const char *exe_name) {
  if (info.pid == getpid() || !SameName(info.name, exe_name)) return false;
  uid_t uid = 0;
  return ReadRealUid(info.pid, &uid) && uid == getuid();
}

}  // namespace

std::string BuildCommandLine(const char *executable, const char *parameters) {
  std::string out;
  AppendQuoted(out, executable ? executable : "");
  if (parameters && *parameters) {
    out += ' ';
    AppendQuoted(out, parameters);
  }
  return out;
}

bool StartProcess(const char *executable, const char *parameters, pid_t *process_info,
                  plat::StdStreams streams) {
  if (!executable || !*executable) return false;
  std::vector<std::string> argv;
  if (!SplitCommandLine(BuildCommandLine(executable, parameters).c_str(), argv)) {
    argv = {executable};
    if (parameters && *parameters) argv.emplace_back(parameters);
  }
  std::string path = executable;
  if (argv[0] != path && path.front() == '"') path = argv[0];  // the caller quoted it already
  for (char &c : path) {
    if (c == '\\') c = '/';
  }
  const pid_t pid = plat::SpawnProcess(path, argv, streams);
  if (pid <= 0) return false;
  if (process_info) *process_info = pid;
  return true;
}

namespace {

// The locks CheckSingleInstance took, by lock file name: an open lock marks
// the instance until the process ends or lets go of it.
struct HeldInstances {
  std::mutex mutex;
  std::vector<std::pair<std::string, plat::InstanceLock>> locks;
};

HeldInstances &Held() {
  static HeldInstances held;
  return held;
}

}  // namespace

bool CheckSingleInstance(const char *name, const char *window_title) {
  (void)window_title;
  plat::InstanceLock lock;
  if (!lock.Acquire(name)) return false;
  HeldInstances &held = Held();
  std::lock_guard<std::mutex> guard(held.mutex);
  held.locks.emplace_back(plat::InstanceLockFileName(name), std::move(lock));
  return true;
}

void ReleaseSingleInstance(const char *name) {
  const std::string file = plat::InstanceLockFileName(name);
  if (file.empty()) return;
  HeldInstances &held = Held();
  std::lock_guard<std::mutex> guard(held.mutex);
  std::erase_if(held.locks, [&](const auto &lock) { return lock.first == file; });
}

bool TerminateProcessById(pid_t pid, const char *expected_exe) {
  if (!expected_exe || !*expected_exe) return plat::KillProcess(pid);
  const std::string want = ExeLinkText(expected_exe);
  if (want.empty()) return false;
  return plat::KillProcess(pid,
                           [&](const plat::ProcessInfo &info) { return RunsProgram(info, want); });
}

bool TerminateProcessByName(const char *exe_name, bool all) {
  if (!exe_name || !*exe_name) return false;
  const auto same = [exe_name](const plat::ProcessInfo &info) {
    return OursByName(info, exe_name);
  };
  bool any = false;
  for (const plat::ProcessInfo &info : plat::ListProcesses()) {
    if (!same(info) || !plat::KillProcess(info.pid, same)) continue;
    any = true;
    if (!all) break;
  }
  return any;
}

int CountProcessByName(const char *exe_name) {
  if (!exe_name || !*exe_name) return 0;
  int count = 0;
  for (const plat::ProcessInfo &info : plat::ListProcesses()) {
    if (OursByName(info, exe_name)) ++count;
  }
  return count;
}

bool IsProcessRunning(pid_t pid, const char *expected_exe) {
  if (!expected_exe || !*expected_exe) return plat::IsProcessAlive(pid);
  plat::ProcessInfo info;
  return plat::ReadProcessInfo(pid, &info) && !info.zombie &&
         RunsProgram(info, ExeLinkText(expected_exe));
}
