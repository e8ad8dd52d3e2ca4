// A temporary working folder per test, made the current folder (reports go to
// "./deadlock" and the like). Removed afterwards, or kept and named when the
// test failed.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

// The folder of a death test. Its child runs the test's body again from the
// start and ends without unwinding, so a folder it made would be left behind:
// the parent makes the folder (and removes it), and hands it to the child
// through the environment variable named; the child enters it.
class DeathTestFolder {
 public:
  explicit DeathTestFolder(const char *variable);
  ~DeathTestFolder();
  DeathTestFolder(const DeathTestFolder &) = delete;
  DeathTestFolder &operator=(const DeathTestFolder &) = delete;
  const std::string &path() const { return path_; }

 private:
  const char *variable_;
  std::optional<TempDir> temp_;  // the parent's
  std::string path_;
};

// Fixture form: every test of a suite derived from it runs in its own folder.
class TempDirTest : public testing::Test {
 protected:
  const std::string &dir() const { return temp_.path(); }

 private:
  TempDir temp_;
};

// Makes the test program's own folder the current one, as CTest does: run by
// hand from anywhere, what its tests write in the current folder (logs and
// the like) lands in the build tree, never in a source tree. Called after
// InitGoogleTest, which keeps the folder the program was started in for its
// death tests and output files.
void EnterProgramFolder();

// Whole file as text; empty when it cannot be read.
std::string ReadFile(const std::string &path);

}  // namespace testsupport
