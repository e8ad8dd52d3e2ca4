// This process's children that still run, for tests that are the child
// subreaper of the processes they start and of what those leave behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace testsupport {

// This process's children (what it started and, as the subreaper, what they
// left behind) that still run; ended ones are reaped on the way.
inline std::set<pid_t> LiveChildren() {
  std::set<pid_t> live;
  const std::string parent = std::to_string(getpid());
  std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
  if (!proc) return live;
  // Read plainly: a process may go while it is read.
  while (const dirent *entry = readdir(proc.get())) {
    char *end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char buf[512] = {};
    const int fd =
        open(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const char *comm_end = n > 0 ? strrchr(buf, ')') : nullptr;
    char state = 0;
    char ppid[32] = {};
    if (!comm_end || sscanf(comm_end + 1, " %c %31s", &state, ppid) != 2 || parent != ppid) {
      continue;
    }
    if (state == 'Z') {
      waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    } else {
      live.insert(static_cast<pid_t>(pid));
    }
  }
  return live;
}

}  // namespace testsupport
