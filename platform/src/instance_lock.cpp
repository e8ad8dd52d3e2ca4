#include "platform/instance_lock.h"

#include "platform/name_escape.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace plat {
namespace {

// Only an absolute XDG_RUNTIME_DIR is used; otherwise the euid keeps users apart, e.g. uid 1000
// gives /tmp/tovix-1000.
std::string FolderPath() {
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/tovix";
  return "/tmp/tovix-" + std::to_string(geteuid());
}

// The folder is ours alone: a real folder (not a link) owned by this user,
// mode 0700. Anyone else's folder in a shared place is refused.
bool IsPrivateFolder(const std::string &dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // A folder we own but with other mode bits is tightened to 0700 rather than refused.
  return (st.st_mode & 07777) == 0700 || chmod(dir.c_str(), 0700) == 0;
}

// Non-blocking, so a lock held elsewhere fails at once with errno EWOULDBLOCK; only signal
// interruptions are retried.
bool FlockNow(int fd) {
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

}  // namespace

std::string InstanceLockFolder() {
  const std::string dir = FolderPath();
  // EEXIST falls through to the ownership check, which decides whether an existing folder may be
  // used.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return IsPrivateFolder(dir) ? dir : std::string();
}

std::string InstanceLockFileName(const char *name) {
  if (!name) return {};
  std::string_view rest = name;
  for (std::string_view prefix : {"Global\\", "Local\\"}) {
    if (rest.substr(0, prefix.size()) == prefix) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  if (rest.empty()) return {};
  std::string file;
  AppendEscapedName(file, rest);
  file += ".lock";
  // Escaping can triple a name's length, so a long name can exceed NAME_MAX and is refused with an
  // empty result; e.g. Global\app becomes app.lock.
  return file.size() <= NAME_MAX ? file : std::string();
}

std::string InstanceLockPath(const char *name) {
  const std::string file = InstanceLockFileName(name);
  if (file.empty()) return {};
  const std::string dir = InstanceLockFolder();
  return dir.empty() ? std::string() : dir + "/" + file;
}

bool IsInstanceLockHeld(const char *name) {
  const std::string file = InstanceLockFileName(name);
  // FolderPath rather than InstanceLockFolder, so a probe never creates the folder.
  const std::string dir = FolderPath();
  if (file.empty() || !IsPrivateFolder(dir)) return false;
  const int fd = open((dir + "/" + file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A missing file or any failure other than EWOULDBLOCK counts as not held.
  const bool held = !FlockNow(fd) && errno == EWOULDBLOCK;
  close(fd);  // also drops the lock just taken for the test
  return held;
}

InstanceLock &InstanceLock::operator=(InstanceLock &&other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool InstanceLock::Acquire(const char *name) {
  // Drops any lock held before, so a failed call leaves the object holding nothing.
  Release();
  const std::string path = InstanceLockPath(name);
  if (path.empty()) return false;
  // O_NOFOLLOW refuses a symbolic link placed at the lock path.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (!FlockNow(fd)) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void InstanceLock::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace plat
