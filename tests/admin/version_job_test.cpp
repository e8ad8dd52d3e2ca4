// The folder as a version job and the job check of the submit.
#include "admin/version_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/guid_md5_base64.h"
#include "fifo_release.h"
#include "module_files.h"
#include "temp_dir.h"
#include "tovix.h"

namespace version_job_test {
namespace {

namespace fs = std::filesystem;
using producer::CheckModuleJob;
using producer::FileTime;
using producer::ModulesOfFolder;
using testsupport::Md5Of;
using testsupport::WriteBytes;

// The upper-case MD5 that these tests expect for a zero-byte file; the empty rows and the
// empty-file job below are checked against it.
constexpr const char kEmptyMd5[] = "D41D8CD98F00B204E9800998ECF8427E";

// The path's modification time as fstat gives it (links followed).
FileTime TimeOfPath(const std::string &path) {
  struct stat st {};
  // stat follows symlinks, so for "link" this is the time of plain.bin. When stat fails, the
  // result is the value-initialised FileTime, which is the same value the hashing test expects for
  // every row that was not hashed.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Sets the path's modification time.
void SetTime(const std::string &path, FileTime time) {
  // The first timespec is the access time, and UTIME_OMIT leaves it unchanged. The second sets the
  // modification time to the nanosecond, which the time checks in CheckModuleJobTest depend on.
  const timespec times[2] = {{0, UTIME_OMIT}, {time.sec, time.nsec}};
  // Flag 0 follows a symlink, so the target's time is set, not the link's.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file of the given size whose blocks are never written.
void MakeSparse(const std::string &path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate extends the file to the given size without writing data. A 1 << 31 byte file
  // therefore takes almost no disk space or time to make, on filesystems that support holes.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

class ModulesOfFolderTest : public testsupport::TempDirTest {};

// The files are written out of order, one of them in a subfolder with a non-ASCII name. The
// expected rows are ordered a.txt, b.bin, empty.dat, sub/…, and the dot-file ".hidden" is absent,
// because the row count must equal the four expected entries.
TEST_F(ModulesOfFolderTest, MapsEveryFileInScanOrderWithSizeAndUpperCaseMd5) {
  const std::string root = dir() + "/ver";
  const std::string big(300000, 'x');
  WriteBytes(root + "/b.bin", "bee");
  WriteBytes(root + "/a.txt", "alpha");
  WriteBytes(root + "/empty.dat", "");
  WriteBytes(root + "/sub/数据.bin", big);
  WriteBytes(root + "/.hidden", "skipped");

  struct Expected {
    const char *name;
    std::string bytes;
  };
  const Expected expected[] = {
      {"a.txt", "alpha"}, {"b.bin", "bee"}, {"empty.dat", ""}, {"sub/数据.bin", big}};
  // With and without the trailing separator, the names come out alike.
  const std::string folders[] = {root, root + "/"};
  // Both forms of the folder must give identical rows. In particular, path_local must not come out
  // as "root//a.txt" when the folder already ends in a separator.
  for (const std::string &folder : folders) {
    SCOPED_TRACE(folder);
    const std::vector<QZModule> rows = ModulesOfFolder(folder);
    ASSERT_EQ(rows.size(), std::size(expected));
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(expected[i].name);
      EXPECT_STREQ(rows[i].module, expected[i].name);
      EXPECT_EQ(rows[i].path_from_ver_dir, expected[i].name);
      EXPECT_EQ(rows[i].path_local, root + "/" + expected[i].name);
      EXPECT_EQ(rows[i].file_size, static_cast<long long>(expected[i].bytes.size()));
      EXPECT_EQ(std::string(rows[i].md5), Md5Of(expected[i].bytes));
      // Only checked to be non-zero; the test does not pin down the creation time's value.
      EXPECT_NE(rows[i].t_create, 0);
    }
    // Index 2 is empty.dat, so the empty file is hashed to the fixed empty MD5 rather than left
    // with an empty md5 field.
    EXPECT_STREQ(rows[2].md5, kEmptyMd5);
  }
}

TEST_F(ModulesOfFolderTest, EmptyOrMissingFolderGivesNoRows) {
  fs::create_directories(dir() + "/none");
  EXPECT_TRUE(ModulesOfFolder(dir() + "/none").empty());
  // A folder that does not exist gives an empty vector, just as an empty folder does, rather than
  // a failure the caller must handle.
  EXPECT_TRUE(ModulesOfFolder(dir() + "/missing").empty());
}

TEST_F(ModulesOfFolderTest, LongNameCutToWholeCharactersInModuleOnly) {
  std::string name;
  // Each "数" is three UTF-8 bytes, so the name is 150 bytes long.
  for (int i = 0; i < 50; ++i) name += "数";  // 150 bytes
  WriteBytes(dir() + "/ver/" + name, "z");
  const std::vector<QZModule> rows = ModulesOfFolder(dir() + "/ver");
  ASSERT_EQ(rows.size(), 1u);
  // The cut keeps 126 bytes, which is exactly 42 whole three-byte characters, so no character is
  // split. path_from_ver_dir keeps all 150 bytes.
  EXPECT_EQ(std::string(rows[0].module), name.substr(0, 126));
  EXPECT_EQ(rows[0].path_from_ver_dir, name);
}

TEST_F(ModulesOfFolderTest, FileOverTheSizeBoundIsMarkedWithoutBeingRead) {
  fs::create_directories(dir() + "/ver");
  // 1 << 31 is 2147483648 bytes, one more than 2147483647, the top of the size range that the job
  // check names in its reason text.
  MakeSparse(dir() + "/ver/huge.bin", off_t{1} << 31);
  std::vector<FileTime> times;
  const std::vector<QZModule> rows = ModulesOfFolder(dir() + "/ver", nullptr, &times);
  ASSERT_EQ(rows.size(), 1u);
  // A file over the bound gets file_size -1 and an empty md5, and its bytes are never hashed.
  // CheckModuleJob then reports it by its module name.
  EXPECT_EQ(rows[0].file_size, -1);
  EXPECT_STREQ(rows[0].md5, "");
  const auto fault = CheckModuleJob(rows, times);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->module, "huge.bin");
}

// Each kind of thing at a module's path, and what hashing it finds. A FIFO
// with no writer must not block the scan; the folder, the FIFO and the loop
// stay unreadable even for root.
TEST_F(ModulesOfFolderTest, HashingTellsHashedMissingAndUnreadableApart) {
  const std::string root = dir() + "/ver";
  WriteBytes(root + "/plain.bin", "bytes");
  WriteBytes(root + "/empty.bin", "");
  WriteBytes(root + "/file", "not a folder");
  fs::create_directories(root + "/folder");
  // A FIFO with no writer blocks a plain read-only open, so the hashing must decide that it is
  // unreadable without waiting on it.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  fs::create_symlink("loop_b", root + "/loop_a");
  // The two links point at each other, so resolving either one fails with a loop rather than
  // reaching a file.
  fs::create_symlink("loop_a", root + "/loop_b");
  fs::create_symlink("nowhere", root + "/dangling");
  fs::create_symlink("plain.bin", root + "/link");

  using producer::FileHash;
  struct Case {
    const char *name;
    FileHash outcome;
    const char *md5;  // expected when hashed
    long size;
  };
  const std::string plain_md5 = Md5Of("bytes");
  // "file/child" passes through a regular file and counts as missing, as the dangling link does.
  // "link" is followed to plain.bin and hashes to its size and MD5. Only the unhashable kinds that
  // exist are unreadable.
  const Case cases[] = {
      {"plain.bin", FileHash::kHashed, plain_md5.c_str(), 5},
      {"empty.bin", FileHash::kHashed, kEmptyMd5, 0},
      {"link", FileHash::kHashed, plain_md5.c_str(), 5},
      {"gone.bin", FileHash::kMissing, "", 0},
      {"file/child", FileHash::kMissing, "", 0},
      {"dangling", FileHash::kMissing, "", 0},
      {"folder", FileHash::kUnreadable, "", 0},
      {"pipe", FileHash::kUnreadable, "", 0},
      {"loop_a", FileHash::kUnreadable, "", 0},
  };
  std::vector<std::string> names;
  for (const Case &c : cases) names.push_back(c.name);
  std::vector<FileHash> outcomes;
  std::vector<FileTime> times;
  // Here the names are given instead of scanned. Each output vector runs parallel to rows, with
  // one entry per name in the given order, which the three size assertions check.
  const std::vector<QZModule> rows = producer::ModulesOfNames(root, names, &outcomes, &times);
  ASSERT_EQ(rows.size(), std::size(cases));
  ASSERT_EQ(outcomes.size(), std::size(cases));
  ASSERT_EQ(times.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(outcomes[i], cases[i].outcome);
    // The time of what was hashed, none for the rest.
    const FileTime want =
        cases[i].outcome == FileHash::kHashed ? TimeOfPath(root + "/" + cases[i].name) : FileTime{};
    EXPECT_EQ(times[i], want);
    EXPECT_STREQ(rows[i].md5, cases[i].md5);
    EXPECT_EQ(rows[i].file_size, cases[i].size);
    EXPECT_STREQ(rows[i].module, cases[i].name);
    EXPECT_EQ(rows[i].path_from_ver_dir, cases[i].name);
    EXPECT_EQ(rows[i].path_local, root + "/" + cases[i].name);
  }
}

TEST_F(ModulesOfFolderTest, FileWithoutReadPermissionIsUnreadable) {
  // Permission bits do not stop the superuser, so chmod 0 would not make the file unreadable for
  // root.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  WriteBytes(dir() + "/secret.bin", "x");
  ASSERT_EQ(::chmod((dir() + "/secret.bin").c_str(), 0), 0);
  // Only path_local is set, the field HashModuleFile opens.
  QZModule row{};
  row.path_local = dir() + "/secret.bin";
  EXPECT_EQ(producer::HashModuleFile(row), producer::FileHash::kUnreadable);
  EXPECT_STREQ(row.md5, "");
}

// A row hashed once and then hashed again after its file went: the old size
// and MD5 must not survive.
TEST_F(ModulesOfFolderTest, RehashingClearsWhatTheFileNoLongerHas) {
  WriteBytes(dir() + "/a.bin", "abc");
  // Starting from kMissing makes the assertion prove that ModuleOfFile wrote the outcome.
  producer::FileHash outcome = producer::FileHash::kMissing;
  QZModule row = producer::ModuleOfFile(dir() + "/a.bin", "a.bin", "a.bin", &outcome);
  ASSERT_EQ(outcome, producer::FileHash::kHashed);
  fs::remove(dir() + "/a.bin");
  EXPECT_EQ(producer::HashModuleFile(row), producer::FileHash::kMissing);
  // After the failed rehash the size is back to 0, not the 3 bytes of "abc", and the md5 is empty.
  EXPECT_EQ(row.file_size, 0);
  EXPECT_STREQ(row.md5, "");
}

TEST_F(ModulesOfFolderTest, FolderScanReportsAnOutcomePerRow) {
  WriteBytes(dir() + "/ver/a.bin", "a");
  MakeSparse(dir() + "/ver/b.huge", off_t{1} << 31);
  std::vector<producer::FileHash> outcomes;
  const std::vector<QZModule> rows = ModulesOfFolder(dir() + "/ver", &outcomes);
  ASSERT_EQ(rows.size(), 2u);
  // The over-bound sparse file is reported as kUnreadable in the outcomes, while its row carries
  // file_size -1, as the size-bound test shows.
  EXPECT_EQ(outcomes, (std::vector<producer::FileHash>{producer::FileHash::kHashed,
                                                       producer::FileHash::kUnreadable}));
}

class CheckModuleJobTest : public testsupport::TempDirTest {
 protected:
  // A module hashed from a file of "content" whose time lies in the past, so
  // that any write after the hashing gives the file another time.
  QZModule Good(const char *name, FileTime *time) {
    const std::string path = dir() + "/" + name;
    // The "folder in its place" case turns a module's path into a directory, so a later Good call
    // must clear it before writing the file.
    fs::remove_all(path);  // an earlier case may have left a folder there
    WriteBytes(path, "content");
    // The time is set before hashing, so the recorded time is kPast. Any later write then moves
    // the file's time to the present, away from the recorded one.
    SetTime(path, kPast);
    producer::FileHash outcome = producer::FileHash::kMissing;
    QZModule m = producer::ModuleOfFile(path, name, name, &outcome, time);
    EXPECT_EQ(outcome, producer::FileHash::kHashed);
    EXPECT_EQ(m.file_size, 7);
    EXPECT_EQ(*time, kPast);
    return m;
  }
  // The nanoseconds are non-zero and below one second, so a change of one nanosecond still makes a
  // valid, different time.
  static constexpr FileTime kPast{1000000000, 123456789};
};

TEST_F(CheckModuleJobTest, GoodJobAndEmptyJobPass) {
  // An empty job paired with an empty time list has nothing to fail.
  EXPECT_FALSE(CheckModuleJob({}, {}).has_value());
  std::vector<FileTime> times(2);
  EXPECT_FALSE(CheckModuleJob({Good("one", &times[0]), Good("two", &times[1])}, times).has_value());
  // An empty file, hashed as such.
  FileTime time;
  WriteBytes(dir() + "/empty", "");
  // The outcome pointer may be null when only the row and its time are wanted.
  const QZModule empty = producer::ModuleOfFile(dir() + "/empty", "empty", "empty", nullptr, &time);
  ASSERT_STREQ(empty.md5, kEmptyMd5);
  EXPECT_FALSE(CheckModuleJob({empty}, {time}).has_value());
}

TEST_F(CheckModuleJobTest, NamesTheFirstFailingModuleAndWhy) {
  struct Case {
    const char *what;
    // spoil receives the module, its own recorded time and the whole time list, so a case can
    // change the file, the row or the times.
    void (*spoil)(QZModule &, FileTime &, std::vector<FileTime> &times);
    const char *reason;
  };
  // The MD5, size and missing time faults are the job's, the rest the file's.
  const Case cases[] = {
      {"empty MD5", [](QZModule &m, FileTime &, std::vector<FileTime> &) { m.md5[0] = '\0'; },
       "MD5不是32位大写十六进制数"},
      {"31 digits", [](QZModule &m, FileTime &, std::vector<FileTime> &) { m.md5[31] = '\0'; },
       "MD5不是32位大写十六进制数"},
      {"33 digits", [](QZModule &m, FileTime &, std::vector<FileTime> &) { strcat(m.md5, "A"); },
       "MD5不是32位大写十六进制数"},
      {"lower case",
       [](QZModule &m, FileTime &, std::vector<FileTime> &) {
         // The same digits in lower case are rejected, because only upper-case hex passes.
         strcpy(m.md5, "d41d8cd98f00b204e9800998ecf8427e");
       },
       "MD5不是32位大写十六进制数"},
      {"not hex", [](QZModule &m, FileTime &, std::vector<FileTime> &) { m.md5[5] = 'G'; },
       "MD5不是32位大写十六进制数"},
      {"negative size", [](QZModule &m, FileTime &, std::vector<FileTime> &) { m.file_size = -1; },
       "文件大小超出范围(0 - 2147483647字节)"},
      {"no time taken when hashed",
       [](QZModule &, FileTime &, std::vector<FileTime> &times) { times.resize(1); },
       "没有计算MD5时的文件时间"},
      {"file missing",
       [](QZModule &m, FileTime &, std::vector<FileTime> &) { fs::remove(m.path_local); },
       "本地文件无法打开"},
      {"folder in its place",
       [](QZModule &m, FileTime &, std::vector<FileTime> &) {
         fs::remove(m.path_local);
         // A directory at the path passes the existence check but fails the regular-file check.
         fs::create_directories(m.path_local);
       },
       "本地路径不是普通文件"},
      // No writer ever opens it: the check must not wait for one.
      {"FIFO in its place",
       [](QZModule &m, FileTime &, std::vector<FileTime> &) {
         fs::remove(m.path_local);
         // With no writer, opening this path for reading would block, so the check has to find it
         // is not a regular file without such an open.
         ASSERT_EQ(::mkfifo(m.path_local.c_str(), 0600), 0);
       },
       "本地路径不是普通文件"},
      {"grew",
       [](QZModule &m, FileTime &, std::vector<FileTime> &) {
         // 8 bytes now, against the recorded 7.
         WriteBytes(m.path_local, "content+");
       },
       "本地文件大小已改变"},
      {"shrank",
       [](QZModule &m, FileTime &, std::vector<FileTime> &) { WriteBytes(m.path_local, ""); },
       "本地文件大小已改变"},
      {"sparse 2 GiB",
       [](QZModule &m, FileTime &, std::vector<FileTime> &) {
         MakeSparse(m.path_local, off_t{1} << 31);
         // The record claims 2147483647 bytes, which is inside the allowed range, so the range
         // check passes. The file holds one byte more, which leaves the size change as the fault.
         m.file_size = 0x7FFFFFFF;
       },
       "本地文件大小已改变"},
      // Other bytes of the same size would go out under the old MD5.
      {"rewritten with the same size",
       [](QZModule &m, FileTime &, std::vector<FileTime> &) {
         // The size stays at 7 bytes, so only the modification time, now the present instead of
         // kPast, shows the rewrite.
         WriteBytes(m.path_local, "CONTENT");
       },
       "本地文件修改时间已改变"},
      {"time one nanosecond on",
       [](QZModule &m, FileTime &time, std::vector<FileTime> &) {
         // 123456789 + 1 stays below one second, so the time remains valid and differs only in its
         // last nanosecond.
         SetTime(m.path_local, {time.sec, time.nsec + 1});
       },
       "本地文件修改时间已改变"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case builds a fresh three-module job and spoils only the middle one. "second" as the
    // reported module shows that the first module passed and the fault was found on the spoiled
    // one.
    std::vector<FileTime> times(3);
    std::vector<QZModule> job = {Good("first", &times[0]), Good("second", &times[1]),
                                 Good("third", &times[2])};
    c.spoil(job[1], times[1], times);
    std::optional<producer::ModuleJobFault> fault;
    // The check runs inside WaitedOnFifo on the spoiled module's path, and the expectation is
    // false, with the message naming a wait for a writer as the failure.
    EXPECT_FALSE(testsupport::WaitedOnFifo(job[1].path_local, [&] {
      fault = CheckModuleJob(job, times);
    })) << "the check waited for a writer";
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->module, "second");
    EXPECT_EQ(fault->reason, c.reason);
    // The code follows the reason text. Reasons containing "MD5" or "范围" get QZE_INVALID_PARAMTER.
    // The missing-time reason also contains "MD5", so it falls in that group too. Every other
    // reason gets QZE_FILE_READ_ERROR.
    EXPECT_EQ(fault->code, fault->reason.find("MD5") != std::string::npos ||
                                   fault->reason.find("范围") != std::string::npos
                               ? QZE_INVALID_PARAMTER
                               : QZE_FILE_READ_ERROR);
  }
}

}  // namespace
}  // namespace version_job_test
