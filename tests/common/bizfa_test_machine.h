// A small machine declared as tables, for the runner and machine-base tests.
//
//   node 0 (start) --start--> 1
//   node 1 (internal only): load, check -> 2; fail, retry -> 3   (ok falls between)
//   node 2 (waits): end -> 5; go, poke -> 1; ok -> 4
//   node 3 (internal only): load -> 2
//   node 4 (waits): end -> 5; go -> 1
//   node 5 (end)
//
// Each test scripts the handlers (what they return, what they post or queue,
// what they wait for); without a script the start handler returns load and
// every other one returns 0, so Start rests at node 2 and Stop ends at node 5.
// The machine records every trace, every handler call with its thread and
// the runner's nodes at that moment, and OnLog's texts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/bizfa_base.h"
#include "platform/thread.h"
#include "strova_root.h"
#include "temp_dir.h"
#include "test_clock.h"

namespace bizfa_test {

enum : int {
  kStart = 1,  // external
  kEnd = 2,    // external
  kGo = 3,     // external
  kPoke = 4,   // external
  kLoad = 5,   // internal from here on
  kCheck = 6,
  kOk = 7,
  kFail = 8,
  kRetry = 9,
  kIdCount = 9,
};

inline constexpr BizFAState kStates[] = {
    {kStart, "biz_fa_start", BIZ_FA_EXTERNAL}, {kEnd, "biz_fa_end", BIZ_FA_EXTERNAL},
    {kGo, "ev_go", BIZ_FA_EXTERNAL},           {kPoke, "ev_poke", BIZ_FA_EXTERNAL},
    {kLoad, "act_load", BIZ_FA_INTERNAL},      {kCheck, "act_check", BIZ_FA_INTERNAL},
    {kOk, "res_ok", BIZ_FA_INTERNAL},          {kFail, "res_fail", BIZ_FA_INTERNAL},
    {kRetry, "res_retry", BIZ_FA_INTERNAL},
};

inline constexpr BizFANode kNodes[] = {
    {0, BIZ_FA_NODE_START}, {1, BIZ_FA_NODE_PLAIN}, {2, BIZ_FA_NODE_PLAIN},
    {3, BIZ_FA_NODE_PLAIN}, {4, BIZ_FA_NODE_PLAIN}, {5, BIZ_FA_NODE_END},
};

inline constexpr BizFAEdge kEdges[] = {
    {0, kStart, kStart, 1}, {1, kLoad, kCheck, 2}, {1, kFail, kRetry, 3},
    {2, kEnd, kEnd, 5},     {2, kGo, kPoke, 1},    {2, kOk, kOk, 4},
    {3, kLoad, kLoad, 2},   {4, kEnd, kEnd, 5},    {4, kGo, kGo, 1},
};

inline constexpr BizFADesc kDesc = {
    "CBizTestMachine", 0,      kStart, kEnd,   kStates,
    kIdCount,          kNodes, 6,      kEdges, static_cast<int>(std::size(kEdges)),
};

struct TraceRec {
  int code;
  int a;
  intptr_t b;
  bool operator==(const TraceRec &) const = default;
};

struct CallRec {
  int id;
  intptr_t param;
  pid_t thread;
  int cur_node;       // GetCurNode during the handler
  int target_node;    // GetTargetNode during the handler
  intptr_t first[2];  // GetFirstEvent during the handler
};

class CTestMachine : public CBizFASaveAct {
 public:
  inline static std::atomic<int> destroyed{0};

  // desc: kDesc or a copy of it with other texts (the handlers are kDesc's).
  explicit CTestMachine(int log_mode = 0, const char *class_name = "CBizTestMachine",
                        const BizFADesc *desc = &kDesc);
  ~CTestMachine() override { destroyed.fetch_add(1); }

  int Destroy() override {
    // Destroy must run with the machine lock free.
    lock_free_at_destroy = MachineLock().Section().Core().Owner() == 0;
    delete this;
    return 0;
  }
  bool OnBizMsg(IBizFAMachine *sender, int msg, void *, int) override {
    std::lock_guard lock(mutex_);
    messages_.push_back({sender, msg});
    return false;
  }
  IBizFAAutomaton *GetAutomaton() override { return &fa_; }
  CBizFAAutomaton &fa() { return fa_; }

  void Trace(int code, int a, intptr_t b) override {
    {
      std::lock_guard lock(mutex_);
      traces_.push_back({code, a, b});
    }
    CBizFASaveAct::Trace(code, a, b);
  }
  void OnLog(const char *text) override {
    std::lock_guard lock(mutex_);
    logged_.emplace_back(text);
  }

  std::vector<TraceRec> Traces() {
    std::lock_guard lock(mutex_);
    return traces_;
  }
  std::vector<CallRec> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(mutex_);
    return logged_;
  }
  std::vector<std::pair<IBizFAMachine *, int>> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // The script of id's handler; unset, the default result.
  std::function<int(intptr_t param)> script[kIdCount + 1];
  // Set when two handlers ever ran at once.
  std::atomic<bool> overlapped{false};
  inline static std::atomic<bool> lock_free_at_destroy{false};

  template <int Id>
  int Handle(intptr_t param) {
    if (active_.fetch_add(1) != 0) overlapped = true;
    CallRec rec{Id, param, plat::CurrentThreadId(), fa_.GetCurNode(), fa_.GetTargetNode(), {}};
    fa_.GetFirstEvent(rec.first);
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(rec);
    }
    const int result = script[Id] ? script[Id](param) : (Id == kStart ? kLoad : 0);
    active_.fetch_sub(1);
    return result;
  }

 private:
  CBizFAAutomaton fa_;
  std::atomic<int> active_{0};
  std::mutex mutex_;
  std::vector<TraceRec> traces_;
  std::vector<CallRec> calls_;
  std::vector<std::string> logged_;
  std::vector<std::pair<IBizFAMachine *, int>> messages_;
};

inline constexpr BizFAHandler kHandlers[] = {
    BizFAHandlerOf<&CTestMachine::Handle<1>>, BizFAHandlerOf<&CTestMachine::Handle<2>>,
    BizFAHandlerOf<&CTestMachine::Handle<3>>, BizFAHandlerOf<&CTestMachine::Handle<4>>,
    BizFAHandlerOf<&CTestMachine::Handle<5>>, BizFAHandlerOf<&CTestMachine::Handle<6>>,
    BizFAHandlerOf<&CTestMachine::Handle<7>>, BizFAHandlerOf<&CTestMachine::Handle<8>>,
    BizFAHandlerOf<&CTestMachine::Handle<9>>,
};

inline CTestMachine::CTestMachine(int log_mode, const char *class_name, const BizFADesc *desc)
    : CBizFASaveAct(class_name, desc, log_mode), fa_(desc, kHandlers, MachineLock()) {
  fa_.SetOwner(this);
}

// Every test in its own folder, with a root on the test clock (so the time
// text is "11-14 22:13:20") whose frame the machines use.
class BizFATest : public testsupport::TempDirTest {
 protected:
  BizFATest() { InitBizFA(&root_); }

  testsupport::OwnedTestClock owned_ = testsupport::MakeTestClock();
  testsupport::TestClock *const clock_ = owned_.clock;
  CStrovaRoot root_{std::move(owned_.owner)};
};

}  // namespace bizfa_test
