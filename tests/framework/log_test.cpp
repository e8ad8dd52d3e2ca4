/*
 * Exercises easy logs and the log factory of a root whose time comes from a test clock. It covers
 * line shapes and stamps, daily file names, the factory's registry and locks, clearing files, one
 * writer per file across processes, threads, buffered writing and the root's ownership of its
 * logs. LogRoot builds the root on a clock that the tests move with SetTime, and each move is
 * published before the next write, so stamps stay fixed at kT0 until a test moves them. The
 * helpers read files without their zero tail, build settings, and split CR LF lines so the file
 * text can be compared exactly.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "easy_log.h"
#include "log_factory.h"
#include "md_packages/test_alias_pkg.h"
#include "strova/lock_factory.h"
#include "strova/log.h"
#include "service_test_support.h"
#include "strova_root.h"
#include "temp_dir.h"
#include "test_clock.h"
#include "wait.h"

namespace log_test {
namespace {

constexpr time_t kT0 = 1700000000;        // 2023-11-14 22:13:20 UTC
constexpr time_t kMidnight = 1700006400;  // 2023-11-15 00:00:00 UTC

// A root on the test clock.
struct LogRoot {
  // Kept after the clock's owner is moved into root, so tests can still move time and toggle the
  // refusal flag.
  testsupport::TestClock *clock;
  CStrovaRoot root;
  // Delegates to the private constructor with a freshly made clock set to now; refuse is passed
  // through unchanged.
  explicit LogRoot(time_t now = kT0, bool refuse = false)
      : LogRoot(testsupport::MakeTestClock(now), refuse) {}

  // Moves the clock to t and publishes it, as the one-second tick does.
  void SetTime(time_t t) {
    clock->SetNow(t);
    // The midnight and buffered tests rely on this publish to switch files and to age waiting
    // lines before their next write.
    clock->Tick();
  }

 private:
  // The comma expression sets the refusal flag on the clock before its owner is moved into root,
  // so the root is built with a clock that already refuses (or allows) starting.
  LogRoot(testsupport::OwnedTestClock owned, bool refuse)
      : clock(owned.clock), root((owned.clock->SetRefuseStart(refuse), std::move(owned.owner))) {}
};

class LogTest : public testsupport::TempDirTest {
 protected:
  // Asked of the root on every call; the root keeps a single factory, as the lifetime test checks
  // by comparing two calls.
  ILogFactory *factory() { return r.root.GetLogFactory(); }

  // Defaults to kT0 with the clock allowed to start, so every stamp reads kT0 until a test calls
  // SetTime.
  LogRoot r;
};

// The file without the zero tail a log keeps while it holds the file open.
std::string Content(const std::string &path) {
  std::string text = testsupport::ReadFile(path);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

bool Exists(const std::string &path) {
  // F_OK asks only whether the path exists, not whether it can be read or written.
  return access(path.c_str(), F_OK) == 0;
}

void WriteRaw(const std::string &path, const std::string &bytes) {
  // A temporary binary stream writes the bytes unchanged, NULs included, and closes at the end of
  // the statement, so the file is complete before the next line runs.
  std::ofstream(path, std::ios::binary) << bytes;
}

EasyLogSettings Settings(const char *path, int time_format) {
  // Zero-initialised: everything not set below is off, so these logs are not daily, not echoed and
  // not buffered.
  EasyLogSettings s{};
  snprintf(s.name, sizeof s.name, "test");
  s.b_utc = 1;
  s.time_format = time_format;
  snprintf(s.path, sizeof s.path, "%s", path);
  return s;
}

EasyLogSettings Buffered(const char *path, int buffer_size, int flush_secs) {
  // No stamp, so buffered file contents can be compared byte for byte without times.
  EasyLogSettings s = Settings(path, EASYLOG_TIME_NONE);
  s.b_buffered = 1;
  s.buffer_size = buffer_size;
  s.flush_secs = flush_secs;
  return s;
}

// Splits on CR LF only; a trailing piece without the terminator gets a visible marker so the
// caller's checks fail on it. Example: "a\r\nb" gives {"a", "b<no CR LF>"}, "a\r\n" gives {"a"},
// and an empty text gives nothing.
std::vector<std::string> CrLfLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<no CR LF>");
  return lines;
}

// Lets the compiler check the variadic arguments against fmt, which is the third parameter; they
// start at the fourth.
bool WriteV(IEasyLog *log, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
bool WriteV(IEasyLog *log, const char *tag, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // A null tag picks the untagged call; the same va_list is handed on and ended here once.
  const bool ok = tag ? log->WriteFormatTaggedV(tag, fmt, args) : log->WriteFormatV(fmt, args);
  va_end(args);
  return ok;
}

// ---- Line shapes ----------------------------------------------------------

TEST_F(LogTest, LineShapesForEveryStampFormatInFileAndEcho) {
  // Each text with the body the log is expected to keep: one trailing LF or CR LF is dropped and
  // the rest stays. For example "two\n\n" keeps "two\n", "crlf x2\r\n\r\n" keeps "crlf x2\r\n",
  // and a lone CR or an inner LF is kept.
  struct Shape {
    const char *text;
    const char *body;
  };
  const Shape shapes[] = {
      {"plain", "plain"},
      {"lf\n", "lf"},
      {"crlf\r\n", "crlf"},
      {"two\n\n", "two\n"},
      {"", ""},
      {"lone cr\r", "lone cr\r"},
      {"in\nside", "in\nside"},
      {"crlf x2\r\n\r\n", "crlf x2\r\n"},
  };
  struct Format {
    int format;
    const char *stamp;  // kT0 in UTC
  };
  const Format formats[] = {
      {EASYLOG_TIME_NONE, ""},
      {EASYLOG_TIME_HMS, "22:13:20\t"},
      {EASYLOG_TIME_MD_HMS, "11-14 22:13:20\t"},
      {EASYLOG_TIME_YMD_HMS, "2023-11-14 22:13:20\t"},
  };
  for (const Format &f : formats) {
    SCOPED_TRACE(f.format);
    // One file per format so the expected text of each pass stands alone.
    const std::string path = "shape" + std::to_string(f.format) + ".log";
    EasyLogSettings s = Settings(path.c_str(), f.format);
    // Echo mirrors each line to stdout, where the terminator is LF instead of the file's CR LF.
    s.b_echo = 1;
    IEasyLog *log = factory()->CreateLog(path.c_str(), &s);
    ASSERT_NE(log, nullptr);

    std::string file, echo;
    testing::internal::CaptureStdout();
    for (const Shape &shape : shapes) {
      EXPECT_TRUE(log->Write(shape.text));
      EXPECT_TRUE(log->WriteTagged("TAG", shape.text));
      // For EASYLOG_TIME_HMS and "lf\n" the file gets "22:13:20\tlf\r\n", and the tagged call
      // gives "22:13:20\tTAG\tlf\r\n".
      file += f.stamp + std::string(shape.body) + "\r\n";
      file += f.stamp + std::string("TAG\t") + shape.body + "\r\n";
      echo += f.stamp + std::string(shape.body) + "\n";
      echo += f.stamp + std::string("TAG\t") + shape.body + "\n";
    }
    // A bare terminator with no stamp in front, in the file and in the echo.
    EXPECT_TRUE(log->WriteNewLine());
    file += "\r\n";
    echo += "\n";
    // From here lines still reach the file but no longer stdout.
    log->SetEcho(false);
    EXPECT_TRUE(log->Write("quiet"));
    file += f.stamp + std::string("quiet\r\n");
    // Comes before GetCapturedStdout ends the capture, so echo output still pending is counted in
    // the comparison.
    CEasyLog::WaitEchoWritten();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), echo);
    EXPECT_EQ(Content(path), file);
  }
}

// Any null text, tag or format is refused with false and no line, so the file stays without
// content.
TEST_F(LogTest, NullTextOrTagWritesNothing) {
  IEasyLog *log = factory()->OpenLog("null.log", EASYLOG_TIME_HMS);
  ASSERT_NE(log, nullptr);
  EXPECT_FALSE(log->Write(nullptr));
  EXPECT_FALSE(log->WriteTagged(nullptr, "x"));
  EXPECT_FALSE(log->WriteTagged("T", nullptr));
  EXPECT_FALSE(log->WriteFormat(nullptr));
  // A null tag sends WriteV down the untagged path, where the null format is refused as well.
  EXPECT_FALSE(WriteV(log, nullptr, nullptr));
  EXPECT_EQ(Content("null.log"), "");
}

TEST_F(LogTest, FormattedLinesHaveNoLengthLimit) {
  IEasyLog *log = factory()->OpenLog("fmt.log", EASYLOG_TIME_NONE);
  ASSERT_NE(log, nullptr);
  const std::string big(5000, 'x');
  // A trailing LF inside the formatted text is dropped like one in Write, so this gives the 5000
  // x's followed by "|5\r\n".
  EXPECT_TRUE(log->WriteFormat("%s|%d\n", big.c_str(), 5));
  EXPECT_TRUE(log->WriteFormatTagged("WARNING", "%s=%u", "count", 7u));
  // "v%02d" with 3 writes "v03".
  EXPECT_TRUE(WriteV(log, nullptr, "v%02d", 3));
  EXPECT_TRUE(WriteV(log, "ERROR", "%s", big.c_str()));
  // Compared without printing: the text is long.
  EXPECT_TRUE(Content("fmt.log") ==
              big + "|5\r\nWARNING\tcount=7\r\nv03\r\nERROR\t" + big + "\r\n");
}

TEST_F(LogTest, WriteObjectWritesQualifiedNameAndDump) {
  IEasyLog *log = factory()->OpenLog("obj.log", EASYLOG_TIME_HMS);
  ASSERT_NE(log, nullptr);
  TestAliasItem item{};
  item.id = -7;
  snprintf(item.label, sizeof item.label, "a \"b\"");
  const md::md_class *cls = &md::class_of<TestAliasItem>();
  // The line is the class name qualified by its package alias, then the object's fields in braces;
  // string fields are quoted with inner quotes escaped.
  EXPECT_TRUE(log->WriteObject(cls, &item));
  EXPECT_TRUE(log->WriteObjectTagged("REC", cls, &item));
  // A null class or a null object returns false and adds no line.
  EXPECT_FALSE(log->WriteObject(nullptr, &item));
  EXPECT_FALSE(log->WriteObject(cls, nullptr));
  // The raw string keeps the backslashes, so the expected escapes are the literal characters the
  // dump writes.
  const std::string dump = R"(tp_alias::TestAliasItem = { id = -7, label = "a \"b\"" })";
  EXPECT_EQ(Content("obj.log"), "22:13:20\t" + dump + "\r\n22:13:20\tREC\t" + dump + "\r\n");
}

// ---- Daily files ------------------------------------------------------------

TEST_F(LogTest, UtcDailyLogChangesFileAtUtcMidnight) {
  // One second before UTC midnight, so the main log names its file by the 14th.
  r.SetTime(kMidnight - 1);
  // Set before the main log is first made, so its daily files go under days.
  factory()->SetLogFolder("days");
  IEasyLog *log = factory()->GetMainLog();
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->Write("before"));
  EXPECT_STREQ(log->GetFilePath(), "days/2023-11-14.txt");
  // After the published midnight the next write moves to the 15th's file; the earlier file keeps
  // its single line.
  r.SetTime(kMidnight);
  EXPECT_TRUE(log->Write("after"));
  EXPECT_STREQ(log->GetFilePath(), "days/2023-11-15.txt");
  EXPECT_EQ(Content("days/2023-11-14.txt"), "23:59:59\tbefore\r\n");
  EXPECT_EQ(Content("days/2023-11-15.txt"), "00:00:00\tafter\r\n");
}

TEST_F(LogTest, LocalDailyLogChangesFileAtUtcMidnightNamedByLocalDate) {
  setenv("TZ", "CST-8", 1);  // UTC+8, no summer time
  tzset();
  EasyLogSettings s = Settings("local", EASYLOG_TIME_YMD_HMS);
  // Daily with local stamps, to show that the file still changes at UTC midnight.
  s.b_daily = 1;
  s.b_utc = 0;
  struct Step {
    time_t t;
    const char *file;
    const char *stamp;
  };
  // At kMidnight local time is 08:00 on the 15th, so the new file is named 2023-11-15; at local
  // midnight the stamp already reads the 15th but the UTC day, and with it the file, is still the
  // 14th's.
  const Step steps[] = {
      {kMidnight - 8 * 3600 - 1, "local/2023-11-14.txt", "2023-11-14 23:59:59"},
      // Local midnight: the UTC day is the same, so is the file.
      {kMidnight - 8 * 3600, "local/2023-11-14.txt", "2023-11-15 00:00:00"},
      {kMidnight - 1, "local/2023-11-14.txt", "2023-11-15 07:59:59"},
      // UTC midnight: a new file, named by the local date.
      {kMidnight, "local/2023-11-15.txt", "2023-11-15 08:00:00"},
  };
  // Time is set before the log is made, so it opens on the first step's day.
  r.SetTime(steps[0].t);
  IEasyLog *log = factory()->CreateLog("local", &s);
  ASSERT_NE(log, nullptr);
  std::string first, second;
  for (const Step &step : steps) {
    r.SetTime(step.t);
    EXPECT_TRUE(log->Write("x"));
    EXPECT_STREQ(log->GetFilePath(), step.file);
    (std::string(step.file) == steps[0].file ? first : second) +=
        step.stamp + std::string("\tx\r\n");
  }
  EXPECT_EQ(Content("local/2023-11-14.txt"), first);
  EXPECT_EQ(Content("local/2023-11-15.txt"), second);
}

TEST_F(LogTest, OneTrailingSeparatorOfThePathIsDropped) {
  struct Case {
    const char *path;
    bool daily;
    const char *file;
  };
  // Either separator counts: "daily2\\" gives the folder daily2, and for a plain file only the one
  // trailing slash is removed.
  const Case cases[] = {
      {"daily/", true, "daily/2023-11-14.txt"},
      {"daily2\\", true, "daily2/2023-11-14.txt"},
      {"dir/one.log/", false, "dir/one.log"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EasyLogSettings s = Settings(c.path, EASYLOG_TIME_NONE);
    s.b_daily = c.daily;
    // Built directly on the root rather than through the factory, and destroyed at the end of each
    // pass.
    CEasyLog log("sep", &r.root, &s);
    ASSERT_TRUE(log.IsOpen());
    EXPECT_TRUE(log.Write("line"));
    EXPECT_EQ(Content(c.file), "line\r\n");
  }
}

// ---- The factory ------------------------------------------------------------

TEST_F(LogTest, StandardLogsAreMadeOnceWithTheirSettings) {
  factory()->SetLogFolder("std");
  IEasyLog *main_log = factory()->GetMainLog();
  IEasyLog *error_log = factory()->GetErrorLog();
  IEasyLog *debug_log = factory()->GetDebugLog();
  ASSERT_NE(main_log, nullptr);
  ASSERT_NE(error_log, nullptr);
  ASSERT_NE(debug_log, nullptr);
  EXPECT_EQ(factory()->GetMainLog(), main_log);
  EXPECT_EQ(factory()->GetErrorLog(), error_log);
  EXPECT_EQ(factory()->GetDebugLog(), debug_log);
  // The standard logs live apart from the registry: they are not counted and not found by name.
  EXPECT_EQ(factory()->GetLogCount(), 0);
  EXPECT_EQ(factory()->FindLog("main"), nullptr);

  struct Expect {
    IEasyLog *log;
    const char *name, *path;
    int daily, format;
  };
  // The main log is daily, with the folder itself as its path; the error and debug logs are fixed
  // files inside the folder with month-day stamps.
  const Expect expects[] = {
      {main_log, "main", "std", 1, EASYLOG_TIME_HMS},
      {error_log, "error", "std/error.log", 0, EASYLOG_TIME_MD_HMS},
      {debug_log, "debug", "std/debug.log", 0, EASYLOG_TIME_MD_HMS},
  };
  for (const Expect &e : expects) {
    SCOPED_TRACE(e.name);
    const EasyLogSettings *s = e.log->GetSettings();
    EXPECT_STREQ(s->name, e.name);
    EXPECT_STREQ(s->path, e.path);
    EXPECT_EQ(s->b_daily, e.daily);
    EXPECT_EQ(s->time_format, e.format);
    EXPECT_EQ(s->b_echo, 1);
    EXPECT_EQ(s->b_utc, 1);
    EXPECT_EQ(s->b_buffered, 0);
  }
  // The files exist straight after the getters, before any write; the main log's file is named by
  // kT0's UTC date.
  EXPECT_TRUE(Exists("std/error.log"));
  EXPECT_TRUE(Exists("std/debug.log"));
  EXPECT_TRUE(Exists("std/2023-11-14.txt"));
}

TEST_F(LogTest, OpenLogKeysByFileTitleAndKeepsTheFirstSettings) {
  // The key is the file title, without folder and extension: "a/app.log" becomes "app".
  IEasyLog *log = factory()->OpenLog("a/app.log", EASYLOG_TIME_HMS);
  ASSERT_NE(log, nullptr);
  EXPECT_STREQ(log->GetSettings()->name, "app");
  EXPECT_EQ(factory()->OpenLog("a/app.log", EASYLOG_TIME_YMD_HMS), log);
  // Same title, so the first log comes back with its settings kept, and b/app.txt is never made.
  EXPECT_EQ(factory()->OpenLog("b/app.txt", EASYLOG_TIME_NONE), log);
  EXPECT_EQ(log->GetSettings()->time_format, EASYLOG_TIME_HMS);
  EXPECT_EQ(factory()->FindLog("app"), log);
  EXPECT_TRUE(log->Write("one"));
  EXPECT_EQ(Content("a/app.log"), "22:13:20\tone\r\n");
  EXPECT_FALSE(Exists("b/app.txt"));

  EasyLogSettings s = Settings("c/named.log", EASYLOG_TIME_NONE);
  IEasyLog *named = factory()->CreateLog("named", &s);
  ASSERT_NE(named, nullptr);
  EasyLogSettings other = Settings("c/other.log", EASYLOG_TIME_HMS);
  // CreateLog keys by the given name; a second call with other settings returns the first log
  // unchanged.
  EXPECT_EQ(factory()->CreateLog("named", &other), named);
  EXPECT_STREQ(named->GetSettings()->path, "c/named.log");
  EXPECT_EQ(factory()->FindLog("named"), named);
  EXPECT_EQ(factory()->FindLog("nothing"), nullptr);

  ASSERT_NE(factory()->GetMainLog(), nullptr);
  // Two, app and named; the main log made just above is not counted.
  EXPECT_EQ(factory()->GetLogCount(), 2);
}

// The name field keeps only the first 63 characters, yet the registry keys the whole title: two
// 81-character titles that differ only at the end give two logs, and the 63-character prefix finds
// neither.
TEST_F(LogTest, LongNamesAreKeyedWhole) {
  const std::string stem(80, 'n');
  IEasyLog *a = factory()->OpenLog((stem + "a.log").c_str(), EASYLOG_TIME_NONE);
  IEasyLog *b = factory()->OpenLog((stem + "b.log").c_str(), EASYLOG_TIME_NONE);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(factory()->FindLog((stem + "a").c_str()), a);
  EXPECT_EQ(factory()->FindLog(stem.substr(0, 63).c_str()), nullptr);
  EXPECT_EQ(a->GetSettings()->name, stem.substr(0, 63));
}

// CloseAll also takes the standard logs; the raw read shows the zero tail already cut.
TEST_F(LogTest, CloseAllDestroysEveryLogAndReleasesItsFile) {
  IEasyLog *named = factory()->OpenLog("closing/x.log", EASYLOG_TIME_NONE);
  ASSERT_NE(named, nullptr);
  ASSERT_NE(factory()->GetErrorLog(), nullptr);
  EXPECT_TRUE(named->Write("kept"));
  factory()->CloseAll();
  EXPECT_EQ(factory()->GetLogCount(), 0);
  EXPECT_EQ(factory()->FindLog("x"), nullptr);
  // Closed: the zero tail is cut, and another writer may take the file.
  EXPECT_EQ(testsupport::ReadFile("closing/x.log"), "kept\r\n");
  EasyLogSettings s = Settings("closing/x.log", EASYLOG_TIME_NONE);
  // Opening the same path with another writer works only because CloseAll let the file go.
  CEasyLog other("other", &r.root, &s);
  EXPECT_TRUE(other.IsOpen());
  // Standard logs are made again on demand after CloseAll.
  EXPECT_NE(factory()->GetErrorLog(), nullptr);
}

TEST_F(LogTest, FolderThatCannotBeMadeGivesNullUntilTheObstacleGoes) {
  // A plain file stands where the folder has to go, so no folder can be made under it.
  WriteRaw("blocked", "a file where the folder should be");
  factory()->SetLogFolder("blocked/logs");
  // Each getter fails with null and nothing is registered.
  EXPECT_EQ(factory()->GetMainLog(), nullptr);
  EXPECT_EQ(factory()->GetErrorLog(), nullptr);
  EXPECT_EQ(factory()->GetDebugLog(), nullptr);
  EXPECT_EQ(factory()->OpenLog("blocked/x.log", EASYLOG_TIME_HMS), nullptr);
  EXPECT_EQ(factory()->GetLogCount(), 0);

  // Once the file is gone the next calls succeed, so earlier failures were not remembered.
  ASSERT_EQ(remove("blocked"), 0);
  IEasyLog *main_log = factory()->GetMainLog();
  ASSERT_NE(main_log, nullptr);
  EXPECT_TRUE(main_log->Write("now"));
  EXPECT_NE(factory()->GetErrorLog(), nullptr);
  EXPECT_NE(factory()->OpenLog("blocked/x.log", EASYLOG_TIME_HMS), nullptr);
  EXPECT_EQ(Content("blocked/logs/2023-11-14.txt"), "22:13:20\tnow\r\n");
}

TEST_F(LogTest, LogDestroyedByItsHolderLeavesTheRegistry) {
  IEasyLog *named = factory()->OpenLog("own/x.log", EASYLOG_TIME_NONE);
  ASSERT_NE(named, nullptr);
  // Deleting a log through its pointer takes it out of the registry, so its title can be opened
  // again.
  delete named;
  EXPECT_EQ(factory()->FindLog("x"), nullptr);
  EXPECT_EQ(factory()->GetLogCount(), 0);
  IEasyLog *again = factory()->OpenLog("own/x.log", EASYLOG_TIME_NONE);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->Write("again"));

  // Deleting the main log empties the factory's slot; the next GetMainLog makes a new one.
  delete factory()->GetMainLog();
  IEasyLog *main_log = factory()->GetMainLog();
  ASSERT_NE(main_log, nullptr);
  EXPECT_TRUE(main_log->Write("new main"));
  // Touches only live logs: the sanitizer build catches any freed one.
  factory()->CloseAll();
  EXPECT_EQ(factory()->GetLogCount(), 0);
}

TEST_F(LogTest, LocksAreRegisteredUnderTheirNamesAndLeaveWithTheirLogs) {
  ILockFactory *locks = r.root.GetLockFactory();
  ASSERT_NE(locks, nullptr);
  // GetLocks hands back an array that must go back through FreeMemory; only the names are kept.
  auto names = [&] {
    int count = 0;
    LockInfo *infos = locks->GetLocks(&count);
    std::set<std::string> out;
    for (int i = 0; i < count; ++i) out.insert(infos[i].name);
    locks->FreeMemory(infos);
    return out;
  };
  ASSERT_NE(factory()->GetMainLog(), nullptr);
  ASSERT_NE(factory()->OpenLog("lk/named.log", EASYLOG_TIME_NONE), nullptr);
  std::set<std::string> now = names();
  // The factory's lock is "CLogFactory", and each log has one named "CEasyLog-" plus its log name.
  EXPECT_EQ(now.count("CLogFactory"), 1u);
  EXPECT_EQ(now.count("CEasyLog-main"), 1u);
  EXPECT_EQ(now.count("CEasyLog-named"), 1u);
  // Log locks leave with their logs; the factory's own lock stays while the factory lives.
  factory()->CloseAll();
  now = names();
  EXPECT_EQ(now.count("CEasyLog-main"), 0u);
  EXPECT_EQ(now.count("CEasyLog-named"), 0u);
  EXPECT_EQ(now.count("CLogFactory"), 1u);
}

// ---- Clear, files, writers ----------------------------------------------------

TEST_F(LogTest, ClearDeletesTheFileAndTheNextLineMakesItAgain) {
  IEasyLog *log = factory()->OpenLog("clear.log", EASYLOG_TIME_NONE);
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->Write("gone"));
  // Clear removes the file itself, not just its contents.
  EXPECT_TRUE(log->Clear());
  EXPECT_FALSE(Exists("clear.log"));
  // The next line creates the file again, holding only that line.
  EXPECT_TRUE(log->Write("back"));
  EXPECT_EQ(Content("clear.log"), "back\r\n");
  // Clearing a file that is not open prepares it first.
  EXPECT_TRUE(log->Clear());
  // A second Clear with no file there still reports success.
  EXPECT_TRUE(log->Clear());
  EXPECT_FALSE(Exists("clear.log"));
}

// Whether a process of its own (a forked child) can open the log file.
bool ChildOpens(const char *path) {
  // Flushed before fork so buffered test output is not written twice, once by each process.
  fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // The child builds its own factory with no root and exits 1 if it could open the file; _exit
    // leaves without running the destructors of the objects it copied from the parent.
    CLogFactory other(nullptr);
    _exit(other.OpenLog(path, EASYLOG_TIME_NONE) ? 1 : 0);
  }
  int status = 0;
  // True only if the child ran and exited normally with status 1; a failed fork or a crash gives
  // false.
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST_F(LogTest, SecondWriterOfTheSameFileGetsNull) {
  ASSERT_NE(factory()->OpenLog("shared/same.log", EASYLOG_TIME_NONE), nullptr);
  EasyLogSettings s = Settings("shared/same.log", EASYLOG_TIME_NONE);
  // The same file under another name is refused in the same process, and nothing is added to the
  // registry.
  EXPECT_EQ(factory()->CreateLog("another", &s), nullptr);
  EXPECT_EQ(factory()->GetLogCount(), 1);
  // Another process cannot open the file either while this log holds it.
  EXPECT_FALSE(ChildOpens("shared/same.log"));

  factory()->CloseAll();
  // After CloseAll both another process and a new log here can take the file.
  EXPECT_TRUE(ChildOpens("shared/same.log"));
  EXPECT_NE(factory()->CreateLog("another", &s), nullptr);
}

TEST_F(LogTest, ZeroTailLeftByACrashIsCut) {
  // A file left with a long zero tail, as an open log keeps it.
  WriteRaw("crash.log", "old\r\n" + std::string(70000, '\0'));
  IEasyLog *log = factory()->OpenLog("crash.log", EASYLOG_TIME_NONE);
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->Write("new"));
  factory()->CloseAll();
  // The new line lands right after "old\r\n" and, once the log is closed, no zeros remain.
  EXPECT_EQ(testsupport::ReadFile("crash.log"), "old\r\nnew\r\n");
}

TEST_F(LogTest, ThreadsWriteWholeLinesAndNoneIsLost) {
  EasyLogSettings s = Settings("threads.log", EASYLOG_TIME_HMS);
  IEasyLog *log = factory()->CreateLog("threads", &s);
  ASSERT_NE(log, nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 5000;  // enough to grow the file past its first size
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([log, t] {
      // Results are not checked here; the file content afterwards shows whether every line
      // arrived.
      for (int i = 0; i < kLines; ++i) log->WriteFormat("thread %d line %05d padding", t, i);
    });
  }
  for (std::thread &thread : threads) thread.join();
  factory()->CloseAll();

  std::set<std::pair<int, int>> seen;
  for (const std::string &line : CrLfLines(testsupport::ReadFile("threads.log"))) {
    int t = -1, i = -1, end = 0;
    // Both numbers must match, and %n records how far the text was consumed.
    ASSERT_EQ(sscanf(line.c_str(), "22:13:20\tthread %d line %d padding%n", &t, &i, &end), 2)
        << line;
    // The consumed length must equal the whole line, so text from another line mixed into this one
    // fails.
    ASSERT_EQ(static_cast<size_t>(end), line.size()) << line;
    // A pair seen twice fails, and the count below demands all 8 x 5000 = 40000 pairs.
    EXPECT_TRUE(seen.emplace(t, i).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// A stamped line is written after each tick while the clock goes round its
// eight slots four times, so every slot a stamp was read from is rewritten
// later: each line carries the second just published. The steps are ordered
// by relaxed counts on purpose: like a real writer, nothing orders its stamp
// reads before the rewrites, so the thread sanitizer tree shows that the two
// do not race.
TEST_F(LogTest, StampsReadWhileTheClockRewritesEverySlotAreWhole) {
  EasyLogSettings s = Settings("stamps.log", EASYLOG_TIME_YMD_HMS);
  IEasyLog *log = factory()->CreateLog("stamps", &s);
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(log->Write("first"));  // takes the clock's cells
  // 32 seconds, which is four rounds of the eight slots.
  constexpr int kSeconds = 4 * 8;
  EXPECT_TRUE(servicetest::StepClockWithSideThread(
      *r.clock, kT0, kSeconds, [log](int second) { log->WriteFormat("second %d", second); }));
  factory()->CloseAll();

  const std::vector<std::string> lines = CrLfLines(Content("stamps.log"));
  // The first line plus one per stepped second.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kSeconds + 1));
  EXPECT_EQ(lines[0], "2023-11-14 22:13:20\tfirst");
  for (int second = 1; second <= kSeconds; ++second) {
    // Line n carries kT0 + n, the second published just before it was written.
    EXPECT_EQ(lines[second],
              servicetest::UtcDateTime(kT0 + second) + "\tsecond " + std::to_string(second));
  }
}

// ---- Buffered logs ------------------------------------------------------------

TEST_F(LogTest, BufferedLogWritesOutWhenTheNextLineWouldNotFit) {
  // 16-byte buffer with a 1000-second flush, so only size triggers writes here.
  EasyLogSettings s = Buffered("size.log", 16, 1000);
  IEasyLog *log = factory()->CreateLog("size", &s);
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->Write("12345"));
  EXPECT_TRUE(log->Write("12345"));
  EXPECT_EQ(Content("size.log"), "");
  // Each "12345\r\n" is 7 bytes, 14 together; "abc\r\n" adds 5 and would make 19, more than 16, so
  // the 14 waiting bytes go out first and abc waits.
  EXPECT_TRUE(log->Write("abc"));
  EXPECT_EQ(Content("size.log"), "12345\r\n12345\r\n");
  // Closing writes out what is still waiting.
  factory()->CloseAll();
  EXPECT_EQ(testsupport::ReadFile("size.log"), "12345\r\n12345\r\nabc\r\n");
}

TEST_F(LogTest, BufferedLogWritesOutWhenFlushSecondsHavePassed) {
  EasyLogSettings s = Buffered("time.log", 4096, 2);
  IEasyLog *log = factory()->CreateLog("time", &s);
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->Write("one"));
  // Two seconds have passed, which is not more than flush_secs, so "two" is added to the buffer
  // and nothing reaches the file.
  r.SetTime(kT0 + 2);
  EXPECT_TRUE(log->Write("two"));
  EXPECT_EQ(Content("time.log"), "");
  r.SetTime(kT0 + 3);
  // Three seconds is past the limit: the waiting "one" and "two" go out, while "three" stays in
  // the buffer.
  EXPECT_TRUE(log->Write("three"));
  EXPECT_EQ(Content("time.log"), "one\r\ntwo\r\n");
}

TEST_F(LogTest, LongLineAfterShortOnesKeepsTheCallOrder) {
  EasyLogSettings s = Buffered("order.log", 64, 1000);
  IEasyLog *log = factory()->CreateLog("order", &s);
  ASSERT_NE(log, nullptr);
  // 102 bytes with its CR LF, more than the 64-byte buffer holds.
  const std::string long_line(100, 'L');
  EXPECT_TRUE(log->Write("a"));
  EXPECT_TRUE(log->Write("b"));
  EXPECT_TRUE(log->Write(long_line.c_str()));
  // a and b are written out before the long line, and all three are in the file at once.
  EXPECT_EQ(Content("order.log"), "a\r\nb\r\n" + long_line + "\r\n");
  // A short line is buffered again until CloseAll.
  EXPECT_TRUE(log->Write("c"));
  factory()->CloseAll();
  EXPECT_EQ(testsupport::ReadFile("order.log"), "a\r\nb\r\n" + long_line + "\r\nc\r\n");
}

TEST_F(LogTest, NewSettingsWriteWaitingLinesToTheOldFileFirst) {
  EasyLogSettings s = Buffered("first.log", 4096, 1000);
  IEasyLog *log = factory()->CreateLog("moving", &s);
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->Write("waiting"));
  EasyLogSettings moved = Settings("second.log", EASYLOG_TIME_NONE);
  // The waiting line is written to first.log before the switch, and the raw read shows that file
  // already closed.
  EXPECT_TRUE(log->ApplySettings(&moved));
  EXPECT_EQ(testsupport::ReadFile("first.log"), "waiting\r\n");
  EXPECT_STREQ(log->GetFilePath(), "second.log");
  // The new settings are not buffered, so this line appears at once.
  EXPECT_TRUE(log->Write("moved"));
  EXPECT_EQ(Content("second.log"), "moved\r\n");
}

// ---- The root ---------------------------------------------------------------

TEST_F(LogTest, QuickAccessTableHoldsTheStandardLogs) {
  StrovaQuickAccess *table = r.root.GetQuickAccess();
  ASSERT_NE(table, nullptr);
  // The error log is already set when the table is read, before any factory call.
  ASSERT_NE(table->p_error_log, nullptr);
  EXPECT_EQ(table->p_error_log, factory()->GetErrorLog());
  EXPECT_EQ(table->p_main_log, factory()->GetMainLog());
  EXPECT_EQ(table->p_debug_log, factory()->GetDebugLog());
  EXPECT_TRUE(table->p_error_log->Write("x"));
  // With no folder set, the error log lives at log/error.log.
  EXPECT_EQ(Content("log/error.log"), "11-14 22:13:20\tx\r\n");
}

TEST(LogRootLifetime, RootDestroysItsLogFactoryAndClosesTheFiles) {
  testsupport::TempDir dir;
  ILockFactory *locks = nullptr;
  {
    // The inner scope ends the root, and with it its factory and logs.
    LogRoot r;
    locks = r.root.GetLockFactory();
    ILogFactory *factory = r.root.GetLogFactory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(r.root.GetLogFactory(), factory);
    ASSERT_NE(factory->GetErrorLog(), nullptr);
    EXPECT_TRUE(factory->GetErrorLog()->Write("bye"));
  }
  // The raw read shows the file closed with its zero tail cut.
  EXPECT_EQ(testsupport::ReadFile("log/error.log"), "11-14 22:13:20\tbye\r\n");
  // The lock factory outlives its root.
  int count = 0;
  LockInfo *infos = locks->GetLocks(&count);
  // Neither the factory's lock nor the error log's lock is left.
  for (int i = 0; i < count; ++i) {
    EXPECT_STRNE(infos[i].name, "CLogFactory");
    EXPECT_STRNE(infos[i].name, "CEasyLog-error");
  }
  locks->FreeMemory(infos);
}

TEST(LogWithoutClock, StampsFromTheSystemTimeUntilTheClockStarts) {
  testsupport::TempDir dir;
  // The clock refuses to start, so the log stamps lines from the system time.
  LogRoot r(kT0, /*refuse=*/true);
  IEasyLog *log = r.root.GetLogFactory()->OpenLog("noclock.log", EASYLOG_TIME_YMD_HMS);
  ASSERT_NE(log, nullptr);
  auto stamp = [](time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(text);
  };
  // The second may change during the write, so a stamp from either bracketing second is accepted.
  const time_t before = time(nullptr);
  EXPECT_TRUE(log->Write("system"));
  const time_t after = time(nullptr);
  const std::string line = Content("noclock.log");
  EXPECT_TRUE(line == stamp(before) + "\tsystem\r\n" || line == stamp(after) + "\tsystem\r\n")
      << line;

  // The cells are asked for again once the second has changed.
  r.clock->SetRefuseStart(false);
  // Waits until the system second passes the one just used, so the log asks for the clock again.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return time(nullptr) > after; }));
  EXPECT_TRUE(log->Write("clock"));
  // Now the stamp comes from the test clock, still at kT0, even though the system time is later.
  EXPECT_EQ(Content("noclock.log"), line + "2023-11-14 22:13:20\tclock\r\n");
}

}  // namespace
}  // namespace log_test
