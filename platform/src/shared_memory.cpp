/*
 * Wraps POSIX shared memory and named semaphores under per-user names built by IpcObjectName from
 * the euid and the escaped caller's name. Create first unlinks any leftover object of that name,
 * then makes a new one with mode 0600 and marks itself owner, so its Close unlinks the name again.
 * Open attaches to an existing object; shared memory is mapped read-only and only if this user
 * owns it and it has no group or other bits. Semaphore ownership is tied to the inode of its file
 * under /dev/shm, so a closing owner leaves alone a name that was since recreated.
 */
#include "platform/shared_memory.h"

#include "platform/name_escape.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

namespace plat {
namespace {

// Prefix the C library adds to a semaphore's file name; IpcObjectName reserves room for it.
constexpr char kSemFilePrefix[] = "sem.";

// Where the C library keeps the file of a named semaphore: its mode and inode
// are reachable only through this path.
std::string SemaphorePath(const std::string &posix_name) {
  // Example: /tovix-1000-app maps to /dev/shm/sem.tovix-1000-app, with the leading '/' dropped.
  return "/dev/shm/" + std::string(kSemFilePrefix) + posix_name.substr(1);
}

// Removes whatever is left under the name; false when something is there that
// cannot be removed.
bool UnlinkStale(int (*unlink_fn)(const char *), const std::string &posix_name) {
  // ENOENT counts as success, since nothing is there to remove.
  return unlink_fn(posix_name.c_str()) == 0 || errno == ENOENT;
}

bool RemoveName(int (*unlink_fn)(const char *), const char *name) {
  const std::string posix_name = IpcObjectName(name);
  return !posix_name.empty() && UnlinkStale(unlink_fn, posix_name);
}

}  // namespace

std::string IpcObjectName(const char *name) {
  if (!name || !*name) return {};
  // Example: uid 1000 and the name "a b" give /tovix-1000-a%20b.
  std::string out = "/tovix-" + std::to_string(geteuid()) + "-";
  AppendEscapedName(out, name);
  // Without the leading '/', and with room for the semaphore file's prefix.
  if (out.size() - 1 + sizeof kSemFilePrefix - 1 > NAME_MAX) return {};
  return out;
}

SharedMemory &SharedMemory::operator=(SharedMemory &&other) noexcept {
  if (this != &other) {
    Close();
    // Swapping leaves other empty, because Close has just reset every field of this object.
    std::swap(fd_, other.fd_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(owner_, other.owner_);
    std::swap(posix_name_, other.posix_name_);
  }
  return *this;
}

bool SharedMemory::Create(const char *name, size_t size) {
  Close();
  const std::string posix_name = IpcObjectName(name);
  // Clearing a leftover first lets O_EXCL below succeed; if someone recreates the name in between,
  // O_EXCL fails instead of opening their object.
  if (posix_name.empty() || size == 0 || !UnlinkStale(shm_unlink, posix_name)) return false;
  const int fd = shm_open(posix_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  fd_ = fd;
  // Owner is set before sizing, so any failure from here on makes Close unlink the half-made
  // object.
  owner_ = true;
  posix_name_ = posix_name;
  // The mode given to shm_open is reduced by the umask, so it is set again explicitly.
  int rc = fchmod(fd, 0600);
  if (rc == 0) {
    rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
    // posix_fallocate reserves the space up front and returns an error number; file systems
    // without it fall back to a plain ftruncate.
    if (rc == EOPNOTSUPP) rc = ftruncate(fd, static_cast<off_t>(size));
  }
  void *view =
      rc == 0 ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (view == MAP_FAILED) {
    Close();
    return false;
  }
  data_ = static_cast<uint8_t *>(view);
  size_ = size;
  return true;
}

bool SharedMemory::Open(const char *name, size_t view) {
  Close();
  const std::string posix_name = IpcObjectName(name);
  if (posix_name.empty() || view == 0) return false;
  const int fd = shm_open(posix_name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  fd_ = fd;
  posix_name_ = posix_name;
  struct stat st;
  // Refuses objects of another user, objects open to group or others, and any object smaller than
  // the view, whose mapping would fault when read past its end.
  const bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                      (st.st_mode & 077) == 0 && static_cast<uint64_t>(st.st_size) >= view;
  // Only view bytes are mapped, so a reader can see just a prefix of a larger object.
  void *mapped = usable ? mmap(nullptr, view, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (mapped == MAP_FAILED) {
    Close();
    return false;
  }
  data_ = static_cast<uint8_t *>(mapped);
  size_ = view;
  return true;
}

bool SharedMemory::Remove(const char *name) {
  return RemoveName(shm_unlink, name);
}

// A link count of zero means the name was removed, by Remove or by another Create, while this
// descriptor stayed open.
bool SharedMemory::Unlinked() const {
  struct stat st;
  return fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

void SharedMemory::Close() {
  if (data_) munmap(data_, size_);
  // A replaced object has lost its name, so the name is left to its new owner.
  if (owner_ && !Unlinked()) shm_unlink(posix_name_.c_str());
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
  owner_ = false;
  posix_name_.clear();
}

NamedSemaphore &NamedSemaphore::operator=(NamedSemaphore &&other) noexcept {
  if (this != &other) {
    Close();
    std::swap(sem_, other.sem_);
    std::swap(owner_, other.owner_);
    std::swap(inode_, other.inode_);
    std::swap(posix_name_, other.posix_name_);
  }
  return *this;
}

bool NamedSemaphore::Create(const char *name, unsigned initial) {
  Close();
  const std::string posix_name = IpcObjectName(name);
  if (posix_name.empty() || !UnlinkStale(sem_unlink, posix_name)) return false;
  // sem_open's mode is also reduced by the umask, hence the chmod on the backing file below.
  sem_t *sem = sem_open(posix_name.c_str(), O_CREAT | O_EXCL, 0600, initial);
  if (sem == SEM_FAILED) return false;
  sem_ = sem;
  owner_ = true;
  posix_name_ = posix_name;
  const std::string path = SemaphorePath(posix_name);
  struct stat st;
  // The inode recorded here lets Close tell whether the name still refers to this semaphore.
  if (chmod(path.c_str(), 0600) != 0 || stat(path.c_str(), &st) != 0) {
    Close();
    return false;
  }
  inode_ = st.st_ino;
  return true;
}

bool NamedSemaphore::Open(const char *name) {
  Close();
  const std::string posix_name = IpcObjectName(name);
  if (posix_name.empty()) return false;
  // Flags of 0 open only an existing semaphore and never create one.
  sem_t *sem = sem_open(posix_name.c_str(), 0);
  if (sem == SEM_FAILED) return false;
  sem_ = sem;
  posix_name_ = posix_name;
  return true;
}

bool NamedSemaphore::Remove(const char *name) {
  return RemoveName(sem_unlink, name);
}

int NamedSemaphore::Post() {
  // Returns 0 or an errno value instead of setting errno.
  if (!sem_) return EINVAL;
  return sem_post(sem_) == 0 ? 0 : errno;
}

int NamedSemaphore::Value() const {
  int value = -1;
  if (!sem_ || sem_getvalue(sem_, &value) != 0) return -1;
  return value;
}

NamedSemaphore::WaitResult NamedSemaphore::Wait(int64_t ms) {
  if (!sem_) return WaitResult::kFailed;
  timespec deadline;
  // The deadline is on the monotonic clock, so wall-clock changes neither shorten nor stretch it;
  // zero or negative ms leaves the deadline at now, a single try.
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (ms > 0) {
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Example: now at 5.9 s and ms 250 give tv_nsec 1,150,000,000, carried into 6 s and
    // 150,000,000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  for (;;) {
    if (sem_clockwait(sem_, CLOCK_MONOTONIC, &deadline) == 0) return WaitResult::kSignalled;
    if (errno == ETIMEDOUT) return WaitResult::kTimedOut;
    // EINTR retries against the same absolute deadline, so interruptions never extend the wait.
    if (errno != EINTR) return WaitResult::kFailed;
  }
}

void NamedSemaphore::Close() {
  if (owner_) {
    struct stat st;
    // The name is unlinked only while its file is still this semaphore's; a name removed and
    // recreated has a different inode and is kept.
    if (stat(SemaphorePath(posix_name_).c_str(), &st) == 0 && st.st_ino == inode_) {
      sem_unlink(posix_name_.c_str());
    }
  }
  if (sem_) sem_close(sem_);
  sem_ = nullptr;
  owner_ = false;
  inode_ = 0;
  posix_name_.clear();
}

}  // namespace plat
