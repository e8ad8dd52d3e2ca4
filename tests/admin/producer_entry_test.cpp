// The main window's project operations (add, delete, update) against the
// real machine and the stand-in server. Logged out, the runner refuses each
// with its illegal-event trace and the machine stays; while another thread's
// run holds the machine, each returns busy at once; and so does every entry
// operation called from inside the calling thread's own run.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "producer_account_support.h"
#include "tovix.h"

namespace producer_entry_test {
namespace {

using testsupport::ProducerAccountTest;

constexpr const char *kOwnLog = "own.txt";

// The machine's own log; an open log ends in the zero tail not yet written.
std::string OwnLogText() {
  std::string text = testsupport::ReadFile(kOwnLog);
  text.erase(text.find_last_not_of('\0') + 1);
  return text;
}

struct EntryCase {
  const char *name;  // the event's name in the trace
  std::function<int(CBizProducerMain &)> call;
};

const EntryCase kEntries[] = {
    {"add_project", [](CBizProducerMain &m) { return m.AddProject(); }},
    {"delete_project", [](CBizProducerMain &m) { return m.DeleteProject("alpha"); }},
    {"update_operation", [](CBizProducerMain &m) { return m.UpdateOperation("alpha"); }},
    {"update_operation", [](CBizProducerMain &m) { return m.UpdateOperation(""); }},
    {"update_operation", [](CBizProducerMain &m) { return m.UpdateOperation(nullptr); }},
};

class ProducerEntryTest : public ProducerAccountTest {
 protected:
  // Started and initialised with no saved login: the run rests at node 46.
  CBizProducerMain &LoggedOut() {
    Serve({"--account", "alice:pw-alice"});
    WriteFiles();
    CBizProducerMain &machine = MakeMachine();
    EXPECT_NE(machine.SetLogPath(kOwnLog), nullptr);
    machine.Start();
    EXPECT_EQ(Node(), producer::kNodeInitialized);
    machine.InitializeBiz();
    hub().Dispatch();
    EXPECT_EQ(Node(), producer::kNodeLoggedOut);
    return machine;
  }
};

TEST_F(ProducerEntryTest, LoggedOutTheRunnerRefusesEachAndTheMachineStays) {
  CBizProducerMain &machine = LoggedOut();
  for (const EntryCase &entry : kEntries) {
    SCOPED_TRACE(entry.name);
    const std::string before = OwnLogText();
    EXPECT_EQ(entry.call(machine), 0);
    EXPECT_EQ(Node(), producer::kNodeLoggedOut);
    const std::string added = OwnLogText().substr(before.size());
    EXPECT_NE(added.find(std::string("illegal event at state: 46, ") + entry.name),
              std::string::npos)
        << added;
  }
  // Still logged out and still answering: a login from here asks the port.
  EXPECT_FALSE(machine.IsLoggedIn());
  EXPECT_EQ(port_.login_calls(), 0);
  machine.GuiCmdLogin();
  EXPECT_EQ(port_.login_calls(), 1);
  EXPECT_EQ(Node(), producer::kNodeLoggedOut);
}

// The GUI thread never waits: while the login run waits on the port, each
// operation returns busy, posts nothing and leaves no trace.
TEST_F(ProducerEntryTest, BusyWhileAnotherThreadsRunHoldsTheMachine) {
  CBizProducerMain &machine = LoggedOut();
  port_.CloseLatch();
  std::thread login([&] { machine.GuiCmdLogin(); });
  ASSERT_TRUE(port_.WaitForCalls(1));
  const std::string before = OwnLogText();
  for (const EntryCase &entry : kEntries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.call(machine), QZE_DUPLICATE_OPERATION);
  }
  EXPECT_EQ(OwnLogText().find("illegal event", before.size()), std::string::npos);
  port_.OpenLatch();
  login.join();
  // The cancelled dialog leaves the machine logged out; nothing else ran.
  EXPECT_EQ(Node(), producer::kNodeLoggedOut);
  EXPECT_EQ(port_.login_calls(), 1);
}

// The creation question of the caller's own run: inside it, the test calls
// the entry operations as a window's command would while the GUI thread's
// run asks.
class InsideCreationPort : public testsupport::ScriptedUserPort {
 public:
  std::function<void()> inside;
  std::optional<qzCreateProject> AskCreateProject(const qzCreateProject &entries) override {
    if (inside) inside();
    return ScriptedUserPort::AskCreateProject(entries);
  }
};

struct OwnRunCase {
  const char *name;  // the event's name in the trace
  std::function<int(CBizProducerMain &)> call;
  int busy;  // the busy answer
};

// The thread running the machine is busy too: an operation called from a
// question of its own run posts nothing (a queued event would run after the
// call returned, with its parameter block gone) and answers busy, whether it
// is one of the GUI thread's or one of the waiting workers'.
TEST_F(ProducerEntryTest, EveryOperationFromInsideTheCallersOwnRunIsBusyAndQueuesNothing) {
  Serve({"--account", "alice:pw-alice", "--project", "alice:alpha:1.0"});
  WriteFiles();
  CBizProducerMain &machine = MakeMachine();
  EXPECT_NE(machine.SetLogPath(kOwnLog), nullptr);
  machine.Start();
  machine.InitializeBiz();
  port_.QueueLogin(testsupport::Login("alice", "pw-alice"));
  PressLogin();
  ASSERT_TRUE(machine.IsLoggedIn());
  ASSERT_EQ(Node(), producer::kNodeIdle);

  qzReqCommonResp common{};
  QZSubmitJob job;
  const std::vector<OwnRunCase> cases = {
      {"gui_cmd_login", [](CBizProducerMain &m) { return int(m.GuiCmdLogin()); }, 0},
      {"log_out", [](CBizProducerMain &m) { return m.LogOut(); }, QZE_DUPLICATE_OPERATION},
      {"add_project", [](CBizProducerMain &m) { return m.AddProject(); }, QZE_DUPLICATE_OPERATION},
      {"delete_project", [](CBizProducerMain &m) { return m.DeleteProject("alpha"); },
       QZE_DUPLICATE_OPERATION},
      {"update_operation", [](CBizProducerMain &m) { return m.UpdateOperation("alpha"); },
       QZE_DUPLICATE_OPERATION},
      {"auto_update_to_prg",
       [](CBizProducerMain &m) { return m.AutoUpdateToPrg("alpha", "1.0", ".+"); },
       QZE_DUPLICATE_OPERATION},
      {"shut_down_program", [](CBizProducerMain &m) { return int(m.ShutDownProgram()); }, 0},
      {"initialize_biz", [](CBizProducerMain &m) { return int(m.InitializeBiz()); }, 0},
      {"req_dat_common", [&](CBizProducerMain &m) { return m.ReqDatCommon("alpha", &common); },
       QZE_DUPLICATE_OPERATION},
      {"prj_update_submit", [&](CBizProducerMain &m) { return m.PrjUpdateSubmit(&job, nullptr); },
       QZE_DUPLICATE_OPERATION},
  };
  InsideCreationPort port;
  std::vector<int> answers;
  port.inside = [&] {
    for (const OwnRunCase &entry : cases) answers.push_back(entry.call(machine));
  };
  machine.SetUserPort(&port);
  const std::string before = OwnLogText();
  // The creation question is cancelled: the run ends at the idle node.
  EXPECT_EQ(machine.AddProject(), 0);
  machine.SetUserPort(&port_);

  ASSERT_EQ(port.create_asks().size(), 1u);
  ASSERT_EQ(answers.size(), cases.size());
  const std::string added = OwnLogText().substr(before.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answers[i], cases[i].busy);
    // Only the run's own event was called (a line ending in the name).
    const std::string call = std::string(" ") + cases[i].name;
    int calls = 0;
    for (size_t at = added.find(call); at != std::string::npos; at = added.find(call, at + 1)) {
      const size_t end = at + call.size();
      calls += end < added.size() && (added[end] == '\r' || added[end] == '\n');
    }
    EXPECT_EQ(calls, cases[i].name == std::string("add_project") ? 1 : 0) << added;
  }
  // Nothing ran after the creation: no selection, no update dialog, no
  // request but the introduction, the login and the project query.
  EXPECT_TRUE(port.select_asks().empty());
  EXPECT_TRUE(port.opened_projects().empty());
  EXPECT_EQ(Node(), producer::kNodeIdle);
  EXPECT_TRUE(machine.IsLoggedIn());
}

}  // namespace
}  // namespace producer_entry_test
