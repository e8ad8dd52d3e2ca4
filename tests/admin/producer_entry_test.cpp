// The main window's project operations (add, delete, update) against the
// real machine and the stand-in server. Their handlers are not built yet, so
// these tests never post them at the idle logged-in node (the runner would
// move there to a node that takes no outside event again). Logged out, the
// runner refuses each with its illegal-event trace and the machine stays;
// while another thread's run holds the machine, each returns busy at once.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "producer_account_support.h"
#include "tovix.h"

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

}  // namespace
