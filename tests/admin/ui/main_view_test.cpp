// The main window's display-free view: its state after every hub code, the
// project rows with their "open to" colours, the log rows and the delete box's
// text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "admin/event_hub.h"
#include "common/md_object.h"
#include "md_packages/qz_protocol.h"
#include "ui_logic/main_view.h"

namespace main_view_test {
namespace {

using ui_logic::LogRow;
using ui_logic::MainWindowState;
using ui_logic::ProjectCell;
using ui_logic::ProjectListChange;

// The caption and login name handed to MainViewOnEvent; both show up in the expected titles.
constexpr const char *kCaption = "Cap";
constexpr const char *kLogin = "alice";

// A state unlike any the codes set, so each row shows what its code leaves.
MainWindowState Before() {
  // Every flag is set opposite to a value the codes produce, so a field a code leaves alone keeps
  // "before", and any field it sets shows the change.
  MainWindowState state;
  state.title = "before";
  state.login_text = "before";
  state.login_enabled = false;
  state.add_enabled = true;
  state.update_enabled = true;
  state.statistics_enabled = true;
  state.close_enabled = false;
  return state;
}

// Login button on and project buttons off; close_enabled keeps Before's false, since no log-out
// code touches it.
MainWindowState LoggedOut(const char *login_text) {
  MainWindowState state = Before();
  state.title = "Cap - 【未登录】";
  state.login_text = login_text;
  state.login_enabled = true;
  state.add_enabled = state.update_enabled = state.statistics_enabled = false;
  return state;
}

// Logged in; the project buttons as ready says.
MainWindowState LoggedIn(bool ready) {
  // The title embeds kLogin; add and update follow ready, while statistics is on either way.
  MainWindowState state = Before();
  state.title = "Cap - 【alice-已登录】";
  state.login_text = "退出账户";
  state.login_enabled = true;
  state.add_enabled = state.update_enabled = ready;
  state.statistics_enabled = true;
  return state;
}

template <class Change>
MainWindowState With(Change change) {
  MainWindowState state = Before();
  change(state);
  return state;
}

struct StateCase {
  int code;
  MainWindowState after;
  // Whether the project list is kept, emptied or refilled after the code.
  ProjectListChange projects;
};

std::vector<StateCase> StateCases(bool ready) {
  // Codes that leave the user logged out empty the list. Feature update, add-project success and
  // submit done refill it. Feature update is the only one that refills without touching the state.
  std::vector<StateCase> cases = {
      {EVT_PRODUCER_START, With([](MainWindowState &s) { s.title = "Cap - 【未登录】"; }),
       ProjectListChange::kKeep},
      {EVT_INIT_OK, LoggedOut("登录/注册"), ProjectListChange::kEmpty},
      {EVT_LOGIN_START, With([](MainWindowState &s) { s.login_text = "登录中..."; }),
       ProjectListChange::kKeep},
      {EVT_LOGIN_OK, LoggedIn(ready), ProjectListChange::kKeep},
      {EVT_LOGIN_FAILED, LoggedOut("重新登录"), ProjectListChange::kEmpty},
      {EVT_LOG_OUT, LoggedOut("重新登录"), ProjectListChange::kEmpty},
      {EVT_CONNECTION_LOST, LoggedOut("重新登录"), ProjectListChange::kEmpty},
      {EVT_FEATURE_UPDATE, Before(), ProjectListChange::kRefill},
      {EVT_ADD_PROJECT_OK, LoggedIn(ready), ProjectListChange::kRefill},
      {EVT_SUBMIT_START, With([](MainWindowState &s) { s.close_enabled = false; }),
       ProjectListChange::kKeep},
      {EVT_SUBMIT_DONE, With([](MainWindowState &s) { s.close_enabled = true; }),
       ProjectListChange::kRefill},
  };
  // Every other code changes nothing.
  for (int code : {0, 10, 13, 15, 20, 31, 32, 33, 34, 99, -1}) {
    cases.push_back({code, Before(), ProjectListChange::kKeep});
  }
  return cases;
}

TEST(MainViewState, EveryCodeFromAStateUnlikeAnyItSets) {
  for (bool ready : {false, true}) {
    for (const StateCase &c : StateCases(ready)) {
      SCOPED_TRACE("code " + std::to_string(c.code) + (ready ? " ready" : " not ready"));
      // Each case starts again from Before rather than from the previous result.
      const ui_logic::MainViewChange change =
          ui_logic::MainViewOnEvent(Before(), c.code, kCaption, kLogin, ready);
      EXPECT_EQ(change.state, c.after);
      EXPECT_EQ(change.projects, c.projects);
    }
  }
}

// With the switch off nothing enables the project buttons, whatever the
// code; the program's switch is on, so a login enables them.
TEST(MainViewState, ProjectButtonsStayGreyedWhileSwitchedOff) {
  MainWindowState state;
  state.add_enabled = state.update_enabled = false;
  // The state carries from code to code over 0 to 40, with ready false each time.
  for (int code = 0; code <= 40; ++code) {
    state = ui_logic::MainViewOnEvent(state, code, kCaption, kLogin, false).state;
    EXPECT_FALSE(state.add_enabled) << code;
    EXPECT_FALSE(state.update_enabled) << code;
  }
  // Without the ready argument the default takes over, and the login now enables both buttons.
  state = ui_logic::MainViewOnEvent(state, EVT_LOGIN_OK, kCaption, kLogin).state;
  EXPECT_TRUE(state.add_enabled);
  EXPECT_TRUE(state.update_enabled);
}

// The road of a session: start-up, login, a submit, log-out.
TEST(MainViewState, ASessionFromTheDialogAsLaidOut) {
  MainWindowState state;
  // The default state's login text before any code arrives.
  EXPECT_EQ(state.login_text, "登录");
  const auto step = [&](int code) {
    state = ui_logic::MainViewOnEvent(state, code, kCaption, kLogin).state;
  };
  // INIT_OK enables the login button, so the false checked below shows that LOGIN_START greys it.
  for (int code : {EVT_PRODUCER_START, EVT_INIT_OK, EVT_LOGIN_START}) step(code);
  EXPECT_EQ(state.title, "Cap - 【未登录】");
  EXPECT_FALSE(state.login_enabled);
  // Feature update leaves the logged-in state as it was; submit start greys the close button.
  for (int code : {EVT_LOGIN_OK, EVT_FEATURE_UPDATE, EVT_SUBMIT_START}) step(code);
  EXPECT_EQ(state.title, "Cap - 【alice-已登录】");
  EXPECT_EQ(state.login_text, "退出账户");
  EXPECT_TRUE(state.statistics_enabled);
  EXPECT_FALSE(state.close_enabled);
  // Submit done enables close again, and log-out leaves it enabled while resetting the rest.
  for (int code : {EVT_SUBMIT_DONE, EVT_LOG_OUT}) step(code);
  EXPECT_TRUE(state.close_enabled);
  EXPECT_EQ(state.login_text, "重新登录");
  EXPECT_FALSE(state.statistics_enabled);
  EXPECT_EQ(state.title, "Cap - 【未登录】");
}

// ---- Project rows ------------------------------------------------------------------

TEST(MainViewProjects, OpenToOverItsThreeCases) {
  struct Case {
    std::string open_to;
    const char *text;
    uint32_t text_color;
    uint32_t back_color;
  } const cases[] = {
      {".+", "all", 0xFF00FF, 0x00FF00},          {"", "none", 0xFFFF00, 0x0000FF},
      {".*", ".*", 0xFF0000, 0x00FFFF},           {".+ ", ".+ ", 0xFF0000, 0x00FFFF},
      {"^(a|b)$", "^(a|b)$", 0xFF0000, 0x00FFFF},
  };
  // ".+" shows "all" and an empty text shows "none", each with its own colour pair. Any other
  // text, including ".+ " with a trailing space, is shown as it is with a third pair.
  for (const Case &c : cases) {
    SCOPED_TRACE("'" + c.open_to + "'");
    const ProjectCell cell = ui_logic::OpenToCell(c.open_to);
    EXPECT_STREQ(cell.column, "open to");
    EXPECT_EQ(cell.text, c.text);
    EXPECT_TRUE(cell.has_colors);
    EXPECT_EQ(cell.text_color, c.text_color);
    EXPECT_EQ(cell.back_color, c.back_color);
  }
}

TEST(MainViewProjects, ARowByColumnNameProjectFirstOpenToLast) {
  // Zeroed first, so the other text fields are empty and end in NUL.
  QZProject project{};
  strcpy(project.project, "alpha");
  // A field filled to its end has no NUL: the row stops at the field.
  memset(project.version, '9', sizeof project.version);
  project.prj_local_dir = "/home/p/alpha";
  project.update_times = 12;
  // A negative number, zero and the largest int all print as plain decimals.
  project.prg_total = -3;
  project.prg_online = 0;
  project.prg_today_new = 2147483647;
  project.reg_open_to = "";
  const std::vector<ProjectCell> row = ui_logic::ProjectRow(project);
  // The column order the row must keep, with "project" first and "open to" last.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"project", "alpha"},        {"version", std::string(32, '9')},
      {"update times", "12"},      {"mapping dir", "/home/p/alpha"},
      {"prg sum", "-3"},           {"online", "0"},
      {"today new", "2147483647"}, {"open to", "none"},
  };
  ASSERT_EQ(row.size(), expected.size());
  for (size_t i = 0; i < row.size(); ++i) {
    EXPECT_EQ(row[i].column, expected[i].first) << i;
    EXPECT_EQ(row[i].text, expected[i].second) << i;
    // Only the last cell, "open to", carries colours.
    EXPECT_EQ(row[i].has_colors, i + 1 == row.size()) << i;
  }
  // The "none" background of an empty open-to is kOpenToNoneBack.
  EXPECT_EQ(row.back().back_color, ui_logic::kOpenToNoneBack);
}

// ---- Log rows ------------------------------------------------------------------------

constexpr time_t kNow = 1700000000;  // 22:13:20 UTC

TEST(MainViewLog, CodesTwoToThirtyTwoLetterForLetter) {
  const struct {
    const char *text;
    const char *mark;
  } expected[] = {
      {"program init successfully", ""},
      {"start login...", ""},
      {"login successfully", ""},
      {"login failed [0-]", "FAIL"},
      {"log out", ""},
      {"loss connection to server", "FAIL"},
      {"feature update", ""},
      {"add new project successfully", ""},
      {"add new project failed", "FAIL"},
      {"start submit version", ""},
      {"submit version done", ""},
      {"upload module successfully", ""},
      {"upload module failed", "FAIL"},
      {"modulue changed", ""},
      {"data refresh start...", ""},
      {"data refresh done", ""},
      {"request common data start...", ""},
      {"request common data done", ""},
      {"request accounts start...", ""},
      {"request accounts done", ""},
      {"request online start...", ""},
      {"request online done", ""},
      {"request behavior start...", ""},
      {"request behavior done", ""},
      {"request feature start...", ""},
      {"request feature done", ""},
      {"request crash start...", ""},
      {"request crash done", ""},
      {"request log start...", ""},
      {"request log end", ""},
      {"write log", ""},
  };
  // The row for code N is expected[N - 2]. Every row carries kNow's clock time, and only failures
  // carry the "FAIL" mark.
  for (int code = 2; code <= 32; ++code) {
    SCOPED_TRACE(code);
    const std::optional<LogRow> row = ui_logic::LogRowFor(code, nullptr, nullptr, kNow);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, (LogRow{"22:13:20", expected[code - 2].mark, expected[code - 2].text}));
  }
  // Codes outside 2 to 32 give no row.
  for (int code : {-1, 0, 1, 33, 34, 1000}) {
    EXPECT_FALSE(ui_logic::LogRowFor(code, nullptr, nullptr, kNow).has_value()) << code;
  }
}

TEST(MainViewLog, ALoginFailureNamesTheErrorOfItsRecordOnly) {
  qzErr err{};
  err.code = 8;
  strcpy(err.code_txt, "network problem");
  qzErr full{};
  full.code = -30;
  // With code_txt filled to its end and no NUL, the expected 32 x's show the text stops at the
  // field.
  memset(full.code_txt, 'x', sizeof full.code_txt);
  QZProject other{};
  // The error's code and text appear only when the class is qzErr and a record is given; otherwise
  // the row reads "[0-]".
  struct Case {
    const char *what;
    const md::md_class *cls;
    const void *record;
    std::string text;
  } const cases[] = {
      {"its record", &md::class_of<qzErr>(), &err, "login failed [8-network problem]"},
      {"a text filling its field", &md::class_of<qzErr>(), &full,
       "login failed [-30-" + std::string(32, 'x') + "]"},
      {"no record", &md::class_of<qzErr>(), nullptr, "login failed [0-]"},
      {"another class", &md::class_of<QZProject>(), &other, "login failed [0-]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Time 0 formats as "00:00:00", in line with kNow's UTC clock time above.
    const std::optional<LogRow> row = ui_logic::LogRowFor(EVT_LOGIN_FAILED, c.cls, c.record, 0);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, (LogRow{"00:00:00", "FAIL", c.text}));
  }
}

// ---- The delete box ------------------------------------------------------------------

TEST(MainViewDelete, TheNameGoesThroughTheDisplayFunction) {
  const auto marked = [](std::string_view raw) { return "<" + std::string(raw) + ">"; };
  // The project name is the only part that goes through the display function.
  EXPECT_EQ(ui_logic::DeleteConfirmText("alpha", marked),
            "你真的要删除'<alpha>'项目吗？这将导致该项目所有数据被在服务器被清空!");
  // GB2312 bytes reach the display function as they are.
  std::string seen;
  // The function receives the raw bytes unchanged; what it returns is ignored here.
  ui_logic::DeleteConfirmText("\xC4\xE3", [&](std::string_view raw) {
    seen = raw;
    return std::string("shown");
  });
  EXPECT_EQ(seen, "\xC4\xE3");
  // The caption the commands pass with the delete text.
  EXPECT_STREQ(ui_logic::kDeleteCaption, "警告");
}

}  // namespace
}  // namespace main_view_test
