// End to end over real processes: the sample host loads libtovix.so, the
// stand-in server allows updates and publishes a folder as version 2.0, the
// library starts the runner in the updater's place, and the real machine asks
// for the version, sorts the modules and tells the host. The runner's later
// steps answer as a run with nothing to fetch or replace; what they were
// asked is recorded. A small shell wrapper in the updater's place records the
// runner's exit code, since the host, not the test, is its parent.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "devserver_process.h"
#include "host_folder.h"
#include "wait.h"

namespace e2e_update_test {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::DevServer;

struct Row {
  const char *name;
  std::vector<std::string> server_args;   // besides the common ones
  std::vector<std::string> host_answers;  // "answerto" pairs
  bool host_current;                      // the host folder already holds the published files
  bool description_fetched;
  std::vector<std::string> events;  // the host's event lines, answers included
  std::vector<std::string> steps;   // the runner's later steps, in order
};

void PrintTo(const Row &row, std::ostream *out) {
  *out << row.name;
}

// The published version, compared by the files' own MD5s: a.txt changed
// against the host folder, b.txt new, c.txt the same in both (unless the host
// folder is already current).
constexpr const char *kOldA = "the old a\n";
constexpr const char *kNewA = "the new a, longer\n";
constexpr const char *kB = "b is new\n";
constexpr const char *kC = "c stays\n";

const std::string kNewVersionEvent =
    "event 66 new_version project=demo version=2.0 modules=2 [b.txt b.txt 9 0] "
    "[a.txt a.txt 18 1] features=faster start bind_size=0";

const Row kRows[] = {
    {"direct_confirmed",
     {},
     {},
     false,
     true,
     {kNewVersionEvent + " -> 0", "event 69 -> 0"},
     {"is_tovix_dll_old 60", "combine_dl_list 37", "download_module 41", "backup_local 59",
      "update_local 59", "will_update_tovix_dll 60", "is_restart_parent 60"}},
    {"close_marked_confirmed",
     {"--publish-close", "a.txt"},
     {},
     false,
     true,
     {kNewVersionEvent + " -> 0", "event 69 -> 0", "event 70 -> 0"},
     {"is_tovix_dll_old 60", "combine_dl_list 37", "download_module 41", "wait_host_close 59",
      "will_backup 60", "update_local 59", "save_new_host_md5_xml 59", "will_update_tovix_dll 60",
      "is_restart_parent 60"}},
    {"rejected",
     {},
     {"answerto", "66", "1"},
     false,
     true,
     {kNewVersionEvent + " -> 1"},
     {"is_tovix_dll_old 60", "will_update_tovix_dll 60", "is_restart_parent 60"}},
    {"nothing_changed",
     {},
     {},
     true,
     true,
     {"event 65 -> 0"},
     {"is_tovix_dll_old 60", "will_update_tovix_dll 60", "is_restart_parent 60"}},
    {"check_answered_with_error",
     {"--on", "kvUdpGetLastVer=error:22"},
     {},
     false,
     false,
     {},
     {"is_tovix_dll_old 60", "will_update_tovix_dll 60", "is_restart_parent 60"}},
};

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> ReadLines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class UpdateRoadTest : public e2e::EndToEndTest, public testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    e2e::EndToEndTest::SetUp();
    namespace fs = std::filesystem;
    fs::copy_file(UPDATE_RUNNER_PATH, dir() + "/tvx-update-runner");
    WriteFile(dir() + "/QzUpdater",
              "#!/bin/sh\n"
              "\"$(dirname \"$0\")/tvx-update-runner\" \"$@\"\n"
              "code=$?\n"
              "echo \"exit $code\" >> \"$TVX_RUNNER_RECORD\"\n"
              "exit $code\n");
    ASSERT_EQ(chmod((dir() + "/QzUpdater").c_str(), 0755), 0);
    fs::create_directories(publish_);
    WriteFile(publish_ + "/a.txt", kNewA);
    WriteFile(publish_ + "/b.txt", kB);
    WriteFile(publish_ + "/c.txt", kC);
    WriteFile(dir() + "/a.txt", GetParam().host_current ? kNewA : kOldA);
    if (GetParam().host_current) WriteFile(dir() + "/b.txt", kB);
    WriteFile(dir() + "/c.txt", kC);
    ASSERT_EQ(setenv("TVX_RUNNER_RECORD", record_.c_str(), 1), 0);
    ASSERT_EQ(unsetenv("TVX_RUNNER_SCRIPT"), 0);
  }

  const std::string publish_ = dir() + "/published";
  const std::string record_ = dir() + "/runner.txt";
  // Names of this process alone: test processes run side by side.
  const std::string ipc_name_ = "e2e-upd-" + std::to_string(getpid());
  const std::string login_ = "upd" + std::to_string(getpid());
};

TEST_P(UpdateRoadTest, HostHearsWhatTheMachineFound) {
  const Row &row = GetParam();
  DevServer server;
  // clang-format off
  std::vector<std::string> args = {
      "--allow-mode", "4", "--ipc-name", ipc_name_, "--sleep-conn", "1", "--ipc-timeout", "20",
      "--publish", publish_, "--publish-md5-local", "--publish-features", "faster start",
      "--tovix-md5", "0123456789ABCDEF0123456789ABCDEF", "--db", dir() + "/devserver.db"};
  // clang-format on
  args.insert(args.end(), row.server_args.begin(), row.server_args.end());
  ASSERT_TRUE(server.Start(args));
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server.KvlAddress().c_str(), 1), 0);

  std::vector<std::string> host_args = {HostPath(), "init"};
  host_args.insert(host_args.end(), row.host_answers.begin(), row.host_answers.end());
  for (const char *step : {"start", "", "demo", "1.0", "waitline", "stop", "cleanup"}) {
    host_args.push_back(*step ? step : login_.c_str());
  }
  ChildProcess host;
  ASSERT_TRUE(host.Run(host_args, true));

  // The wrapper's last line says the runner ended.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::vector<std::string> lines = ReadLines(record_);
        return !lines.empty() && lines.back().rfind("exit ", 0) == 0;
      },
      90s))
      << testsupport::ReadFile(record_);
  std::vector<std::string> steps = ReadLines(record_);
  const std::string exit_line = steps.back();
  steps.pop_back();
  EXPECT_EQ(exit_line, "exit 0");
  EXPECT_EQ(steps, row.steps);

  // A host that accepted event 70 has closed by itself and reads no more.
  host.WriteLine("go");
  std::vector<std::string> events;
  for (const std::string &line : host.LinesUntil("cleanup = ", 30s)) {
    if (line.rfind("event ", 0) == 0) events.push_back(line);
  }
  EXPECT_EQ(events, row.events);
  EXPECT_EQ(host.Stop(0), 0);

  // The library's exit started the updater once more, in post-message mode;
  // with nothing to deliver it stops at its check.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::vector<std::string> lines = ReadLines(record_);
        return lines.size() > row.steps.size() + 1 && lines.back().rfind("exit ", 0) == 0;
      },
      60s))
      << testsupport::ReadFile(record_);
  const std::vector<std::string> all = ReadLines(record_);
  EXPECT_EQ(std::vector<std::string>(all.begin() + row.steps.size() + 1, all.end()),
            (std::vector<std::string>{"chk_start_param_pm 60", "exit 0"}));

  // What the server received: one version check with the host's identity and,
  // but for the refused check, one fetch of the description.
  ASSERT_EQ(server.Stop(SIGTERM), 0);
  int checks = 0;
  int fetches = 0;
  for (const std::string &line : server.LinesUntil("\x7f", 10s)) {
    if (line.find(" kvUdpGetLastVer ") != std::string::npos) {
      ++checks;
      EXPECT_NE(line.find("project=demo"), std::string::npos) << line;
      EXPECT_NE(line.find("login=" + login_), std::string::npos) << line;
      EXPECT_NE(line.find("local_ver=1.0"), std::string::npos) << line;
      EXPECT_TRUE(std::regex_search(line, std::regex("prg_iden=[^,]"))) << line;
    }
    if (line.find("GET /_publish/rscProject.xml") != std::string::npos) ++fetches;
  }
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(fetches, row.description_fetched ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdateRoadTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e_update_test
