// Named single-instance locks: flock(LOCK_EX|LOCK_NB) on a lock file.
//
// The files live in $XDG_RUNTIME_DIR/tovix/, or /tmp/tovix-<uid>/ when that
// variable is unset or not absolute. The folder is made mode 0700 and must be
// a real folder owned by this user; otherwise no lock can be taken. There is
// one namespace per user, so a "Global\\" or "Local\\" prefix is dropped.
// The rest of the name is escaped: every byte outside [A-Za-z0-9._-] becomes
// %XX, and ".lock" is appended, so no name leaves the folder.
//
// A lock is held by an open file description (O_CLOEXEC): a second take in
// the same process conflicts like one from another process, no started child
// inherits it, and it ends when its holder closes it or dies. Lock files are
// never removed, since removing one races with a process about to lock it.
#pragma once

#include <string>

namespace plat {

// The lock folder, made when missing; empty when it cannot be made or is not
// private to this user.
std::string InstanceLockFolder();

// The lock file name of an instance name; empty for a null name, an empty
// name (after the prefix) or one whose file name would be too long.
std::string InstanceLockFileName(const char *name);

// Lock folder + "/" + file name; empty when either is empty.
std::string InstanceLockPath(const char *name);

// True when someone, this process included, holds the lock of name. Makes
// nothing: a name never locked has no file and is free.
bool IsInstanceLockHeld(const char *name);

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { Release(); }
  InstanceLock(InstanceLock &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock &operator=(InstanceLock &&other) noexcept;
  InstanceLock(const InstanceLock &) = delete;
  InstanceLock &operator=(const InstanceLock &) = delete;

  // Takes the lock of name (releasing one held before); false when anyone,
  // this process included, holds it or it cannot be made.
  bool Acquire(const char *name);
  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace plat
