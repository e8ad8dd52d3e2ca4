// Files behind the mapped-file classes: opens that lock out a second writer,
// extension by real zero blocks, and mapped views.
//
// A writing open takes flock(LOCK_EX|LOCK_NB) on its own open file
// description, so a second writing open of the same file fails whether it
// comes from this process or another one; read-only opens take no lock and
// work beside a writer. flock, not fcntl, because fcntl locks belong to the
// process and would let two opens in one process both write. Every descriptor
// is O_CLOEXEC, so a started program never inherits a file or its lock.
//
// A file is never grown by ftruncate alone: a hole behind a mapping turns a
// full disk into SIGBUS at the store instead of a failed call here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace plat {

// Owns one descriptor; closing it also drops its lock.
class OpenedFile {
 public:
  OpenedFile() = default;
  explicit OpenedFile(int fd) : fd_(fd) {}
  ~OpenedFile() { Reset(); }
  OpenedFile(OpenedFile &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OpenedFile &operator=(OpenedFile &&other) noexcept;
  OpenedFile(const OpenedFile &) = delete;
  OpenedFile &operator=(const OpenedFile &) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Reset();

 private:
  int fd_ = -1;
};

// Writes every byte, however the system splits the writes; false on an error
// (errno tells) or when nothing more can be written.
bool WriteAll(int fd, const char *data, size_t length);

enum class FileAccess {
  kRead,   // read-only, no lock
  kWrite,  // read and write, exclusive lock held while open
};

// Opens path for mapping; with create a missing file is made (mode 0666 less
// the umask). Only a regular file is taken, and the open never waits: a FIFO
// without a writer is refused at once (EINVAL), as a folder is (EISDIR). An
// empty handle on failure, errno telling why (EWOULDBLOCK: another writer
// holds the file).
OpenedFile OpenFileForMapping(const char *path, FileAccess access, bool create = false);

// Size of an open file, -1 on failure.
int64_t GetOpenFileSize(int fd);

// Makes the file `bytes` longer with allocated zero bytes. False, errno set,
// when it cannot grow (full disk, file-size limit); the size may then be
// anywhere between the old and the asked one, and callers cut it back.
bool ExtendFileWithZeros(int fd, int64_t bytes);

// Sets the file's end at `size`: cut when shorter, extended with allocated
// zeros when longer.
bool SetFileLength(int fd, int64_t size);

// A mapped view of a file, unmapped on destruction.
class FileView {
 public:
  FileView() = default;
  ~FileView() { Reset(); }
  FileView(FileView &&other) noexcept;
  FileView &operator=(FileView &&other) noexcept;
  FileView(const FileView &) = delete;
  FileView &operator=(const FileView &) = delete;

  // Maps `length` bytes at `offset` (a multiple of the page size), shared, so
  // stores reach the file. Returns 0 or the errno of the refusal.
  int Map(int fd, int64_t offset, size_t length, bool writable);
  void Reset();

  explicit operator bool() const { return base_ != nullptr; }
  uint8_t *Base() const { return base_; }
  size_t Length() const { return length_; }
  uint8_t *End() const { return base_ + length_; }

 private:
  uint8_t *base_ = nullptr;
  size_t length_ = 0;
};

}  // namespace plat
