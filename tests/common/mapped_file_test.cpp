/*
 * Exercises the three memory-mapped file classes against real files in the per-test folder that
 * TempDirTest provides. CEasyMappedAppendFile is a growing log: a new file is made zero-filled at
 * a first size, writes grow it one step at a time, and Close cuts it back to what was written.
 * CEasyMappedLogFile adds an optional scan back over a zero tail left by a writer that died, a
 * read-only mode, Truncate and Reopen by the stored name, and ScanBackward, which hands views of
 * the file to a callback starting from the end. CEasyMappedFileRW maps a span of whole records as
 * regions that never split a record. Across the classes a file has one writer at a time in any
 * process while readers are let in, and failed opens leave no descriptor, folder or change to a
 * file behind.
 */
#include "common/mapped_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "fifo_release.h"
#include "temp_dir.h"

// Declared by hand because posix_spawn below takes the environment to hand to the child, here this
// process's own.
extern char **environ;

namespace mapped_file_test {
namespace {

namespace fs = std::filesystem;

// One mebibyte, 1048576 bytes; the crash cases use 3 and 5 of these to put a zero tail inside or
// beyond the view a log opens with.
constexpr int64_t kMiB = 0x100000;

// Bytes that are never zero, so a zero tail after them is unambiguous.
std::string Pattern(size_t length, uint32_t seed = 1) {
  // The string is sized first and every byte is then overwritten, so the seed alone decides the
  // content and equal seeds give equal bytes.
  std::string out(length, '\0');
  for (char &c : out) {
    // A linear congruential step on 32 unsigned bits; the wrap past 2^32 is defined for unsigned
    // arithmetic.
    seed = seed * 1103515245u + 12345u;
    // (seed >> 16) % 255 lies in 0..254, so the byte lies in 1..255 and is never zero. With the
    // default seed 1 the first step gives 1103527590, which shifts to 16838, leaves 8 after % 255
    // and makes the first byte 9.
    c = static_cast<char>(1 + (seed >> 16) % 255);
  }
  return out;
}

// Replaces the whole file; binary mode keeps zero bytes and line breaks as given. Errors are not
// reported, so only later reads would show a failed write.
void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int64_t DiskSize(const std::string &path) {
  std::error_code ec;
  // The error_code overload reports a missing file instead of throwing, and DiskSize turns that
  // into -1.
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

// Counts this process's open descriptors. The directory iterator holds one of its own while it
// lists, adding the same one in every call, so only the difference of two counts is meaningful.
int CountOpenFds() {
  int count = 0;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Runs each test in the folder from TempDirTest; relative names such as logs/day/app.log land in
// that folder, and Full gives the absolute name the classes are expected to store for them.
class MappedFileTest : public testsupport::TempDirTest {
 protected:
  std::string Full(const std::string &name) const { return dir() + "/" + name; }
};

// ---------------------------------------------------------------------------
// Append file

TEST_F(MappedFileTest, NewFileIsZeroFilledAndClosesToItsContent) {
  // Default construction gives a 0x80000-byte first size and a 0x200000-byte growth step, as the
  // checks below and the Default grow case show.
  CEasyMappedAppendFile file;
  // A backslash counts as a separator, and the missing logs and day folders are made on the way.
  ASSERT_TRUE(file.Open("logs\\day/app.log", false));
  // The stored name is absolute and uses only forward slashes.
  EXPECT_STREQ(file.GetFileName(), Full("logs/day/app.log").c_str());
  EXPECT_EQ(file.GetFileSize(), 0x80000);
  // A new file is made at its first size at once, all zeros, before anything is written.
  EXPECT_EQ(testsupport::ReadFile("logs/day/app.log"), std::string(0x80000, '\0'));
  ASSERT_TRUE(file.WriteText("0123456789"));
  // Close cuts the file back to the 10 bytes written, dropping the unused zero room.
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(testsupport::ReadFile("logs/day/app.log"), "0123456789");

  // No zero tail left: the first write grows the file by one step.
  ASSERT_TRUE(file.Open("logs/day/app.log", false));
  // Reopened without scan-back, the 10 existing bytes are all content and the mapping is exactly
  // the file, with no room left.
  EXPECT_EQ(file.GetFileSize(), 10);
  ASSERT_TRUE(file.Write("abcde", 5));
  // A write with no room grows the file by one whole step: 10 + 2097152 = 2097162 bytes, on disk
  // as well as in the object.
  EXPECT_EQ(file.GetFileSize(), 10 + 0x200000);
  EXPECT_EQ(DiskSize("logs/day/app.log"), 10 + 0x200000);
  file.Close();
  // Close cuts to 15 bytes again: the old text followed by the new.
  EXPECT_EQ(testsupport::ReadFile("logs/day/app.log"), "0123456789abcde");
}

// One growth setup for the append file's constructor.
struct GrowCase {
  const char *name;
  int64_t grow_step;
  int64_t initial_size;
  // Lets gtest print the case by its name in failure messages.
  friend std::ostream &operator<<(std::ostream &out, const GrowCase &c) { return out << c.name; }
};

class MappedFileGrowTest : public MappedFileTest, public testing::WithParamInterface<GrowCase> {};

TEST_P(MappedFileGrowTest, WritesAcrossGrowStepsKeepEveryByte) {
  const GrowCase c = GetParam();
  // Three steps plus the first size plus 777 bytes forces at least three growths and ends in the
  // middle of a step; for Default that is 3 * 2097152 + 524288 + 777 = 6816521 bytes.
  const std::string data = Pattern(static_cast<size_t>(c.grow_step * 3 + c.initial_size + 777));
  {
    CEasyMappedAppendFile file(c.grow_step, c.initial_size);
    ASSERT_TRUE(file.Open("grow.log", false));
    // Odd chunk sizes so writes straddle every growth.
    for (size_t at = 0, chunk = 1; at < data.size(); at += chunk, chunk = chunk * 7 % 40009 + 1) {
      // Chunk sizes run 1, 8, 57, 400, 2801, 19608, 17230 and so on, never above 40009; the last
      // one is cut to what remains.
      chunk = std::min(chunk, data.size() - at);
      // The failing offset is printed so a lost growth shows where it happened.
      ASSERT_TRUE(file.Write(data.data() + at, chunk)) << "at " << at;
    }
  }  // the destructor closes
  // The file holds exactly the data with no zero tail, so every growth kept the bytes already
  // written and the destructor cut the file to its content.
  EXPECT_EQ(testsupport::ReadFile("grow.log"), data);
}

// Unaligned uses an odd step of 0x18003, so growth never lands on a page boundary, and a first
// size of only 100 bytes; the lambda turns each case name into the test name.
INSTANTIATE_TEST_SUITE_P(Steps, MappedFileGrowTest,
                         testing::Values(GrowCase{"Default", 0x200000, 0x80000},
                                         GrowCase{"Small", 0x10000, 0x1000},
                                         GrowCase{"Unaligned", 0x18000 + 3, 100}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MappedFileTest, ScanBackFlagDecidesWhetherZeroTailIsFree) {
  const std::string text = Pattern(1000);
  // A log whose writer died before Close: 1000 written bytes, then 3000 zeros of unused room.
  const std::string crashed = text + std::string(3000, '\0');
  WriteFile("scan.log", crashed);
  {
    CEasyMappedAppendFile file;
    // With scan-back the trailing zeros are taken as free room, so the next write lands at offset
    // 1000.
    ASSERT_TRUE(file.Open("scan.log", true));
    ASSERT_TRUE(file.WriteText("tail"));
  }
  // Close cut the remaining zeros away, leaving only the text and the new word.
  EXPECT_EQ(testsupport::ReadFile("scan.log"), text + "tail");

  // Without the flag the zeros are content and the text goes after them.
  WriteFile("scan.log", crashed);
  {
    CEasyMappedAppendFile file;
    ASSERT_TRUE(file.Open("scan.log", false));
    ASSERT_TRUE(file.WriteText("tail"));
  }
  EXPECT_EQ(testsupport::ReadFile("scan.log"), crashed + "tail");
}

TEST_F(MappedFileTest, FailedOpensLeaveNoDescriptor) {
  WriteFile("plain", "x");
  WriteFile("empty", "");
  // Taken before any open, so a descriptor kept by a failed open shows as a larger count at the
  // end.
  const int fds = CountOpenFds();
  {
    CEasyMappedAppendFile append;
    EXPECT_FALSE(append.Open("plain/below/app.log", false));  // a file where a folder must be
    // A null name is refused without touching the disk.
    EXPECT_FALSE(append.Open(nullptr, false));
    CEasyMappedLogFile log;
    // An empty file offers nothing to map read-only, and the log is left closed.
    EXPECT_FALSE(log.Open("empty", true, false));
    EXPECT_FALSE(log.IsOpen());
    // A missing file is refused read-only even when scan-back is asked for.
    EXPECT_FALSE(log.Open("missing.log", true, true));
    // A stored name is at most 511 characters; a longer one is never cut.
    const std::string top(200, 'a');
    // 200 + 1 + 200 + 1 + 150 = 552 characters, over 511 before the folder prefix is even added.
    const std::string wide = top + "/" + std::string(200, 'b') + "/" + std::string(150, 'c');
    EXPECT_FALSE(append.Open(wide.c_str(), false));
    CEasyMappedFileRW rw;
    // The record file refuses the same name the same way.
    EXPECT_FALSE(rw.Open(wide.c_str(), false, 1, 0));
    // Every refusal above closed whatever it had opened.
    EXPECT_EQ(CountOpenFds(), fds);
    // The long name was refused before any of its folders were made.
    EXPECT_FALSE(fs::exists(top));
  }
  EXPECT_FALSE(fs::exists("missing.log"));  // read-only never creates
  // The refused read-only open left the empty file at zero bytes.
  EXPECT_EQ(DiskSize("empty"), 0);
}

// Read-only opens of a FIFO that no writer opens: refused at once, never a
// wait for a writer that does not come.
TEST_F(MappedFileTest, AFifoWithoutAWriterIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo("lonely", 0600), 0);
  // Starts true so that only a real refusal leaves it false.
  bool opened = true;
  // WaitedOnFifo runs the lambda against the FIFO; as the failure message says, true would mean
  // the open sat waiting for a writer.
  EXPECT_FALSE(testsupport::WaitedOnFifo("lonely", [&] {
    CEasyMappedFileRW rw;
    opened = rw.Open("lonely", false, 1, 0);
  })) << "the record file waited for a writer";
  // The open must also have failed, not just returned quickly.
  EXPECT_FALSE(opened);
  opened = true;
  EXPECT_FALSE(testsupport::WaitedOnFifo("lonely", [&] {
    CEasyMappedLogFile log;
    opened = log.Open("lonely", true, false);
  })) << "the read-only log waited for a writer";
  EXPECT_FALSE(opened);
}

TEST_F(MappedFileTest, OpeningTwiceFails) {
  CEasyMappedAppendFile file;
  ASSERT_TRUE(file.Open("twice.log", false));
  // A second Open on an open object fails and keeps the first file open under its name.
  EXPECT_FALSE(file.Open("other.log", false));
  EXPECT_STREQ(file.GetFileName(), Full("twice.log").c_str());
}

// ---------------------------------------------------------------------------
// One writer per file

TEST_F(MappedFileTest, SecondWriterInSameProcessIsRefusedAndReaderIsNot) {
  CEasyMappedAppendFile writer;
  ASSERT_TRUE(writer.Open("shared.log", false));
  // Five bytes the readers below must see without any Close.
  ASSERT_TRUE(writer.WriteText("hello"));

  CEasyMappedAppendFile second;
  // The same file under another spelling is still refused, so the one-writer rule follows the
  // file, not the text of its name.
  EXPECT_FALSE(second.Open("./shared.log", false));
  CEasyMappedLogFile log;
  // A writable log open is refused as well, and Truncate on that unopened log fails without
  // touching the writer's file.
  EXPECT_FALSE(log.Open("shared.log", false, false));
  EXPECT_FALSE(log.Truncate(0));
  CEasyMappedFileRW rw;
  // A writable record file counts as a second writer too.
  EXPECT_FALSE(rw.Open("shared.log", true, 1, 0));

  // Readers work beside the writer and see what it wrote.
  ASSERT_TRUE(log.Open("shared.log", true, true));
  // The read-only log with scan-back sees the 5 written bytes, not the writer's zero room after
  // them.
  EXPECT_EQ(log.GetUsedSize(), 5);
  // A read-only log refuses writes.
  EXPECT_FALSE(log.WriteText("x"));
  // A read-only span of 5 bytes at offset 0 is allowed beside the writer.
  ASSERT_TRUE(rw.Open("shared.log", false, 1, 0, 5));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rw.GetFirstRegion()->first), 5), "hello");

  writer.Close();
  // Once the first writer closes, another writer may take the file.
  EXPECT_TRUE(second.Open("shared.log", true));
}

TEST_F(MappedFileTest, SecondWriterInOtherProcessIsRefused) {
  CEasyMappedLogFile writer;
  ASSERT_TRUE(writer.Open("shared.log", false, false));
  // Flushed before fork so text still in the buffer is not printed a second time by the child.
  fflush(stdout);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    CEasyMappedAppendFile append;
    CEasyMappedFileRW rw;
    CEasyMappedLogFile reader;
    // Bit 1: the append writer was refused; bit 2: the writable record file was refused; bit 4:
    // the read-only log opened. A status of 7 means all three held in the other process.
    const int refused = (append.Open("shared.log", false) ? 0 : 1) |
                        (rw.Open("shared.log", true, 1, 0) ? 0 : 2) |
                        (reader.Open("shared.log", true, false) ? 4 : 0);
    // _exit leaves the child without running gtest's exit work, so only the status reaches the
    // parent.
    _exit(refused);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(MappedFileTest, StartedChildDoesNotHoldLogLock) {
  CEasyMappedLogFile log;
  ASSERT_TRUE(log.Open("held.log", false, true));
  // The sleep binary lives in one of two common places.
  const char *sleep_path = fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
  char arg0[] = "sleep";
  char arg1[] = "60";
  char *argv[] = {arg0, arg1, nullptr};
  pid_t child = 0;
  // No file actions are given, so the child keeps whatever descriptors survive the exec.
  ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);

  // The child's descriptors do not include the log.
  const std::string full = Full("held.log");
  // None of the child's descriptors points at the log, so the log's descriptor was not carried
  // into the child.
  for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(entry.path(), ec).string(), full);
  }
  log.Close();
  CEasyMappedAppendFile next;
  // With the log closed and the child still running, a new writer is accepted, so the child holds
  // no lock on the file.
  EXPECT_TRUE(next.Open("held.log", false));

  // The child would sleep 60 seconds; it is killed, then reaped.
  kill(child, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
}

// ---------------------------------------------------------------------------
// Log file

struct CrashCase {
  const char *name;
  // How many zero bytes follow the text, as left by a writer that died.
  int64_t zeros;
  bool cut_at_open;  // the tail is longer than the mapped view
  friend std::ostream &operator<<(std::ostream &out, const CrashCase &c) { return out << c.name; }
};

class MappedLogCrashTest : public MappedFileTest, public testing::WithParamInterface<CrashCase> {};

TEST_P(MappedLogCrashTest, ScanBackCutsZeroTail) {
  const CrashCase c = GetParam();
  const std::string text = Pattern(100000);
  WriteFile("crash.log", text + std::string(static_cast<size_t>(c.zeros), '\0'));
  // Size with the zero tail, to compare with what the open leaves.
  const int64_t crashed_size = DiskSize("crash.log");
  {
    CEasyMappedLogFile log;
    // Writable with scan-back: the open measures the zero tail and starts writing after the text.
    ASSERT_TRUE(log.Open("crash.log", false, true));
    EXPECT_EQ(log.GetUsedSize(), static_cast<int64_t>(text.size()));
    // A tail beyond the mapped view makes the open cut the file back to the text; a tail inside it
    // is left until Close.
    EXPECT_EQ(DiskSize("crash.log"),
              c.cut_at_open ? static_cast<int64_t>(text.size()) : crashed_size);
    ASSERT_TRUE(log.WriteText("more"));
  }
  // Either way Close leaves only the text and the new word.
  EXPECT_EQ(testsupport::ReadFile("crash.log"), text + "more");
}

// 3 MiB of zeros stays inside the view, 5 MiB reaches beyond it, and no tail at all is the plain
// case.
INSTANTIATE_TEST_SUITE_P(Tails, MappedLogCrashTest,
                         testing::Values(CrashCase{"InsideView", 3 * kMiB, false},
                                         CrashCase{"BeyondView", 5 * kMiB, true},
                                         CrashCase{"NoTail", 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MappedFileTest, ReadOnlyLogMeasuresTailButNeverCutsOrWrites) {
  // 5000 bytes of text then 5 MiB of zeros, the tail size that a writable open cuts at once.
  const std::string crashed = Pattern(5000) + std::string(5 * kMiB, '\0');
  WriteFile("ro.log", crashed);
  {
    CEasyMappedLogFile log;
    ASSERT_TRUE(log.Open("ro.log", true, true));
    // The used size still stops at the text: the zero tail is measured even read-only.
    EXPECT_EQ(log.GetUsedSize(), 5000);
    // The file size counts every byte, since a read-only log never cuts.
    EXPECT_EQ(log.GetFileSize(), static_cast<int64_t>(crashed.size()));
    EXPECT_FALSE(log.WriteText("x"));
    // A refused write does not close a read-only log.
    EXPECT_TRUE(log.IsOpen());
  }
  // Nothing on disk changed.
  EXPECT_EQ(testsupport::ReadFile("ro.log"), crashed);
}

TEST_F(MappedFileTest, TruncateReopenAndUsedSize) {
  CEasyMappedLogFile log;
  EXPECT_FALSE(log.Truncate(0));  // no stored name yet
  // Reopen needs a name stored by an earlier Open.
  EXPECT_FALSE(log.Reopen());
  const std::string text = Pattern(100);
  // A new file with scan-back, so the used size starts at 0 and follows the writes.
  ASSERT_TRUE(log.Open("t.log", false, true));
  ASSERT_TRUE(log.Write(text.data(), text.size()));
  EXPECT_EQ(log.GetUsedSize(), 100);
  EXPECT_TRUE(log.IsOpen());

  // Truncate leaves the log closed and the file at exactly 40 bytes.
  ASSERT_TRUE(log.Truncate(40));
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(testsupport::ReadFile("t.log"), text.substr(0, 40));

  // Reopen keeps the name and the scan-back flag: zeros added by a longer
  // Truncate are found as free tail again.
  ASSERT_TRUE(log.Truncate(300000));
  EXPECT_EQ(testsupport::ReadFile("t.log"), text.substr(0, 40) + std::string(300000 - 40, '\0'));
  ASSERT_TRUE(log.Reopen());
  EXPECT_TRUE(log.IsOpen());
  // The 299960 zeros are free tail again, so writing resumes at offset 40.
  EXPECT_EQ(log.GetUsedSize(), 40);
  EXPECT_FALSE(log.Reopen());  // already open
  ASSERT_TRUE(log.WriteText("!"));
  log.Close();
  // Close cut the zeros away; one byte was added.
  EXPECT_EQ(testsupport::ReadFile("t.log"), text.substr(0, 40) + "!");
}

// What RecordView saw in one call: the file offset of the view's last byte, the view's length and
// its first and last bytes.
struct ViewSeen {
  int64_t last_offset;
  size_t length;
  uint8_t first_byte;
  uint8_t last_byte;
};

// A ScanBackward callback: it gets the file offset of a view's last byte, a pointer to that byte,
// the view's length, the caller's counter and the user pointer, here a vector of ViewSeen.
// Returning true asks for the next view.
bool RecordView(int64_t last_offset, const uint8_t *last_byte, size_t length, int64_t *count,
                void *user) {
  auto *seen = static_cast<std::vector<ViewSeen> *>(user);
  // The view's first byte sits length - 1 bytes before its last; for a one-byte view both are the
  // same byte.
  seen->push_back(
      {last_offset, length, last_byte[-static_cast<ptrdiff_t>(length - 1)], *last_byte});
  ++*count;
  return true;
}

TEST_F(MappedFileTest, ScanBackwardViewsRunFromEndWithRemainderFirst) {
  // The view size is read from the class, so the checks hold whatever its value.
  const int64_t view = static_cast<int64_t>(CEasyMappedLogFile::kScanViewSize);
  // Two whole views plus 12345 bytes, so a scan from offset 0 has a partial view left over.
  const std::string data = Pattern(static_cast<size_t>(2 * view + 12345));
  WriteFile("scan.bin", data);
  CEasyMappedLogFile log;
  // Read-only without scan-back; the pattern has no zeros, so the used size is the whole file.
  ASSERT_TRUE(log.Open("scan.bin", true, false));
  const int64_t used = log.GetUsedSize();
  ASSERT_EQ(used, static_cast<int64_t>(data.size()));

  // Start offsets: the file start, an odd offset inside the first view, and one inside the second
  // view.
  for (const int64_t start : {int64_t{0}, int64_t{1001}, view + 70000}) {
    SCOPED_TRACE(start);
    std::vector<ViewSeen> seen;
    // Starts at -5 yet must end equal to the number of calls, so ScanBackward sets the counter to
    // 0 before calling.
    int64_t count = -5;
    ASSERT_TRUE(log.ScanBackward(RecordView, &count, &seen, start));
    ASSERT_EQ(count, static_cast<int64_t>(seen.size()));
    int64_t end = used;
    for (size_t i = 0; i < seen.size(); ++i) {
      // When the range is not a whole number of views, the view holding the last byte is the short
      // one and all others are whole. From 1001: 2 * view + 12345 - 1001 leaves a first view of
      // 11344 bytes, then two whole views.
      const size_t expected = i == 0 && (used - start) % view ? (used - start) % view : view;
      EXPECT_EQ(seen[i].length, expected);
      // Views run backwards without gaps: each ends just before the previous one began.
      EXPECT_EQ(seen[i].last_offset, end - 1);
      EXPECT_EQ(seen[i].last_byte, static_cast<uint8_t>(data[end - 1]));
      end -= static_cast<int64_t>(seen[i].length);
      EXPECT_EQ(seen[i].first_byte, static_cast<uint8_t>(data[end]));
    }
    // Together the views cover exactly start up to the used size.
    EXPECT_EQ(end, start);
  }

  std::vector<ViewSeen> seen;
  int64_t count = 0;
  // A start equal to the used size scans nothing and still succeeds.
  EXPECT_TRUE(log.ScanBackward(RecordView, &count, &seen, used));
  EXPECT_TRUE(seen.empty());
  // Starts past the end or below zero are refused.
  EXPECT_FALSE(log.ScanBackward(RecordView, &count, &seen, used + 1));
  EXPECT_FALSE(log.ScanBackward(RecordView, &count, &seen, -1));
}

TEST_F(MappedFileTest, ScanBackwardStopsWhenCallbackSaysSo) {
  WriteFile("stop.bin", Pattern(9 * kMiB));
  CEasyMappedLogFile log;
  ASSERT_TRUE(log.Open("stop.bin", true, false));
  int64_t calls = 0;
  // Counts one call and returns false, asking the scan to stop.
  auto once = [](int64_t, const uint8_t *, size_t, int64_t *count, void *) {
    ++*count;
    return false;
  };
  // A scan stopped by its callback still reports success; the null user pointer is passed through
  // unused.
  EXPECT_TRUE(log.ScanBackward(once, &calls, nullptr, 0));
  EXPECT_EQ(calls, 1);
}

TEST_F(MappedFileTest, CountTrailingZerosSpansViewsAndStopsAtData) {
  const int64_t view = static_cast<int64_t>(CEasyMappedLogFile::kScanViewSize);
  const int64_t zeros = view + 5000;  // more than one view, less than two
  std::string data = Pattern(static_cast<size_t>(view + 3000)) + std::string(zeros, '\0');
  data[1000] = '\0';  // a zero before the data that must not be counted
  WriteFile("zeros.bin", data);
  CEasyMappedLogFile log;
  ASSERT_TRUE(log.Open("zeros.bin", true, false));
  int64_t count = 0;
  // CountTrailingZeros as the callback adds each zero from the end to the counter and stops at the
  // first non-zero byte, even when the zeros span two views.
  ASSERT_TRUE(log.ScanBackward(CEasyMappedLogFile::CountTrailingZeros, &count, nullptr, 0));
  // Exactly the tail: the zero at offset 1000 lies before the data and is not counted.
  EXPECT_EQ(count, zeros);
}

// ---------------------------------------------------------------------------
// Record-aligned spans

TEST_F(MappedFileTest, FileRWRefusesBadSpans) {
  // 1000 bytes, which 3 does not divide, for the rest-not-a-multiple case.
  WriteFile("data.bin", Pattern(1000));
  WriteFile("empty.bin", "");
  struct Case {
    const char *what;
    const char *path;
    uint32_t record_size;
    int64_t offset;
    int64_t length;
  };
  // A length of -1 means the rest of the file from the offset. Record sizes 0 and 65536 are
  // refused, while 65535 maps in the span cases; a span must lie inside the file, hold at least
  // one byte and be whole records.
  const Case cases[] = {
      {"missing file", "missing.bin", 1, 0, -1},
      {"empty file", "empty.bin", 1, 0, -1},
      {"record size 0", "data.bin", 0, 0, -1},
      {"record size 65536", "data.bin", 65536, 0, 65536},
      {"length not a multiple", "data.bin", 4, 0, 10},
      {"rest not a multiple", "data.bin", 3, 0, -1},
      {"span past the end", "data.bin", 1, 500, 501},
      {"offset past the end", "data.bin", 1, 1001, -1},
      {"negative offset", "data.bin", 1, -1, 10},
      {"empty span", "data.bin", 1, 1000, -1},
  };
  // Taken once; each refused open below must bring the count back to it.
  const int fds = CountOpenFds();
  for (const Case &c : cases) {
    for (const bool writable : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (writable ? " writable" : ""));
      CEasyMappedFileRW rw;
      EXPECT_FALSE(rw.Open(c.path, writable, c.record_size, c.offset, c.length));
      // A refused open leaves no regions behind.
      EXPECT_EQ(rw.GetRegionCount(), 0u);
      EXPECT_EQ(rw.GetFirstRegion(), nullptr);
      EXPECT_EQ(CountOpenFds(), fds);
    }
  }
  // Even a writable open neither makes a missing file nor changes a file's size when it refuses.
  EXPECT_FALSE(fs::exists("missing.bin"));
  EXPECT_EQ(DiskSize("data.bin"), 1000);
}

// One span setup: record size, start offset and an optional cap on each view's size.
struct SpanCase {
  const char *name;
  uint32_t record_size;
  int64_t offset;
  size_t view_limit;  // 0: none
  friend std::ostream &operator<<(std::ostream &out, const SpanCase &c) { return out << c.name; }
};

class MappedSpanTest : public MappedFileTest, public testing::WithParamInterface<SpanCase> {};

TEST_P(MappedSpanTest, EveryRecordLiesWholeInOneRegion) {
  const SpanCase c = GetParam();
  const std::string data = Pattern(static_cast<size_t>(11 * kMiB + 4321));
  WriteFile("span.bin", data);
  // Whole records from the offset to the end. For OddOffsetOneView: 11 * 1048576 + 4321 - 70001 =
  // 11468656 bytes, which hold 1638379 records of 7, so the span is 11468653 bytes with 3 left
  // unmapped.
  const int64_t length =
      (static_cast<int64_t>(data.size()) - c.offset) / c.record_size * c.record_size;

  CEasyMappedFileRW rw;
  // The cap is set before Open so the span must be split over several regions.
  if (c.view_limit) rw.SetViewLimitForTest(c.view_limit);
  ASSERT_TRUE(rw.Open("span.bin", false, c.record_size, c.offset, length));
  EXPECT_EQ(rw.GetFileSize(), static_cast<int64_t>(data.size()));
  // The mapped size is the span, not the file.
  EXPECT_EQ(rw.GetMappedSize(), length);
  // A cap forces more than two regions; without one this span fits in a single region.
  if (c.view_limit) {
    EXPECT_GT(rw.GetRegionCount(), 2u);
  } else {
    EXPECT_EQ(rw.GetRegionCount(), 1u);
  }
  int64_t next = c.offset;
  for (size_t i = 0; i < rw.GetRegionCount(); ++i) {
    SCOPED_TRACE(i);
    const CEasyMappedRegion &r = *rw.GetRegion(i);
    EXPECT_EQ(r.record_size, c.record_size);
    // Each view starts in the file at a multiple of 0x10000 bytes, so first may lie past view_base
    // by that alignment slack.
    EXPECT_EQ(r.view_offset % 0x10000, 0);
    EXPECT_LE(r.view_base, r.first);
    EXPECT_LT(r.first, r.end);
    EXPECT_LE(r.end, r.view_end);
    EXPECT_EQ(r.FirstOffset(), next);  // no gap, no overlap
    // Each region holds whole records, so no record is split between two views.
    EXPECT_EQ(r.Length() % c.record_size, 0u);
    // The region's bytes are the file's bytes at the same offset.
    ASSERT_EQ(std::memcmp(r.first, data.data() + next, r.Length()), 0);
    next += static_cast<int64_t>(r.Length());
  }
  EXPECT_EQ(next, c.offset + length);
  // An index one past the last region gives null.
  EXPECT_EQ(rw.GetRegion(rw.GetRegionCount()), nullptr);
}

// BytesCappedBelowMinimum caps views at 1 byte, below anything the class maps, and the span still
// maps and splits; LargeRecordsCapped uses the largest record size, 65535, at an odd offset.
INSTANTIATE_TEST_SUITE_P(Records, MappedSpanTest,
                         testing::Values(SpanCase{"WholeFile", 1, 0, 0},
                                         SpanCase{"OddOffsetOneView", 7, 70001, 0},
                                         SpanCase{"OddRecordsCapped", 7, 70001, 0x280000},
                                         SpanCase{"LargeRecordsCapped", 65535, 3, 0x280000},
                                         SpanCase{"DividingRecordsCapped", 4096, 0x3000, 0x280000},
                                         SpanCase{"BytesCappedBelowMinimum", 1, 12345, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MappedFileTest, WritableSpanReachesFileAndCloseCuts) {
  const std::string data = Pattern(300000);
  WriteFile("rw.bin", data);
  CEasyMappedFileRW rw;
  // A writable span of 100 records of 10 bytes, from offset 100000, 1000 bytes long.
  ASSERT_TRUE(rw.Open("rw.bin", true, 10, 100000, 1000));
  const CEasyMappedRegion *r = rw.GetFirstRegion();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->FirstOffset(), 100000);
  EXPECT_EQ(r->Length(), 1000u);
  // Written straight into the mapping, with no write call.
  std::memset(r->first, 'W', r->Length());

  CEasyMappedFileRW other;
  EXPECT_FALSE(other.Open("rw.bin", true, 1, 0));  // one writer
  ASSERT_TRUE(other.Open("rw.bin", false, 1, 0));  // readers are welcome
  // A reader of the same file already sees the bytes written through the other mapping.
  EXPECT_EQ(other.GetFirstRegion()->first[100000], 'W');
  other.Close();

  // Close with a size cuts the file to that size: 200000 of the 300000 bytes remain.
  EXPECT_TRUE(rw.Close(200000));
  std::string expected = data.substr(0, 200000);
  expected.replace(100000, 1000, 1000, 'W');
  EXPECT_EQ(testsupport::ReadFile("rw.bin"), expected);

  // A size beyond the end never makes the file longer; -1 leaves it as it is.
  ASSERT_TRUE(rw.Open("rw.bin", true, 1, 0));
  EXPECT_TRUE(rw.Close(500000));
  ASSERT_TRUE(rw.Open("rw.bin", true, 1, 0));
  EXPECT_TRUE(rw.Close(-1));
  // Neither close changed the 200000 bytes.
  EXPECT_EQ(DiskSize("rw.bin"), 200000);
}

TEST_F(MappedFileTest, OpeningAgainReplacesSpanWithoutCutting) {
  WriteFile("a.bin", Pattern(5000, 1));
  WriteFile("b.bin", Pattern(6000, 2));
  CEasyMappedFileRW rw;
  ASSERT_TRUE(rw.Open("a.bin", true, 1, 0));
  // Opening the same object on another file releases a.bin first; 2-byte records divide 6000.
  ASSERT_TRUE(rw.Open("b.bin", false, 2, 0));
  EXPECT_EQ(rw.GetMappedSize(), 6000);
  EXPECT_STREQ(rw.GetFileName(), Full("b.bin").c_str());
  // a.bin was released: another writer may take it.
  CEasyMappedFileRW writer;
  EXPECT_TRUE(writer.Open("a.bin", true, 1, 0));
  // Replacing the span released a.bin without cutting it.
  EXPECT_EQ(DiskSize("a.bin"), 5000);
}

// ---------------------------------------------------------------------------
// Growth that cannot happen

class FileSizeLimit {
 public:
  // Lowers the soft limit on file size for the object's lifetime and ignores SIGXFSZ, so going
  // past the limit fails with EFBIG instead of ending the process.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    // Only the soft limit changes; the hard limit is kept.
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Restores the limit before the signal handler, the reverse of the constructor, so SIGXFSZ stays
  // ignored while the limit is low.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(MappedFileTest, WriteThatCannotGrowFailsAndKeepsContent) {
  // Exactly the 0x80000-byte first size, so it fits without growth.
  const std::string data = Pattern(0x80000);
  CEasyMappedAppendFile file;
  {
    // 1 MiB: the first 512 KiB fit, while a growth by a 2 MiB step does not.
    FileSizeLimit limit(kMiB);
    ASSERT_TRUE(file.Open("limited.log", false));
    ASSERT_TRUE(file.Write(data.data(), data.size()));
    // The next write needs growth past the limit and fails.
    EXPECT_FALSE(file.WriteText("over"));
    // GetLastError keeps the EFBIG of the refused growth.
    EXPECT_EQ(file.GetLastError(), EFBIG);
    EXPECT_FALSE(file.WriteText("again"));  // closed, nothing goes through an old view
  }
  // The 512 KiB written survive and the file is no longer than them.
  EXPECT_EQ(testsupport::ReadFile("limited.log"), data);

  CEasyMappedLogFile log;
  {
    // 1000 bytes is below the 512 KiB first size a new log needs.
    FileSizeLimit limit(1000);
    EXPECT_FALSE(log.Open("new.log", false, false));  // the first 512 KiB cannot be made
  }
  // The refused open left an empty file, not a missing one, since DiskSize would give -1 for that.
  EXPECT_EQ(DiskSize("new.log"), 0);
}

}  // namespace
}  // namespace mapped_file_test
