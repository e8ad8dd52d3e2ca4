#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace plat {

OpenedFile &OpenedFile::operator=(OpenedFile &&other) noexcept {
  if (this != &other) {
    Reset();
    std::swap(fd_, other.fd_);
  }
  return *this;
}

void OpenedFile::Reset() {
  if (fd_ < 0) return;
  const int saved = errno;  // callers report the error that made them close
  close(fd_);
  fd_ = -1;
  errno = saved;
}

OpenedFile OpenFileForMapping(const char *path, FileAccess access, bool create) {
  // Without blocking: a FIFO at the path would otherwise wait for a writer.
  int flags = O_CLOEXEC | O_NONBLOCK | (access == FileAccess::kWrite ? O_RDWR : O_RDONLY);
  if (create) flags |= O_CREAT;
  OpenedFile file(open(path, flags, 0666));
  if (!file) return file;
  struct stat st;
  if (fstat(file.Fd(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    // A folder, a FIFO or a device opens but cannot be mapped as a file.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return {};
  }
  // A regular file: its descriptor blocks again, as every caller expects.
  const int status = fcntl(file.Fd(), F_GETFL);
  if (status < 0 || fcntl(file.Fd(), F_SETFL, status & ~O_NONBLOCK) != 0) return {};
  if (access == FileAccess::kWrite && flock(file.Fd(), LOCK_EX | LOCK_NB) != 0) return {};
  return file;
}

int64_t GetOpenFileSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

bool ExtendFileWithZeros(int fd, int64_t bytes) {
  if (bytes < 0) {
    errno = EINVAL;
    return false;
  }
  const int64_t size = GetOpenFileSize(fd);
  if (size < 0) return false;
  if (bytes == 0) return true;
  if (bytes > std::numeric_limits<int64_t>::max() - size) {
    errno = EFBIG;
    return false;
  }
  // posix_fallocate writes zeros itself where the file system cannot allocate.
  const int rc = posix_fallocate(fd, size, bytes);
  if (rc == 0) return true;
  // A full disk may have left part of the range allocated; give it back.
  if (ftruncate(fd, size) != 0) {
    // The size stays somewhere in between; the error that counts is rc.
  }
  errno = rc;
  return false;
}

bool SetFileLength(int fd, int64_t size) {
  if (size < 0) {
    errno = EINVAL;
    return false;
  }
  const int64_t current = GetOpenFileSize(fd);
  if (current < 0) return false;
  if (size > current) return ExtendFileWithZeros(fd, size - current);
  return size == current || ftruncate(fd, size) == 0;
}

FileView::FileView(FileView &&other) noexcept
    : base_(std::exchange(other.base_, nullptr)), length_(std::exchange(other.length_, 0)) {}

FileView &FileView::operator=(FileView &&other) noexcept {
  if (this != &other) {
    Reset();
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

int FileView::Map(int fd, int64_t offset, size_t length, bool writable) {
  Reset();
  if (length == 0 || offset < 0) return EINVAL;
  const int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void *base = mmap(nullptr, length, prot, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (base == MAP_FAILED) return errno;
  base_ = static_cast<uint8_t *>(base);
  length_ = length;
  return 0;
}

void FileView::Reset() {
  if (!base_) return;
  munmap(base_, length_);
  base_ = nullptr;
  length_ = 0;
}

bool WriteAll(int fd, const char *data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace plat
