/*
 * Turns producer events into main-window state, project-table rows and log lines. MainViewOnEvent
 * is a pure function: it copies the previous state, sets the title, the login button and the
 * session buttons for the event code, and says whether the project list is kept, refilled or
 * emptied. ProjectRow and OpenToCell build one table row from a QZProject. LogRowFor maps a code
 * in a fixed range to a time-stamped log line, adding failure details from a qzErr record, and
 * DeleteConfirmText builds the delete prompt.
 */
#include "ui_logic/main_view.h"

#include <array>
#include <cstring>

#include "admin/event_hub.h"
#include "admin/tools.h"
#include "common/md_object.h"
#include "md_packages/qz_protocol.h"
#include "ui_logic/stats_pages.h"

namespace ui_logic {

namespace {

// A char[N] field's text: up to its first NUL, never past its end.
template <size_t N>
std::string Chars(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

std::string LoggedOutTitle(std::string_view caption) {
  // The logged-out title is the caption plus a fixed suffix.
  return std::string(caption) + " - 【未登录】";
}

std::string LoggedInTitle(std::string_view caption, std::string_view login) {
  // The logged-in title puts the login name inside the suffix.
  return std::string(caption) + " - 【" + std::string(login) + "-已登录】";
}

// Buttons 1015, 1016 and 1037 follow the login; the project operations only
// once they are ready.
void SetSessionButtons(MainWindowState &state, bool logged_in, bool project_operations_ready) {
  // Add and update need both login and ready project operations; statistics needs only login.
  state.add_enabled = logged_in && project_operations_ready;
  state.update_enabled = logged_in && project_operations_ready;
  state.statistics_enabled = logged_in;
}

}  // namespace

MainViewChange MainViewOnEvent(const MainWindowState &before, int code, std::string_view caption,
                               std::string_view login, bool project_operations_ready) {
  MainViewChange change{before, ProjectListChange::kKeep};
  MainWindowState &state = change.state;
  // The refill is set before the switch; the logged-out codes there set kEmpty instead, and
  // EVT_ADD_PROJECT_OK both refills and sets the logged-in state.
  if (code == EVT_FEATURE_UPDATE || code == EVT_ADD_PROJECT_OK || code == EVT_SUBMIT_DONE) {
    change.projects = ProjectListChange::kRefill;
  }
  switch (code) {
    case EVT_PRODUCER_START:
      state.title = LoggedOutTitle(caption);
      break;
    case EVT_INIT_OK:
    case EVT_LOGIN_FAILED:
    case EVT_LOG_OUT:
    case EVT_CONNECTION_LOST:
      state.login_enabled = true;
      // The first init shows one button text, and every later logged-out code shows another.
      state.login_text = code == EVT_INIT_OK ? "登录/注册" : "重新登录";
      SetSessionButtons(state, false, project_operations_ready);
      state.title = LoggedOutTitle(caption);
      change.projects = ProjectListChange::kEmpty;
      break;
    case EVT_LOGIN_START:
      // The login button stays disabled until a login result or logged-out code arrives.
      state.login_enabled = false;
      state.login_text = "登录中...";
      break;
    case EVT_LOGIN_OK:
    case EVT_ADD_PROJECT_OK:
      state.login_enabled = true;
      state.login_text = "退出账户";
      SetSessionButtons(state, true, project_operations_ready);
      state.title = LoggedInTitle(caption, login);
      break;
    case EVT_SUBMIT_START:
      // Closing is disabled between the submit start and done codes.
      state.close_enabled = false;
      break;
    case EVT_SUBMIT_DONE:
      state.close_enabled = true;
      break;
    default:
      break;
  }
  return change;
}

ProjectCell OpenToCell(const std::string &reg_open_to) {
  // ".+" is shown as "all", an empty value as "none", and anything else as it stands, each with
  // its own colours.
  if (reg_open_to == ".+") {
    return {"open to", "all", true, kOpenToAllText, kOpenToAllBack};
  }
  if (reg_open_to.empty()) {
    return {"open to", "none", true, kOpenToNoneText, kOpenToNoneBack};
  }
  return {"open to", reg_open_to, true, kOpenToSomeText, kOpenToSomeBack};
}

std::vector<ProjectCell> ProjectRow(const QZProject &project) {
  std::vector<ProjectCell> row;
  // Eight cells in a fixed order, with the project name first.
  row.reserve(8);
  row.push_back({kProjectColumn, Chars(project.project)});
  row.push_back({"version", Chars(project.version)});
  row.push_back({"update times", std::to_string(project.update_times)});
  row.push_back({"mapping dir", project.prj_local_dir});
  row.push_back({"prg sum", std::to_string(project.prg_total)});
  row.push_back({"online", std::to_string(project.prg_online)});
  row.push_back({"today new", std::to_string(project.prg_today_new)});
  row.push_back(OpenToCell(project.reg_open_to));
  return row;
}

namespace {

struct LogText {
  const char *text;
  // fail puts kFailMark on the row.
  bool fail;
};

// Codes 2 to 32, letter for letter; code 5's text is a format.
constexpr std::array<LogText, 31> kLogTexts = {{
    {"program init successfully", false},
    {"start login...", false},
    {"login successfully", false},
    {"login failed [%d-%s]", true},
    {"log out", false},
    {"loss connection to server", true},
    {"feature update", false},
    {"add new project successfully", false},
    {"add new project failed", true},
    {"start submit version", false},
    {"submit version done", false},
    {"upload module successfully", false},
    {"upload module failed", true},
    {"modulue changed", false},
    {"data refresh start...", false},
    {"data refresh done", false},
    {"request common data start...", false},
    {"request common data done", false},
    {"request accounts start...", false},
    {"request accounts done", false},
    {"request online start...", false},
    {"request online done", false},
    {"request behavior start...", false},
    {"request behavior done", false},
    {"request feature start...", false},
    {"request feature done", false},
    {"request crash start...", false},
    {"request crash done", false},
    {"request log start...", false},
    {"request log end", false},
    {"write log", false},
}};

constexpr int kFirstLogCode = EVT_INIT_OK;
constexpr int kLastLogCode = EVT_WRITE_LOG;
// Ties the table to the code range, so a code added without a text fails to compile.
static_assert(kLastLogCode - kFirstLogCode + 1 == static_cast<int>(kLogTexts.size()));

}  // namespace

std::optional<LogRow> LogRowFor(int code, const md::md_class *cls, const void *record, time_t now) {
  if (code < kFirstLogCode || code > kLastLogCode) return std::nullopt;
  // The table is indexed from kFirstLogCode: EVT_INIT_OK is entry 0.
  const LogText &entry = kLogTexts[static_cast<size_t>(code - kFirstLogCode)];
  LogRow row{TimeOfDayText(now), entry.fail ? kFailMark : "", entry.text};
  if (code == EVT_LOGIN_FAILED) {
    // The record is used only when its class is qzErr; otherwise the code and text come from a
    // value-initialized qzErr.
    const qzErr *err = cls == &md::class_of<qzErr>() ? static_cast<const qzErr *>(record) : nullptr;
    const qzErr empty{};
    if (!err) err = &empty;
    // Replaces the table's format text with the real code and text.
    row.text = "login failed [" + std::to_string(err->code) + "-" + Chars(err->code_txt) + "]";
  }
  // A statistics request's done code carries the failure of its call.
  const bool request_done = code >= EVT_REQ_COMMON_DONE && code <= EVT_REQ_JOURNAL_DONE &&
                            (code - EVT_REQ_COMMON_DONE) % 2 == 0;
  // Done codes are the even offsets from EVT_REQ_COMMON_DONE through EVT_REQ_JOURNAL_DONE; the
  // mark and detail are added only when a non-null qzErr record comes with one.
  if (request_done && cls == &md::class_of<qzErr>() && record) {
    row.mark = kFailMark;
    row.text += " [" + StatsFailureText(*static_cast<const qzErr *>(record)) + "]";
  }
  return row;
}

std::string DeleteConfirmText(std::string_view project,
                              const std::function<std::string(std::string_view)> &display) {
  // The display callback formats the name when set; otherwise the raw name is used.
  return "你真的要删除'" + (display ? display(project) : std::string(project)) +
         "'项目吗？这将导致该项目所有数据被在服务器被清空!";
}

}  // namespace ui_logic
