/*
 * Tests the table-driven automaton runner in four groups. The descriptor helpers (checker, edge
 * lookup, wait-node test, flag, name and kind lookups) run on the test machine's tables or on
 * spoiled copies of them. Scripted PostEvent runs on a CTestMachine are compared against its
 * recorded traces, handler calls and captured console text. Queued events, posts made from a
 * handler or another thread, and a runner without an owner are checked for call order and thread.
 * The last group checks how Lock and Unlock count into the machine's lock section.
 */
#include "common/bizfa_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bizfa_test_machine.h"
#include "wait.h"

namespace bizfa_runner_test {
namespace {

using namespace bizfa_test;

// ---------------------------------------------------------------------------
// Tables

// Editable copies of the test machine's tables.
struct Tables {
  // The vectors copy the constant tables so that a case can change one row without touching
  // kStates, kNodes, kEdges or kHandlers.
  std::vector<BizFAState> states{std::begin(kStates), std::end(kStates)};
  std::vector<BizFANode> nodes{std::begin(kNodes), std::end(kNodes)};
  std::vector<BizFAEdge> edges{std::begin(kEdges), std::end(kEdges)};
  std::vector<BizFAHandler> handlers{std::begin(kHandlers), std::end(kHandlers)};
  // Starts out pointing at the constant arrays; only Desc() points it at the vectors. Fields that
  // Desc() leaves alone, such as start_id and end_id, keep whatever a case wrote into them.
  BizFADesc desc = kDesc;

  // Repoints the copy at the vectors' storage and sizes and returns it. The handlers are not part
  // of the descriptor and go to the checker separately.
  const BizFADesc *Desc() {
    desc.states = states.data();
    desc.state_count = static_cast<int>(states.size());
    desc.nodes = nodes.data();
    desc.node_count = static_cast<int>(nodes.size());
    desc.edges = edges.data();
    desc.edge_count = static_cast<int>(edges.size());
    return &desc;
  }
};

TEST(BizFATables, TestMachinePassesTheChecker) {
  std::string problem;
  // problem is printed only if the check fails, so a rejected test machine shows the checker's
  // text.
  EXPECT_TRUE(BizFACheckDesc(&kDesc, kHandlers, &problem)) << problem;
}

// Each case breaks one rule in a fresh copy. For example, states[3] is kPoke (id 4) and becomes 5.
// edges[2] is node 1's kFail..kRetry row, and lowering it to kCheck overlaps kLoad..kCheck.
// edges[5] is kOk..kOk, and a low of kRetry (9) above a high of 7 reverses it. to_node 6 equals
// the node count, so it is out of range. Swapping edges 0 and 3 puts a node 2 row first.
TEST(BizFATables, CheckerFindsEachFault) {
  const struct {
    const char *fault;
    std::function<void(Tables &)> spoil;
  } cases[] = {
      {"id not row plus 1", [](Tables &t) { t.states[3].id = 5; }},
      {"state without name", [](Tables &t) { t.states[0].name = nullptr; }},
      {"missing handler", [](Tables &t) { t.handlers[6] = nullptr; }},
      {"node gap", [](Tables &t) { t.nodes[4].node = 5; }},
      {"unknown node kind", [](Tables &t) { t.nodes[2].kind = 4; }},
      {"start id internal", [](Tables &t) { t.desc.start_id = kLoad; }},
      {"end id outside", [](Tables &t) { t.desc.end_id = kIdCount + 1; }},
      {"edges not sorted by node", [](Tables &t) { std::swap(t.edges[0], t.edges[3]); }},
      {"ranges of a node unsorted", [](Tables &t) { std::swap(t.edges[1], t.edges[2]); }},
      {"ranges overlap", [](Tables &t) { t.edges[2].id_low = kCheck; }},
      {"reversed range", [](Tables &t) { t.edges[5].id_low = kRetry; }},
      {"id range past the states", [](Tables &t) { t.edges[8].id_high = kIdCount + 1; }},
      {"to_node outside", [](Tables &t) { t.edges[4].to_node = 6; }},
      {"from_node negative", [](Tables &t) { t.edges[0].from_node = -1; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    // A new Tables per case, so one case's spoil never carries into the next.
    Tables tables;
    c.spoil(tables);
    const BizFADesc *desc = tables.Desc();
    std::string problem;
    EXPECT_FALSE(BizFACheckDesc(desc, tables.handlers.data(), &problem));
    // A rejection must also explain itself; an empty problem text fails the case.
    EXPECT_FALSE(problem.empty());
  }
  Tables untouched;
  // A control: the same copy-and-Desc path with nothing spoiled passes, here with a null problem
  // pointer.
  EXPECT_TRUE(BizFACheckDesc(untouched.Desc(), untouched.handlers.data(), nullptr));
}

TEST(BizFATables, FindEdgeWalksTheNodesRows) {
  const struct {
    // Worked rows: id 7 (kOk) at node 1 lies between 5..6 and 8..9 and finds nothing. kRetry (9)
    // and kPoke (4) hit the high ends of their ranges. Ids 0 and 100 and nodes -1 and 6 lie
    // outside the tables.
    int node, id, to;  // to -1: no edge
  } cases[] = {
      {0, kStart, 1},  {0, kEnd, -1},    {1, kLoad, 2},   {1, kCheck, 2}, {1, kOk, -1},
      {1, kFail, 3},   {1, kRetry, 3},   {1, kStart, -1}, {2, kEnd, 5},   {2, kGo, 1},
      {2, kPoke, 1},   {2, kOk, 4},      {2, kLoad, -1},  {4, kPoke, -1}, {5, kEnd, -1},
      {6, kStart, -1}, {-1, kStart, -1}, {2, 0, -1},      {2, 100, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("node " + std::to_string(c.node) + " id " + std::to_string(c.id));
    const BizFAEdge *edge = BizFAFindEdge(&kDesc, c.node, c.id);
    if (c.to < 0) {
      EXPECT_EQ(edge, nullptr);
    } else {
      // ASSERT rather than EXPECT, so a null edge is never dereferenced below.
      ASSERT_NE(edge, nullptr);
      EXPECT_EQ(edge->from_node, c.node);
      EXPECT_EQ(edge->to_node, c.to);
    }
  }
}

TEST(BizFATables, FindEdgeStopsAtTheFirstRowBeyondTheId) {
  // A row that starts past the id ends the walk even when a later row would
  // cover it (tables the checker refuses, read exactly as written).
  const BizFAEdge edges[] = {{0, 1, 1, 1}, {0, 3, 3, 2}, {0, 2, 4, 3}};
  // Only the edges change; states and nodes stay kDesc's.
  BizFADesc desc = kDesc;
  desc.edges = edges;
  desc.edge_count = 3;
  EXPECT_EQ(BizFAFindEdge(&desc, 0, 2), nullptr);
  ASSERT_NE(BizFAFindEdge(&desc, 0, 3), nullptr);
  EXPECT_EQ(BizFAFindEdge(&desc, 0, 3)->to_node, 2);
}

TEST(BizFATables, WaitNodesAcceptSomeExternalId) {
  // Matches the header's picture: nodes 0, 2 and 4 have a row with an external id, nodes 1 and 3
  // only internal rows, and end node 5 has none.
  const bool waits[] = {true, false, true, false, true, false};
  for (int node = 0; node < 6; ++node) {
    EXPECT_EQ(BizFAIsWaitNode(&kDesc, node), waits[node]) << "node " << node;
  }
  // Node 6 is past the six nodes and is never a wait node.
  EXPECT_FALSE(BizFAIsWaitNode(&kDesc, 6));
  // Every id of a row counts, not only its ends.
  std::vector<BizFAState> states(std::begin(kStates), std::end(kStates));
  for (BizFAState &s : states) s.flags = BIZ_FA_INTERNAL;
  // All ids become internal except kOk (7). The single row kLoad..kFail (5..8) holds 7 only in its
  // interior.
  states[kOk - 1].flags = BIZ_FA_EXTERNAL;
  const BizFAEdge edges[] = {{0, kLoad, kFail, 1}};
  BizFADesc desc = kDesc;
  desc.states = states.data();
  desc.edges = edges;
  desc.edge_count = 1;
  EXPECT_TRUE(BizFAIsWaitNode(&desc, 0));
  // The descriptor points into the vector, so this change is seen without rebuilding desc.
  states[kOk - 1].flags = BIZ_FA_INTERNAL;
  EXPECT_FALSE(BizFAIsWaitNode(&desc, 0));
}

TEST(BizFATables, OutOfTableIdsHaveNoFlagsAndAPlaceholderName) {
  // Ids 0, -1, 10 and 1000 all fall outside 1..9.
  for (int id : {0, -1, kIdCount + 1, 1000}) {
    EXPECT_EQ(BizFAStateFlags(&kDesc, id), 0);
    EXPECT_STREQ(BizFAStateName(&kDesc, id), "?");
  }
  EXPECT_STREQ(BizFAStateName(&kDesc, kGo), "ev_go");
  EXPECT_EQ(BizFANodeKind(&kDesc, 5), BIZ_FA_NODE_END);
  // Node 9 is past the table and reads as a plain node, not as an error.
  EXPECT_EQ(BizFANodeKind(&kDesc, 9), BIZ_FA_NODE_PLAIN);
}

// ---------------------------------------------------------------------------
// Scripted runs

class BizFARunnerTest : public BizFATest {
 protected:
  // Console on, so every trace text the sink prints is seen.
  CTestMachine machine_{BIZ_FA_LOG_CONSOLE};
};

struct RunCase {
  const char *name;
  std::function<void(CTestMachine &)> script;
  // Posted in order, each as (id, param); only the last post's result is kept.
  std::vector<std::pair<int, intptr_t>> posts;
  bool last_result;  // of the last post
  int node;
  std::vector<TraceRec> traces;
  // When null, the captured console text is not compared.
  const char *console;
};

TEST_F(BizFARunnerTest, ScriptedRunsTraceExactly) {
  // Worked example, "id inside a range matches": Start rests at node 2. kGo leads from 2 to 1 and
  // its script returns kRetry (9), which lies inside node 1's 8..9 row and leads to 3. Node 3's
  // kLoad row leads back to 2, and load's default 0 stops there. In "between two ranges", kOk (7)
  // has no row at node 1, so the run stops at 1 with a code-1 trace.
  const std::vector<RunCase> cases = {
      {"start runs to a waiting node",
       nullptr,
       {{kStart, 42}},
       true,
       2,
       {{7, kStart, 42}, {8, kStart, 42}, {7, kLoad, 42}, {8, kLoad, 42}},
       "call: 0   CBizTestMachine::biz_fa_start\n"
       "call: 1   CBizTestMachine::act_load\n"},
      {"internal id posted",
       nullptr,
       {{kLoad, 7}},
       false,
       0,
       {{3, kLoad, 7}},
       "execute internal event at state: 0, CBizTestMachine::act_load\n"},
      {"handler returns an external id",
       [](CTestMachine &m) { m.script[kStart] = [](intptr_t) { return kEnd; }; },
       {{kStart, 3}},
       false,
       1,
       {{7, kStart, 3}, {8, kStart, 3}, {4, kEnd, 3}},
       "call: 0   CBizTestMachine::biz_fa_start\n"
       "return not internal event at state: 1, CBizTestMachine::biz_fa_end\n"},
      {"handler stops at an internal-only node",
       [](CTestMachine &m) { m.script[kStart] = [](intptr_t) { return 0; }; },
       {{kStart, 3}},
       false,
       1,
       {{7, kStart, 3}, {8, kStart, 3}, {5, kStart, 0}},
       "call: 0   CBizTestMachine::biz_fa_start\n"
       "stop at internal: 0 -> CBizTestMachine::biz_fa_start -> 1\n"},
      {"id inside a range matches",
       [](CTestMachine &m) {
         m.script[kGo] = [](intptr_t) { return kRetry; };
         m.script[kRetry] = [](intptr_t) { return kLoad; };
       },
       {{kStart, 0}, {kGo, 5}},
       true,
       2,
       {{7, kStart, 0},
        {8, kStart, 0},
        {7, kLoad, 0},
        {8, kLoad, 0},
        {7, kGo, 5},
        {8, kGo, 5},
        {7, kRetry, 5},
        {8, kRetry, 5},
        {7, kLoad, 5},
        {8, kLoad, 5}},
       nullptr},
      {"id between two ranges matches nothing",
       [](CTestMachine &m) { m.script[kGo] = [](intptr_t) { return kOk; }; },
       {{kStart, 0}, {kGo, 5}},
       false,
       1,
       {{7, kStart, 0},
        {8, kStart, 0},
        {7, kLoad, 0},
        {8, kLoad, 0},
        {7, kGo, 5},
        {8, kGo, 5},
        {1, kOk, 5}},
       nullptr},
      {"external id illegal at the node",
       nullptr,
       {{kEnd, 9}},
       false,
       0,
       {{1, kEnd, 9}},
       "illegal event at state: 0, CBizTestMachine::biz_fa_end\n"},
      {"handler returns -1",
       [](CTestMachine &m) { m.script[kStart] = [](intptr_t) { return -1; }; },
       {{kStart, 4}},
       false,
       1,
       {{7, kStart, 4}, {8, kStart, 4}, {2, -1, 4}},
       "call: 0   CBizTestMachine::biz_fa_start\n"
       "invalid return when exceute: biz_fa_start, at state: 1, return: CBizTestMachine::-1\n"},
      {"handler returns -2",
       [](CTestMachine &m) { m.script[kStart] = [](intptr_t) { return -2; }; },
       {{kStart, 4}},
       false,
       1,
       {{7, kStart, 4}, {8, kStart, 4}, {2, -2, 4}},
       nullptr},
      {"posted ids outside the table",
       nullptr,
       {{0, 1}, {-1, 2}, {kIdCount + 1, 3}, {1000000, 4}},
       false,
       0,
       {{3, 0, 1}, {3, -1, 2}, {3, kIdCount + 1, 3}, {3, 1000000, 4}},
       "execute internal event at state: 0, CBizTestMachine::?\n"
       "execute internal event at state: 0, CBizTestMachine::?\n"
       "execute internal event at state: 0, CBizTestMachine::?\n"
       "execute internal event at state: 0, CBizTestMachine::?\n"},
      {"returned id past the table",
       [](CTestMachine &m) { m.script[kStart] = [](intptr_t) { return kIdCount + 1; }; },
       {{kStart, 0}},
       false,
       1,
       {{7, kStart, 0}, {8, kStart, 0}, {4, kIdCount + 1, 0}},
       "call: 0   CBizTestMachine::biz_fa_start\n"
       "return not internal event at state: 1, CBizTestMachine::?\n"},
      {"returned id below -2",
       [](CTestMachine &m) { m.script[kStart] = [](intptr_t) { return -3; }; },
       {{kStart, 0}},
       false,
       1,
       {{7, kStart, 0}, {8, kStart, 0}, {4, -3, 0}},
       nullptr},
      {"stop reaches the end node",
       nullptr,
       {{kStart, 0}, {kEnd, 6}},
       true,
       5,
       {{7, kStart, 0}, {8, kStart, 0}, {7, kLoad, 0}, {8, kLoad, 0}, {7, kEnd, 6}, {8, kEnd, 6}},
       "call: 0   CBizTestMachine::biz_fa_start\n"
       "call: 1   CBizTestMachine::act_load\n"
       "call: 2   CBizTestMachine::biz_fa_end\n"},
  };
  for (const RunCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine per case, so traces and calls start empty and scripts from earlier cases
    // don't leak in.
    CTestMachine machine(BIZ_FA_LOG_CONSOLE);
    if (c.script) c.script(machine);
    // Capture starts only now, so the construction's output is not part of the compared text.
    testing::internal::CaptureStdout();
    bool result = false;
    for (const auto &[id, param] : c.posts) result = machine.fa().PostEvent(id, param);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.last_result);
    EXPECT_EQ(machine.fa().GetCurNode(), c.node);
    // Whatever the outcome, no event is current once PostEvent returns.
    EXPECT_EQ(machine.fa().GetCurEvent(), 0);
    EXPECT_EQ(machine.Traces(), c.traces);
    if (c.console) {
      EXPECT_EQ(console, c.console);
    }
  }
}

TEST_F(BizFARunnerTest, HandlersSeeTheStartingEventAndBothNodes) {
  std::vector<int> last_seen;
  // Records GetLastEvent while load's handler runs; it still reports kStart, and kLoad is reported
  // only after the chain.
  machine_.script[kLoad] = [&](intptr_t) {
    last_seen.push_back(machine_.fa().GetLastEvent());
    return 0;
  };
  ASSERT_TRUE(machine_.fa().PostEvent(kStart, 42));
  const std::vector<CallRec> calls = machine_.Calls();
  // Exactly start's and load's handlers ran, and the chain came to rest at node 2.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, kStart);
  EXPECT_EQ(calls[1].id, kLoad);
  for (const CallRec &call : calls) {
    EXPECT_EQ(call.param, 42);  // every handler gets the starting event's param
    EXPECT_EQ(call.thread, plat::CurrentThreadId());
    EXPECT_EQ(call.first[0], kStart);  // not the intermediate id
    EXPECT_EQ(call.first[1], 42);
  }
  // During a handler the machine is still at the from-node.
  EXPECT_EQ(calls[0].cur_node, 0);
  EXPECT_EQ(calls[0].target_node, 1);
  EXPECT_EQ(calls[1].cur_node, 1);
  EXPECT_EQ(calls[1].target_node, 2);
  EXPECT_EQ(last_seen, std::vector<int>{kStart});
  EXPECT_EQ(machine_.fa().GetLastEvent(), kLoad);
  intptr_t first[2] = {0, 0};
  // GetFirstEvent fills the caller's array and returns the same pointer.
  EXPECT_EQ(machine_.fa().GetFirstEvent(first), first);
  EXPECT_EQ(first[0], kStart);
  EXPECT_EQ(first[1], 42);
}

TEST_F(BizFARunnerTest, AnIllegalEventLeavesTheFirstEventAlone) {
  ASSERT_TRUE(machine_.fa().PostEvent(kStart, 8));
  // The refused post must not replace the first event (kStart, 8) with (kStart, 9).
  EXPECT_FALSE(machine_.fa().PostEvent(kStart, 9));  // illegal at node 2
  intptr_t first[2] = {0, 0};
  machine_.fa().GetFirstEvent(first);
  EXPECT_EQ(first[0], kStart);
  EXPECT_EQ(first[1], 8);
}

// ---------------------------------------------------------------------------
// Queueing

std::vector<std::pair<int, intptr_t>> CallOrder(CTestMachine &m) {
  // Reduces the recorded calls to (id, param) pairs so orders compare directly.
  std::vector<std::pair<int, intptr_t>> order;
  for (const CallRec &c : m.Calls()) order.emplace_back(c.id, c.param);
  return order;
}

TEST_F(BizFARunnerTest, QueuedEventsRunInOrderWithTheNextPost) {
  ASSERT_TRUE(machine_.Start());
  // Start leaves node 2. The queued go and poke each lead to node 1 and return load back to node
  // 2; then the posted kEnd leads to 5. Each chain carries its own event's param.
  machine_.script[kGo] = [](intptr_t) { return kLoad; };
  machine_.script[kPoke] = [](intptr_t) { return kLoad; };
  EXPECT_TRUE(machine_.fa().QueueEvent(kGo, 1));
  EXPECT_TRUE(machine_.fa().QueueEvent(kPoke, 2));
  EXPECT_EQ(machine_.Calls().size(), 2u);  // queueing runs nothing
  EXPECT_TRUE(machine_.fa().PostEvent(kEnd, 3));
  const std::vector<std::pair<int, intptr_t>> expected = {
      {kStart, 0}, {kLoad, 0}, {kGo, 1}, {kLoad, 1}, {kPoke, 2}, {kLoad, 2}, {kEnd, 3}};
  EXPECT_EQ(CallOrder(machine_), expected);
  EXPECT_EQ(machine_.fa().GetCurNode(), 5);
}

TEST_F(BizFARunnerTest, AFailedEventDoesNotStopTheNext) {
  ASSERT_TRUE(machine_.Start());
  machine_.script[kGo] = [](intptr_t) { return kLoad; };
  // Start's four traces come first, so this refused queued event becomes the trace at index 4.
  machine_.fa().QueueEvent(kStart, 1);  // illegal at node 2
  // The post reports false although kGo's own chain below runs to node 2.
  EXPECT_FALSE(machine_.fa().PostEvent(kGo, 2));
  const std::vector<std::pair<int, intptr_t>> expected = {
      {kStart, 0}, {kLoad, 0}, {kGo, 2}, {kLoad, 2}};
  EXPECT_EQ(CallOrder(machine_), expected);
  const std::vector<TraceRec> traces = machine_.Traces();
  ASSERT_GE(traces.size(), 5u);
  EXPECT_EQ(traces[4], (TraceRec{1, kStart, 1}));
  EXPECT_EQ(machine_.fa().GetCurNode(), 2);
}

TEST_F(BizFARunnerTest, AnInternalIdAtTheHeadHoldsTheQueueUntilTheNextPost) {
  ASSERT_TRUE(machine_.Start());
  machine_.script[kGo] = [](intptr_t) { return kLoad; };
  machine_.script[kPoke] = [](intptr_t) { return kLoad; };
  // A queued internal id at the head is refused with a code-3 trace and is not called later. The
  // queued go and the posted poke both stay pending until the kEnd post runs them in order.
  machine_.fa().QueueEvent(kLoad, 1);
  machine_.fa().QueueEvent(kGo, 2);
  EXPECT_FALSE(machine_.fa().PostEvent(kPoke, 3));
  EXPECT_EQ(machine_.Calls().size(), 2u);  // go and poke still wait
  EXPECT_EQ(machine_.Traces().back(), (TraceRec{3, kLoad, 1}));
  EXPECT_TRUE(machine_.fa().PostEvent(kEnd, 4));
  const std::vector<std::pair<int, intptr_t>> expected = {
      {kStart, 0}, {kLoad, 0}, {kGo, 2}, {kLoad, 2}, {kPoke, 3}, {kLoad, 3}, {kEnd, 4}};
  EXPECT_EQ(CallOrder(machine_), expected);
}

TEST_F(BizFARunnerTest, APostFromAHandlerRunsAfterTheChainOnTheSameThread) {
  int posts_left = 1;
  std::vector<bool> inner_results;
  // posts_left lets only the first load post, so the load reached from kGo's chain does not post
  // again.
  machine_.script[kLoad] = [&](intptr_t) {
    if (posts_left-- > 0) inner_results.push_back(machine_.fa().PostEvent(kGo, 77));
    return 0;
  };
  machine_.script[kGo] = [](intptr_t) { return kLoad; };
  EXPECT_TRUE(machine_.fa().PostEvent(kStart, 1));
  // The inner post returns false, yet kGo then runs with param 77 after the outer chain ends, as a
  // chain of its own.
  EXPECT_EQ(inner_results, std::vector<bool>{false});
  const std::vector<std::pair<int, intptr_t>> expected = {
      {kStart, 1}, {kLoad, 1}, {kGo, 77}, {kLoad, 77}};
  EXPECT_EQ(CallOrder(machine_), expected);
  for (const CallRec &call : machine_.Calls()) EXPECT_EQ(call.thread, plat::CurrentThreadId());
  // The queued post started a chain of its own.
  EXPECT_EQ(machine_.Calls()[3].first[0], kGo);
  EXPECT_EQ(machine_.fa().GetCurNode(), 2);
  // No handler ran while another was still running.
  EXPECT_FALSE(machine_.overlapped.load());
}

TEST_F(BizFARunnerTest, APostFromAnotherThreadWaitsForTheWholeChain) {
  ASSERT_TRUE(machine_.Start());
  std::atomic<bool> in_handler{false};
  std::atomic<bool> about_to_post{false};
  std::atomic<bool> chain_done{false};
  std::atomic<bool> second_result{false};
  // Holds kGo's chain open until the second thread is about to post, then sleeps so that its
  // PostEvent is issued while the chain is still running.
  machine_.script[kGo] = [&](intptr_t) {
    in_handler = true;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return about_to_post.load(); }));
    // Give the second thread time to reach the lock while the chain runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return kLoad;
  };
  machine_.script[kPoke] = [&](intptr_t) {
    // Poke's handler must find that load with param 1, the end of the first chain, already ran.
    EXPECT_TRUE(chain_done.load());
    return kLoad;
  };
  int load_calls = 0;
  machine_.script[kLoad] = [&](intptr_t param) {
    // Start's load has param 0, so only the load of kGo's chain sets chain_done.
    if (param == 1 && ++load_calls == 1) chain_done = true;
    return 0;
  };
  pid_t second_thread = 0;
  std::thread second([&] {
    second_thread = plat::CurrentThreadId();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return in_handler.load(); }));
    about_to_post = true;
    second_result = machine_.fa().PostEvent(kPoke, 2);
  });
  EXPECT_TRUE(machine_.fa().PostEvent(kGo, 1));
  second.join();
  EXPECT_TRUE(second_result.load());
  const std::vector<CallRec> calls = machine_.Calls();
  ASSERT_EQ(calls.size(), 6u);
  // Poke and its load run on the poster's own thread, after the whole kGo chain.
  const int ids[] = {kStart, kLoad, kGo, kLoad, kPoke, kLoad};
  const pid_t threads[] = {plat::CurrentThreadId(), plat::CurrentThreadId(),
                           plat::CurrentThreadId(), plat::CurrentThreadId(),
                           second_thread,           second_thread};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].id, ids[i]) << i;
    EXPECT_EQ(calls[i].thread, threads[i]) << i;
  }
  EXPECT_FALSE(machine_.overlapped.load());
}

TEST_F(BizFARunnerTest, EventsPostedBeforeTheOwnerIsSetWaitForIt) {
  CBizFALock lock;
  auto runner = std::make_unique<CBizFAAutomaton>(&kDesc, kHandlers, lock);
  // Without an owner the post reports false and no handler runs.
  EXPECT_FALSE(runner->PostEvent(kStart, 0));
  EXPECT_TRUE(machine_.Calls().empty());
  runner->SetOwner(&machine_);
  // Setting the owner lets the next post run the pending kStart chain first, then kEnd, ending at
  // node 5.
  EXPECT_TRUE(runner->PostEvent(kEnd, 0));
  const std::vector<std::pair<int, intptr_t>> expected = {{kStart, 0}, {kLoad, 0}, {kEnd, 0}};
  EXPECT_EQ(CallOrder(machine_), expected);
  EXPECT_EQ(runner->GetCurNode(), 5);
  runner.reset();
  // After the runner is destroyed, its separate lock is left with no owner.
  EXPECT_EQ(lock.Section().Core().Owner(), 0);
}

// ---------------------------------------------------------------------------
// Lock and Unlock

TEST_F(BizFARunnerTest, LockAndUnlockCountIntoTheMachineLock) {
  plat::CsCore &core = machine_.MachineLock().Section().Core();
  // Lock returns the core's stat; last_line reads -1 after this Lock.
  plat::LockStat *stat = machine_.fa().Lock();
  ASSERT_EQ(stat, &core.Stat());
  EXPECT_EQ(stat->last_line.load(), -1);
  EXPECT_EQ(machine_.Lock(), stat);  // the machine's Lock enters the same section
  // Read with both Locks held: the automaton's and the machine's.
  const int entries = stat->entries.load();
  std::atomic<int> other_entered{-1};
  // Tries the core from a new, joined thread and reports 1 when it got in, leaving again at once.
  auto try_from_other_thread = [&] {
    std::thread([&] {
      const bool entered = core.TryEnter();
      if (entered) core.Leave();
      other_entered = entered ? 1 : 0;
    }).join();
    return other_entered.load();
  };
  EXPECT_EQ(try_from_other_thread(), 0);
  machine_.Unlock();
  // Two Locks need two Unlocks; after one, other threads are still kept out.
  EXPECT_EQ(try_from_other_thread(), 0);  // still held once
  machine_.fa().Unlock();
  EXPECT_EQ(stat->last_line.load(), 0);
  EXPECT_EQ(core.Owner(), 0);
  EXPECT_EQ(try_from_other_thread(), 1);
  // An Unlock without a Lock leaves the section alone.
  machine_.fa().Unlock();
  // The unmatched Unlock leaves the entries count as it was read with both Locks held, and the
  // owner at 0.
  EXPECT_EQ(stat->entries.load(), entries);
  EXPECT_EQ(core.Owner(), 0);
}

TEST_F(BizFARunnerTest, UnlockFromAnotherThreadDoesNotLeave) {
  machine_.fa().Lock();
  // An Unlock on a thread that does not hold the lock does not release it; only the owning
  // thread's Unlock frees it.
  std::thread([&] { machine_.fa().Unlock(); }).join();
  EXPECT_EQ(machine_.MachineLock().Section().Core().Owner(), plat::CurrentThreadId());
  machine_.fa().Unlock();
  EXPECT_EQ(machine_.MachineLock().Section().Core().Owner(), 0);
}

}  // namespace
}  // namespace bizfa_runner_test
