/*
 * Runs a finite automaton described by a BizFADesc table: state ids (numbered from 1) carry flags,
 * names and handlers, nodes are numbered from 0, and edge rows map a node and an id range to a
 * next node. CBizFAAutomaton::PostEvent queues an event and, when the machine is idle, hands each
 * queued external event to RunChain. RunChain walks edges with BizFAFindEdge, calls handlers and
 * follows the internal ids they return until a handler returns 0. Every step reports through the
 * owner's Trace, under the machine lock held by CBizFALock.
 */
#include "common/bizfa_runner.h"

#include <algorithm>

#include "common/bizfa_base.h"
#include "platform/thread.h"

namespace {

// Id n lives in row n - 1; ids below 1 or past state_count give null, so callers fall back to
// flags 0 or the name "?".
const BizFAState *StateRow(const BizFADesc *desc, int id) {
  if (!desc || !desc->states || id < 1 || id > desc->state_count) return nullptr;
  return &desc->states[id - 1];
}

bool HasFlag(const BizFADesc *desc, int id, int flag) {
  return (BizFAStateFlags(desc, id) & flag) != 0;
}

}  // namespace

int BizFAStateFlags(const BizFADesc *desc, int id) {
  const BizFAState *row = StateRow(desc, id);
  return row ? row->flags : 0;
}

const char *BizFAStateName(const BizFADesc *desc, int id) {
  const BizFAState *row = StateRow(desc, id);
  return row && row->name ? row->name : "?";
}

// Unlike states, nodes are indexed from 0, and any node outside the table counts as
// BIZ_FA_NODE_PLAIN.
int BizFANodeKind(const BizFADesc *desc, int node) {
  if (!desc || !desc->nodes || node < 0 || node >= desc->node_count) return BIZ_FA_NODE_PLAIN;
  return desc->nodes[node].kind;
}

namespace {

// The edge rows of one node.
std::pair<const BizFAEdge *, const BizFAEdge *> NodeEdges(const BizFADesc *desc, int node) {
  // equal_range needs the edge rows sorted by from_node, as BizFACheckDesc demands; unsorted
  // tables give wrong or empty spans.
  if (!desc || !desc->edges || desc->edge_count <= 0) return {nullptr, nullptr};
  const BizFAEdge *first = desc->edges;
  const BizFAEdge *last = first + desc->edge_count;
  struct ByNode {
    bool operator()(const BizFAEdge &e, int n) const { return e.from_node < n; }
    bool operator()(int n, const BizFAEdge &e) const { return n < e.from_node; }
  };
  // The two call forms let equal_range compare a row with a bare node number in either order.
  return std::equal_range(first, last, node, ByNode{});
}

}  // namespace

// Within one node the ranges ascend without overlap, so the first row starting above id ends the
// search: with rows [1,3] and [5,7], id 4 stops at the second row and gives null, while id 6
// matches it.
const BizFAEdge *BizFAFindEdge(const BizFADesc *desc, int node, int id) {
  auto [row, end] = NodeEdges(desc, node);
  for (; row != end; ++row) {
    if (row->id_low > id) return nullptr;
    if (row->id_high >= id) return row;
  }
  return nullptr;
}

// A node waits for outside input when any id its rows accept is flagged external; RunChain treats
// reaching such a node as a proper stop.
bool BizFAIsWaitNode(const BizFADesc *desc, int node) {
  auto [row, end] = NodeEdges(desc, node);
  for (; row != end; ++row) {
    for (int id = std::max(row->id_low, 1); id <= row->id_high; ++id) {
      if (HasFlag(desc, id, BIZ_FA_EXTERNAL)) return true;
    }
  }
  return false;
}

// Checks the order and ranges the lookups above rely on and stores the first problem found;
// handlers is optional and, when given, is indexed like the state rows.
bool BizFACheckDesc(const BizFADesc *desc, const BizFAHandler *handlers, std::string *problem) {
  auto fail = [problem](std::string text) {
    if (problem) *problem = std::move(text);
    return false;
  };
  if (!desc || !desc->class_name) return fail("no descriptor or class name");
  if (desc->state_count <= 0 || !desc->states) return fail("no state table");
  if (desc->node_count <= 0 || !desc->nodes) return fail("no node table");
  if (desc->edge_count < 0 || (desc->edge_count > 0 && !desc->edges)) return fail("no edge table");
  for (int i = 0; i < desc->state_count; ++i) {
    const BizFAState &s = desc->states[i];
    if (s.id != i + 1)
      return fail("state row " + std::to_string(i) + " has id " + std::to_string(s.id));
    if (!s.name) return fail("state " + std::to_string(s.id) + " has no name");
    if (handlers && !handlers[i]) return fail("state " + std::to_string(s.id) + " has no handler");
  }
  for (int i = 0; i < desc->node_count; ++i) {
    const BizFANode &n = desc->nodes[i];
    if (n.node != i)
      return fail("node row " + std::to_string(i) + " has node " + std::to_string(n.node));
    if (n.kind < BIZ_FA_NODE_PLAIN || n.kind > BIZ_FA_NODE_END) {
      return fail("node " + std::to_string(i) + " has kind " + std::to_string(n.kind));
    }
  }
  for (int id : {desc->start_id, desc->end_id}) {
    if (!HasFlag(desc, id, BIZ_FA_EXTERNAL)) {
      return fail("start or end id " + std::to_string(id) + " is not external");
    }
  }
  for (int i = 0; i < desc->edge_count; ++i) {
    const BizFAEdge &e = desc->edges[i];
    const std::string row = "edge row " + std::to_string(i);
    if (e.from_node < 0 || e.from_node >= desc->node_count)
      return fail(row + ": from_node outside");
    if (e.to_node < 0 || e.to_node >= desc->node_count) return fail(row + ": to_node outside");
    if (e.id_low < 1 || e.id_high > desc->state_count || e.id_low > e.id_high) {
      return fail(row + ": id range outside the states or reversed");
    }
    if (i == 0) continue;
    const BizFAEdge &prev = desc->edges[i - 1];
    if (prev.from_node > e.from_node) return fail(row + ": not sorted by from_node");
    // Equal from_node rows must have strictly ascending, disjoint ranges, which is what lets
    // BizFAFindEdge return early.
    if (prev.from_node == e.from_node && prev.id_high >= e.id_low) {
      return fail(row + ": range unsorted or overlapping the row before");
    }
  }
  return true;
}

// ---------------------------------------------------------------------------

plat::LockStat *CBizFALock::Lock() {
  // Each call keeps its own heap guard on a stack, so nested Lock calls are undone one Unlock at a
  // time, newest first.
  auto guard = std::make_unique<plat::CsGuard>(cs_, -1);
  open_.push_back(std::move(guard));
  return &cs_.Core().Stat();
}

void CBizFALock::Unlock() {
  // Another thread's call, or one without a matching Lock, is ignored rather than releasing a
  // section this thread does not hold.
  if (cs_.Core().Owner() != plat::CurrentThreadId() || open_.empty()) return;
  std::unique_ptr<plat::CsGuard> guard = std::move(open_.back());
  open_.pop_back();
  // The guard's end writes the last line before it leaves the section.
  guard.reset();
}

// ---------------------------------------------------------------------------

CBizFAAutomaton::CBizFAAutomaton(const BizFADesc *desc, const BizFAHandler *handlers,
                                 CBizFALock &lock)
    : desc_(desc), handlers_(handlers), lock_(lock) {}

CBizFAAutomaton::~CBizFAAutomaton() {
  plat::CsGuard guard(lock_.Section(), -1);
  status_ = BIZ_FA_CLOSED;
  cur_node_.store(0, std::memory_order_release);
  cur_id_.store(0, std::memory_order_release);
  target_node_ = last_id_ = first_id_ = 0;
  first_param_ = 0;
  queue_.clear();
}

void CBizFAAutomaton::SetOwner(CBizFABase *owner) {
  plat::CsGuard guard(lock_.Section(), -1);
  owner_ = owner;
}

bool CBizFAAutomaton::QueueEvent(int id, intptr_t param) {
  plat::CsGuard guard(lock_.Section(), -1);
  queue_.emplace_back(id, param);
  return true;
}

int CBizFAAutomaton::GetLastEvent() {
  plat::CsGuard guard(lock_.Section(), -1);
  return last_id_;
}

int CBizFAAutomaton::GetTargetNode() {
  plat::CsGuard guard(lock_.Section(), -1);
  return target_node_;
}

intptr_t *CBizFAAutomaton::GetFirstEvent(intptr_t out[2]) {
  plat::CsGuard guard(lock_.Section(), -1);
  out[0] = first_id_;
  out[1] = first_param_;
  return out;
}

bool CBizFAAutomaton::PostEvent(int id, intptr_t param) {
  // Re-entrant: posters that already hold the machine lock see no change.
  plat::CsGuard guard(lock_.Section(), -1);
  queue_.emplace_back(id, param);
  bool result = true;
  // Events posted by handlers during a chain stay queued and are run here after the current one,
  // in order.
  while (!queue_.empty()) {
    // A running chain (this thread's, when a handler posts) takes the event
    // up when it ends.
    if (status_ != BIZ_FA_IDLE || !owner_) return false;
    const auto [head_id, head_param] = queue_.front();
    status_ = BIZ_FA_BUSY;
    // An internal id posted from outside stops the whole loop with the rest of the queue left in
    // place.
    if (!HasFlag(desc_, head_id, BIZ_FA_EXTERNAL)) {
      owner_->Trace(BIZ_FA_TRACE_INTERNAL_EVENT, head_id, head_param);
      queue_.pop_front();
      status_ = BIZ_FA_IDLE;
      return false;
    }
    // A failed chain still lets later queued events run; only the overall result turns false.
    if (!RunChain(head_id, head_param)) result = false;
    queue_.pop_front();
    status_ = BIZ_FA_IDLE;
    cur_id_.store(0, std::memory_order_release);
  }
  return result;
}

// Example: at node 0, id 2 matches an edge to node 3; its handler returns internal id 5, so the
// loop looks up id 5 from node 3 with the same param; a return of 0 at an end or wait node gives
// true.
bool CBizFAAutomaton::RunChain(int id, intptr_t param) {
  cur_id_.store(id, std::memory_order_release);
  bool first = true;
  for (;;) {
    const int running = cur_id_.load(std::memory_order_relaxed);
    const BizFAEdge *edge =
        BizFAFindEdge(desc_, cur_node_.load(std::memory_order_relaxed), running);
    if (!edge) {
      owner_->Trace(BIZ_FA_TRACE_ILLEGAL_EVENT, running, param);
      return false;
    }
    // Only the event that opened the chain is recorded, for GetFirstEvent and error traces.
    if (first) {
      first_id_ = running;
      first_param_ = param;
      first = false;
    }
    owner_->Trace(BIZ_FA_TRACE_CALL, running, param);
    target_node_ = edge->to_node;
    // A table without a handler for the id counts as a handler that failed.
    const BizFAHandler handler = handlers_ ? handlers_[running - 1] : nullptr;
    const int result = handler ? handler(owner_, param) : -1;
    cur_id_.store(result, std::memory_order_release);
    last_id_ = running;
    owner_->Trace(BIZ_FA_TRACE_RETURN, running, param);
    // The node moves to the edge's target before the result is checked, so a failing handler still
    // leaves the machine at the new node.
    const int left = cur_node_.exchange(target_node_, std::memory_order_acq_rel);
    if (result == -1 || result == -2) {
      owner_->Trace(BIZ_FA_TRACE_INVALID_RETURN, result, param);
      return false;
    }
    if (result != 0) {
      // A nonzero return is taken as the next id, held in cur_id_, and is legal only when flagged
      // internal.
      if (HasFlag(desc_, result, BIZ_FA_INTERNAL)) continue;
      owner_->Trace(BIZ_FA_TRACE_RETURN_NOT_INTERNAL, result, param);
      return false;
    }
    const int reached = target_node_;
    if (BizFANodeKind(desc_, reached) == BIZ_FA_NODE_END || BizFAIsWaitNode(desc_, reached)) {
      return true;
    }
    owner_->Trace(BIZ_FA_TRACE_STOP_AT_INTERNAL, last_id_, left);
    return false;
  }
}
