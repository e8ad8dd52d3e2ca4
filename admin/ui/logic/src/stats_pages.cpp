/*
 * Builds what the statistics dialog shows. Each tab maps to a request with start and done event
 * codes and to a page number. Each record type becomes a StatsRow of named cells, each with text
 * and an optional colour. A page's column headers come from a row built from an empty record, so
 * the headers follow the cell order. The project summary becomes a four-column label/value grid.
 * ListModel fillers and texts for failed requests complete the set.
 */
#include "ui_logic/stats_pages.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>

#include "admin/event_hub.h"
#include "admin/tools.h"
#include "common/err_code_names.h"
#include "common/time_text.h"
#include "ui_logic/list_model.h"

namespace ui_logic {
namespace {

std::string Int(int64_t value) {
  return std::to_string(value);
}

// "%.2lf" in the C locale whatever the process set.
std::string Fixed2(double value) {
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  // A failed conversion gives an empty cell rather than a partial number.
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

std::string Time(int64_t t) {
  return TimeToText(static_cast<time_t>(t), 0);
}

// Integer division truncates, so 119 seconds gives "1 minutes".
std::string Minutes(int seconds) {
  return Int(seconds / 60) + " minutes";
}

}  // namespace

// The request's own codes are nested inside the refresh start and done codes. kNone sends only the
// refresh pair.
std::vector<int> StatsPlan::Codes() const {
  if (request == StatsRequest::kNone) return {EVT_DATA_REFRESH_START, EVT_DATA_REFRESH_DONE};
  return {EVT_DATA_REFRESH_START, start_code, done_code, EVT_DATA_REFRESH_DONE};
}

StatsPlan PlanForTab(int tab) {
  static constexpr struct {
    StatsRequest request;
    int start;
    int done;
  } kTabs[] = {
      {StatsRequest::kCommon, EVT_REQ_COMMON_START, EVT_REQ_COMMON_DONE},
      {StatsRequest::kAccount, EVT_REQ_ACCOUNT_START, EVT_REQ_ACCOUNT_DONE},
      {StatsRequest::kOnline, EVT_REQ_ONLINE_START, EVT_REQ_ONLINE_DONE},
      {StatsRequest::kHistory, EVT_REQ_HISTORY_START, EVT_REQ_HISTORY_DONE},
      {StatsRequest::kFeature, EVT_REQ_FEATURE_START, EVT_REQ_FEATURE_DONE},
      {StatsRequest::kJournal, EVT_REQ_JOURNAL_START, EVT_REQ_JOURNAL_DONE},
  };
  StatsPlan plan;
  // A tab outside 0..5 returns the plan as default-constructed.
  if (tab < 0 || tab >= static_cast<int>(std::size(kTabs))) return plan;
  plan.request = kTabs[tab].request;
  plan.start_code = kTabs[tab].start;
  plan.done_code = kTabs[tab].done;
  return plan;
}

int PageOfTab(int tab) {
  // Tab 5 maps to 138, so no tab yields page 137.
  static constexpr int kPages[] = {132, 133, 134, 135, 136, 138};
  return tab >= 0 && tab < static_cast<int>(std::size(kPages)) ? kPages[tab] : -1;
}

StatsRow AccountRow(const PrgAccount &a) {
  // Days are counted inclusively after truncation: a 90000-second span gives 90000 / 86400 + 1 =
  // 2. The widening to int64 happens before the subtraction.
  const int64_t days = (int64_t{a.t_last_run} - a.t_first_run) / 86400 + 1;
  return {{"id", Int(a.id), {}},
          {"name", a.name, {}},
          {"version", a.version, {}},
          {"run times", Int(a.run_times), {}},
          {"crash times", Int(a.crash_times), {}},
          {"online time", Minutes(a.online_secs), {}},
          {"first run time", Time(a.t_first_run), {}},
          {"last run time", Time(a.t_last_run), {}},
          {"days", Int(days), {}},
          {"platform", a.platform, {}},
          {"comment", a.comment, {}}};
}

StatsRow OnlineRow(const PrgOnlineAcc &o) {
  char ip[32];
  return {{"id", Int(o.prg_id), {}},
          {"name", o.name, {}},
          {"version", o.version, {}},
          {"run times", Int(o.run_times), {}},
          {"online time", Minutes(o.online_seconds), {}},
          {"start time", Time(o.t_run), {}},
          {"last active", Time(o.t_last_active), {}},
          {"platform", o.platform, {}},
          {"ip", IpToText(ip, static_cast<uint32_t>(o.ip)), {}},
          {"comment", o.comment, {}}};
}

StatsRow HistoryRow(const tb_qz_prg_history &run, const IdName &name_of) {
  StatsRow row = {{"project", name_of ? name_of(run.prj_id) : std::string(), {}},
                  {"version", run.version, {}},
                  {"program", Int(run.prg_id), {}},
                  {"start time", Time(run.t_start), {}}};
  // A run with no end time puts "exit type" before "online min", while an ended run has the
  // reverse order. This is why StatsPageColumns builds its headers from an ended run.
  if (run.t_end == 0) {
    row.push_back({"end time", kNoEndTime, {}});
    row.push_back({"exit type", "运行中", kRunningColor});
    row.push_back({"online min", "", {}});
    return row;
  }
  row.push_back({"end time", Time(run.t_end), {}});
  // Gives minutes with two decimals: a 90-second run shows "1.50".
  row.push_back({"online min", Fixed2((int64_t{run.t_end} - run.t_start) / 60.0), {}});
  switch (run.exit_type) {
    case PRG_EXIT_ALIVE:
      row.push_back({"exit type", "运行中", kRunningColor});
      break;
    case PRG_EXIT_NORMAL:
      row.push_back({"exit type", "正常结束", kNormalEndColor});
      break;
    // Abnormal exits and crashes share one label and one colour.
    case PRG_EXIT_ABNORMAL:
    case PRG_EXIT_CRASH:
      row.push_back({"exit type", "非正常（崩溃）", kAbnormalColor});
      break;
    default:
      row.push_back({"exit type", "", {}});
      break;
  }
  return row;
}

namespace {

// The feature and crash pages differ in their text column alone.
template <class Report>
StatsRow ReportRow(const Report &report, const IdName &name_of, const char *column,
                   const std::string &text) {
  return {{"id", Int(report.id), {}},
          {"project", name_of ? name_of(report.prj_id) : std::string(), {}},
          {"program", Int(report.prg_id), {}},
          {"happen time", Time(report.t_happen), {}},
          {column, text, {}},
          {"comment", report.comment, {}}};
}

}  // namespace

StatsRow FeatureRow(const tb_qz_feature_point &point, const IdName &name_of) {
  return ReportRow(point, name_of, "feature", point.feature);
}

StatsRow CrashRow(const tb_qz_crash_report &crash, const IdName &name_of) {
  return ReportRow(crash, name_of, "crash report", crash.crash_rpt);
}

StatsRow JournalRow(const tb_qz_log &log) {
  return {{"version", log.version, {}},      {"program", Int(log.prg_id), {}},
          {"log time", Time(log.t_log), {}}, {"type", log.type, {}},
          {"keyword", log.keyword, {}},      {"text", log.text, {}}};
}

// Header order is the cell order of a row from an empty record, so a cell added to a row builder
// changes its page's columns with it. Page 132 is the four-column summary grid.
std::vector<std::string> StatsPageColumns(int page) {
  const auto names = [](const StatsRow &row) {
    std::vector<std::string> columns;
    for (const StatsCell &cell : row) columns.push_back(cell.column);
    return columns;
  };
  switch (page) {
    case 132:
      return {"item 1", "value 1", "item 2", "value 2"};
    case 133:
      return names(AccountRow({}));
    case 134:
      return names(OnlineRow({}));
    case 135:
      return names(HistoryRow({.t_end = 1}, {}));  // an ended run's order
    case 136:
      return names(FeatureRow({}, {}));
    case 137:
      return names(CrashRow({}, {}));
    case 138:
      return names(JournalRow({}));
    default:
      return {};
  }
}

std::vector<GridCell> CommonCells(const tb_qz_prj_common &c) {
  // The 16 pairs become 32 cells, four per grid row: label, value, label, value.
  const std::pair<const char *, std::string> pairs[] = {
      {"ID:", Int(c.prj_id)},
      {"项目:", c.project},
      {"平台:", c.platform},
      {"本地文件夹:", c.prj_local_dir},
      {"当前版本:", c.ver_cur},
      {"更新次数:", Int(c.udp_times)},
      {"装机量:", Int(c.prg_total)},
      {"当前在线:", Int(c.cur_online)},
      {"运行次数:", Int(c.run_times)},
      {"崩溃次数:", Int(c.crash_times)},
      {"总在线时长:", Fixed2(c.total_online_hour)},
      {"数据大小:", Fixed2(c.data_size / 1048576.0) + " MB"},
      {"总花费:", Fixed2(c.total_consume)},
      {"创建时间:", Time(c.t_create)},
      {"最后更新:", Time(c.t_last_update)},
      {"备注:", c.comment},
  };
  std::vector<GridCell> cells;
  int i = 0;
  // Cell index i maps to row i / 4 and column i % 4. "ID:" sits at (0,0), its value at (0,1),
  // "项目:" at (0,2), and "平台:" at (1,0).
  for (const auto &[label, value] : pairs) {
    cells.push_back({i / 4, i % 4, label, true});
    ++i;
    cells.push_back({i / 4, i % 4, value, false});
    ++i;
  }
  return cells;
}

std::string AccountCountText(size_t count) {
  return "总计用户数目：" + std::to_string(count) + "位";
}

std::string OnlineCountText(size_t count) {
  return "当前在线应用：" + std::to_string(count) + "位";
}

// The code name is cut to fit code_txt with room for the NUL, so the text is always terminated.
qzErr StatsFailure(int code) {
  qzErr err{};
  err.code = code;
  err.type = QZET_CODE;
  const std::string_view name = ErrCodeName(code);
  const size_t length = std::min(name.size(), sizeof err.code_txt - 1);
  name.substr(0, length).copy(err.code_txt, length);
  err.code_txt[length] = '\0';
  return err;
}

std::string StatsFailureText(const qzErr &err) {
  std::string text = "请求失败: " + Int(err.code) + " ";
  // Falls back to looking up the code name when code_txt is empty.
  text += err.code_txt[0] ? std::string(err.code_txt) : std::string(ErrCodeName(err.code));
  if (!err.description.empty()) text += " " + err.description;
  return text;
}

// Each record is appended as a new last row, and its cells are matched by column name. A cell
// whose column the list rejects is skipped along with its colour.
void AppendStatsRows(ListModel &list, const std::vector<StatsRow> &rows) {
  for (const StatsRow &cells : rows) {
    const int row = list.InsertRow(list.RowCount());
    for (const StatsCell &cell : cells) {
      if (!list.SetCellText(row, cell.column.c_str(), cell.text)) continue;
      if (cell.color) list.SetCellColors(row, cell.column.c_str(), *cell.color, kKeepStripe);
    }
  }
}

// A new list row starts at each column-0 cell, which relies on the cells beginning at column 0 as
// CommonCells produces them. Labels are coloured, and their stripe is kept.
void FillCommonGrid(ListModel &list, const std::vector<GridCell> &cells) {
  int row = -1;
  for (const GridCell &cell : cells) {
    if (cell.column == 0) row = list.InsertRow(list.RowCount());
    list.SetCellTextAt(row, cell.column, cell.text);
    if (cell.label) list.SetCellColorsAt(row, cell.column, kLabelColor, kKeepStripe);
  }
}

}  // namespace ui_logic
