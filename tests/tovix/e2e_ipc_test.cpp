// End to end: the IPC exchange between the stand-in updater, started by the
// library in update mode, and the host's callback. The updater sends every
// request id and one text that is not a request; the host answers each event
// as told; the replies and the events are checked against each other.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "devserver_process.h"
#include "e2e_support.h"
#include "md_packages/qz_updater.h"
#include "service_imp_test_util.h"
#include "strova/easy_xml.h"
#include "wait.h"

namespace e2e_ipc_test {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::DevServer;

std::string Request(int id, int msg, const std::string &param = "") {
  QZIpcMsg request{};
  request.id = id;
  request.msg = static_cast<IpcMsgId>(msg);
  request.param = param;
  return servicetest::KvlLine(request);
}

// Two new modules and one changed, as the updater announces them.
std::string VersionNotice() {
  QZVerionFeature notice{};
  snprintf(notice.project, sizeof notice.project, "%s", "demo");
  snprintf(notice.version, sizeof notice.version, "%s", "2.0");
  notice.feature_list = "faster start";
  for (const char *name : {"a.so", "b.so", "c.so"}) {
    rscModule module{};
    snprintf(module.module, sizeof module.module, "%s", name);
    module.path_in_target = std::string("lib/") + name;
    module.file_size = 100;
    (name[0] == 'c' ? notice.vec_mod_update : notice.vec_mod_new).push_back(module);
  }
  const std::unique_ptr<IEasyXML> xml = servicetest::NewXml();
  int len = 0;
  char *text = xml->ToText(&md::class_of<QZVerionFeature>(), &notice, true, &len);
  std::string out(text ? text : "", text ? static_cast<size_t>(len) : 0);
  xml->FreeText(text);
  return out;
}

class IpcExchangeTest : public e2e::StandInUpdaterTest {
 protected:
  // The stand-in server allowing updates under this test's IPC name.
  void StartServer() {
    ASSERT_TRUE(server_.Start({"--allow-mode", "4", "--ipc-name", ipc_name_}));
    ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server_.KvlAddress().c_str(), 1), 0);
  }
  // Names of this process alone: test processes run side by side.
  const std::string ipc_name_ = "e2e-ipc-" + std::to_string(getpid());
  const std::string login_ = "ipc" + std::to_string(getpid());
  DevServer server_;
};

TEST_F(IpcExchangeTest, RepliesMatchTheHostsAnswers) {
  {
    std::ofstream out(script_);
    for (int msg = 0; msg <= 10; ++msg)
      out << Request(100 + msg, msg, msg == 3 ? VersionNotice() : "");
    out << "this is not a request\n";
  }
  StartServer();
  ChildProcess host;
  // The new version and closing the host are refused, the rest agreed.
  ASSERT_TRUE(host.Run({HostPath(), "init", "answerto", "66", "1", "answerto", "70", "1", "start",
                        login_, "demo", "1.0", "waitline", "stop", "cleanup"},
                       true));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e2e::Contains(Recorded(), "done"); }, 60s))
      << Recorded();

  // Replies in request order: each echoes its id; 3 and 6 are refused.
  std::vector<std::string> replies;
  std::istringstream lines(Recorded());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("reply ", 0) == 0) replies.push_back(line.substr(6));
  }
  ASSERT_EQ(replies.size(), 12u) << Recorded();
  for (int msg = 0; msg <= 10; ++msg) {
    SCOPED_TRACE(msg);
    QZIpcMsg reply{};
    ASSERT_TRUE(servicetest::FromKvl(replies[msg], &reply)) << replies[msg];
    EXPECT_EQ(reply.id, 100 + msg);
    const char *refused = msg == 3   ? "user reject new version"
                          : msg == 6 ? "user reject to close host program"
                                     : nullptr;
    EXPECT_EQ(reply.msg, refused ? IPC_MSG_RET_REJECT : IPC_MSG_RET_CONFIRM);
    EXPECT_EQ(reply.param, refused ? refused : "ok");
  }
  EXPECT_EQ(replies[11], "none");

  // The events the requests raised, in order, with the host's answers.
  std::vector<std::string> events;
  for (const std::string &line : e2e::HostLines(host.LinesUntil("event 70", 20s))) {
    if (line.rfind("event ", 0) == 0) events.push_back(line);
  }
  const std::vector<std::string> expected = {
      "event 65 -> 0",
      "event 66 new_version project=demo version=2.0 modules=3 [a.so lib/a.so 100 0] "
      "[b.so lib/b.so 100 0] [c.so lib/c.so 100 1] features=faster start bind_size=0 -> 1",
      "event 68 -> 0", "event 69 -> 0", "event 70 -> 1"};
  EXPECT_EQ(events, expected);

  ASSERT_TRUE(host.WriteLine("go"));
  const std::vector<std::string> ending = e2e::HostLines(host.LinesUntil("cleanup", 20s));
  const std::vector<std::string> expected_ending = {"stop = 0 QZE_OK", "cleanup = 0 QZE_OK"};
  EXPECT_EQ(ending, expected_ending);
  EXPECT_EQ(host.WaitExit(30s), std::optional<int>(0));
  const std::string log = testsupport::ReadFile(dir() + "/tvx/qz_dll.log");
  EXPECT_TRUE(e2e::Contains(log, "ERROR\tunknow QzUpdater call 'this is not a request'")) << log;
  EXPECT_EQ(server_.Stop(), 0);
}

// A cleanup while the IPC thread waits for the next request returns at once;
// that request then gets no reply, and the host goes on.
TEST_F(IpcExchangeTest, CleanupEndsTheServerNotTheHost) {
  const std::string go_on = dir() + "/second-request";
  std::ofstream(script_) << Request(1, IPC_MSG_START) << "#await " << go_on << "\n"
                         << Request(2, IPC_MSG_VER_LATEST);
  StartServer();
  ChildProcess host;
  ASSERT_TRUE(host.Run({HostPath(), "init", "start", login_, "demo", "1.0", "waitline", "cleanup",
                        "waitline", "debug", "still here"},
                       true));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return e2e::Contains(Recorded(), "reply class=QZIpcMsg"); }, 60s))
      << Recorded();

  ASSERT_TRUE(host.WriteLine("go"));
  const std::vector<std::string> cleaned = e2e::HostLines(host.LinesUntil("cleanup", 10s));
  ASSERT_FALSE(cleaned.empty());
  EXPECT_EQ(cleaned.back(), "cleanup = 0 QZE_OK");

  std::ofstream(go_on).flush();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e2e::Contains(Recorded(), "done"); }, 30s));
  EXPECT_TRUE(e2e::Contains(Recorded(), "awaited\nreply none\ndone")) << Recorded();
  EXPECT_EQ(host.WaitExit(0ms), std::nullopt);
  // No event reached the host after the cleanup.
  ASSERT_TRUE(host.WriteLine("go"));
  const std::vector<std::string> rest = e2e::HostLines(host.LinesUntil("debug", 10s));
  const std::vector<std::string> expected_rest = {"debug = 5 QZE_NOT_INIT"};
  EXPECT_EQ(rest, expected_rest);
  EXPECT_EQ(host.WaitExit(30s), std::optional<int>(0));
  EXPECT_EQ(server_.Stop(), 0);
}

}  // namespace
}  // namespace e2e_ipc_test
