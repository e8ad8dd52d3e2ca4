// The scripted user port's latch, which the machine tests lean on
// to show what happens while a question waits.
#include "scripted_user_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "temp_dir.h"

namespace scripted_user_port_test {
namespace {

using testsupport::ScriptedUserPort;

class ScriptedUserPortTest : public testsupport::TempDirTest {};

TEST_F(ScriptedUserPortTest, AClosedLatchHoldsACallUntilOpenedAndTheScriptIsReadThen) {
  ScriptedUserPort port;
  port.CloseLatch();
  QZLoginList saved;
  std::snprintf(saved.last_login, sizeof saved.last_login, "alice");
  saved.vec_list.resize(2);

  std::atomic<bool> returned{false};
  LoginAnswer answer;
  std::thread asker([&] {
    answer = port.AskLogin(saved);
    returned = true;
  });
  ASSERT_TRUE(port.WaitForCalls(1));
  EXPECT_FALSE(returned);  // arrived, and still waiting
  std::snprintf(saved.last_login, sizeof saved.last_login, "changed");
  LoginAnswer scripted;
  scripted.kind = LoginAnswer::kLogin;
  scripted.login = "alice";
  port.QueueLogin(scripted);  // queued while the call waits: still its answer
  port.OpenLatch();
  asker.join();

  EXPECT_EQ(answer.kind, LoginAnswer::kLogin);
  EXPECT_EQ(answer.login, "alice");
  ASSERT_EQ(port.saved_lists().size(), 1u);
  EXPECT_STREQ(port.saved_lists()[0].last_login, "alice");  // a copy taken on arrival
  EXPECT_EQ(port.saved_lists()[0].vec_list.size(), 2u);
  EXPECT_EQ(port.AskLogin(saved).kind, LoginAnswer::kCancel);  // the script is used up
}

}  // namespace
}  // namespace scripted_user_port_test
