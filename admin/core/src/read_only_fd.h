// A file opened read-only, closed when the object goes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace producer {

class ReadOnlyFd {
 public:
  explicit ReadOnlyFd(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  // With more open flags (O_NONBLOCK); errno tells why when get() is -1.
  ReadOnlyFd(const std::string &path, int flags)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags)) {}
  ~ReadOnlyFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFd(const ReadOnlyFd &) = delete;
  ReadOnlyFd &operator=(const ReadOnlyFd &) = delete;
  // -1 when the file could not be opened.
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace producer
