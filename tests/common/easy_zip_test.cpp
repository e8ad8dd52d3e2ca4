#include "common/easy_zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/paths.h"
#include "temp_dir.h"

namespace easy_zip_test {
namespace {

struct Entry {
  std::string name;
  uint64_t size = 0;
  std::string bytes;
  unsigned mode = 0;  // the Unix mode bits kept in the entry
  unsigned year = 0;  // of the entry's time
};

// Every entry of the archive through minizip's reader, each read to its end
// so the reader checks its CRC.
testing::AssertionResult ReadArchive(const std::string &path, std::vector<Entry> &entries) {
  entries.clear();
  unzFile zip = unzOpen64(path.c_str());
  if (!zip) return testing::AssertionFailure() << "cannot open " << path;
  struct Closer {
    unzFile zip;
    ~Closer() { unzClose(zip); }
  } closer{zip};
  for (int at = unzGoToFirstFile(zip); at != UNZ_END_OF_LIST_OF_FILE; at = unzGoToNextFile(zip)) {
    if (at != UNZ_OK) return testing::AssertionFailure() << "bad directory in " << path;
    unz_file_info64 info{};
    char name[1024];
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return testing::AssertionFailure() << "bad entry in " << path;
    }
    Entry entry;
    entry.name = name;
    entry.size = info.uncompressed_size;
    entry.mode = static_cast<unsigned>(info.external_fa >> 16) & 07777;
    entry.year = info.tmu_date.tm_year;
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
      return testing::AssertionFailure() << "cannot open entry " << name;
    }
    char block[8192];
    int n;
    while ((n = unzReadCurrentFile(zip, block, sizeof block)) > 0) entry.bytes.append(block, n);
    const int closed = unzCloseCurrentFile(zip);
    if (n < 0 || closed != UNZ_OK) {
      return testing::AssertionFailure() << "entry " << name << " does not read back whole";
    }
    entries.push_back(std::move(entry));
  }
  return testing::AssertionSuccess();
}

std::vector<std::string> Names(const std::vector<Entry> &entries) {
  std::vector<std::string> names;
  for (const Entry &entry : entries) names.push_back(entry.name);
  return names;
}

// The archive reads back whole and holds exactly these entries, in order.
testing::AssertionResult Holds(const std::string &path, const std::vector<std::string> &names) {
  std::vector<Entry> entries;
  testing::AssertionResult read = ReadArchive(path, entries);
  if (!read) return read;
  if (Names(entries) == names) return testing::AssertionSuccess();
  testing::AssertionResult failure = testing::AssertionFailure();
  failure << path << " holds:";
  for (const std::string &name : Names(entries)) failure << " " << name;
  return failure;
}

testing::AssertionResult MessageHas(const CEasyZip &zip, const std::string &text) {
  if (std::string(zip.GetLastMessage()).find(text) != std::string::npos) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "message: " << zip.GetLastMessage();
}

class EasyZipTest : public testsupport::TempDirTest {
 protected:
  static void Write(const std::string &path, const std::string &bytes) {
    ASSERT_TRUE(MakeFileDirs(path));
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes) c = static_cast<char>(gen());
    return bytes;
  }
};

TEST(EasyZipNameTest, EntryNames) {
  struct Case {
    const char *name;
    const char *expected;  // empty: refused
  } cases[] = {
      {"./bin/a.dll", "bin/a.dll"},
      {".\\bin\\a.dll", "bin/a.dll"},
      {"bin\\sub/a.dll", "bin/sub/a.dll"},
      {"bin//./a.dll", "bin/a.dll"},
      {"././a", "a"},
      {"a..b/..c", "a..b/..c"},
      // Only a letter before ':' is a drive.
      {"1:x", "1:x"},
      {"文件/名.txt", "文件/名.txt"},
      // An extractor would write these outside its folder.
      {"/etc/passwd", ""},
      {"\\x", ""},
      {"C:x", ""},
      {"c:\\x", ""},
      {"./C:x", ""},
      {".\\.\\c:\\x", ""},
      {"./z:", ""},
      {"../x", ""},
      {"bin/../../x", ""},
      {"bin\\..\\x", ""},
      {"..", ""},
      // Nothing to name the entry, or bytes no file name holds.
      {"", ""},
      {".", ""},
      {"./", ""},
      {"a\nb", ""},
      {"a\x7f", ""},
  };
  for (const Case &c : cases) {
    std::string why;
    EXPECT_EQ(CEasyZip::EntryName(c.name, &why), c.expected) << c.name;
    EXPECT_EQ(why.empty(), *c.expected != '\0') << c.name << ": " << why;
  }
  EXPECT_EQ(CEasyZip::EntryName(nullptr, nullptr), "");
}

// Files below the base folder keep their relative names, and every byte,
// size and mode comes back; one file spans several read blocks.
TEST_F(EasyZipTest, NestedFilesReadBackWhole) {
  const std::string big = RandomBytes(3 * plat::ZipWriter::kBlockSize + 123, 1);
  Write("host/a.txt", "alpha");
  Write("host/bin/a.dll", big);
  Write("host/bin/sub/deep.dat", "deep");
  Write("host/empty", "");
  ASSERT_EQ(chmod("host/bin/a.dll", 0755), 0);
  // ZIP has no time before 1980.
  const timespec epoch[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "host/empty", epoch, 0), 0);
  // Mid-June 2021 (UTC): the same year in every time zone.
  const timespec june_2021[2] = {{1623758400, 0}, {1623758400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "host/a.txt", june_2021, 0), 0);

  CEasyZip zip;
  ASSERT_TRUE(zip.Create("backup.zip", ""));
  EXPECT_EQ(zip.GetPath(), "backup.zip");
  zip.SetBaseDir("host/");
  EXPECT_EQ(zip.GetBaseDir(), dir() + "/host/");
  EXPECT_TRUE(zip.AddFile("host/a.txt")) << zip.GetLastMessage();
  EXPECT_TRUE(zip.AddFile((dir() + "/host/bin/a.dll").c_str())) << zip.GetLastMessage();
  EXPECT_TRUE(zip.AddFile("host\\bin\\sub\\deep.dat")) << zip.GetLastMessage();
  EXPECT_TRUE(zip.AddFile("./host/./empty")) << zip.GetLastMessage();
  EXPECT_TRUE(zip.AddFileAs(".\\copy\\a.txt", "host/a.txt")) << zip.GetLastMessage();
  EXPECT_TRUE(zip.Close());
  EXPECT_EQ(zip.GetPath(), "");
  EXPECT_FALSE(zip.IsOpen());

  std::vector<Entry> entries;
  ASSERT_TRUE(ReadArchive("backup.zip", entries));
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"a.txt", "bin/a.dll", "bin/sub/deep.dat",
                                                      "empty", "copy/a.txt"}));
  const std::string expected[] = {"alpha", big, "deep", "", "alpha"};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].size, expected[i].size()) << entries[i].name;
    EXPECT_TRUE(entries[i].bytes == expected[i]) << entries[i].name;
  }
  EXPECT_EQ(entries[1].mode, 0755u);
  EXPECT_EQ(entries[0].year, 2021u);
  EXPECT_EQ(entries[4].year, 2021u);
  EXPECT_EQ(entries[3].year, 1980u);
}

// Names that would leave the archive's folder are refused with a message,
// and the archive goes on.
TEST_F(EasyZipTest, OutsideAndAbsoluteNamesRefused) {
  Write("host/in.txt", "in");
  Write("outside.txt", "out");
  CEasyZip zip;
  ASSERT_TRUE(zip.Create("backup.zip", nullptr));
  EXPECT_FALSE(zip.AddFile("host/in.txt"));
  EXPECT_TRUE(MessageHas(zip, "base folder"));

  zip.SetBaseDir("host");
  struct Case {
    const char *what;
    bool added;
  } cases[] = {
      {"outside the base", zip.AddFile("outside.txt")},
      {"climbing back in", zip.AddFile("host/../outside.txt")},
      {"the base itself", zip.AddFile("host")},
      {"absolute name", zip.AddFileAs("/tmp/in.txt", "host/in.txt")},
      {"climbing name", zip.AddFileAs("sub/../../in.txt", "host/in.txt")},
      {"drive behind a dot", zip.AddFileAs("./C:evil.txt", "host/in.txt")},
  };
  for (const Case &c : cases) EXPECT_FALSE(c.added) << c.what;
  zip.AddFileAs("..\\evil", "host/in.txt");
  EXPECT_TRUE(MessageHas(zip, "'..\\evil' refused"));

  EXPECT_TRUE(zip.AddFile("host/in.txt")) << zip.GetLastMessage();
  EXPECT_TRUE(zip.Close());
  EXPECT_TRUE(Holds("backup.zip", {"in.txt"}));
}

// A source that cannot be read fails its own addition with a message naming
// it; the next addition works and the archive reads back whole.
TEST_F(EasyZipTest, UnreadableSourceKeepsArchiveUsable) {
  Write("host/good.txt", "good");
  Write("host/locked.txt", "locked");
  ASSERT_EQ(chmod("host/locked.txt", 0), 0);
  ASSERT_TRUE(MakeDirs("host/folder"));
  ASSERT_EQ(mkfifo("host/fifo", 0600), 0);
  struct Case {
    const char *what;
    std::string path;
    bool skip;
  } cases[] = {
      {"missing", "host/missing.txt", false},
      {"a folder", "host/folder", false},
      {"a FIFO", "host/fifo", false},
      // Opens as a regular file, but its first read fails, even for root.
      {"unreadable bytes", "/proc/self/mem", false},
      {"no permission", "host/locked.txt", geteuid() == 0},
  };
  CEasyZip zip;
  ASSERT_TRUE(zip.Create("backup.zip", ""));
  zip.SetBaseDir("host");
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    if (c.skip) continue;
    EXPECT_FALSE(zip.AddFileAs("bad.bin", c.path.c_str())) << c.what;
    const std::string message = zip.GetLastMessage();
    EXPECT_NE(message.find(c.path), std::string::npos) << c.what << ": " << message;
    EXPECT_TRUE(zip.IsOpen()) << c.what;
    const std::string name = std::string("good_after_") + std::to_string(expected.size());
    EXPECT_TRUE(zip.AddFileAs(name.c_str(), "host/good.txt")) << c.what << zip.GetLastMessage();
    expected.push_back(name);
  }
  EXPECT_TRUE(zip.Close());
  std::vector<Entry> entries;
  ASSERT_TRUE(ReadArchive("backup.zip", entries));
  EXPECT_EQ(Names(entries), expected);
  for (const Entry &entry : entries) EXPECT_EQ(entry.bytes, "good") << entry.name;
}

// The message of a failure is cut to its 511 characters.
TEST_F(EasyZipTest, LongMessageCut) {
  CEasyZip zip;
  ASSERT_TRUE(zip.Create("backup.zip", ""));
  const std::string missing = "host/" + std::string(600, 'm');
  EXPECT_FALSE(zip.AddFileAs("x", missing.c_str()));
  EXPECT_EQ(strlen(zip.GetLastMessage()), CEasyZip::kMessageMax);
}

TEST_F(EasyZipTest, CreateMakesMissingFolders) {
  Write("host/a.txt", "a");
  CEasyZip zip;
  ASSERT_TRUE(zip.Create("backup/2026/12/backup.zip", "")) << zip.GetLastMessage();
  EXPECT_TRUE(zip.AddFileAs("a.txt", "host/a.txt"));
  EXPECT_TRUE(zip.Close());
  EXPECT_TRUE(Holds("backup/2026/12/backup.zip", {"a.txt"}));
}

// A failed Create says why, leaves nothing open, and the archive open
// before it was ended whole. A password is refused before anything is
// written: the platform's minizip would write encrypted entries that no
// reader can open.
TEST_F(EasyZipTest, FailedCreate) {
  Write("blocker", "x");
  Write("host/a.txt", "a");
  struct Case {
    const char *what;
    const char *path;
    const char *password;
    const char *message;
  } cases[] = {
      {"a file where the folder should be", "blocker/backup.zip", "", "blocker"},
      {"a password", "secret.zip", "s3cret", "encrypted"},
      {"no path", "", "", "no archive path"},
  };
  for (const Case &c : cases) {
    CEasyZip zip;
    ASSERT_TRUE(zip.Create("first.zip", ""));
    EXPECT_TRUE(zip.AddFileAs("a.txt", "host/a.txt"));
    EXPECT_FALSE(zip.Create(c.path, c.password)) << c.what;
    EXPECT_TRUE(MessageHas(zip, c.message)) << c.what;
    EXPECT_FALSE(zip.IsOpen()) << c.what;
    EXPECT_EQ(zip.GetPath(), "") << c.what;
    EXPECT_FALSE(*c.path && IsPathExist(c.path)) << c.what;
    EXPECT_FALSE(zip.AddFileAs("a.txt", "host/a.txt")) << c.what;
    EXPECT_TRUE(MessageHas(zip, "no archive is open")) << c.what;
    EXPECT_TRUE(Holds("first.zip", {"a.txt"})) << c.what;
  }
}

// Create closes the open archive properly before it starts the next one.
TEST_F(EasyZipTest, SecondCreateLeavesFirstIntact) {
  Write("host/one.txt", "one");
  Write("host/two.txt", "two");
  {
    CEasyZip zip;
    zip.SetBaseDir("host");
    ASSERT_TRUE(zip.Create("first.zip", ""));
    EXPECT_TRUE(zip.AddFile("host/one.txt"));
    ASSERT_TRUE(zip.Create("second.zip", ""));
    EXPECT_EQ(zip.GetPath(), "second.zip");
    EXPECT_TRUE(zip.AddFile("host/two.txt"));
  }  // the destructor ends the second one
  EXPECT_TRUE(Holds("first.zip", {"one.txt"}));
  EXPECT_TRUE(Holds("second.zip", {"two.txt"}));
}

}  // namespace
}  // namespace easy_zip_test
