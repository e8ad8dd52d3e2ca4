// Secret files: written whole through a temporary file, mode 0600 whatever
// the umask and whatever the mode of the file replaced.
#include "admin/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "file_size_limit.h"
#include "temp_dir.h"
#include "umask_scope.h"

namespace secret_file_test {
namespace {

namespace fs = std::filesystem;

// Sets the process's umask for the scope.

mode_t ModeOf(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

size_t EntriesIn(const std::string &folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(folder)) ++count;
  return count;
}

class SecretFileTest : public testsupport::TempDirTest {};

TEST_F(SecretFileTest, NewAndReplacedFilesGetMode0600WhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t existing;  // 0: no file before
  } const cases[] = {
      {0, 0},       // an open umask would give 0666
      {0277, 0},    // a tight one would give an unreadable file
      {022, 0644},  // a readable file is tightened
      {0, 0666},   {077, 0400},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string path = dir() + "/sub" + std::to_string(n++) + "/deeper/secret.xml";
    if (c.existing) {
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path) << "old";
      chmod(path.c_str(), c.existing);
    }
    testsupport::UmaskScope mask(c.umask);
    ASSERT_TRUE(WriteSecretFile(path, "new text", 8)) << path;
    EXPECT_EQ(ModeOf(path), 0600u) << "umask " << std::oct << c.umask;
    EXPECT_EQ(testsupport::ReadFile(path), "new text");
    EXPECT_EQ(EntriesIn(fs::path(path).parent_path()), 1u) << "a temporary file was left";
  }
}

TEST_F(SecretFileTest, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  const std::string path = dir() + "/secret.xml";
  std::ofstream(path) << "kept";
  {
    testsupport::FileSizeLimit limit(4);  // the new text does not fit
    EXPECT_FALSE(WriteSecretFile(path, "longer text", 11));
  }
  EXPECT_EQ(testsupport::ReadFile(path), "kept");
  EXPECT_EQ(EntriesIn(dir()), 1u);
}

TEST_F(SecretFileTest, RefusesAnEmptyPathAndAFolderInTheFilesPlace) {
  EXPECT_FALSE(WriteSecretFile("", "x", 1));
  fs::create_directories(dir() + "/taken/inner");
  EXPECT_FALSE(WriteSecretFile(dir() + "/taken", "x", 1));
  EXPECT_TRUE(fs::is_directory(dir() + "/taken/inner"));
  EXPECT_EQ(EntriesIn(dir()), 1u);
}

}  // namespace
}  // namespace secret_file_test
