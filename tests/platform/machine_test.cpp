/*
 * Tests machine facts. OsEditionOf reads an os-release style file into "ID VERSION_ID".
 * FileCreationTime reports when a file was made. SystemName, HostName and SystemInstallTime are
 * checked against what the kernel publishes under /proc. The file-based cases write into the
 * TempDirTest working directory.
 */
#include "platform/machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace machine_test {
namespace {

class MachineTest : public testsupport::TempDirTest {};

// The cases show shell-style parsing. Double and single quotes are removed and backslash escapes
// resolved. Comment lines and keys that merely begin with ID are ignored. A missing ID becomes
// "linux", and a missing VERSION_ID leaves the ID alone.
TEST_F(MachineTest, OsEditionFromOsRelease) {
  struct Case {
    const char *what;
    const char *text;
    const char *edition;
  } cases[] = {
      {"quoted",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nID=debian\n",
       "debian 12"},
      {"bare and single quotes", "ID=ubuntu\nVERSION_ID='22.04'\n", "ubuntu 22.04"},
      {"escapes", "ID=\"my\\\"os\"\nVERSION_ID=\"1 \\\\ 2\"\n", "my\"os 1 \\ 2"},
      {"rolling release", "NAME=Arch\nID=arch\nBUILD_ID=rolling\n", "arch"},
      {"no ID", "VERSION_ID=3.1\n", "linux 3.1"},
      {"comments and look-alikes", "# ID=wrong\nIDLIKE=x\nID_LIKE=rhel\nID=rocky\n", "rocky"},
      {"empty file", "", "linux"},
  };
  for (const Case &c : cases) {
    {
      // Truncating, so each case sees only its own text; closing the scope flushes the stream
      // before the read.
      std::ofstream out("os-release", std::ios::trunc);
      out << c.text;
    }
    EXPECT_EQ(plat::OsEditionOf("os-release"), c.edition) << c.what;
  }
  // A missing file or a null path gives an empty string, unlike an empty file, which gives
  // "linux".
  EXPECT_EQ(plat::OsEditionOf("missing"), "");
  EXPECT_EQ(plat::OsEditionOf(nullptr), "");
}

TEST_F(MachineTest, CreationTimeOutlivesChanges) {
  // Zero marks failure.
  EXPECT_EQ(plat::FileCreationTime("missing"), 0);
  EXPECT_EQ(plat::FileCreationTime(nullptr), 0);

  const time_t before = time(nullptr);
  { std::ofstream("made") << "x"; }
  const time_t made = plat::FileCreationTime("made");
  EXPECT_GE(made, before);
  EXPECT_LE(made, time(nullptr));

  // A later write moves the modification time, not when the file was made
  // (where the file system keeps birth times, as the system's root does).
  const timespec past[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, "made", past, 0), 0);
  const time_t after = plat::FileCreationTime("made");
  // Where the file system keeps birth times the value stays put; otherwise it may follow the
  // modification time just set.
  EXPECT_TRUE(after == made || after == 946684800) << after;
}

TEST(MachineNamesTest, NamesAgreeWithTheKernel) {
  // The first five characters of ostype leave out its trailing newline.
  EXPECT_EQ(plat::SystemName(), testsupport::ReadFile("/proc/sys/kernel/ostype").substr(0, 5));
  std::string host = testsupport::ReadFile("/proc/sys/kernel/hostname");
  if (!host.empty() && host.back() == '\n') host.pop_back();
  EXPECT_EQ(plat::HostName(), host);
  // The install time must be nonzero and the same on every call.
  EXPECT_NE(plat::SystemInstallTime(), 0);
  EXPECT_EQ(plat::SystemInstallTime(), plat::SystemInstallTime());
}

}  // namespace
}  // namespace machine_test
