#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

extern char **environ;

namespace plat {
namespace {

// Up to max bytes of a /proc file; false when it cannot be opened.
bool ReadProcFile(const std::string &path, size_t max, std::string *out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->assign(max, '\0');
  size_t used = 0;
  while (used < max) {
    const ssize_t n = read(fd, out->data() + used, max - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  out->resize(used);
  return true;
}

// Value after "<key>:" on its own line of a status text; empty when missing.
std::string_view StatusField(std::string_view status, std::string_view key) {
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      return line;
    }
    pos = end + 1;
  }
  return {};
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Positive numeric entries of a /proc folder: process or thread ids.
std::vector<pid_t> NumericEntries(const std::string &path) {
  std::vector<pid_t> out;
  DIR *dir = opendir(path.c_str());
  if (!dir) return out;
  while (const dirent *entry = readdir(dir)) {
    char *end = nullptr;
    const long id = strtol(entry->d_name, &end, 10);
    if (!*end && id > 0 && id <= INT_MAX) out.push_back(static_cast<pid_t>(id));
  }
  closedir(dir);
  return out;
}

// Program path and name from the exe link of a process or thread folder,
// else the name from its argv[0]; false when neither can be read.
bool ReadNames(const std::string &dir, ProcessInfo *info) {
  char link[PATH_MAX + 16];
  const ssize_t n = readlink((dir + "/exe").c_str(), link, sizeof link);
  if (n > 0 && static_cast<size_t>(n) < sizeof link) {
    std::string_view target(link, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() &&
        target.substr(target.size() - kDeleted.size()) == kDeleted) {
      target.remove_suffix(kDeleted.size());
    }
    info->exe_path = target;
    info->name = BaseName(target);
    return true;
  }
  std::string text;
  if (ReadProcFile(dir + "/cmdline", PATH_MAX, &text)) info->name = BaseName(text.c_str());
  return !info->name.empty();
}

void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status;
      // ECHILD (the host ignores SIGCHLD, the kernel reaped it) ends it too.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error &) {
    // No thread to be had: the child stays a zombie until this process ends.
  }
}

}  // namespace

bool ReadProcessInfo(pid_t pid, ProcessInfo *info) {
  if (pid <= 0 || !info) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string status;
  if (!ReadProcFile(dir + "/status", 16384, &status)) return false;
  const std::string tgid(StatusField(status, "Tgid"));
  if (tgid != std::to_string(pid)) return false;
  const std::string_view state = StatusField(status, "State");
  info->pid = pid;
  // A zombie leader with other threads left is a process still running (its
  // main thread ended) or still exiting (its descriptors not yet closed).
  const bool dead_leader = !state.empty() && (state[0] == 'Z' || state[0] == 'X');
  info->zombie = dead_leader && StatusField(status, "Threads") == "1";
  info->exe_path.clear();
  info->name.clear();

  if (ReadNames(dir, info)) return true;
  // The leader's own links are gone once its thread ended; another thread
  // still shows the program.
  if (dead_leader && !info->zombie) {
    for (pid_t tid : NumericEntries(dir + "/task")) {
      if (tid != pid && ReadNames(dir + "/task/" + std::to_string(tid), info)) return true;
    }
  }
  std::string comm;
  if (ReadProcFile(dir + "/comm", 64, &comm)) {
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    info->name = comm;
  }
  return true;
}

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> out;
  for (pid_t pid : NumericEntries("/proc")) {
    ProcessInfo info;
    if (ReadProcessInfo(pid, &info) && !info.zombie) out.push_back(std::move(info));
  }
  return out;
}

bool IsProcessAlive(pid_t pid) {
  ProcessInfo info;
  return ReadProcessInfo(pid, &info) && !info.zombie;
}

bool KillProcess(pid_t pid, const std::function<bool(const ProcessInfo &)> &accept) {
  if (pid <= 0) return false;
  // Pinned first: should the process end and its pid be reused before the
  // check below, the signal goes to the ended one and fails.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0 && errno != ENOSYS && errno != EPERM) return false;
  ProcessInfo info;
  bool ok = ReadProcessInfo(pid, &info) && !info.zombie && (!accept || accept(info));
  if (ok) {
    ok = pidfd >= 0 ? syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0
                    : kill(pid, SIGKILL) == 0;
  }
  if (pidfd >= 0) close(pidfd);
  return ok;
}

pid_t SpawnProcess(const std::string &path, const std::vector<std::string> &argv,
                   StdStreams streams) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  if (args.empty()) args.push_back(const_cast<char *>(path.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    errno = rc;
    return -1;
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // A host that ignores SIGPIPE or blocks signals must not pass that on.
  rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && streams == StdStreams::kNull) {
    rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) {
      rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  ReapInBackground(pid);
  return pid;
}

}  // namespace plat
