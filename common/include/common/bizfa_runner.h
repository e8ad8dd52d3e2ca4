// BizFA state machines declared as static tables, and the runner every
// machine embeds.
//
// A machine is a descriptor (state, node and edge tables) plus a handler
// table. An "id" names a row of the state table; the same numbers serve as
// events posted from outside, as actions whose handlers do the work and as
// results returned by handlers. A "node" is a position in the graph.
//
// The runner takes an event, finds the edge of the current node that accepts
// it, calls the id's handler on the owning machine, moves to the edge's target
// node and keeps going with the id the handler returned, until a handler
// returns 0 or a step goes wrong. Every step is reported to the owner as a
// trace code. Posts are serialised by the machine's lock, which the poster
// holds for the whole run: a chain runs entirely on the thread whose post
// found the runner idle, and a post made meanwhile (a handler's own post
// included) only queues its event for that thread to run afterwards.
//
// Ids and nodes index the tables directly; ids outside the state table are
// judged as lacking every flag, so a bad post or a bad handler result is
// traced rather than read past the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/critical_section.h"

class CBizFABase;

// State row flags.
enum : int {
  BIZ_FA_EXTERNAL = 1,  // may be posted from outside
  BIZ_FA_INTERNAL = 2,  // may be returned by a handler
};

// Node kinds.
enum : int { BIZ_FA_NODE_PLAIN = 0, BIZ_FA_NODE_START = 1, BIZ_FA_NODE_END = 2 };

// Runner status.
enum : int { BIZ_FA_IDLE = 64, BIZ_FA_BUSY = 65, BIZ_FA_CLOSED = 66 };

// The ids the machines of the system post from Start and Stop.
enum : int { biz_fa_start = 1, biz_fa_end = 2 };

// Trace codes. The runner raises all but 6, which only the trace sink formats.
// 1-5 are errors, 7 and 8 progress.
enum : int {
  BIZ_FA_TRACE_ILLEGAL_EVENT = 1,        // a: the id, b: param
  BIZ_FA_TRACE_INVALID_RETURN = 2,       // a: -1 or -2, b: param
  BIZ_FA_TRACE_INTERNAL_EVENT = 3,       // a: the posted id, b: param
  BIZ_FA_TRACE_RETURN_NOT_INTERNAL = 4,  // a: the returned id, b: param
  BIZ_FA_TRACE_STOP_AT_INTERNAL = 5,     // a: the id whose handler returned 0, b: the node left
  BIZ_FA_TRACE_OVERLAPPED = 6,           // a: the invoking id
  BIZ_FA_TRACE_CALL = 7,                 // a: the id, b: param
  BIZ_FA_TRACE_RETURN = 8,               // a: the id that ran, b: param
};

// Row of id n is row n - 1: ids run from 1 without gaps.
struct BizFAState {
  int id;
  const char *name;
  int flags;
};

// Row n describes node n: nodes run from 0 without gaps.
struct BizFANode {
  int node;
  int kind;
};

// From from_node, any id in [id_low, id_high] leads to to_node. Rows are
// sorted by from_node, then by id_low; ranges of one node do not overlap.
struct BizFAEdge {
  int from_node;
  int id_low;
  int id_high;
  int to_node;
};

// The static description of one machine class.
struct BizFADesc {
  const char *class_name;  // used in trace texts and log file names
  intptr_t reserved;       // 0 in the system's machines
  int start_id;            // posted by Start
  int end_id;              // posted by Stop
  const BizFAState *states;
  int state_count;
  const BizFANode *nodes;
  int node_count;
  const BizFAEdge *edges;
  int edge_count;
};

// One handler-table entry, indexed by id - 1: runs the id's action on the
// owning machine with the param of the event that started the chain and
// returns the next id (0: stop and wait; -1, -2: error; else an internal id).
using BizFAHandler = int (*)(CBizFABase *owner, intptr_t param);

namespace bizfa_detail {
template <class>
struct MemberOf;
template <class M>
struct MemberOf<int (M::*)(intptr_t)> {
  using type = M;
};
template <auto Fn>
int CallMember(CBizFABase *owner, intptr_t param) {
  using Machine = typename MemberOf<decltype(Fn)>::type;
  return (static_cast<Machine *>(owner)->*Fn)(param);
}
}  // namespace bizfa_detail

// The entry for a member function `int Machine::Handler(intptr_t)` of a
// machine class derived from CBizFABase:
//   static const BizFAHandler kHandlers[] = {BizFAHandlerOf<&CMyMachine::OnStart>, ...};
template <auto Fn>
inline constexpr BizFAHandler BizFAHandlerOf = &bizfa_detail::CallMember<Fn>;

// The flags of id's state row; 0 for an id outside the table.
int BizFAStateFlags(const BizFADesc *desc, int id);
// The name of id's state row; "?" for an id outside the table.
const char *BizFAStateName(const BizFADesc *desc, int id);
// The kind of node n; BIZ_FA_NODE_PLAIN for a node outside the table.
int BizFANodeKind(const BizFADesc *desc, int node);
// The edge of node that accepts id, or null: the first row of the node whose
// id_high is at least the id, unless a row whose id_low exceeds the id comes
// first.
const BizFAEdge *BizFAFindEdge(const BizFADesc *desc, int node, int id);
// True when some edge of node accepts an external id: a machine may rest there.
bool BizFAIsWaitNode(const BizFADesc *desc, int node);

// Checks a machine's tables as the runner relies on them: ids equal their row
// plus 1, nodes run 0..n-1 without gaps, edges are sorted with no overlapping
// ranges in one node, every edge's nodes and ids lie inside the tables, the
// start and end ids are external, and (when handlers is given) every id has a
// handler. False with the first fault described in *problem.
bool BizFACheckDesc(const BizFADesc *desc, const BizFAHandler *handlers, std::string *problem);

// The node rows of a machine whose node 0 starts, whose last node ends and
// whose other nodes are plain.
template <int Count>
struct BizFALinearNodes {
  BizFANode rows[Count];
};
template <int Count>
constexpr BizFALinearNodes<Count> MakeBizFALinearNodes() {
  BizFALinearNodes<Count> table{};
  for (int n = 0; n < Count; ++n) table.rows[n] = {n, BIZ_FA_NODE_PLAIN};
  table.rows[0].kind = BIZ_FA_NODE_START;
  table.rows[Count - 1].kind = BIZ_FA_NODE_END;
  return table;
}

// A result handler's map: the id the node its edge led to accepts next (0
// stops there).
struct BizFANodeNext {
  int node;
  int next;
};
// The next id of node; -2, an invalid return, for a node the map lacks.
template <size_t N>
constexpr int BizFANextOf(const BizFANodeNext (&map)[N], int node) {
  for (const BizFANodeNext &row : map) {
    if (row.node == node) return row.next;
  }
  return -2;
}

// A machine's named lock: the foundation's re-entrant section, plus the
// guards of Lock calls not yet matched by Unlock, so the two calls may sit in
// different scopes and still count into the section's LockStat.
class CBizFALock {
 public:
  CBizFALock() = default;
  CBizFALock(const CBizFALock &) = delete;
  CBizFALock &operator=(const CBizFALock &) = delete;

  plat::CriticalSection &Section() { return cs_; }
  // Enters with line -1; the section's statistics.
  plat::LockStat *Lock();
  // Leaves one Lock of the calling thread (last line 0 first, then the
  // section); nothing when the caller does not hold it.
  void Unlock();

 private:
  plat::CriticalSection cs_;
  std::vector<std::unique_ptr<plat::CsGuard>> open_;  // changed only by the holder
};

// Operations are declared in slot order.
class IBizFAAutomaton {
 public:
  virtual ~IBizFAAutomaton() = default;
  // Queues the event and runs the queue: true when every chain run ended
  // normally; false when one failed or when a running chain (or a closed
  // runner) kept the event queued for later.
  virtual bool PostEvent(int id, intptr_t param) = 0;
  // Queues the event to run with the next PostEvent; always true.
  virtual bool QueueEvent(int id, intptr_t param) = 0;
  // Read without the lock.
  virtual int GetCurNode() = 0;
  // The id being executed, 0 when idle; read without the lock.
  virtual int GetCurEvent() = 0;
  // The id of the last handler that ran.
  virtual int GetLastEvent() = 0;
  // out[0] := the id that started the current (or last) chain, out[1] := its
  // param; returns out.
  virtual intptr_t *GetFirstEvent(intptr_t out[2]) = 0;
  virtual const BizFADesc *GetDesc() = 0;
  virtual plat::LockStat *Lock() = 0;
  virtual void Unlock() = 0;
};

class CBizFAAutomaton final : public IBizFAAutomaton {
 public:
  // desc and handlers are static tables; the lock is the machine's and must
  // outlive the runner.
  CBizFAAutomaton(const BizFADesc *desc, const BizFAHandler *handlers, CBizFALock &lock);
  // Closes the runner: later posts only queue and fail.
  ~CBizFAAutomaton() override;
  CBizFAAutomaton(const CBizFAAutomaton &) = delete;
  CBizFAAutomaton &operator=(const CBizFAAutomaton &) = delete;

  bool PostEvent(int id, intptr_t param) override;
  bool QueueEvent(int id, intptr_t param) override;
  int GetCurNode() override { return cur_node_.load(std::memory_order_acquire); }
  int GetCurEvent() override { return cur_id_.load(std::memory_order_acquire); }
  int GetLastEvent() override;
  intptr_t *GetFirstEvent(intptr_t out[2]) override;
  const BizFADesc *GetDesc() override { return desc_; }
  plat::LockStat *Lock() override { return lock_.Lock(); }
  void Unlock() override { lock_.Unlock(); }

  // The node the running edge leads to (the handlers' next step depends on
  // it); during a handler GetCurNode is still the edge's from-node.
  int GetTargetNode();
  // The machine that receives the traces and on which handlers run; set by
  // the machine once it is constructed. Events posted before only queue.
  void SetOwner(CBizFABase *owner);

 private:
  // Runs one event's chain; false when it ended in an error.
  bool RunChain(int id, intptr_t param);

  const BizFADesc *const desc_;
  CBizFABase *owner_ = nullptr;
  const BizFAHandler *const handlers_;
  std::atomic<int> cur_node_{0};
  int target_node_ = 0;
  std::atomic<int> cur_id_{0};
  int last_id_ = 0;
  int first_id_ = 0;
  intptr_t first_param_ = 0;
  int status_ = BIZ_FA_IDLE;
  std::deque<std::pair<int, intptr_t>> queue_;
  CBizFALock &lock_;
};
