// The services road: tvx-sv-services loads the built libsv.so and runs every
// service behind the root's slots. Two copies run at once as real processes,
// each in a folder of its own; what they print and write is then read back
// here through a root of this process, which knows the records' packages.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base64_text.h"
#include "md_packages/debug_rpt.h"
#include "md_packages/sv_services_rec.h"
#include "service_test_support.h"
#include "strova/easy_xml.h"
#include "strova/metadata.h"
#include "temp_dir.h"
#include "wait.h"

namespace sv_services_road_test {
namespace {

// What every copy must print after its "root: " line, in this order.
const char *const kLines[] = {
    "package: sv_services_rec registered, class SvSample found",
    "timer: periodic (id 1, every second) and one-shot (now + 1 s) set",
    "invoker: priority 1 ran before 5 (queued after it); own-thread call ran on "
    "CAsyncInvoker::__Thread_SingleExcute; a delayed call (1 s) queued",
    "string pool: 2 threads interned 200 texts, one pointer per text",
    "thread launcher: a copy of record 7 \"launched\" reached another thread with code 11",
    "debug report: 2 lines added to ./log/debug_report.txt",
    "cache: 4 threads made 2000 borrows of 5 entries; none left after the releases",
    "engine: group 1 ended, 3 observer calls with code 0",
    "saved: ./saved/SvSample.xml ./saved/SvSample_sv_state.xml",
    "timer: the one-shot fired once; the periodic fired each occurrence at or after its second",
    "invoker: the delayed call ran 1 s (in whole milliseconds) after queuing or later",
    "lock report: ./lock_report.txt names CStringPool CEasyDebugReport CEasyTimer "
    "CCachedObjectFactory CDataDrivenEngine CAsyncInvoker",
    "thread report: ./thread_report.txt lists CEasyTimer::__Thread_Timer "
    "CAsyncInvoker::__Thread_MainExcute",
    "done",
};

const char *const kServiceLocks[] = {"CStringPool",          "CEasyDebugReport",  "CEasyTimer",
                                     "CCachedObjectFactory", "CDataDrivenEngine", "CAsyncInvoker"};
const char *const kServiceThreads[] = {"CEasyTimer::__Thread_Timer",
                                       "CAsyncInvoker::__Thread_MainExcute"};

// Lines split at "\n" or "\r\n"; a zero tail (a file kept at its reserved
// size) is not content.
std::vector<std::string> Lines(std::string text) {
  text.erase(text.find_last_not_of('\0') + 1);
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// How many lines read `prefix` then `name` as a whole word.
int LinesNaming(const std::string &report, const std::string &prefix, const std::string &name) {
  int count = 0;
  for (const std::string &line : Lines(report)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream words(line.substr(prefix.size()));
    std::string word;
    while (words >> word) count += word == name;
  }
  return count;
}

// One copy of the tool, started in its folder with its output in files there.
struct Copy {
  std::string folder;
  pid_t pid = -1;
  int status = -1;

  std::string Out() const { return testsupport::ReadFile(folder + "/out.txt"); }
  std::string Err() const { return testsupport::ReadFile(folder + "/err.txt"); }
};

void Start(Copy &copy, const char *library) {
  ASSERT_EQ(mkdir(copy.folder.c_str(), 0755), 0) << copy.folder;
  const std::string out = copy.folder + "/out.txt";
  const std::string err = copy.folder + "/err.txt";
  copy.pid = fork();
  ASSERT_GE(copy.pid, 0);
  if (copy.pid == 0) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0 || chdir(copy.folder.c_str()) != 0 ||
        dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) {
      _exit(126);
    }
    execl(SV_SERVICES_TOOL, SV_SERVICES_TOOL, library, static_cast<char *>(nullptr));
    _exit(127);
  }
}

// Waits for the copy, bounded; one still running then is killed and fails.
void Finish(Copy &copy) {
  ASSERT_GT(copy.pid, 0);
  const bool ended =
      testsupport::WaitUntil([&] { return waitpid(copy.pid, &copy.status, WNOHANG) == copy.pid; },
                             std::chrono::seconds(60));
  if (!ended) {
    kill(copy.pid, SIGKILL);
    waitpid(copy.pid, &copy.status, 0);
    FAIL() << "the copy in " << copy.folder << " did not end";
  }
}

class SvServicesRoad : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    IMetaDataManager *metadata = root_.root.GetMetaDataManager();
    ASSERT_TRUE(metadata->RegisterPackage(&debug_rpt::package()));
    ASSERT_TRUE(metadata->RegisterPackage(&sv_services_rec::package()));
    xml_.reset(root_.root.GetEasyXMLFactory()->CreateEasyXML("road"));
    ASSERT_NE(xml_, nullptr);
  }

  // The record a text decodes to, or null; the caller frees it.
  template <class R>
  std::unique_ptr<R, void (*)(R *)> Load(const std::string &text) {
    std::unique_ptr<R, void (*)(R *)> none(nullptr, [](R *) {});
    EasyXMLResult result{};
    if (!xml_->LoadText(text.data(), static_cast<int>(text.size())) || !xml_->TakeResult(&result)) {
      return none;
    }
    if (result.md_class != &md::class_of<R>()) {
      result.md_class->delete_record(result.record);
      return none;
    }
    return {static_cast<R *>(result.record), [](R *r) { md::class_of<R>().delete_record(r); }};
  }

  void CheckCopy(const Copy &copy, time_t before, time_t after);

  // Made after the fixture's folder, so it holds its own: every path here is
  // absolute.
  servicetest::RootWithTestClock root_{true};
  std::unique_ptr<IEasyXML> xml_;
};

void SvServicesRoad::CheckCopy(const Copy &copy, time_t before, time_t after) {
  SCOPED_TRACE(copy.folder);
  ASSERT_TRUE(WIFEXITED(copy.status) && WEXITSTATUS(copy.status) == 0)
      << "status " << copy.status << "; stderr:\n"
      << copy.Err() << "stdout:\n"
      << copy.Out();

  const std::vector<std::string> lines = Lines(copy.Out());
  ASSERT_EQ(lines.size(), std::size(kLines) + 1) << copy.Out();
  EXPECT_EQ(lines[0].rfind(std::string("root: taken from ") + SV_LIBRARY_PATH, 0), 0u) << lines[0];
  for (size_t i = 0; i < std::size(kLines); ++i) EXPECT_EQ(lines[i + 1], kLines[i]);

  // The two debug reports: client, time and content of each line.
  const std::vector<std::string> reports =
      Lines(testsupport::ReadFile(copy.folder + "/log/debug_report.txt"));
  ASSERT_EQ(reports.size(), 2u);
  std::string contents[2];
  for (int i = 0; i < 2; ++i) {
    const auto text = testsupport::Base64Decode(reports[i]);
    ASSERT_TRUE(text) << reports[i];
    auto item = Load<DebugRptItem>(*text);
    ASSERT_TRUE(item) << *text;
    EXPECT_EQ(item->client_id, "sv-services");
    EXPECT_GE(item->t_rpt, before);
    EXPECT_LE(item->t_rpt, after);
    contents[i] = item->content;
  }
  EXPECT_EQ(testsupport::Base64Decode(contents[0]).value_or("<bad>"), "sv-services bytes");
  EXPECT_EQ(contents[1], "formatted 2 <&> 报告");

  // The saved data objects load back with what the group wrote.
  auto state = Load<SvSample>(testsupport::ReadFile(copy.folder + "/saved/SvSample_sv_state.xml"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->id, 42);
  EXPECT_EQ(state->label, "observed <&> 状态");
  auto named = Load<SvSample>(testsupport::ReadFile(copy.folder + "/saved/SvSample.xml"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->counter, 1);

  const std::string locks = testsupport::ReadFile(copy.folder + "/lock_report.txt");
  for (const char *name : kServiceLocks) {
    EXPECT_EQ(LinesNaming(locks, "lock: ", name), 1) << name << "\n" << locks;
  }
  const std::string threads = testsupport::ReadFile(copy.folder + "/thread_report.txt");
  for (const char *name : kServiceThreads) {
    EXPECT_EQ(LinesNaming(threads, "thread: ", name), 1) << name << "\n" << threads;
  }
}

TEST_F(SvServicesRoad, TwoCopiesAtOnceEachRunEveryService) {
  const time_t before = time(nullptr);
  Copy copies[2] = {{dir() + "/copy-1"}, {dir() + "/copy-2"}};
  for (Copy &copy : copies) ASSERT_NO_FATAL_FAILURE(Start(copy, SV_LIBRARY_PATH));
  for (Copy &copy : copies) ASSERT_NO_FATAL_FAILURE(Finish(copy));
  const time_t after = time(nullptr);
  for (const Copy &copy : copies) CheckCopy(copy, before, after);
}

TEST_F(SvServicesRoad, ALibraryThatDoesNotLoadExitsOneWithTheReason) {
  const std::string missing = dir() + "/no-such-libsv.so";
  Copy copy{dir() + "/copy"};
  ASSERT_NO_FATAL_FAILURE(Start(copy, missing.c_str()));
  ASSERT_NO_FATAL_FAILURE(Finish(copy));
  ASSERT_TRUE(WIFEXITED(copy.status));
  EXPECT_EQ(WEXITSTATUS(copy.status), 1);
  EXPECT_EQ(copy.Out(), "");
  EXPECT_NE(copy.Err().find("root failed: cannot load " + missing), std::string::npos)
      << copy.Err();
}

}  // namespace
}  // namespace sv_services_road_test
