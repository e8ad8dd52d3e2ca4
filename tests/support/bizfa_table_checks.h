// Checks of a machine's result maps against its tables, shared by the
// machines' table tests.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/bizfa_runner.h"

namespace testsupport {

// The descriptor's counts and class name, start id 1 and end id 2, node 0
// starting, the last node ending and all others plain, ids 1..last_external
// posted from outside and the rest only returned.
inline void ExpectDescShape(const BizFADesc &desc, const char *class_name, int states, int nodes,
                            int edges, int last_external) {
  EXPECT_STREQ(desc.class_name, class_name);
  EXPECT_EQ(desc.reserved, 0);
  EXPECT_EQ(desc.start_id, 1);
  EXPECT_EQ(desc.end_id, 2);
  EXPECT_EQ(desc.state_count, states);
  EXPECT_EQ(desc.node_count, nodes);
  EXPECT_EQ(desc.edge_count, edges);
  EXPECT_EQ(BizFANodeKind(&desc, 0), BIZ_FA_NODE_START);
  EXPECT_EQ(BizFANodeKind(&desc, nodes - 1), BIZ_FA_NODE_END);
  for (int node = 1; node < nodes - 1; ++node) {
    EXPECT_EQ(BizFANodeKind(&desc, node), BIZ_FA_NODE_PLAIN);
  }
  for (int id = 1; id <= states; ++id) {
    EXPECT_EQ(BizFAStateFlags(&desc, id), id <= last_external ? BIZ_FA_EXTERNAL : BIZ_FA_INTERNAL)
        << id;
  }
}

// A result handler's map as written: the node its edge led to, the id it gives.
struct BizFAResultMap {
  const char *name;
  int (*next)(int node);
  int id;  // the result handler's own id
  std::vector<std::pair<int, int>> rows;
};

// Every row's node gives the row's id; every other node from -1 to last_node
// gives -2.
inline void ExpectMapRowsAndNoOthers(const BizFAResultMap &map, int last_node) {
  SCOPED_TRACE(map.name);
  for (int node = -1; node <= last_node; ++node) {
    int expected = -2;
    for (const auto &[target, id] : map.rows) {
      if (target == node) expected = id;
    }
    EXPECT_EQ(map.next(node), expected) << "node " << node;
  }
}

// Wherever an edge carries the map's id, the map has a row for the edge's
// target node, and the id it gives there is accepted there (0 only where the
// machine may rest); and no row is for a node no such edge reaches.
inline void ExpectMapResultsAccepted(const BizFADesc &desc, const BizFAResultMap &map) {
  SCOPED_TRACE(map.name);
  std::set<int> reached;
  for (int i = 0; i < desc.edge_count; ++i) {
    const BizFAEdge &edge = desc.edges[i];
    if (map.id >= edge.id_low && map.id <= edge.id_high) reached.insert(edge.to_node);
  }
  for (int node : reached) {
    const int next = map.next(node);
    SCOPED_TRACE("node " + std::to_string(node));
    ASSERT_NE(next, -2);
    if (next == 0) {
      EXPECT_TRUE(BizFAIsWaitNode(&desc, node));
    } else {
      EXPECT_EQ(BizFAStateFlags(&desc, next) & BIZ_FA_INTERNAL, BIZ_FA_INTERNAL);
      EXPECT_NE(BizFAFindEdge(&desc, node, next), nullptr);
    }
  }
  for (const auto &[node, id] : map.rows) EXPECT_EQ(reached.count(node), 1u) << node;
}

}  // namespace testsupport
