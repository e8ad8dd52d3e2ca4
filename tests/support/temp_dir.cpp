/*
 * Gives each test a fresh folder under TMPDIR (or /tmp) as the current folder, goes back to the
 * former folder afterwards and removes the new one unless the test failed. DeathTestFolder lets a
 * death test's parent and child share one such folder through an environment variable. ReadFile
 * reads a whole file with plain system calls.
 */
#include "temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace testsupport {

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  // mkdtemp rewrites the trailing XXXXXX in place, so pattern becomes the made folder's name; an
  // empty TMPDIR counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tovix-test-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "cannot make a temporary folder from " << pattern;
    // path_ stays empty here, so the destructor removes nothing.
    return;
  }
  path_ = pattern;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) previous_ = cwd;
  if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "cannot enter " << path_;
}

TempDir::~TempDir() {
  // Leaving the folder before removing it keeps the process from staying in a deleted folder.
  if (!previous_.empty() && chdir(previous_.c_str()) != 0) {
    std::cerr << "cannot return to " << previous_ << "\n";
  }
  if (path_.empty()) return;
  if (testing::Test::HasFailure()) {
    std::cerr << "test folder kept: " << path_ << "\n";
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

DeathTestFolder::DeathTestFolder(const char *variable) : variable_(variable) {
  // In the child the parent has already set the variable, so the child only enters that folder and
  // owns nothing.
  if (const char *given = getenv(variable_)) {
    path_ = given;
    if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "cannot enter " << path_;
    return;
  }
  temp_.emplace();
  path_ = temp_->path();
  // Set before the death test forks, so the child inherits it.
  setenv(variable_, path_.c_str(), 1);
}

DeathTestFolder::~DeathTestFolder() {
  // Only the parent unsets it; temp_ then returns to the former folder and removes the folder.
  if (temp_) unsetenv(variable_);
}

void EnterProgramFolder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || chdir(self.parent_path().c_str()) != 0) {
    std::cerr << "cannot enter the test program's folder\n";
  }
}

std::string ReadFile(const std::string &path) {
  // Plain reads: files under /proc can vanish mid-read (a process exiting),
  // which must give what was read, not an exception.
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // An interrupted read is retried; other errors and end of file stop the loop, keeping what was
    // read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace testsupport
