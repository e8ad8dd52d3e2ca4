// Named shared memory (shm_open + mmap) and named semaphores (sem_open).
//
// Every POSIX name comes from IpcObjectName: "/tovix-<euid>-" followed by the
// caller's name with every byte outside [A-Za-z0-9._-] written as %XX, so a
// name never holds '/' and users never share an object. The name must leave
// room for the "sem." that the C library puts before a semaphore's file.
//
// POSIX objects outlive their processes. A creator therefore unlinks any
// object left under its name and creates with O_EXCL (no stale size or count
// carries over), sets mode 0600 itself (the umask may have taken bits away),
// and at Close unlinks the name only while it still names its own object. A
// creation fails rather than reuse an object it cannot unlink. Remove takes a
// name away from whatever holds it; the holder keeps its object, nameless, and
// its Close then leaves the name alone.
//
// An opener maps only what exists: it refuses an object that is not a regular
// one owned by this user, that is open to group or others, or that is smaller
// than the view (a view past the end would raise SIGBUS on access).
//
// The C library keeps a named semaphore as the file /dev/shm/sem.<name>; its
// mode is set and its identity (inode) checked through that path, since
// sem_open hands out no descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <semaphore.h>

namespace plat {

// The POSIX name of an area or semaphore name; empty for a null or empty name
// or one too long once escaped.
std::string IpcObjectName(const char *name);

// One shared-memory object and its view.
class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory() { Close(); }
  SharedMemory(const SharedMemory &) = delete;
  SharedMemory &operator=(const SharedMemory &) = delete;
  SharedMemory(SharedMemory &&other) noexcept { *this = std::move(other); }
  SharedMemory &operator=(SharedMemory &&other) noexcept;

  // Makes the object `size` bytes long (allocated, so a full /dev/shm fails
  // here rather than at a store) and maps it read/write.
  bool Create(const char *name, size_t size);
  // Maps the first `view` bytes of an existing object read-only.
  bool Open(const char *name, size_t view);
  // Unlinks the object under name, if any; true when the name is free.
  static bool Remove(const char *name);
  // True when the object no longer has a name: its creator closed it or a new
  // creator replaced it.
  bool Unlinked() const;
  // Unmaps and closes; a creator also unlinks its name.
  void Close();

  bool IsOpen() const { return data_ != nullptr; }
  uint8_t *Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  int fd_ = -1;
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
  bool owner_ = false;
  std::string posix_name_;
};

// One named counting semaphore.
class NamedSemaphore {
 public:
  enum class WaitResult { kSignalled, kTimedOut, kFailed };

  NamedSemaphore() = default;
  ~NamedSemaphore() { Close(); }
  NamedSemaphore(const NamedSemaphore &) = delete;
  NamedSemaphore &operator=(const NamedSemaphore &) = delete;
  NamedSemaphore(NamedSemaphore &&other) noexcept { *this = std::move(other); }
  NamedSemaphore &operator=(NamedSemaphore &&other) noexcept;

  bool Create(const char *name, unsigned initial);
  // Opens an existing semaphore only; a missing one is not made.
  bool Open(const char *name);
  // Unlinks the semaphore under name, if any; true when the name is free.
  static bool Remove(const char *name);
  // 0, or the errno of the refusal.
  int Post();
  // The current count, -1 on failure.
  int Value() const;
  // Waits up to `ms` milliseconds on CLOCK_MONOTONIC; signals are waited
  // through. With 0 it only takes a count that is already there.
  WaitResult Wait(int64_t ms);
  // Closes; a creator also unlinks its name while it still names its own
  // semaphore.
  void Close();

  bool IsOpen() const { return sem_ != nullptr; }

 private:
  sem_t *sem_ = nullptr;
  bool owner_ = false;
  ino_t inode_ = 0;
  std::string posix_name_;
};

}  // namespace plat
