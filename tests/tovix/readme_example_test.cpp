// The host example of README.md, built from the README's own text, run as a
// host ships it: the program, libtovix.so and QzUpdater in one folder (the
// current folder), against the stand-in seeded with the example's account and
// project. What the library delivers while the example runs, and what
// QzUpdater delivers once it has ended, both reach the stand-in.
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "devserver_process.h"
#include "e2e_support.h"
#include "live_children.h"
#include "temp_dir.h"
#include "wait.h"

namespace readme_example_test {
namespace {

using namespace std::chrono_literals;
using e2e::Contains;
using testsupport::ChildProcess;
using testsupport::DevServer;

// A record the stand-in received: the start of its "recv" line after the
// connection number ("kvRmtLog " for the library's own send, "kvProgBehavior
// batch " for one in QzUpdater's batch) and a part of its fields.
struct Record {
  std::string kind;
  std::string part;
};

// Reads the stand-in's lines until each record has come; the records that
// did not come within the limit.
std::vector<Record> AwaitRecords(DevServer &server, std::vector<Record> wanted,
                                 std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!wanted.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    const std::string line = server.NextLine(left);
    if (line.empty()) break;
    if (line.rfind("recv ", 0) != 0) continue;
    std::erase_if(wanted, [&](const Record &record) {
      return Contains(line, " " + record.kind) && Contains(line, record.part);
    });
  }
  return wanted;
}

std::string Describe(const std::vector<Record> &records) {
  std::string text;
  for (const Record &record : records) text += record.kind + "... " + record.part + "\n";
  return text;
}

class ReadmeExampleTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    // QzUpdater outlives the example: it is reaped here, not by init.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    namespace fs = std::filesystem;
    for (const char *file : {README_EXAMPLE_PATH, TOVIX_LIB_PATH, QZUPDATER_PATH})
      fs::copy_file(file, fs::path(dir()) / fs::path(file).filename());
  }
};

TEST_F(ReadmeExampleTest, ItsRecordsReachTheServerWhileItRunsAndItsEndThroughQzUpdater) {
  DevServer server;
  ASSERT_TRUE(server.Start(
      {"--db", dir() + "/server.db", "--account", "alice:secret", "--project", "alice:demo"}));
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server.KvlAddress().c_str(), 1), 0);

  ChildProcess example;
  ASSERT_TRUE(example.Run({dir() + "/example"}, true));
  example.Drain();

  // Delivered by the library while the example waits for its Enter.
  const std::vector<Record> missing = AwaitRecords(server,
                                                   {{"kvRmtLog ", "text=\"example started\""},
                                                    {"kvFeaturePoint ", "feature=export"},
                                                    {"kvCodePoint ", "example.c"},
                                                    {"kvSuggest ", "a dark theme, please"}},
                                                   30s);
  EXPECT_TRUE(missing.empty()) << "not received:\n" << Describe(missing);

  ASSERT_TRUE(example.WriteLine(""));
  EXPECT_EQ(example.WaitExit(30s), std::optional<int>(0));

  // Its normal end, queued at unload, is QzUpdater's to deliver.
  const std::vector<Record> end =
      AwaitRecords(server, {{"kvProgBehavior batch ", "behavior=BHV_EXIT_NORMAL"}}, 30s);
  EXPECT_TRUE(end.empty()) << "not received:\n" << Describe(end);

  EXPECT_EQ(server.Stop(), 0);
  EXPECT_TRUE(testsupport::WaitUntil([] { return testsupport::LiveChildren().empty(); }, 30s));
  EXPECT_EQ(e2e::QueuedRows(dir() + "/tvx/internal.qz"), 0);
  // The files the README names, in the current folder.
  for (const char *file : {"tvx/qz_dll.log", "tvx/dll_svb/error.log"})
    EXPECT_TRUE(std::filesystem::is_regular_file(dir() + "/" + file)) << file;
}

}  // namespace
}  // namespace readme_example_test
