// The stand-in server's state as server-table rows: one id counter over
// every table, the installed copies, runs and reports that hosts deliver
// over kvl, and the statistics requests answered from them.
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "common/md_text.h"
#include "devserver_client.h"
#include "tovix.h"
#include "wait.h"

namespace devserver_stats_test {
namespace {

using namespace devserver_client;

constexpr int32_t kBase = 1700000000;  // report times of the tests

class DevServerStatsTest : public DevServerClientTest {
 protected:
  // A server seeded with alice's project Demo and bob's project Other.
  void Start(DevServer &server, std::vector<std::string> more = {}) {
    // The three id switches are what a connect naming no seeded login is answered with, as the
    // first test checks (999, 997 and 998). The database name is relative, and the late-answer
    // test reads the same "stats.db" back through ReadRows.
    std::vector<std::string> args = {"--db",       "stats.db",  "--account", "alice:pw",
                                     "--account",  "bob:pw",    "--project", "alice:Demo",
                                     "--project",  "bob:Other", "--prg-id",  "999",
                                     "--login-id", "998",       "--prj-id",  "997"};
    // Extra switches go after the seed, so a test can add scenarios or timing without repeating
    // the accounts and projects.
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_TRUE(server.Start(args));
  }

  // A host's connect on peer naming login, project and the program identity.
  kvTovixConnectResp Connect(const DevServer &server, KvlPeer &peer, const char *iden,
                             int32_t life = 0, const char *login = "alice",
                             const char *project = "Demo") {
    // Stays zeroed when the exchange fails, because the EXPECTs below record the failure but do
    // not leave the helper.
    kvTovixConnectResp resp{};
    EXPECT_TRUE(peer.Open(server.kvl_port));
    kvTovixConnect request{};
    // 0 names no life cycle, so the server picks a new one; naming one the copy already ran under
    // keeps it (checked with a3 and a4 in the first test).
    request.qz_life_cycle = life;
    snprintf(request.login, sizeof request.login, "%s", login);
    snprintf(request.project, sizeof request.project, "%s", project);
    snprintf(request.version, sizeof request.version, "%s", "1.0");
    // The program identity picks the copy: two connects naming "A" get one prg_id, and "B" gets
    // another.
    snprintf(request.iden_prog, sizeof request.iden_prog, "%s", iden);
    snprintf(request.platform, sizeof request.platform, "%s", "linux-x86_64");
    EXPECT_TRUE(peer.Ask(*xml_, request, resp));
    return resp;
  }

  // Builds an INFO log line for the connection's sid at the given time; the sid alone decides
  // which copy the row lands under.
  kvRmtLog Log(const GUID &sid, const char *text, int32_t at) {
    kvRmtLog log{};
    log.sid = sid;
    snprintf(log.version, sizeof log.version, "%s", "1.0");
    snprintf(log.type, sizeof log.type, "%s", "INFO");
    log.t_log = at;
    log.text = text;
    return log;
  }

  // Sends a log line on peer; its answer's code (-1 without one).
  int SendLog(KvlPeer &peer, const kvRmtLog &log) {
    kvRmtLogResp resp{};
    // -1 stands apart from every code the server answers with, so a missing answer never passes as
    // success.
    return peer.Ask(*xml_, log, resp) ? resp.err.code : -1;
  }

  // Copies the ids and life cycle from the connect answer, so the record needs no lookup by sid.
  kvProgBehavior Behavior(const kvTovixConnectResp &c, Behavior what, int32_t at,
                          bool zero_sid = false) {
    kvProgBehavior record{};
    // With zero_sid the sid stays all zero, and the server must place the record by the login,
    // project and program ids inside it.
    if (!zero_sid) record.sid = c.sid;
    record.login_id = c.login_id;
    record.prj_id = c.prj_id;
    record.prg_id = c.prg_id;
    record.qz_life_cycle = c.qz_life_cycle;
    snprintf(record.version, sizeof record.version, "%s", "1.0");
    record.t_happen = at;
    record.behavior = what;
    return record;
  }
  int SendBehavior(KvlPeer &peer, const kvProgBehavior &record) {
    kvProgBehaviorResp resp{};
    return peer.Ask(*xml_, record, resp) ? resp.err.code : -1;
  }

  // A batch of queued records under the given ids.
  int SendBatch(KvlPeer &peer, const kvTovixConnectResp &ids,
                const std::vector<std::string> &texts) {
    // A queued batch carries its own ids, which apply only to records whose sid the server does
    // not know.
    kvPostphoneMsg batch{};
    batch.login_id = ids.login_id;
    batch.prj_id = ids.prj_id;
    batch.prg_id = ids.prg_id;
    snprintf(batch.version, sizeof batch.version, "%s", "1.0");
    for (const std::string &text : texts) {
      batch.vec_data.insert(batch.vec_data.end(), text.begin(), text.end());
      // Each record's kvl text ends in a NUL, and the records sit one after another in vec_data.
      batch.vec_data.push_back('\0');
    }
    // total_msg must equal the number of NUL-ended texts packed above; two texts give 2.
    batch.total_msg = static_cast<int>(texts.size());
    kvPostphoneMsgResp resp{};
    return peer.Ask(*xml_, batch, resp) ? resp.err.code : -1;
  }
  // The kvl text of any record class, as a host would queue it; empty when encoding fails.
  template <class R>
  std::string KvlText(const R &record) {
    CEasyKvl writer(xml_.get());
    // Encode takes a non-const object pointer, so the cast only adapts the const reference; the
    // record is not changed.
    const char *text = writer.Encode({&md::class_of<R>(), const_cast<R *>(&record)});
    return text ? text : "";
  }

  // A statistics request under token; its code, the answer in out.
  template <class Resp, class R>
  int Ask(const DevServer &server, const R &request, const std::string &token, Resp &out) {
    // Resets out first, because tests reuse one answer object across calls, and a refused call
    // must not leave the previous list in place.
    out = Resp{};
    return Code<Resp>(server, request, token, &out);
  }
  // A request naming only the project, for classes that take no time range.
  template <class R>
  static R For(const char *project) {
    R request{};
    snprintf(request.project, sizeof request.project, "%s", project);
    return request;
  }
  // The defaults, 0 to INT32_MAX, take in every report time, so a test narrows the range only
  // where it checks a window.
  template <class R>
  static R Ranged(const char *project, int32_t from = 0, int32_t to = INT32_MAX) {
    R request = For<R>(project);
    request.t_from = from;
    request.t_to = to;
    return request;
  }
  std::vector<tb_qz_log> Logs(const DevServer &server, const std::string &token, int32_t prg_id = 0,
                              const char *keyword = "") {
    auto request = Ranged<qzReqPrgLog>("Demo");
    // prg_id 0 and an empty keyword filter nothing; the filters table shows 0 listing all three
    // texts and "disk" keeping two.
    request.prg_id = prg_id;
    snprintf(request.keyword, sizeof request.keyword, "%s", keyword);
    qzReqPrgLogResp resp{};
    EXPECT_EQ(Ask(server, request, token, resp), 0);
    return resp.vec_log;
  }
};

// The texts and copies of log rows, in order.
std::vector<std::pair<std::string, int64_t>> Texts(const std::vector<tb_qz_log> &rows) {
  // Pairs each row's text with its copy's id, so a whole log list compares in one EXPECT_EQ.
  std::vector<std::pair<std::string, int64_t>> out;
  for (const tb_qz_log &row : rows) out.emplace_back(row.text, row.prg_id);
  return out;
}

TEST_F(DevServerStatsTest, ConnectFindsOrMakesTheCopyByProgramIdentity) {
  DevServer server;
  Start(server);
  KvlPeer a1, a2, b, stranger;
  const kvTovixConnectResp first = Connect(server, a1, "A");
  const kvTovixConnectResp again = Connect(server, a2, "A");
  const kvTovixConnectResp other = Connect(server, b, "B");
  // A connect naming no seeded login is answered from the switches.
  const kvTovixConnectResp landed = Connect(server, stranger, "A", 0, "nobody");
  // "nobody" is no seeded login, so all three ids come from the switches given in Start.
  EXPECT_EQ(landed.prg_id, 999);
  EXPECT_EQ(landed.prj_id, 997);
  EXPECT_EQ(landed.login_id, 998);

  const LoginResult login = Login(server, "alice", "pw");
  EXPECT_EQ(first.login_id, login.user_id);
  // A and B share the Demo project row and differ in their copy; all three ids are checked to
  // differ across tables too.
  EXPECT_EQ(first.prg_id, again.prg_id);
  EXPECT_NE(first.prg_id, other.prg_id);
  EXPECT_EQ(first.prj_id, other.prj_id);
  EXPECT_NE(first.prg_id, first.prj_id);
  // A new sid per connection; a new life cycle when none of the copy's is named.
  EXPECT_NE(memcmp(&first.sid, &again.sid, sizeof first.sid), 0);
  EXPECT_NE(first.qz_life_cycle, again.qz_life_cycle);
  // A life cycle the copy ran under goes on.
  ASSERT_EQ(SendBehavior(a1, Behavior(first, BHV_START, kBase)), 0);
  KvlPeer a3;
  EXPECT_EQ(Connect(server, a3, "A", first.qz_life_cycle).qz_life_cycle, first.qz_life_cycle);
  KvlPeer a4;
  // B never ran under A's cycle, so naming it gives B a fresh one.
  EXPECT_NE(Connect(server, a4, "B", first.qz_life_cycle).qz_life_cycle, first.qz_life_cycle);

  qzReqAccountResp accounts{};
  ASSERT_EQ(Ask(server, For<qzReqAccount>("Demo"), login.sid, accounts), 0);
  // Two copies only: the reconnects reuse A and B, and the stranger landed on the switch ids
  // outside Demo.
  ASSERT_EQ(accounts.vec_account.size(), 2u);
  EXPECT_EQ(accounts.vec_account[0].id, first.prg_id);
  EXPECT_STREQ(accounts.vec_account[0].name, "A");
  EXPECT_STREQ(accounts.vec_account[0].platform, "linux-x86_64");
  EXPECT_EQ(accounts.vec_account[1].id, other.prg_id);
  EXPECT_STREQ(accounts.vec_account[1].name, "B");
}

TEST_F(DevServerStatsTest, RecordsLandUnderTheirCopy) {
  // Kept outside the first server's scope so their sids and ids can be used after the restart.
  kvTovixConnectResp a{}, b{};
  {
    DevServer server;
    Start(server);
    KvlPeer pa, pb;
    a = Connect(server, pa, "A");
    b = Connect(server, pb, "B");
    EXPECT_EQ(SendLog(pa, Log(a.sid, "alone", kBase + 1)), 0);
    // Queued records: each under its own sid, whatever the batch names.
    EXPECT_EQ(SendBatch(pa, a,
                        {KvlText(Log(a.sid, "batched A", kBase + 2)),
                         KvlText(Log(b.sid, "batched B", kBase + 3))}),
              0);
    // A sid of an earlier connection on a new one.
    pa.Close();
    KvlPeer again;
    Connect(server, again, "A");
    EXPECT_EQ(SendLog(again, Log(a.sid, "reconnected", kBase + 4)), 0);
    EXPECT_EQ(server.Stop(), 0);
  }
  // Same relative database file, so the sids from before the restart must still name their copies.
  DevServer server;
  Start(server);
  KvlPeer peer;
  ASSERT_TRUE(peer.Open(server.kvl_port));
  EXPECT_EQ(SendLog(peer, Log(b.sid, "restarted", kBase + 5)), 0);
  // An unknown sid takes the batch's ids; alone it is only recorded.
  const GUID unknown = CEasyGuidText::Parse("0F8A61B2-3C4D-4E5F-8A9B-0C1D2E3F4A5B");
  // The unknown sid takes the batch's ids (b's), so "unknown in batch" lands under B.
  EXPECT_EQ(SendBatch(peer, b, {KvlText(Log(unknown, "unknown in batch", kBase + 6))}), 0);
  // Answered with 0 but missing from Demo's log list below, since no ids come with it.
  EXPECT_EQ(SendLog(peer, Log(unknown, "unknown alone", kBase + 7)), 0);

  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"alone", a.prg_id},       {"batched A", a.prg_id}, {"batched B", b.prg_id},
      {"reconnected", a.prg_id}, {"restarted", b.prg_id}, {"unknown in batch", b.prg_id}};
  // The report times rise from kBase+1 to kBase+6 in sending order, so the expected order holds by
  // time and by arrival alike.
  const std::vector<tb_qz_log> rows = Logs(server, Login(server, "alice", "pw").sid);
  EXPECT_EQ(Texts(rows), expected);
  for (const tb_qz_log &row : rows) {
    EXPECT_EQ(row.prj_id, a.prj_id);
    EXPECT_STREQ(row.version, "1.0");
  }
}

TEST_F(DevServerStatsTest, RunsFollowStartsAndExits) {
  DevServer server;
  Start(server);
  KvlPeer pa, pb, pc;
  const kvTovixConnectResp a = Connect(server, pa, "A");
  const kvTovixConnectResp b = Connect(server, pb, "B");
  const kvTovixConnectResp c = Connect(server, pc, "C");
  // Two starts of one life cycle make one run; the exit record comes with a
  // zero sid and the ids inside.
  EXPECT_EQ(SendBehavior(pa, Behavior(a, BHV_START, kBase)), 0);
  EXPECT_EQ(SendBehavior(pa, Behavior(a, BHV_START, kBase + 50)), 0);
  // The exit comes with a zero sid; the ids copied by Behavior place it.
  EXPECT_EQ(SendBehavior(pa, Behavior(a, BHV_EXIT_NORMAL, kBase + 5400, true)), 0);
  EXPECT_EQ(SendBehavior(pb, Behavior(b, BHV_START, kBase + 10)), 0);
  // An abnormal exit counts as a crash as well: B's copy row below shows crash_times 1.
  EXPECT_EQ(SendBehavior(pb, Behavior(b, BHV_EXIT_ABNORMAL, kBase + 910)), 0);
  // An exit without a start: a run starting at its end.
  EXPECT_EQ(SendBehavior(pc, Behavior(c, BHV_EXIT_CRASH, kBase + 20)), 0);

  const std::string token = Login(server, "alice", "pw").sid;
  qzReqProgHistoryResp history{};
  ASSERT_EQ(Ask(server, Ranged<qzReqProgHistory>("Demo"), token, history), 0);
  const struct {
    int64_t prg_id;
    int32_t start, end;
    PrgExitType exit;
  } runs[] = {{a.prg_id, kBase, kBase + 5400, PRG_EXIT_NORMAL},
              {b.prg_id, kBase + 10, kBase + 910, PRG_EXIT_ABNORMAL},
              {c.prg_id, kBase + 20, kBase + 20, PRG_EXIT_CRASH}};
  // The runs come in copy order a, b, c, which is also the order of their start times here.
  ASSERT_EQ(history.vec_history.size(), std::size(runs));
  for (size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(history.vec_history[i].prg_id, runs[i].prg_id);
    EXPECT_EQ(history.vec_history[i].t_start, runs[i].start);
    EXPECT_EQ(history.vec_history[i].t_end, runs[i].end);
    EXPECT_EQ(history.vec_history[i].exit_type, runs[i].exit);
  }

  qzReqAccountResp accounts{};
  ASSERT_EQ(Ask(server, For<qzReqAccount>("Demo"), token, accounts), 0);
  ASSERT_EQ(accounts.vec_account.size(), 3u);
  const struct {
    int run_times, crash_times, online_secs;
    int32_t first, last;
  } copies[] = {{1, 0, 5400, kBase, kBase + 5400},
                {1, 1, 900, kBase + 10, kBase + 910},
                {1, 1, 0, kBase + 20, kBase + 20}};
  for (size_t i = 0; i < std::size(copies); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(accounts.vec_account[i].run_times, copies[i].run_times);
    EXPECT_EQ(accounts.vec_account[i].crash_times, copies[i].crash_times);
    EXPECT_EQ(accounts.vec_account[i].online_secs, copies[i].online_secs);
    EXPECT_EQ(accounts.vec_account[i].t_first_run, copies[i].first);
    EXPECT_EQ(accounts.vec_account[i].t_last_run, copies[i].last);
  }

  // Ten bytes of log text; data_size below sums log text, so it reads 10.
  EXPECT_EQ(SendLog(pa, Log(a.sid, "0123456789", kBase)), 0);
  qzReqCommonResp common{};
  ASSERT_EQ(Ask(server, For<qzReqCommon>("Demo"), token, common), 0);
  EXPECT_EQ(common.common.prj_id, a.prj_id);
  EXPECT_STREQ(common.common.project, "Demo");
  EXPECT_STREQ(common.common.ver_cur, "1.0");
  EXPECT_EQ(common.common.prg_total, 3);
  // All three peers are still connected, so every copy counts as online.
  EXPECT_EQ(common.common.cur_online, 3);
  EXPECT_EQ(common.common.run_times, 3);
  EXPECT_EQ(common.common.crash_times, 2);
  // 5400 + 900 + 0 = 6300 seconds, which is 1.75 hours.
  EXPECT_DOUBLE_EQ(common.common.total_online_hour, 6300.0 / 3600.0);
  EXPECT_EQ(common.common.data_size, 10);
  EXPECT_EQ(common.common.total_consume, 0);
}

// The summary's figures from one pass over each table: a frozen copy is no
// copy but its runs count; a run still going adds no online hours; the last
// activity is the latest run of any copy.
TEST_F(DevServerStatsTest, SummaryCountsOnlyLiveCopiesAndEndedRuns) {
  // Uses its own database path, so it does not share the seed that Start gives.
  DevServer server;
  const std::string db = dir() + "/summary.db";
  ASSERT_TRUE(server.Start({"--db", db, "--account", "alice:pw", "--project", "alice:Demo"}));
  KvlPeer pa, pb, pc;
  const kvTovixConnectResp a = Connect(server, pa, "A");
  const kvTovixConnectResp b = Connect(server, pb, "B");
  const kvTovixConnectResp c = Connect(server, pc, "C");
  EXPECT_EQ(SendBehavior(pa, Behavior(a, BHV_START, kBase)), 0);
  // A runs from kBase to kBase+3600; B starts at +100 and never ends; C runs from +200 to a crash
  // at +4000.
  EXPECT_EQ(SendBehavior(pa, Behavior(a, BHV_EXIT_NORMAL, kBase + 3600)), 0);
  EXPECT_EQ(SendBehavior(pb, Behavior(b, BHV_START, kBase + 100)), 0);
  EXPECT_EQ(SendBehavior(pc, Behavior(c, BHV_START, kBase + 200)), 0);
  EXPECT_EQ(SendBehavior(pc, Behavior(c, BHV_EXIT_CRASH, kBase + 4000)), 0);
  {
    CEasySqlite store(nullptr);
    // The file is opened by hand while the server runs, to freeze C's copy row directly; the scope
    // closes the handle before the request.
    ASSERT_TRUE(store.Open(db.c_str(), false, false, false));
    const int32_t frozen = PRG_ACC_FREEZE;
    const int32_t prg_id = c.prg_id;
    const SqlBind binds[] = {{md::find_fld(&md::class_of<tb_qz_prg_acc>(), "status"), &frozen},
                             {md::find_fld(&md::class_of<tb_qz_prg_acc>(), "id"), &prg_id}};
    ASSERT_TRUE(store.Exec("UPDATE `tb_qz_prg_acc` SET `status` = ? WHERE `id` = ?", binds));
  }

  qzReqCommonResp common{};
  ASSERT_EQ(Ask(server, For<qzReqCommon>("Demo"), Login(server, "alice", "pw").sid, common), 0);
  // C is frozen, so only A and B count as copies; all three runs still count, B's unended one
  // included.
  EXPECT_EQ(common.common.prg_total, 2);
  EXPECT_EQ(common.common.run_times, 3);
  // Only C crashed, and its crash still counts although its copy is frozen.
  EXPECT_EQ(common.common.crash_times, 1);
  // The answer's text keeps six digits after the point.
  EXPECT_NEAR(common.common.total_online_hour, (3600.0 + 3800.0) / 3600.0, 1e-6);
  // C's crash at +4000 is the latest end of any run, frozen copy or not.
  EXPECT_EQ(common.common.t_last_prg_active, kBase + 4000);
  // No log lines were sent, so there is no data.
  EXPECT_EQ(common.common.data_size, 0);
}

TEST_F(DevServerStatsTest, OnlineOnlyWhileConnected) {
  DevServer server;
  Start(server);
  const std::string token = Login(server, "alice", "pw").sid;
  KvlPeer pa;
  const kvTovixConnectResp a = Connect(server, pa, "A");
  EXPECT_EQ(SendBehavior(pa, Behavior(a, BHV_START, kBase)), 0);
  qzReqOnlineAccResp online{};
  ASSERT_EQ(Ask(server, For<qzReqOnlineAcc>("Demo"), token, online), 0);
  ASSERT_EQ(online.vec_online.size(), 1u);
  EXPECT_EQ(online.vec_online[0].prg_id, a.prg_id);
  EXPECT_STREQ(online.vec_online[0].name, "A");
  // The host connected from loopback, and ip is compared in network byte order.
  EXPECT_EQ(static_cast<uint32_t>(online.vec_online[0].ip), htonl(INADDR_LOOPBACK));
  EXPECT_NE(online.vec_online[0].port, 0);
  EXPECT_GT(online.vec_online[0].t_last_active, 0);
  // bob's project shows none of alice's copies.
  const std::string bob = Login(server, "bob", "pw").sid;
  ASSERT_EQ(Ask(server, For<qzReqOnlineAcc>("Other"), bob, online), 0);
  EXPECT_TRUE(online.vec_online.empty());

  // Closing the peer is the only end of A's connection; no exit record is sent.
  pa.Close();
  // The server sees the end when it next polls: bounded wait.
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(Ask(server, For<qzReqOnlineAcc>("Demo"), token, online), 0);
    if (online.vec_online.empty()) break;
    usleep(10000);
  }
  EXPECT_TRUE(online.vec_online.empty());
}

TEST_F(DevServerStatsTest, FiltersOfTheLists) {
  DevServer server;
  Start(server);
  KvlPeer pa, pb, px;
  const kvTovixConnectResp a = Connect(server, pa, "A");
  const kvTovixConnectResp b = Connect(server, pb, "B");
  // X is bob's copy in project Other; it is used below to show that another project's copy is
  // refused.
  const kvTovixConnectResp x = Connect(server, px, "X", 0, "bob", "Other");
  EXPECT_EQ(SendBehavior(pa, Behavior(a, BHV_START, kBase + 10)), 0);
  EXPECT_EQ(SendBehavior(pb, Behavior(b, BHV_START, kBase + 20)), 0);
  EXPECT_EQ(SendLog(pa, Log(a.sid, "disk full", kBase + 10)), 0);
  EXPECT_EQ(SendLog(pb, Log(b.sid, "disk ok", kBase + 20)), 0);
  EXPECT_EQ(SendLog(pa, Log(a.sid, "net down", kBase + 30)), 0);
  kvFeaturePoint feature{};
  feature.sid = a.sid;
  feature.t_happen = kBase + 10;
  feature.feature = "open";
  kvFeaturePointResp feature_resp{};
  ASSERT_TRUE(pa.Ask(*xml_, feature, feature_resp));
  const std::string token = Login(server, "alice", "pw").sid;

  // reg_range is a pattern matched against copy ids as decimal text; these strings build the
  // patterns.
  const std::string ida = std::to_string(a.prg_id), idb = std::to_string(b.prg_id);
  const struct {
    std::string reg_range;
    int32_t from, to;
    int code;
    std::vector<int64_t> copies;
  } histories[] = {
      {"", 0, INT32_MAX, 0, {a.prg_id, b.prg_id}},
      {".+", 0, INT32_MAX, 0, {a.prg_id, b.prg_id}},
      {idb, 0, INT32_MAX, 0, {b.prg_id}},
      {ida + "|" + idb, 0, INT32_MAX, 0, {a.prg_id, b.prg_id}},
      {"", kBase + 10, kBase + 10, 0, {a.prg_id}},  // both ends included
      {"", kBase + 11, kBase + 20, 0, {b.prg_id}},
      {"", kBase + 21, INT32_MAX, 0, {}},
      {"*", 0, INT32_MAX, QZE_INVALID_PARAMTER, {}},
      {ida + "|", 0, INT32_MAX, QZE_INVALID_PARAMTER, {}},
  };
  for (const auto &row : histories) {
    SCOPED_TRACE(row.reg_range + " " + std::to_string(row.from));
    auto request = Ranged<qzReqProgHistory>("Demo", row.from, row.to);
    request.reg_range = row.reg_range;
    qzReqProgHistoryResp resp{};
    EXPECT_EQ(Ask(server, request, token, resp), row.code);
    std::vector<int64_t> got;
    for (const tb_qz_prg_history &run : resp.vec_history) got.push_back(run.prg_id);
    EXPECT_EQ(got, row.copies);
  }

  const struct {
    int32_t prg_id;
    const char *keyword;
    std::vector<std::string> texts;
  } logs[] = {{0, "", {"disk full", "disk ok", "net down"}},
              {0, "disk", {"disk full", "disk ok"}},
              {static_cast<int32_t>(a.prg_id), "", {"disk full", "net down"}},
              {static_cast<int32_t>(a.prg_id), "disk", {"disk full"}},
              {0, "none", {}}};
  for (const auto &row : logs) {
    SCOPED_TRACE(std::to_string(row.prg_id) + " " + row.keyword);
    std::vector<std::string> got;
    for (const auto &[text, prg] : Texts(Logs(server, token, row.prg_id, row.keyword))) {
      got.push_back(text);
    }
    EXPECT_EQ(got, row.texts);
  }
  // A copy of another project is no program of this one.
  auto request = Ranged<qzReqPrgLog>("Demo");
  request.prg_id = x.prg_id;
  qzReqPrgLogResp resp{};
  // X exists but belongs to Other, so naming it under Demo gives QZE_NO_PROGRAM_ACCOUNT, not an
  // empty list.
  EXPECT_EQ(Ask(server, request, token, resp), QZE_NO_PROGRAM_ACCOUNT);

  qzReqFeaturePointResp features{};
  // The feature point at +10 falls in the window +10 to +10; a window from +11 leaves none.
  ASSERT_EQ(Ask(server, Ranged<qzReqFeaturePoint>("Demo", kBase + 10, kBase + 10), token, features),
            0);
  ASSERT_EQ(features.vec_feature.size(), 1u);
  EXPECT_EQ(features.vec_feature[0].feature, "open");
  EXPECT_EQ(features.vec_feature[0].prg_id, a.prg_id);
  ASSERT_EQ(Ask(server, Ranged<qzReqFeaturePoint>("Demo", kBase + 11), token, features), 0);
  EXPECT_TRUE(features.vec_feature.empty());
}

// Each request refuses a caller without a live token, an unknown project and
// another account's project.
TEST_F(DevServerStatsTest, RefusalsOfEveryRequest) {
  DevServer server;
  Start(server);
  const std::string token = Login(server, "alice", "pw").sid;
  const struct {
    const char *what;
    std::string token;
    const char *project;
    int code;
  } rows[] = {{"no token", "", "Demo", QZE_NONE_SESSION},
              {"dead token", "0F8A61B2-3C4D-4E5F-8A9B-0C1D2E3F4A5B", "Demo", QZE_NONE_SESSION},
              {"unknown project", token, "Nope", QZE_NO_PROJECT},
              {"another account's", token, "Other", QZE_NO_PROJECT},
              {"own", token, "Demo", 0}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    qzReqCommonResp common{};
    qzReqAccountResp accounts{};
    qzReqOnlineAccResp online{};
    qzReqProgHistoryResp history{};
    qzReqFeaturePointResp features{};
    qzReqCrashReportResp crashes{};
    qzReqPrgLogResp logs{};
    EXPECT_EQ(Ask(server, For<qzReqCommon>(row.project), row.token, common), row.code);
    EXPECT_EQ(Ask(server, For<qzReqAccount>(row.project), row.token, accounts), row.code);
    EXPECT_EQ(Ask(server, For<qzReqOnlineAcc>(row.project), row.token, online), row.code);
    EXPECT_EQ(Ask(server, Ranged<qzReqProgHistory>(row.project), row.token, history), row.code);
    EXPECT_EQ(Ask(server, Ranged<qzReqFeaturePoint>(row.project), row.token, features), row.code);
    EXPECT_EQ(Ask(server, Ranged<qzReqCrashReport>(row.project), row.token, crashes), row.code);
    EXPECT_EQ(Ask(server, Ranged<qzReqPrgLog>(row.project), row.token, logs), row.code);
  }
}

// A grant to the id the account page shows reaches that copy alone.
TEST_F(DevServerStatsTest, AGrantToOneCopyAdmitsThatCopyAlone) {
  DevServer server;
  Start(server);
  KvlPeer pa, pb;
  const kvTovixConnectResp a = Connect(server, pa, "A");
  Connect(server, pb, "B");
  const std::string token = Login(server, "alice", "pw").sid;
  // The grant pattern is exactly A's copy id as decimal text.
  ASSERT_EQ(Grant(server, token, "Demo", "1.0", std::to_string(a.prg_id).c_str()), 0);
  for (const auto &[iden, granted] : {std::pair{"A", true}, {"B", false}, {"unknown", false}}) {
    SCOPED_TRACE(iden);
    kvUdpGetLastVer request{};
    snprintf(request.login, sizeof request.login, "%s", "alice");
    snprintf(request.project, sizeof request.project, "%s", "Demo");
    snprintf(request.prg_iden, sizeof request.prg_iden, "%s", iden);
    KvlPeer peer;
    ASSERT_TRUE(peer.Open(server.kvl_port));
    kvUdpGetLastVerResp resp{};
    ASSERT_TRUE(peer.Ask(*xml_, request, resp));
    // Only the identity whose copy matches the pattern gets the grant's description; B and an
    // identity with no copy get another answer.
    EXPECT_EQ(resp.url_rsc_prj_xml.find("/_grant/") != std::string::npos, granted)
        << resp.url_rsc_prj_xml;
  }
}

// The scenarios reach the statistics classes; a file's bytes stand in for an
// answer, whatever they hold.
TEST_F(DevServerStatsTest, FaultsAndHandWrittenAnswers) {
  // A header line naming the answer class, content type and charset, then the body; this body sets
  // prj_id 7 and project "Hand" in place of Demo's figures.
  WriteFile(dir() + "/common.xml",
            "response = \"qzReqCommonResp\" content = \"xml\" charset = \"utf-8\"\r\n"
            "<qzReqCommonResp><common prj_id=\"7\" total_online_hour=\"2.25\" "
            "project=\"Hand\"/><err code=\"0\"/></qzReqCommonResp>");
  WriteFile(dir() + "/garbage.xml", "not an envelope at all");
  DevServer server;
  // Each statistics class gets a different scenario: a hand-written answer, garbage bytes, an
  // error code, a closed connection, and a gzip body.
  Start(server, {"--answer-file", "qzReqCommon=" + dir() + "/common.xml", "--answer-file",
                 "qzReqAccount=" + dir() + "/garbage.xml", "--on", "qzReqPrgLog=error:33", "--on",
                 "qzReqOnlineAcc=close", "--on", "qzReqProgHistory=gzip"});
  const std::string token = Login(server, "alice", "pw").sid;
  qzReqCommonResp common{};
  ASSERT_EQ(Ask(server, For<qzReqCommon>("Demo"), token, common), 0);
  EXPECT_EQ(common.common.prj_id, 7);
  EXPECT_STREQ(common.common.project, "Hand");
  EXPECT_DOUBLE_EQ(common.common.total_online_hour, 2.25);

  Posted garbage;
  Post(server, For<qzReqAccount>("Demo"), garbage, token);
  // The garbage bytes go out whole with status 200 but decode to no answer record.
  EXPECT_EQ(garbage.As<qzReqAccountResp>(), nullptr);
  EXPECT_EQ(garbage.response.status, 200);
  EXPECT_EQ(garbage.response.content_length, strlen("not an envelope at all"));

  qzReqPrgLogResp logs{};
  EXPECT_EQ(Ask(server, Ranged<qzReqPrgLog>("Demo"), token, logs), 33);
  qzReqOnlineAccResp online{};
  // The closed connection gives no answer, so Code yields -1.
  EXPECT_EQ(Ask(server, For<qzReqOnlineAcc>("Demo"), token, online), -1);
  qzReqProgHistoryResp history{};
  // The gzip answer still decodes to code 0.
  EXPECT_EQ(Ask(server, Ranged<qzReqProgHistory>("Demo"), token, history), 0);
}

// late holds a statistics answer, its connection open, until the stand-in
// gets SIGUSR1; what goes out then is the answer made when the request came.
// Meanwhile the server answers others, and late names statistics classes
// only.
TEST_F(DevServerStatsTest, ALateAnswerWaitsForTheSignal) {
  DevServer server;
  Start(server, {"--on", "qzReqCommon=late@1"});
  const std::string token = Login(server, "alice", "pw").sid;
  // -2 differs from 0 and from the -1 of a missing answer, so it shows that no answer has come
  // yet.
  std::atomic<int> late_code{-2};
  qzReqCommonResp late{};
  std::thread asker([&] { late_code = Ask(server, For<qzReqCommon>("Demo"), token, late); });
  // The server keeps each request as a row in its database, so counting qzReqCommon rows shows
  // when the late request has arrived.
  const auto received = [] {
    int count = 0;
    for (const Row &row : ReadRows("stats.db")) count += row.cls == "qzReqCommon";
    return count;
  };
  const bool arrived = testsupport::WaitUntil([&] { return received() == 1; });
  qzReqCommonResp next{};
  // A second request of the same class is answered while the first is held, so the late answer
  // does not block the server.
  EXPECT_EQ(Ask(server, For<qzReqCommon>("Demo"), token, next), 0);
  EXPECT_EQ(late_code, -2) << "answered before the signal";
  // The held answer goes out only after the signal; joining waits for the asking thread to return.
  EXPECT_TRUE(server.Signal(SIGUSR1));
  asker.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(late_code, 0);
  EXPECT_STREQ(late.common.project, "Demo");
  // After the signal the late scenario is over, so this request is answered right away.
  EXPECT_EQ(Ask(server, For<qzReqCommon>("Demo"), token, next), 0) << "the signal stopped it";

  // Login, a wildcard and a kvl host class are not statistics classes, so the server refuses each
  // switch and exits with status 2.
  for (const char *refused : {"qzLogin=late", "*=late", "kvRmtLog=late"}) {
    DevServer other;
    ASSERT_TRUE(other.Run({DEVSERVER_PATH, "--db", "refused.db", "--on", refused}));
    EXPECT_EQ(other.WaitExit(), std::optional<int>(2)) << refused;
  }
}

// --stats-timing: each statistics answer, refused ones too, gives one line
// naming its class and the size of the body that went out; without the
// switch no such line comes.
TEST_F(DevServerStatsTest, TimingLinesOnlyWhenAsked) {
  // Runs once with the switch and once without, on a fresh server each time.
  for (const bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "--stats-timing" : "no switch");
    DevServer server;
    Start(server, timed ? std::vector<std::string>{"--stats-timing"} : std::vector<std::string>{});
    const std::string token = Login(server, "alice", "pw").sid;
    Posted common, refused;
    Post(server, For<qzReqCommon>("Demo"), common, token);
    ASSERT_NE(common.As<qzReqCommonResp>(), nullptr);
    // "Nobody's" is no project, so this answer is a refusal, yet it still gives a timing line.
    Post(server, Ranged<qzReqFeaturePoint>("Nobody's"), refused, token);
    ASSERT_NE(refused.As<qzReqFeaturePointResp>(), nullptr);
    EXPECT_NE(refused.As<qzReqFeaturePointResp>()->err.code, 0);
    // Every line is out once the server has ended.
    server.Stop();
    std::vector<std::string> timing;
    for (std::string line = server.NextLine(); !line.empty(); line = server.NextLine()) {
      if (line.rfind("stats-time ", 0) == 0) timing.push_back(line);
    }
    if (!timed) {
      EXPECT_TRUE(timing.empty());
      continue;
    }
    ASSERT_EQ(timing.size(), 2u);
    const struct {
      const Posted &posted;
      const char *cls;
    } answers[] = {{common, "qzReqCommonResp"}, {refused, "qzReqFeaturePointResp"}};
    for (size_t i = 0; i < timing.size(); ++i) {
      char cls[64] = {};
      long long select_us = -1, write_us = -1, bytes = -1;
      // %63s keeps the class name inside the 64-byte buffer; all four fields must parse.
      ASSERT_EQ(sscanf(timing[i].c_str(), "stats-time %63s select_us=%lld write_us=%lld bytes=%lld",
                       cls, &select_us, &write_us, &bytes),
                4)
          << timing[i];
      EXPECT_STREQ(cls, answers[i].cls);
      EXPECT_GE(select_us, 0);
      EXPECT_GE(write_us, 0);
      // The reported byte count must equal the Content-Length the client got for the same answer.
      EXPECT_EQ(static_cast<uint64_t>(bytes), answers[i].posted.response.content_length);
    }
  }
}

#ifdef SAMPLE_HOST_PATH
// Sample hosts on one machine run as distinct copies when each names its
// program identity: their logs land under the copy of that name.
TEST_F(DevServerStatsTest, SampleHostsOfEachIdentityAreCopiesOfTheirOwn) {
  namespace fs = std::filesystem;
  DevServer server;
  Start(server);
  server.Drain();
  // Each sample host finds the server through this variable, set before the hosts start.
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server.KvlAddress().c_str(), 1), 0);
  const char *idens[] = {"A", "B"};
  std::vector<std::unique_ptr<testsupport::ChildProcess>> hosts;
  for (const char *iden : idens) {
    const fs::path folder = fs::path(dir()) / iden;
    fs::create_directories(folder);
    const fs::path lib(TOVIX_LIB_PATH);
    // Each host runs from its own folder with its own copy of the library.
    fs::copy_file(lib, folder / lib.filename());
    fs::copy_file(SAMPLE_HOST_PATH, folder / "sample_host");
    auto host = std::make_unique<testsupport::ChildProcess>();
    // Each host connects under its identity, sends one log line, then waits for a line on stdin
    // before it stops.
    ASSERT_TRUE(host->Run(
        {(folder / "sample_host").string(), "init", "iden", iden, "start", "alice", "Demo", "1.0",
         "rmtlog", "INFO", "k", std::string("from ") + iden, "waitline", "stop", "cleanup"},
        true));
    hosts.push_back(std::move(host));
  }
  const std::string token = Login(server, "alice", "pw").sid;
  std::vector<tb_qz_log> rows;
  // Up to 60 seconds for both hosts' log lines to arrive.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        rows = Logs(server, token);
        return rows.size() >= 2;
      },
      std::chrono::seconds(60)));
  qzReqAccountResp accounts{};
  ASSERT_EQ(Ask(server, For<qzReqAccount>("Demo"), token, accounts), 0);
  std::map<std::string, int64_t> copy_of;
  for (const PrgAccount &copy : accounts.vec_account) copy_of[copy.name] = copy.id;
  ASSERT_EQ(copy_of.size(), 2u);
  std::map<std::string, int64_t> log_copy;
  for (const tb_qz_log &row : rows) log_copy[row.text] = row.prg_id;
  const std::map<std::string, int64_t> expected = {{"from A", copy_of["A"]},
                                                   {"from B", copy_of["B"]}};
  EXPECT_EQ(log_copy, expected);
  for (auto &host : hosts) {
    // The empty line releases the host's wait so it can stop, clean up and exit 0.
    host->WriteLine("");
    EXPECT_EQ(host->WaitExit(std::chrono::seconds(60)), 0);
  }
}
#endif

// The administration program keeps project, module and copy ids in one map:
// an id must name one row of one table, also after a restart on the file.
TEST_F(DevServerStatsTest, OneCounterNamesEveryRow) {
  // Both projects take this two-file folder as their modules, so each lists two module rows.
  WriteFile("mods/a.txt", "a");
  WriteFile("mods/b.txt", "b");
  std::set<int64_t> ids;
  // Every id seen must be positive and new, whichever table it comes from.
  const auto keep = [&ids](int64_t id) {
    EXPECT_GT(id, 0);
    EXPECT_TRUE(ids.insert(id).second) << "id " << id << " names two rows";
  };
  {
    DevServer server;
    ASSERT_TRUE(server.Start({"--db", "one.db", "--account", "alice:pw", "--project", "alice:First",
                              "--project", "alice:Second", "--project-modules", "First=mods",
                              "--project-modules", "Second=mods"}));
    const LoginResult login = Login(server, "alice", "pw");
    ASSERT_EQ(login.code, 0);
    // The account's id is part of the same count.
    keep(login.user_id);
    qzQueryFeatureUpdateResp resp{};
    ASSERT_EQ(Query(server, login.sid, &resp), 0);
    ASSERT_EQ(resp.vec_project.size(), 2u);
    for (const infoPrject &project : resp.vec_project) {
      keep(project.id);
      ASSERT_EQ(project.vec_module.size(), 2u);
      for (const infoModule &module : project.vec_module) keep(module.id);
    }
    EXPECT_EQ(server.Stop(), 0);
  }
  // After a restart a created project takes an id none of the rows holds.
  DevServer server;
  // No --account here; alice's login and her projects come from the file alone.
  ASSERT_TRUE(server.Start({"--db", "one.db"}));
  const LoginResult login = Login(server, "alice", "pw");
  qzCreateProject create{};
  snprintf(create.project, sizeof create.project, "%s", "Third");
  snprintf(create.platform, sizeof create.platform, "%s", "linux");
  ASSERT_EQ(Code<qzCreateProjectResp>(server, create, login.sid), 0);
  qzQueryFeatureUpdateResp resp{};
  ASSERT_EQ(Query(server, login.sid, &resp), 0);
  ASSERT_EQ(resp.vec_project.size(), 3u);
  // The new project is expected third in the list, and its id must differ from every id seen
  // before the restart.
  keep(resp.vec_project[2].id);
}

}  // namespace
}  // namespace devserver_stats_test
