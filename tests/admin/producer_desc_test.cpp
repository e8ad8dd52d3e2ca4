// The producer machine's tables: the descriptor as the runner checks it, the
// handler table (every id has one), the result handlers'
// maps row by row, that every id a result handler gives is accepted where it
// is given, and that the machine rests exactly at its waiting nodes.
#include <gtest/gtest.h>

#include "bizfa_table_checks.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admin/producer_main.h"

namespace producer_desc_test {
namespace {

using namespace producer;

TEST(ProducerDesc, DescriptorPassesTheRunnersCheck) {
  const BizFADesc &desc = Desc();
  std::string problem;
  EXPECT_TRUE(BizFACheckDesc(&desc, Handlers(), &problem)) << problem;
  // Ids 1-22 may be posted from outside, 23-66 only returned.
  testsupport::ExpectDescShape(desc, "CBizProducerMain", 66, 71, 104, 22);
}

TEST(ProducerDesc, EveryIdHasAHandler) {
  const BizFAHandler *handlers = Handlers();
  for (int id = 1; id <= kIdCount; ++id) EXPECT_NE(handlers[id - 1], nullptr) << id;
  // Shared handlers, as the table says.
  for (int id : {60, 61, 62, 65, 66}) EXPECT_EQ(handlers[id - 1], handlers[biz_fa_end - 1]) << id;
  for (int id : {12, 13, 14}) EXPECT_EQ(handlers[id - 1], handlers[timer_update_status - 1]);
  EXPECT_EQ(handlers[is_allow_live_update - 1], handlers[has_machine_id - 1]);
}

// The handlers that only give the next id give what the table says, and that
// id is accepted wherever the handler's edge leads (0 only where the machine
// may rest, or at the end).
TEST(ProducerDesc, FixedResultsAreAcceptedWhereTheyAreGiven) {
  const BizFADesc &desc = Desc();
  const std::pair<int, int> fixed[] = {
      {1, 23},  {2, 0},   {3, 63},  {4, 46},  {6, 55},  {11, -1}, {12, -1},
      {13, -1}, {14, -1}, {35, 64}, {36, 37}, {37, 64}, {38, 39}, {41, 44},
      {47, 45}, {48, 49}, {60, 0},  {61, 0},  {62, 0},  {65, 0},  {66, 0},
  };
  for (const auto &[id, next] : fixed) {
    SCOPED_TRACE("id " + std::to_string(id));
    // They never touch their owner.
    EXPECT_EQ(Handlers()[id - 1](nullptr, 0), next);
    for (int i = 0; i < desc.edge_count; ++i) {
      const BizFAEdge &edge = desc.edges[i];
      if (id < edge.id_low || id > edge.id_high || next < 0) continue;
      if (next == 0) {
        EXPECT_TRUE(BizFAIsWaitNode(&desc, edge.to_node) ||
                    BizFANodeKind(&desc, edge.to_node) == BIZ_FA_NODE_END)
            << edge.to_node;
      } else {
        EXPECT_NE(BizFAFindEdge(&desc, edge.to_node, next), nullptr) << edge.to_node;
      }
    }
  }
}

TEST(ProducerDesc, NamesAndSomeEdges) {
  const BizFADesc &desc = Desc();
  struct Name {
    int id;
    const char *name;
  };
  const Name names[] = {{1, "biz_fa_start"},
                        {3, "initialize_biz"},
                        {15, "shut_down_program"},
                        {21, "req_dat_crash"},
                        {24, "register_metadata"},
                        {37, "is_allow_live_update"},
                        {38, "start_live_update_module"},
                        {43, "sleep_for_conn"},
                        {57, "add_eve_prj_oper"},
                        {66, "op_false_not"}};
  for (const Name &row : names) EXPECT_STREQ(BizFAStateName(&desc, row.id), row.name);

  struct Row {
    int node, id, to;  // to -1: no edge
  };
  const Row rows[] = {
      {0, 1, 1},    {2, 64, 4},   {4, 15, 6},   {10, 2, 70},  {25, 3, 26},  {36, 40, 37},
      {36, 41, 37}, {36, 42, 38}, {36, 43, -1}, {46, 4, 44},  {46, 5, -1},  {52, 47, 48},
      {52, 48, 57}, {52, 50, 49}, {52, 49, -1}, {53, 63, 49}, {53, 64, 49}, {58, 64, 51},
      {62, 40, 65}, {62, 42, 59}, {62, 50, 64}, {64, 5, 58},  {64, 6, 59},  {64, 7, 60},
      {64, 8, 64},  {64, 9, 60},  {64, 10, 60}, {64, 11, 61}, {64, 14, 61}, {64, 15, -1},
      {64, 16, 61}, {64, 22, 61}, {64, 4, -1},  {64, 23, -1}, {69, 57, 64}, {70, 1, -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::to_string(row.node) + " " + std::to_string(row.id));
    const BizFAEdge *edge = BizFAFindEdge(&desc, row.node, row.id);
    if (row.to < 0) {
      EXPECT_EQ(edge, nullptr);
    } else {
      ASSERT_NE(edge, nullptr);
      EXPECT_EQ(edge->to_node, row.to);
    }
  }
}

using ResultMap = testsupport::BizFAResultMap;

const std::vector<ResultMap> &ResultMaps() {
  static const std::vector<ResultMap> maps = {
      {"op_true", &OpTrueNext, op_true, {{3, 24},  {7, 25},  {11, 26}, {13, 27}, {15, 28},
                                         {17, 29}, {19, 30}, {21, 31}, {23, 32}, {27, 33},
                                         {29, 34}, {32, 37}, {35, 38}, {41, 45}, {48, 45},
                                         {45, 52}, {49, 51}, {50, 53}, {63, 53}, {68, 54},
                                         {69, 57}, {51, 58}, {4, 0},   {25, 0},  {64, 0}}},
      {"op_false",
       &OpFalseNext,
       op_false,
       {{33, 36}, {40, 39}, {44, 46}, {49, 51}, {63, 53}, {51, 58}, {4, 0}, {46, 0}, {64, 0}}},
      {"ret_ok", &RetOkNext, ret_ok, {{37, 44}, {65, 56}}},
      {"ret_error", &RetErrorNext, ret_error, {{38, 43}, {59, 55}}},
      {"ret_cancel", &RetCancelNext, ret_cancel, {{64, 0}, {49, 51}}},
  };
  return maps;
}

TEST(ProducerDesc, EveryResultMapRowAndEveryOtherNode) {
  for (const ResultMap &map : ResultMaps()) testsupport::ExpectMapRowsAndNoOthers(map, 71);
}

TEST(ProducerDesc, EveryResultIsAcceptedWhereItIsGiven) {
  for (const ResultMap &map : ResultMaps()) testsupport::ExpectMapResultsAccepted(Desc(), map);
}

TEST(ProducerDesc, TheMachineRestsExactlyAtItsWaitingNodes) {
  const BizFADesc &desc = Desc();
  std::set<int> waiting;
  for (int node = 0; node < desc.node_count; ++node) {
    if (BizFAIsWaitNode(&desc, node)) waiting.insert(node);
  }
  // Node 0 waits for the start event.
  EXPECT_EQ(waiting, (std::set<int>{0, kNodeShutDown, kNodeClosed, kNodeInitialized, kNodeLoggedOut,
                                    kNodeIdle}));
}

}  // namespace
}  // namespace producer_desc_test
