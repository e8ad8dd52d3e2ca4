// A file opened read-only, closed when the object goes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// A module's or a bound file's bytes are taken from a regular file only. The
// open never blocks, so a FIFO at the path (left there, or put in place of a
// hashed file) is refused at once instead of waiting for a writer.
class RegularFile {
 public:
  explicit RegularFile(const std::string &path)
      : file_(path, O_NONBLOCK),
        open_error_(file_.get() < 0 ? errno : 0),
        regular_(file_.get() >= 0 && ::fstat(file_.get(), &st_) == 0 && S_ISREG(st_.st_mode)) {}
  // Something at the path opened for reading; else open_error() tells why.
  bool opened() const { return file_.get() >= 0; }
  int open_error() const { return open_error_; }
  // It opened and is a regular file: get() and status() are its.
  bool regular() const { return regular_; }
  // The descriptor of a regular file, else -1.
  int get() const { return regular_ ? file_.get() : -1; }
  const struct stat &status() const { return st_; }

 private:
  ReadOnlyFd file_;
  int open_error_;
  struct stat st_ {};
  bool regular_;
};

}  // namespace producer
