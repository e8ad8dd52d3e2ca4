// The machine's statistics requests against the stand-in server as a real
// process, through its fault switches: a failed request gives its code
// (QZE_BAD_RESPONSE without an answer of the expected type, never 0), leaves
// the member as it was and the machine idle; a machine that is not logged in
// runs none.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "admin_standin.h"
#include "producer_account_support.h"
#include "tovix.h"

namespace producer_stats_test {
namespace {

using testsupport::Login;

// The block every request fills, with one old row in each member.
ReqDatResult OldRows() {
  ReqDatResult block;
  block.common.common.prj_id = 99;
  block.accounts.resize(1);
  block.accounts[0].id = 99;
  block.online.resize(1);
  block.online[0].prg_id = 99;
  block.history.resize(1);
  block.history[0].prg_id = 99;
  block.feature_points.resize(1);
  block.feature_points[0].id = 99;
  block.crashes.resize(1);
  block.crashes[0].id = 99;
  block.logs.resize(1);
  block.logs[0].id = 99;
  return block;
}

bool Unchanged(const ReqDatResult &block) {
  return block.common.common.prj_id == 99 && block.accounts.size() == 1 &&
         block.accounts[0].id == 99 && block.online.size() == 1 && block.online[0].prg_id == 99 &&
         block.history.size() == 1 && block.history[0].prg_id == 99 &&
         block.feature_points.size() == 1 && block.feature_points[0].id == 99 &&
         block.crashes.size() == 1 && block.crashes[0].id == 99 && block.logs.size() == 1 &&
         block.logs[0].id == 99;
}

struct Request {
  const char *cls;
  std::function<int(CBizProducerMain &, ReqDatResult &)> call;
};

// The six entry operations as the dialog's thread calls them, and event 21,
// which has none, posted directly.
std::vector<Request> Requests() {
  const char *p = "Star";
  const int32_t to = 0x7fffffff;
  return {
      {"qzReqCommon",
       [=](CBizProducerMain &m, ReqDatResult &r) { return m.ReqDatCommon(p, &r.common); }},
      {"qzReqAccount",
       [=](CBizProducerMain &m, ReqDatResult &r) { return m.ReqDatAccount(p, &r.accounts); }},
      {"qzReqOnlineAcc",
       [=](CBizProducerMain &m, ReqDatResult &r) { return m.ReqDatOnline(p, &r.online); }},
      {"qzReqProgHistory",
       [=](CBizProducerMain &m, ReqDatResult &r) {
         return m.ReqDatHistory(p, 0, to, "", &r.history);
       }},
      {"qzReqFeaturePoint",
       [=](CBizProducerMain &m, ReqDatResult &r) {
         return m.ReqDatFeature(p, 0, to, &r.feature_points);
       }},
      {"qzReqCrashReport",
       [=](CBizProducerMain &m, ReqDatResult &r) {
         producer::StatsBlock block;
         block.result = QZE_NONE_SESSION;
         block.query = {p, 0, to, ""};
         block.target = &r.crashes;
         plat::CsLock lock(m.MachineLock().Section());
         m.Automaton().PostEvent(producer::req_dat_crash, reinterpret_cast<intptr_t>(&block));
         return block.result;
       }},
      {"qzReqPrgLog", [=](CBizProducerMain &m,
                          ReqDatResult &r) { return m.ReqDatJournal(p, 0, to, "", &r.logs); }},
  };
}

class ProducerStatsTest : public testsupport::ProducerAccountTest {};

TEST_F(ProducerStatsTest, AFailedRequestGivesItsCodeAndKeepsTheMember) {
  std::vector<std::string> seeds = {"--account", "alice:pw", "--project", "alice:Star:1.0"};
  for (const Request &request : Requests()) {
    const std::string cls = request.cls;
    for (const std::string fault : {"wrongtype@1", "close@2", "garbage@3", "overcap@4"}) {
      seeds.insert(seeds.end(), {"--on", cls + "=" + fault});
    }
  }
  Serve(seeds);
  port_.QueueLogin(Login("alice", "pw"));
  CBizProducerMain &machine = StartAndInitialize();

  // Not logged in yet: nothing is sent, nothing changes.
  ReqDatResult block = OldRows();
  for (const Request &request : Requests()) {
    SCOPED_TRACE(request.cls);
    EXPECT_EQ(request.call(machine, block), QZE_NONE_SESSION);
  }
  EXPECT_TRUE(Unchanged(block));

  PressLogin();
  ASSERT_TRUE(machine.IsLoggedIn());
  const struct {
    const char *fault;
    int code;
  } faults[] = {{"another answer type", QZE_BAD_RESPONSE},
                {"a closed connection", QZE_BAD_RESPONSE},
                {"garbage", QZE_BAD_RESPONSE},
                {"a body over the cap", QZE_BAD_RESPONSE}};
  for (const auto &fault : faults) {
    for (const Request &request : Requests()) {
      SCOPED_TRACE(std::string(request.cls) + ": " + fault.fault);
      EXPECT_EQ(request.call(machine, block), fault.code);
      EXPECT_TRUE(Unchanged(block));
      EXPECT_EQ(Node(), producer::kNodeIdle);
    }
  }
}

// The stand-in's own error code for each class: the code comes back, the
// member stays as it was.
TEST_F(ProducerStatsTest, AServerErrorCodeComesBackAndKeepsTheMember) {
  std::vector<std::string> seeds = {"--account", "alice:pw", "--project", "alice:Star:1.0"};
  for (const Request &request : Requests()) {
    seeds.insert(seeds.end(), {"--on", std::string(request.cls) + "=errcode"});
  }
  Serve(seeds);
  port_.QueueLogin(Login("alice", "pw"));
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();
  ASSERT_TRUE(machine.IsLoggedIn());
  ReqDatResult block = OldRows();
  for (const Request &request : Requests()) {
    SCOPED_TRACE(request.cls);
    EXPECT_EQ(request.call(machine, block), QZE_DATABASE_ERROR);
    EXPECT_TRUE(Unchanged(block));
    EXPECT_EQ(Node(), producer::kNodeIdle);
  }
}

// The later pages name a copy by its id: the accounts answer puts each copy's
// name in the machine's id map.
TEST_F(ProducerStatsTest, TheAccountsAnswerNamesEachCopy) {
  Serve({"--account", "alice:pw", "--project", "alice:Star:1.0", "--program", "Star=north",
         "--program", "Star=south"});
  port_.QueueLogin(Login("alice", "pw"));
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();
  ASSERT_TRUE(machine.IsLoggedIn());
  std::vector<PrgAccount> accounts;
  ASSERT_EQ(machine.ReqDatAccount("Star", &accounts), 0);
  ASSERT_EQ(accounts.size(), 2u);
  const char *names[] = {"north", "south"};
  for (size_t i = 0; i < accounts.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(accounts[i].name, names[i]);
    EXPECT_EQ(machine.GetProjectName(static_cast<int>(accounts[i].id)), names[i]);
  }
  // The project keeps its own name beside its copies'.
  ReqDatResult block;
  ASSERT_EQ(machine.ReqDatCommon("Star", &block.common), 0);
  EXPECT_EQ(machine.GetProjectName(static_cast<int>(block.common.common.prj_id)), "Star");
}

}  // namespace
}  // namespace producer_stats_test
