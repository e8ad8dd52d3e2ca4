// What the statistics dialog computes without a display: which request a tab
// makes and the hub codes posted around it, the rows each page shows (texts
// by column name, with their text colours), the summary page's label/value
// grid, the pages' count lines and the text of a failed request.
//
// Times are shown in UTC. Record times are 32-bit, but their differences are
// taken in 64 bits, so a range that overflows 32 bits still prints right.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "md_packages/qz_database.h"
#include "md_packages/qz_protocol.h"
#include "ui_logic/color_ref.h"

namespace ui_logic {

class ListModel;

// The request a tab makes.
enum class StatsRequest { kNone, kCommon, kAccount, kOnline, kHistory, kFeature, kJournal };

struct StatsPlan {
  StatsRequest request = StatsRequest::kNone;
  // The page's start and done codes; 0 for a tab without a request.
  int start_code = 0;
  int done_code = 0;
  // The filters the dialog sends: the whole time range, no program filter.
  int32_t t_from = 0;
  int32_t t_to = 0x7fffffff;
  std::string filter;
  // The codes posted, in order: EVT_DATA_REFRESH_START, the page's start,
  // the page's done, EVT_DATA_REFRESH_DONE (only the first and last for a
  // tab without a request).
  std::vector<int> Codes() const;
};

// Tabs 0-5 in the dialog's order ("基本", "客户", "在线", "运行历史",
// "特性数据", "远程日志"); any other index requests nothing.
StatsPlan PlanForTab(int tab);
// The page dialog a tab shows (tab 5 shows the journal page 138); -1 for no
// page.
int PageOfTab(int tab);

// One cell of a page's row: its column's name, its text and, when it has
// one, its text colour (the background keeps the row's stripe).
struct StatsCell {
  std::string column;
  std::string text;
  std::optional<ColorRef> color;
  friend bool operator==(const StatsCell &, const StatsCell &) = default;
};
using StatsRow = std::vector<StatsCell>;

// Names a program or project id (the machine's GetProjectName); "" unknown.
using IdName = std::function<std::string(int id)>;

inline constexpr ColorRef kRunningColor = 0x00FF00;    // green
inline constexpr ColorRef kNormalEndColor = 0xFF0000;  // blue as a COLORREF
inline constexpr ColorRef kAbnormalColor = 0x0000FF;   // red as a COLORREF
inline constexpr ColorRef kLabelColor = 0xFF0000;      // the summary's labels
inline constexpr const char *kNoEndTime = "  ----  ";

StatsRow AccountRow(const PrgAccount &account);
StatsRow OnlineRow(const PrgOnlineAcc &online);
StatsRow HistoryRow(const tb_qz_prg_history &run, const IdName &name_of);
StatsRow FeatureRow(const tb_qz_feature_point &point, const IdName &name_of);
StatsRow CrashRow(const tb_qz_crash_report &crash, const IdName &name_of);
StatsRow JournalRow(const tb_qz_log &log);

// The columns a page (dialog 132-138) fills, in its shipped layout's order:
// the summary's four grid columns, the other pages' row columns by name;
// empty for any other page. A layout missing from the GUI file is stood in
// for by these.
std::vector<std::string> StatsPageColumns(int page);

// The summary page's grid: label and value cells in pairs, cell i at row
// i / 4, column i % 4; labels in kLabelColor.
struct GridCell {
  int row = 0;
  int column = 0;
  std::string text;
  bool label = false;
  friend bool operator==(const GridCell &, const GridCell &) = default;
};
std::vector<GridCell> CommonCells(const tb_qz_prj_common &common);

// The count lines of the account and online pages.
std::string AccountCountText(size_t count);
std::string OnlineCountText(size_t count);
inline constexpr const char *kAccountWaitText = "正在查询数据，请稍等......";

// A failed request's error block: the code and its QZE_ name.
qzErr StatsFailure(int code);
// One line: the server's code_txt and description when the block has a
// code_txt, else the code and its QZE_ name.
std::string StatsFailureText(const qzErr &err);

// Fills the list with rows, one per entry in order, after the rows it holds.
// Cells whose column the list lacks are skipped.
void AppendStatsRows(ListModel &list, const std::vector<StatsRow> &rows);
// Fills the summary's grid: a row inserted at each cell i divisible by 4.
void FillCommonGrid(ListModel &list, const std::vector<GridCell> &cells);

}  // namespace ui_logic
