#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/mapped_file.h"
#include "file_size_limit.h"
#include "md_packages/debug_rpt.h"
#include "strova/debug_report.h"
#include "strova/easy_xml.h"
#include "strova/metadata.h"
#include "strova_root.h"
#include "temp_dir.h"
#include "test_clock.h"

namespace debug_report_test {
namespace {

constexpr time_t kT0 = 1700000000;
constexpr char kReportFile[] = "./log/debug_report.txt";

// A root of the shared library's kind (with the XML factory) on the test
// clock; its folder is the current one, so its report goes to ./log there.
struct ReportRoot {
  testsupport::TestClock *clock;
  CStrovaRoot root;
  explicit ReportRoot(bool with_xml_factory = true, bool refuse_clock = false)
      : ReportRoot(testsupport::MakeTestClock(kT0), with_xml_factory, refuse_clock) {}

 private:
  ReportRoot(testsupport::OwnedTestClock owned, bool with_xml_factory, bool refuse_clock)
      : clock(owned.clock),
        root((owned.clock->SetRefuseStart(refuse_clock), std::move(owned.owner)),
             with_xml_factory) {}
};

// Decodes by a table into a string sized once: the lines of the buffer-limit
// case are 22 MB, and per-character appends make them slow in the
// instrumented trees.
std::string Base64Decode(const std::string &in) {
  static const auto kValue = [] {
    std::array<signed char, 256> value;
    value.fill(-1);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return value;
  }();
  std::string out(in.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    if (c == '=') break;
    const int v = kValue[static_cast<unsigned char>(c)];
    if (v < 0) return "<bad base64>";
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out[length++] = static_cast<char>((bits >> count) & 0xFF);
    }
  }
  out.resize(length);
  return out;
}

// The report file cut into its lines; each must end in "\r\n" and hold no
// zero byte (a zero tail left in the middle would show here). The zero tail
// of a file still open is not content.
std::vector<std::string> ReportLines() {
  std::string text = testsupport::ReadFile(kReportFile);
  text.erase(text.find_last_not_of('\0') + 1);
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find("\r\n", from);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a line without its end at offset " << from;
      break;
    }
    lines.push_back(text.substr(from, end - from));
    from = end + 2;
  }
  for (const std::string &line : lines) {
    EXPECT_EQ(line.find('\0'), std::string::npos) << "a zero byte inside a line";
  }
  return lines;
}

// The record a line holds, read back through an XML object of a root that
// knows the package; a default record (client "<undecoded>") when it does
// not decode.
DebugRptItem DecodeLine(IEasyXML *xml, const std::string &line) {
  DebugRptItem item{};
  item.client_id = "<undecoded>";
  const std::string text = Base64Decode(line);
  EasyXMLResult result{};
  if (!xml->LoadText(text.data(), static_cast<int>(text.size())) || !xml->TakeResult(&result) ||
      result.md_class != &md::class_of<DebugRptItem>()) {
    ADD_FAILURE() << "line does not decode: " << text.substr(0, 200);
    return item;
  }
  item = *static_cast<DebugRptItem *>(result.record);
  result.md_class->delete_record(result.record);
  return item;
}

class DebugReportTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    report_ = r_.root.GetDebugReport();
    ASSERT_NE(report_, nullptr);
    IMetaDataManager *metadata = r_.root.GetMetaDataManager();
    ASSERT_NE(metadata, nullptr);
    metadata->RegisterPackage(&debug_rpt::package());
    xml_.reset(r_.root.GetEasyXMLFactory()->CreateEasyXML(""));
    ASSERT_NE(xml_, nullptr);
  }

  DebugRptItem Decode(const std::string &line) { return DecodeLine(xml_.get(), line); }

  ReportRoot r_;
  IEasyDebugReport *report_ = nullptr;
  std::unique_ptr<IEasyXML> xml_;
};

TEST(DebugReportSlot, StaticRootAnswersNullEveryTime) {
  testsupport::TempDir folder;
  ReportRoot r(/*with_xml_factory=*/false);
  EXPECT_EQ(r.root.GetDebugReport(), nullptr);
  EXPECT_EQ(r.root.GetDebugReport(), nullptr);
}

TEST(DebugReportSlot, SharedRootKeepsOneServiceAndRetriesWithoutClock) {
  testsupport::TempDir folder;
  ReportRoot r(/*with_xml_factory=*/true, /*refuse_clock=*/true);
  EXPECT_EQ(r.root.GetDebugReport(), nullptr);
  r.clock->SetRefuseStart(false);
  IEasyDebugReport *report = r.root.GetDebugReport();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(r.root.GetDebugReport(), report);
  EXPECT_EQ(report->GetRoot(), &r.root);
}

struct GateCase {
  const char *name;
  std::function<void(IEasyDebugReport *)> steps;
  bool enabled;
};

TEST_F(DebugReportTest, FormattedReportsNeedTextOne) {
  const GateCase cases[] = {
      {"nothing set", [](IEasyDebugReport *) {}, false},
      {"text one set", [](IEasyDebugReport *d) { d->SetText1("one"); }, true},
      {"text one set as null", [](IEasyDebugReport *d) { d->SetText1(nullptr); }, true},
      {"text one cleared",
       [](IEasyDebugReport *d) {
         d->SetText1("one");
         d->ClearText1();
       },
       false},
      {"text two alone", [](IEasyDebugReport *d) { d->SetText2("two"); }, false},
      {"text two cleared, text one kept",
       [](IEasyDebugReport *d) {
         d->SetText1("one");
         d->SetText2("two");
         d->ClearText2();
       },
       true},
  };
  size_t lines = 0;
  for (const GateCase &c : cases) {
    SCOPED_TRACE(c.name);
    report_->ClearText1();
    report_->ClearText2();
    c.steps(report_);
    EXPECT_EQ(report_->AddReportFormat("gate", "%s", c.name), c.enabled);
    if (c.enabled) ++lines;
    const std::vector<std::string> written = ReportLines();
    ASSERT_EQ(written.size(), lines);
    if (c.enabled) {
      EXPECT_EQ(Decode(written.back()).content, c.name);
    }
  }
}

TEST_F(DebugReportTest, LinesDecodeToTimeClientAndContent) {
  report_->SetText1("on");
  r_.clock->SetNow(kT0 + 42);
  ASSERT_TRUE(r_.clock->Tick());
  const std::string formatted = "a<b & \"c\" 'd' >e 中文调试 7";
  ASSERT_TRUE(report_->AddReportFormat("client-α", "a<b & \"c\" 'd' >e 中文调试 %d", 7));
  const unsigned char bytes[] = {0x00, 0x01, 0xFF, '<', 0x80, '\r', '\n'};
  ASSERT_TRUE(report_->AddReport("bytes", bytes, sizeof bytes));
  ASSERT_TRUE(report_->AddReport("empty", bytes, 0));
  ASSERT_TRUE(report_->AddReport(nullptr, nullptr, 0));

  const std::vector<std::string> lines = ReportLines();
  ASSERT_EQ(lines.size(), 4u);
  struct Want {
    const char *client;
    std::string content;
  } const want[] = {
      {"client-α", formatted},
      {"bytes", "AAH/PIANCg=="},
      {"empty", ""},
      {"", ""},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const DebugRptItem item = Decode(lines[i]);
    EXPECT_EQ(item.t_rpt, kT0 + 42);
    EXPECT_EQ(item.client_id, want[i].client);
    EXPECT_EQ(item.content, want[i].content);
    EXPECT_FALSE(item.b_notified);
  }
}

TEST_F(DebugReportTest, BadSizeOrDataWritesNothing) {
  // Real bytes behind the sizes above the largest text: only the limit may
  // refuse them.
  const std::vector<char> data(0x1000000, 'd');
  const struct {
    const char *what;
    const void *data;
    int size;
  } cases[] = {
      {"negative", data.data(), -1},
      {"null data", nullptr, 3},
      {"one byte over the largest text", data.data(), 0x1000000},
      {"the largest int", data.data(), INT_MAX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(report_->AddReport(c.what, c.data, c.size));
    struct stat st {};
    EXPECT_NE(stat(kReportFile, &st), 0) << "nothing should have opened the file";
  }
}

// A run of the character from its first occurrence in the line's XML.
size_t RunOf(char c, const std::string &line) {
  const std::string xml = Base64Decode(line);
  const size_t first = xml.find(c);
  if (first == std::string::npos) return 0;
  const size_t end = xml.find_first_not_of(c, first);
  return (end == std::string::npos ? xml.size() : end) - first;
}

TEST_F(DebugReportTest, LongestTextFitsAndOneMoreIsRefused) {
#if defined(__SANITIZE_THREAD__)
  // One thread and a size limit: nothing here for the thread sanitizer to
  // find, while its shadow bookkeeping of each pass over the 16 MiB text and
  // its 22 MB line (format, copy, escape, encode, write, read back) takes
  // minutes on a loaded machine. The plain and address sanitizer trees check it.
  GTEST_SKIP() << "a single-threaded size limit; checked in the other trees";
#endif
  report_->SetText1("on");
  // The buffer holds at most 0x1000000 bytes with the terminating NUL.
  const std::string longest(0xFFFFFF, 'Q');
  ASSERT_TRUE(report_->AddReportFormat("long", "%s", longest.c_str()));
  const std::string too_long(0x1000000, 'y');
  EXPECT_FALSE(report_->AddReportFormat("long", "%s", too_long.c_str()));
  // Ten thousand characters need two doublings of the first buffer.
  const std::string middle(10000, 'W');
  ASSERT_TRUE(report_->AddReportFormat("middle", "%s", middle.c_str()));

  // A raw report of as many bytes goes in whole too: three 'Q's encode as
  // "UVFR".
  ASSERT_TRUE(report_->AddReport("raw", longest.data(), static_cast<int>(longest.size())));

  const std::vector<std::string> lines = ReportLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(RunOf('Q', lines[0]), longest.size());
  EXPECT_EQ(RunOf('W', lines[1]), middle.size());
  std::string encoded;
  encoded.reserve(longest.size() / 3 * 4);
  for (size_t i = 0; i < longest.size() / 3; ++i) encoded += "UVFR";
  EXPECT_NE(Base64Decode(lines[2]).find("\"" + encoded + "\""), std::string::npos);
}

// Allocations of this process fail past the address space it has now plus
// some room while the object lives. Process-wide: keep the scope to the call
// under test. Not beside a sanitizer's shadow memory.
class AddressSpaceLimit {
 public:
  // From the first limit on, for the rest of the process, blocks from 256 KiB
  // up are mapped on their own and unmapped when freed, and the heap's free
  // top is given back: no large block freed earlier stays in the address
  // space for a call under the limit to reuse.
  static void KeepNoLargeFreeBlocks() {
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    malloc_trim(0);
  }

  explicit AddressSpaceLimit(size_t room) {
    KeepNoLargeFreeBlocks();
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    EXPECT_NE(statm, nullptr);
    if (statm) {
      EXPECT_EQ(fscanf(statm, "%ld", &pages), 1);
      fclose(statm);
    }
    getrlimit(RLIMIT_AS, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
    EXPECT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  }
  ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }
  AddressSpaceLimit(const AddressSpaceLimit &) = delete;
  AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;

 private:
  rlimit saved_{};
};

// Memory that runs out makes a report false, never an exception, and leaves
// the service whole: the same report goes in once memory is back.
TEST_F(DebugReportTest, ReportsThatRunOutOfMemoryAreFalse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot stand beside the sanitizer's shadow";
#else
  AddressSpaceLimit::KeepNoLargeFreeBlocks();
  report_->SetText1("on");
  // Eight MiB of text needs a larger formatting buffer and base64 copies of
  // more than the room left.
  const std::string big(8 * 1024 * 1024, 'Z');
  const struct {
    const char *what;
    std::function<bool()> report;
  } cases[] = {
      {"raw", [&] { return report_->AddReport("raw", big.data(), static_cast<int>(big.size())); }},
      {"formatted", [&] { return report_->AddReportFormat("formatted", "%s", big.c_str()); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bool written = true;
    {
      AddressSpaceLimit limit(2 * 1024 * 1024);
      try {
        written = c.report();
      } catch (...) {
        ADD_FAILURE() << "an exception left the report";
      }
    }
    EXPECT_FALSE(written);
    EXPECT_TRUE(c.report()) << "with memory back";
  }
  const std::vector<std::string> lines = ReportLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Decode(lines[0]).client_id, "raw");
  EXPECT_EQ(RunOf('Z', lines[1]), big.size());
#endif
}

TEST_F(DebugReportTest, EightThreadsWriteWholeLines) {
  report_->SetText1("on");
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2) {
          report_->AddReportFormat("fmt", "%d:%d", t, i);
        } else {
          const std::string text = std::to_string(t) + ":" + std::to_string(i);
          report_->AddReport("raw", text.data(), static_cast<int>(text.size()));
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();

  std::set<std::string> seen;
  for (const std::string &line : ReportLines()) {
    const DebugRptItem item = Decode(line);
    const std::string text = item.client_id == "raw" ? Base64Decode(item.content) : item.content;
    EXPECT_TRUE(seen.insert(text).second) << "twice: " << text;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(DebugReportFile, LogFolderAsPlainFileFailsUntilRemoved) {
  testsupport::TempDir folder;
  FILE *blocker = fopen("./log", "w");
  ASSERT_NE(blocker, nullptr);
  fclose(blocker);
  ReportRoot r;
  IEasyDebugReport *report = r.root.GetDebugReport();
  ASSERT_NE(report, nullptr);
  EXPECT_FALSE(report->AddReport("blocked", "a", 1));
  ASSERT_EQ(unlink("./log"), 0);
  EXPECT_TRUE(report->AddReport("free", "b", 1));
  EXPECT_EQ(ReportLines().size(), 1u);
}

// A growth that fails must not leave part of a line behind: the report says
// false, and the next one, once the file can grow, follows the last whole
// line.
TEST_F(DebugReportTest, FailedGrowthWritesNoPartOfTheLine) {
  ASSERT_TRUE(report_->AddReport("first", "1", 1));
  const std::string big(3 * 1024 * 1024, 'b');
  {
    testsupport::FileSizeLimit limit(0x200000 + 0x10000);
    EXPECT_FALSE(report_->AddReport("big", big.data(), static_cast<int>(big.size())));
  }
  ASSERT_TRUE(report_->AddReport("after", "2", 1));
  const std::vector<std::string> lines = ReportLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Decode(lines[0]).client_id, "first");
  EXPECT_EQ(Decode(lines[1]).client_id, "after");
}

// Runs body in a child process; the parent gets its pid. The child ends with
// status 0 unless body ends it otherwise.
pid_t RunChild(const std::function<void()> &body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  return pid;
}

TEST(DebugReportFile, AnotherProcessHoldingTheFileFailsTheReport) {
  testsupport::TempDir folder;
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  // Forked before any root exists, so the child starts no threads of ours.
  const pid_t holder = RunChild([&] {
    CEasyMappedAppendFile file;
    const char ok = file.Open(kReportFile, true) ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
  });
  ASSERT_GT(holder, 0);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  ReportRoot r;
  IEasyDebugReport *report = r.root.GetDebugReport();
  ASSERT_NE(report, nullptr);
  EXPECT_FALSE(report->AddReport("held", "a", 1));
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = -1;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(report->AddReport("free", "b", 1));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST(DebugReportFile, NextRunFollowsTheLastLineOfAKilledRun) {
  testsupport::TempDir folder;
  const pid_t killed = RunChild([] {
    ReportRoot r;
    IEasyDebugReport *report = r.root.GetDebugReport();
    if (!report) _exit(3);
    for (const char *client : {"killed-1", "killed-2", "killed-3"}) {
      if (!report->AddReport(client, "k", 1)) _exit(4);
    }
    kill(getpid(), SIGKILL);
  });
  ASSERT_GT(killed, 0);
  int status = -1;
  ASSERT_EQ(waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  // The killed run left its reserve of zeros behind its lines.
  const std::string left = testsupport::ReadFile(kReportFile);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), '\0');

  // One root writes and reads: the XML layer keeps the first root that used
  // it for the process.
  ReportRoot r;
  IEasyDebugReport *report = r.root.GetDebugReport();
  ASSERT_NE(report, nullptr);
  ASSERT_TRUE(report->AddReport("next-1", "n", 1));
  ASSERT_TRUE(report->AddReport("next-2", "n", 1));
  ASSERT_NE(r.root.GetMetaDataManager(), nullptr);
  r.root.GetMetaDataManager()->RegisterPackage(&debug_rpt::package());
  std::unique_ptr<IEasyXML> xml(r.root.GetEasyXMLFactory()->CreateEasyXML(""));
  ASSERT_NE(xml, nullptr);
  std::vector<std::string> clients;
  for (const std::string &line : ReportLines()) {
    clients.push_back(DecodeLine(xml.get(), line).client_id);
  }
  EXPECT_EQ(clients,
            (std::vector<std::string>{"killed-1", "killed-2", "killed-3", "next-1", "next-2"}));
}

}  // namespace
}  // namespace debug_report_test
