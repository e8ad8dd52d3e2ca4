// The live update machine's tables: the descriptor as the runner needs it,
// the four result mappers row by row, and computed checks that every id a
// mapper or a fixed-result handler gives is accepted where it is given.
#include <gtest/gtest.h>

#include "bizfa_table_checks.h"

#include <set>
#include <string>
#include <vector>

#include "updater/live_updater.h"

namespace live_updater_tables_test {
namespace {

using namespace live_update;

TEST(LiveUpdaterTables, DescriptorPassesTheRunnersCheck) {
  // Desc and Handlers come from the machine, the same tables the runner uses.
  const BizFADesc &desc = Desc();
  std::string problem;
  // On failure, problem holds the check's own message.
  EXPECT_TRUE(BizFACheckDesc(&desc, Handlers(), &problem)) << problem;
  // Only the start and end ids may be posted from outside.
  testsupport::ExpectDescShape(desc, "CBizLiveUpdater", 63, 91, 131, 2);
}

// The ids are checked against these exact spellings; BizFAStateName must return them as written.
TEST(LiveUpdaterTables, NamesKeepTheirSpelling) {
  const BizFADesc &desc = Desc();
  struct Row {
    int id;
    const char *name;
  };
  const Row rows[] = {
      {4, "regsiter_metadata"},  {18, "chk_host_parma"}, {32, "ver_close_replcae"},
      {46, "rallback"},          {50, "teminate_host"},  {28, "ver_network_prbm"},
      {17, "create_ip_modules"}, {63, "mode_error"},
  };
  for (const Row &row : rows) EXPECT_STREQ(BizFAStateName(&desc, row.id), row.name);
}

// The edges of a few nodes, as the runner finds them.
TEST(LiveUpdaterTables, EdgesLeadWhereTheGraphSays) {
  const BizFADesc &desc = Desc();
  struct Row {
    int node, id, to;  // to -1: no edge
  };
  // For example, node 14 chooses the mode: post_msg and gui_download share node 16, mode_error
  // leads to 17, and op_true has no edge there. Node 9 leads to 4 on either result, and node 90
  // takes no new biz_fa_start.
  const Row rows[] = {
      {0, live_update::biz_fa_start, 1},
      {2, op_false, 4},
      {9, op_true, 4},
      {9, op_false, 4},
      {14, mode_post_msg, 16},
      {14, mode_gui_download, 16},
      {14, mode_error, 17},
      {14, op_true, -1},
      {35, ver_close_replcae, 41},
      {53, dl_ok, 49},
      {54, dl_finish, 60},
      {67, host_reject, 45},
      {89, op_false, 77},
      {11, live_update::biz_fa_end, 90},
      {11, clean_up, -1},
      {90, live_update::biz_fa_start, -1},
  };
  for (const Row &row : rows) {
    // Names the failing row by node and id.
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

using Mapper = testsupport::BizFAResultMap;

// Each mapper gives its name, its function, the id it maps, and its rows as integer pairs.
const std::vector<Mapper> &Mappers() {
  // A function-local static, built once on the first call and shared by both tests below.
  static const std::vector<Mapper> mappers = {
      {"op_true", &OpTrueNext, op_true, {{3, 4},   {4, 6},   {7, 5},   {8, 7},   {12, 8},  {17, 53},
                                         {20, 16}, {21, 14}, {24, 17}, {26, 18}, {28, 19}, {30, 22},
                                         {32, 23}, {33, 27}, {45, 24}, {51, 25}, {52, 51}, {62, 52},
                                         {63, 44}, {84, 44}, {64, 21}, {65, 42}, {68, 42}, {77, 43},
                                         {82, 20}, {85, 45}, {86, 50}}},
      {"op_false",
       &OpFalseNext,
       op_false,
       {{4, 6},
        {17, 53},
        {33, 27},
        {36, 54},
        {45, 24},
        {52, 51},
        {64, 21},
        {76, 46},
        {77, 43},
        {78, 49},
        {83, 54},
        {85, 45}}},
      {"host_confirm",
       &HostConfirmNext,
       host_confirm,
       {{46, 36}, {47, 36}, {69, 47}, {72, 45}, {73, 48}}},
      {"sleep_for_conn",
       &SleepForConnNext,
       sleep_for_conn,
       {{32, 23}, {33, 27}, {49, 37}, {50, 37}, {76, 46}}},
  };
  return mappers;
}

TEST(LiveUpdaterTables, EveryMapperRowAndEveryOtherNode) {
  // 91 matches the second count given to ExpectDescShape: every mapper row is checked, and so is
  // every node not in its rows.
  for (const Mapper &mapper : Mappers()) testsupport::ExpectMapRowsAndNoOthers(mapper, 91);
}

TEST(LiveUpdaterTables, EveryMappedIdIsAcceptedWhereItIsGiven) {
  // Each id a mapper gives must be accepted where the mapper gives it.
  for (const Mapper &mapper : Mappers()) testsupport::ExpectMapResultsAccepted(Desc(), mapper);
}

// A handler that only gives the next id gives one that every node its id
// leads to accepts.
TEST(LiveUpdaterTables, FixedResultsAreAcceptedWhereTheirIdLeads) {
  const BizFADesc &desc = Desc();
  // Each pair is an id and the next id FixedResult must give for it; 0 means no further id is
  // given.
  const std::pair<int, int> fixed[] = {
      {live_update::biz_fa_start, init_program},
      {live_update::biz_fa_end, 0},
      {mode_update, chk_start_param_udp},
      {mode_post_msg, chk_start_param_pm},
      {mode_gui_download, chk_start_param_pm},
      {ver_network_prbm, sleep_for_conn},
      {ver_error, inform_ver_chk_err},
      {ver_last, inform_ver_last},
      {ver_direct_replace, inform_new_version},
      {ver_close_replcae, inform_new_version},
      {dl_fail, sleep_for_conn},
      {dl_error, op_false},
      {dl_ok, download_module},
      {dl_finish, op_true},
      {host_reject, will_update_tovix_dll},
      {op_break, 0},
      {op_continue, 0},
      {op_true_not, 0},
      {op_false_not, 0},
      {mode_error, clean_up},
  };
  std::set<int> fixed_ids;
  for (const auto &[id, next] : fixed) {
    EXPECT_EQ(FixedResult(id), next) << BizFAStateName(&desc, id);
    fixed_ids.insert(id);
  }
  // The 63 ids match the first count in ExpectDescShape. Every id not listed above must give -1.
  for (int id = 1; id <= 63; ++id) {
    if (!fixed_ids.count(id)) {
      EXPECT_EQ(FixedResult(id), -1) << BizFAStateName(&desc, id);
    }
  }
  // For every edge and each id in its range that has a fixed result, the target node must accept
  // the next id. A 0 result needs the target to be a wait node or an end node. For example,
  // ver_close_replcae leads from 35 to 41, so 41 must have an edge for inform_new_version.
  for (int i = 0; i < desc.edge_count; ++i) {
    const BizFAEdge &edge = desc.edges[i];
    for (int id = edge.id_low; id <= edge.id_high; ++id) {
      const int next = FixedResult(id);
      if (next < 0) continue;
      SCOPED_TRACE(BizFAStateName(&desc, id));
      if (next == 0) {
        EXPECT_TRUE(BizFAIsWaitNode(&desc, edge.to_node) ||
                    BizFANodeKind(&desc, edge.to_node) == BIZ_FA_NODE_END);
      } else {
        EXPECT_NE(BizFAFindEdge(&desc, edge.to_node, next), nullptr) << "node " << edge.to_node;
      }
    }
  }
}

TEST(LiveUpdaterTables, StepTableNamesItsIds) {
  const BizFADesc &desc = Desc();
  std::set<int> ids;
  // Every step must carry the descriptor's name for its id, have no fixed result, and be found
  // again by its id.
  for (const LiveUpdateStep &step : kLiveUpdateSteps) {
    EXPECT_STREQ(step.name, BizFAStateName(&desc, step.id));
    EXPECT_EQ(FixedResult(step.id), -1) << step.name;
    EXPECT_EQ(FindLiveUpdateStep(step.id), &step);
    ids.insert(step.id);
  }
  // 20 distinct ids: no id appears twice in the step table.
  EXPECT_EQ(ids.size(), 20u);
  // check_prj_ver runs, but it is not a step of this table.
  EXPECT_EQ(FindLiveUpdateStep(check_prj_ver), nullptr);
}

}  // namespace
}  // namespace live_updater_tables_test
