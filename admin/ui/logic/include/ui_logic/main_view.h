// What the main window shows, computed without a display: the window's state
// after each event hub code, the project list's rows, the log list's rows and
// the delete confirmation. Texts here are the raw bytes of records and
// settings; the window passes every text it shows through the display
// function (bytes that are not UTF-8 shown escaped).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "md_packages/qz_admin.h"

namespace md {
struct md_class;
}

namespace ui_logic {

// The main window's control ids.
enum MainControl : int {
  kLoginButton = 1013,
  kProjectButton = 1015,
  kUpdateButton = 1016,
  kLogList = 1026,
  kProjectList = 1028,
  kStatisticsButton = 1037,
  kHomeLink = 1075,
  kTutorialLink = 1076,
};

// The project operations (add, update, delete) reach the machine's project
// handlers. Off, their buttons, menu items and the double click stay greyed
// whatever the state: tests of the logic turn it off to show that greying.
inline constexpr bool kProjectOperationsReady = true;

// The window's state; the initial value is the dialog as laid out.
struct MainWindowState {
  std::string title = "wmq producer";
  std::string login_text = "登录";
  bool login_enabled = true;
  bool add_enabled = kProjectOperationsReady;     // 1015
  bool update_enabled = kProjectOperationsReady;  // 1016
  bool statistics_enabled = true;                 // 1037
  bool close_enabled = true;                      // false while a version is being submitted

  bool operator==(const MainWindowState &) const = default;
};

// What a hub code does to the project list before the state changes.
enum class ProjectListChange { kKeep, kRefill, kEmpty };

struct MainViewChange {
  MainWindowState state;
  ProjectListChange projects = ProjectListChange::kKeep;
};

// The state after hub code `code`, from the state before it. caption is the
// configuration's caption, login the logged-in user's login.
// project_operations_ready enables 1015 and 1016 while logged in.
MainViewChange MainViewOnEvent(const MainWindowState &before, int code, std::string_view caption,
                               std::string_view login,
                               bool project_operations_ready = kProjectOperationsReady);

// ---- The project list ----------------------------------------------------------

// COLORREF values, 0x00BBGGRR.
inline constexpr uint32_t kOpenToAllText = 0xFF00FF;
inline constexpr uint32_t kOpenToAllBack = 0x00FF00;
inline constexpr uint32_t kOpenToNoneText = 0xFFFF00;
inline constexpr uint32_t kOpenToNoneBack = 0x0000FF;
inline constexpr uint32_t kOpenToSomeText = 0xFF0000;
inline constexpr uint32_t kOpenToSomeBack = 0x00FFFF;

// One cell by column name; colours only where has_colors.
struct ProjectCell {
  const char *column;
  std::string text;
  bool has_colors = false;
  uint32_t text_color = 0;  // COLORREF
  uint32_t back_color = 0;  // COLORREF
};

inline constexpr const char *kProjectColumn = "project";

// A project's row, cells in the order they are written: "project" first (it
// makes the row), "open to" last with its colours.
std::vector<ProjectCell> ProjectRow(const QZProject &project);

// The "open to" cell of reg_open_to: ".+" is "all", empty is "none", anything
// else is shown as it is.
ProjectCell OpenToCell(const std::string &reg_open_to);

// ---- The log list --------------------------------------------------------------

inline constexpr const char *kFailMark = "FAIL";

struct LogRow {
  std::string time;  // "HH:MM:SS" in UTC
  std::string mark;  // kFailMark or empty
  std::string text;

  bool operator==(const LogRow &) const = default;
};

// The row a hub code of 2 to 32 adds at the top of the log list, at time now;
// none for any other code. Code 5 reads its qzErr record (code and code_txt);
// a missing record or one of another class reads as an empty qzErr.
std::optional<LogRow> LogRowFor(int code, const md::md_class *cls, const void *record, time_t now);

// ---- The delete confirmation ----------------------------------------------------

inline constexpr const char *kDeleteCaption = "警告";

// The box text naming the project; display turns the raw name into what is
// shown (the window's display function).
std::string DeleteConfirmText(std::string_view project,
                              const std::function<std::string(std::string_view)> &display);

}  // namespace ui_logic
