// The statistics dialog's display-free parts: the plan of each tab, the rows
// each page makes from its records (texts, colours, times in UTC, 64-bit
// differences), the summary's grid and the failure line.
#include "ui_logic/stats_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "admin/event_hub.h"
#include "easy_config.h"
#include "md_packages/gui_src.h"
#include "md_packages/qz_admin.h"
#include "package_root.h"
#include "tovix.h"
#include "ui_logic/list_model.h"

namespace stats_pages_test {
namespace {

using namespace ui_logic;

// The cell of a row by column; fails the test when the row lacks it.
const StatsCell &Cell(const StatsRow &row, const std::string &column) {
  // Searches the cells in row order and returns the first one whose column matches.
  for (const StatsCell &cell : row) {
    if (cell.column == column) return cell;
  }
  // A missing column records a failure but lets the test go on; the static empty cell gives the
  // caller something to compare against.
  ADD_FAILURE() << "no column " << column;
  static const StatsCell none;
  return none;
}

// This is the project-name lookup handed to the rows. Only id 7 has a name, so any other id shows
// an empty project.
std::string NameOf(int id) {
  return id == 7 ? "Star Map" : "";
}

// Each plan's codes start with 16 and end with 17, with the tab's two codes between them. A tab
// outside 0..5 has no request, keeps just 16 and 17, and has page -1.
TEST(StatsPlan, EachTabPostsItsCodesAroundItsRequest) {
  const struct {
    int tab;
    StatsRequest request;
    std::vector<int> codes;
    int page;
  } rows[] = {
      {0, StatsRequest::kCommon, {16, 18, 19, 17}, 132},
      {1, StatsRequest::kAccount, {16, 20, 21, 17}, 133},
      {2, StatsRequest::kOnline, {16, 22, 23, 17}, 134},
      {3, StatsRequest::kHistory, {16, 24, 25, 17}, 135},
      {4, StatsRequest::kFeature, {16, 26, 27, 17}, 136},
      {5, StatsRequest::kJournal, {16, 30, 31, 17}, 138},
      {6, StatsRequest::kNone, {16, 17}, -1},
      {-1, StatsRequest::kNone, {16, 17}, -1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.tab);
    const StatsPlan plan = PlanForTab(row.tab);
    EXPECT_EQ(plan.request, row.request);
    EXPECT_EQ(plan.Codes(), row.codes);
    EXPECT_EQ(PageOfTab(row.tab), row.page);
    // The whole range, no filter.
    EXPECT_EQ(plan.t_from, 0);
    // 2147483647 is the largest int32, so with t_from 0 every non-negative time falls in range.
    EXPECT_EQ(plan.t_to, 2147483647);
    EXPECT_EQ(plan.filter, "");
  }
}

// An end time of 0 marks a running run. The end shows dashes, the minutes stay empty, and the exit
// type shows the alive text in kRunningColor, whatever exit_type holds. An exit type outside the
// known ones gives empty text and no colour.
TEST(StatsRows, HistoryShowsTheEndAndExitTypeInItsColour) {
  const struct {
    const char *name;
    int32_t t_end;
    int exit_type;
    const char *end_text;
    const char *online_min;
    const char *exit_text;
    std::optional<ColorRef> color;
  } rows[] = {
      {"still running", 0, PRG_EXIT_NORMAL, "  ----  ", "", "运行中", kRunningColor},
      {"alive", 1700000090, PRG_EXIT_ALIVE, "2023-11-14 22:14:50", "1.50", "运行中", kRunningColor},
      {"normal", 1700000090, PRG_EXIT_NORMAL, "2023-11-14 22:14:50", "1.50", "正常结束", 0xFF0000},
      {"abnormal", 1700000090, PRG_EXIT_ABNORMAL, "2023-11-14 22:14:50", "1.50", "非正常（崩溃）",
       0x0000FF},
      {"crash", 1700000090, PRG_EXIT_CRASH, "2023-11-14 22:14:50", "1.50", "非正常（崩溃）",
       0x0000FF},
      {"unknown", 1700000090, 9, "2023-11-14 22:14:50", "1.50", "", std::nullopt},
      // A range beyond 32 bits of seconds still gives its minutes.
      {"end before start", -2147483647 - 1, PRG_EXIT_NORMAL, "1970-01-01 00:00:00", "-64124727.47",
       "正常结束", 0xFF0000},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    tb_qz_prg_history run{};
    run.prj_id = 7;
    std::strcpy(run.version, "2.4.0");
    run.prg_id = 40;
    // 1700000000 is shown in UTC as 2023-11-14 22:13:20. An end at 1700000090 is 90 seconds later,
    // giving 22:14:50 and 90 / 60 = 1.50 online minutes.
    run.t_start = 1700000000;
    // With t_end at the int32 minimum, the difference is -2147483648 - 1700000000 = -3847483648
    // seconds, below the int32 range. Only a 64-bit difference yields -64124727.47 minutes, while
    // this end itself shows as the epoch.
    run.t_end = row.t_end;
    // The cast lets case 9, which names no PrgExitType value, reach HistoryRow.
    run.exit_type = static_cast<PrgExitType>(row.exit_type);
    const StatsRow got = HistoryRow(run, NameOf);
    EXPECT_EQ(Cell(got, "project").text, "Star Map");
    EXPECT_EQ(Cell(got, "version").text, "2.4.0");
    EXPECT_EQ(Cell(got, "program").text, "40");
    EXPECT_EQ(Cell(got, "start time").text, "2023-11-14 22:13:20");
    EXPECT_EQ(Cell(got, "end time").text, row.end_text);
    EXPECT_EQ(Cell(got, "online min").text, row.online_min);
    EXPECT_EQ(Cell(got, "exit type").text, row.exit_text);
    // The colour is optional: std::nullopt for the unknown type means no colour at all, not colour
    // 0.
    EXPECT_EQ(Cell(got, "exit type").color, row.color);
    // Only the exit type is coloured; the end time has no colour in any case.
    EXPECT_FALSE(Cell(got, "end time").color.has_value());
  }
}

// The days count is the whole days from first to last run, plus one: 0 s gives 1, 86399 s still
// gives 1, and 86400 s gives 2. The widest span is 2147483647 + 2147483648 = 4294967295 s, past
// int32. That is 4294967295 / 86400 = 49710 whole days, plus one gives 49711.
TEST(StatsRows, AccountCountsDaysFromFirstToLastRun) {
  const struct {
    const char *name;
    int32_t first, last;
    const char *days;
  } rows[] = {
      {"same second", 1700000000, 1700000000, "1"},
      {"a day apart", 1700000000, 1700086400, "2"},
      {"a second short of a day", 1700000000, 1700086399, "1"},
      {"the widest range", -2147483647 - 1, 2147483647, "49711"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    PrgAccount account{};
    account.id = 40;
    std::strcpy(account.name, "copy A");
    account.online_secs = 179;
    account.run_times = 3;
    account.crash_times = 1;
    account.t_first_run = row.first;
    account.t_last_run = row.last;
    const StatsRow got = AccountRow(account);
    EXPECT_EQ(Cell(got, "days").text, row.days);
    EXPECT_EQ(Cell(got, "id").text, "40");
    EXPECT_EQ(Cell(got, "name").text, "copy A");
    // 179 seconds show as 2 minutes, so partial minutes are dropped, not rounded.
    EXPECT_EQ(Cell(got, "online time").text, "2 minutes");
    EXPECT_EQ(Cell(got, "run times").text, "3");
    EXPECT_EQ(Cell(got, "crash times").text, "1");
  }
}

TEST(StatsRows, OnlineFeatureAndJournalRows) {
  PrgOnlineAcc online{};
  online.prg_id = 41;
  // The first number of the address comes from the value's low byte, 0x7F.
  online.ip = 0x0100007F;  // 127.0.0.1 as the network keeps it
  online.online_seconds = 600;
  online.t_run = 1700000000;
  online.t_last_active = 1700000600;
  const StatsRow o = OnlineRow(online);
  EXPECT_EQ(Cell(o, "ip").text, "127.0.0.1");
  // 600 s is 10 minutes, and the last active time, 600 s after the start, shows as 22:23:20.
  EXPECT_EQ(Cell(o, "online time").text, "10 minutes");
  EXPECT_EQ(Cell(o, "start time").text, "2023-11-14 22:13:20");
  EXPECT_EQ(Cell(o, "last active").text, "2023-11-14 22:23:20");

  tb_qz_feature_point point{};
  point.id = 5;
  point.prj_id = 7;
  point.prg_id = 41;
  point.t_happen = 1700000000;
  point.feature = "opened a map";
  point.comment = "note";
  const StatsRow f = FeatureRow(point, NameOf);
  // The row is compared whole, which also fixes the feature row's column order and the absence of
  // every colour.
  const StatsRow want = {{"id", "5", {}},
                         {"project", "Star Map", {}},
                         {"program", "41", {}},
                         {"happen time", "2023-11-14 22:13:20", {}},
                         {"feature", "opened a map", {}},
                         {"comment", "note", {}}};
  EXPECT_EQ(f, want);

  tb_qz_crash_report crash{};
  crash.prj_id = 8;
  crash.crash_rpt = "stack";
  const StatsRow c = CrashRow(crash, NameOf);
  EXPECT_EQ(Cell(c, "crash report").text, "stack");
  EXPECT_EQ(Cell(c, "project").text, "");  // an id the map does not hold

  tb_qz_log log{};
  std::strcpy(log.version, "2.4.1");
  log.prg_id = 41;
  // A zero log time shows as the epoch in UTC.
  log.t_log = 0;
  std::strcpy(log.type, "warn");
  std::strcpy(log.keyword, "disk");
  log.text = "90%";
  const StatsRow j = JournalRow(log);
  EXPECT_EQ(j, (StatsRow{{"version", "2.4.1", {}},
                         {"program", "41", {}},
                         {"log time", "1970-01-01 00:00:00", {}},
                         {"type", "warn", {}},
                         {"keyword", "disk", {}},
                         {"text", "90%", {}}}));
}

// 32 cells fill 8 rows of 4, with label and value alternating, so cell i sits at row i/4, column
// i%4. Cell 22, the data-size label, is at row 5, column 2, and its value, cell 23, is in column
// 3.
TEST(StatsCommon, GridPutsPairsFourToARowWithBlueLabels) {
  tb_qz_prj_common common{};
  common.prj_id = 7;
  std::strcpy(common.project, "Star Map");
  common.total_online_hour = 41.755;
  common.data_size = 1572864 + 4000;  // 1.5 MB and a little more
  common.total_consume = 0.125;
  common.t_create = 1698825600;
  const std::vector<GridCell> cells = CommonCells(common);
  ASSERT_EQ(cells.size(), 32u);
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(cells[i].row, static_cast<int>(i / 4)) << i;
    EXPECT_EQ(cells[i].column, static_cast<int>(i % 4)) << i;
    EXPECT_EQ(cells[i].label, i % 2 == 0) << i;
  }
  EXPECT_EQ(cells[0].text, "ID:");
  EXPECT_EQ(cells[1].text, "7");
  EXPECT_EQ(cells[3].text, "Star Map");
  // 41.755 hours show with two decimals as 41.76.
  EXPECT_EQ(cells[21].text, "41.76");
  EXPECT_EQ(cells[22].text, "数据大小:");
  // 1572864 + 4000 = 1576864 bytes, and 1576864 / 1048576 = 1.5038, shown as 1.50 MB.
  EXPECT_EQ(cells[23].text, "1.50 MB");
  EXPECT_EQ(cells[25].text, "0.12");
  // 1698825600 is 28800 s after 2023-11-01 00:00 UTC, hence 08:00:00.
  EXPECT_EQ(cells[27].text, "2023-11-01 08:00:00");
  // The last value cell stays empty.
  EXPECT_EQ(cells[31].text, "");

  // Into a four-column list by position.
  ListModel list;
  QZListCtrl layout{};
  std::strcpy(layout.name, "data common");
  for (int i = 0; i < 4; ++i) {
    ListColumn column{};
    column.index = i;
    snprintf(column.name, sizeof column.name, "c%d", i);
    layout.vec_col.push_back(column);
  }
  list.ApplyLayout(layout);
  FillCommonGrid(list, cells);
  // One list row per grid row: 32 cells / 4 = 8.
  ASSERT_EQ(list.RowCount(), 8);
  EXPECT_EQ(list.CellText(5, 2), "数据大小:");
  EXPECT_EQ(list.CellText(5, 3), "1.50 MB");
  const CellAttribute *label = list.FindCellAttribute(5, 2);
  ASSERT_NE(label, nullptr);
  // Labels get an attribute with text colour 0xFF0000 and kKeepStripe as the background, while
  // value cells get none.
  EXPECT_EQ(label->text, 0xFF0000u);
  EXPECT_EQ(label->back, kKeepStripe);
  EXPECT_EQ(list.FindCellAttribute(5, 3), nullptr);
}

// AppendStatsRows places each cell by its column name, so cells whose column the layout lacks are
// left out. This layout holds only end time and exit type, at indexes 0 and 1.
TEST(StatsRows, RowsGoIntoTheListByColumnNameWithTheirColours) {
  ListModel list;
  QZListCtrl layout{};
  for (const char *name : {"end time", "exit type"}) {
    ListColumn column{};
    column.index = static_cast<int>(layout.vec_col.size());
    std::strcpy(column.name, name);
    layout.vec_col.push_back(column);
  }
  list.ApplyLayout(layout);
  tb_qz_prg_history running{};
  tb_qz_prg_history ended{};
  ended.t_start = 10;
  ended.t_end = 70;
  ended.exit_type = PRG_EXIT_NORMAL;
  // The zeroed run has t_end 0 and counts as running; the other ends 60 s after it starts, with a
  // normal exit.
  AppendStatsRows(list, {HistoryRow(running, {}), HistoryRow(ended, {})});
  ASSERT_EQ(list.RowCount(), 2);
  EXPECT_EQ(list.CellText(0, 0), "  ----  ");
  EXPECT_EQ(list.CellText(1, 1), "正常结束");
  ASSERT_NE(list.FindCellAttribute(0, 1), nullptr);
  EXPECT_EQ(list.FindCellAttribute(0, 1)->text, kRunningColor);
  EXPECT_EQ(list.FindCellAttribute(1, 1)->text, kNormalEndColor);
  // The end time cell gets no attribute because it carries no colour.
  EXPECT_EQ(list.FindCellAttribute(1, 0), nullptr);
}

TEST(StatsFailure, TheLineNamesTheCodeOrTheServersText) {
  // The line is the prefix, the code's number, then the code's text and any description.
  // StatsFailure builds the block from a code alone, and its text is the code's own name.
  EXPECT_EQ(StatsFailureText(StatsFailure(QZE_BAD_RESPONSE)), "请求失败: 20 QZE_BAD_RESPONSE");
  qzErr server{};
  server.code = 31;
  std::strcpy(server.code_txt, "NO_PROJECT");
  server.description = "no such project";
  EXPECT_EQ(StatsFailureText(server), "请求失败: 31 NO_PROJECT no such project");
  // A server block without its text is named by the code.
  qzErr bare{};
  bare.code = QZE_BAD_RESPONSE;
  EXPECT_EQ(StatsFailureText(bare), "请求失败: 20 QZE_BAD_RESPONSE");
  // The count lines set the number inside a fixed text, including zero.
  EXPECT_EQ(AccountCountText(0), "总计用户数目：0位");
  EXPECT_EQ(OnlineCountText(3), "当前在线应用：3位");
}

// The default GUI file's data layouts hold every column the pages fill by
// name (a cell whose column is missing would silently stay empty), and the
// summary's layout the four columns its grid fills by position.
TEST(StatsLayouts, TheDefaultGuiFileNamesEveryColumnThePagesFill) {
  IStrovaRoot *root = testsupport::PackageRoot();
  ASSERT_NE(root, nullptr);
  IMetaDataManager *metadata = root->GetMetaDataManager();
  // The list records first, as the program's records hold them.
  for (const md::md_package *package : {&gui_src::package(), &qz_admin::package()}) {
    // Each package is registered only when it is not already known, so one registered earlier in
    // the same process is not registered twice.
    if (!metadata->FindPackage(package->name)) {
      ASSERT_TRUE(metadata->RegisterPackage(package));
    }
  }
  const std::unique_ptr<IEasyXML> xml = testsupport::NewPackageXml();
  ASSERT_NE(xml, nullptr);
  CEasyConfig<QZGui> gui("QZGui", xml.get(), root);
  // Reads the default GUI file from ADMIN_CONFIG_DIR into the QZGui record, whose vec_lst_ctrl
  // holds the list layouts.
  ASSERT_TRUE(gui.LoadFile(ADMIN_CONFIG_DIR "/gui_default.xml"));
  // Returns the first list layout with that name, or null when the file has none.
  const auto layout = [&](const char *name) -> const QZListCtrl * {
    for (const QZListCtrl &list : gui.GetRecord().vec_lst_ctrl) {
      if (std::strcmp(list.name, name) == 0) return &list;
    }
    return nullptr;
  };
  const auto names = [](const QZListCtrl &list) {
    std::vector<std::string> out;
    for (const ListColumn &column : list.vec_col) out.emplace_back(column.name);
    return out;
  };
  const auto columns = [](const StatsRow &row) {
    std::vector<std::string> out;
    for (const StatsCell &cell : row) out.push_back(cell.column);
    return out;
  };
  // t_end 1 gives the ended form of a history row; the zeroed row is the running form.
  const std::vector<std::string> history_ended = columns(HistoryRow({.t_end = 1}, {}));
  // The expected names come from the rows themselves, in row order, so each layout must match both
  // the names and their order. The statistic layout is listed by hand because its two row forms
  // are compared only as sets below.
  const struct {
    const char *layout;
    std::vector<std::string> columns;
  } rows[] = {
      {"data account", columns(AccountRow({}))},
      {"data online", columns(OnlineRow({}))},
      {"data statistic",
       {"project", "version", "program", "start time", "end time", "online min", "exit type"}},
      {"data feature", columns(FeatureRow({}, {}))},
      {"data crash", columns(CrashRow({}, {}))},
      {"data journal", columns(JournalRow({}))},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.layout);
    const QZListCtrl *list = layout(row.layout);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(names(*list), row.columns);
  }
  // Both forms of a history row name the same columns.
  std::vector<std::string> running = columns(HistoryRow({}, {}));
  std::vector<std::string> ended = history_ended;
  std::sort(running.begin(), running.end());
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(running, ended);
  std::vector<std::string> shown = names(*layout("data statistic"));
  std::sort(shown.begin(), shown.end());
  // The statistic layout must hold exactly the history row's columns, order aside.
  EXPECT_EQ(shown, ended);
  const QZListCtrl *common = layout("data common");
  ASSERT_NE(common, nullptr);
  // The summary grid is filled by position, so only its column count is checked.
  EXPECT_EQ(common->vec_col.size(), 4u);
}

}  // namespace
}  // namespace stats_pages_test
