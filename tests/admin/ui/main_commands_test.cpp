// The main window's commands over selections of none, one and several rows,
// each ending in its one call on a recording machine and dialog side; the
// project list menu's greying and ids; the dialogs not built yet.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "error_lines_log.h"
#include "ui_logic/main_commands.h"
#include "ui_logic/menu_ids.h"

namespace main_commands_test {
namespace {

using ui_logic::ListSelection;
using ui_logic::MainCommands;
using Calls = std::vector<std::string>;

// Records every call that ends a command, in order; reads are answered from
// the user's projects and not recorded.
class Recorder : public ui_logic::MainMachine, public ui_logic::MainDialogs {
 public:
  // What IsLoggedIn answers, and so whether OnLogin ends in Login or LogOut.
  bool logged_in = true;
  // What AskOkCancel returns; false acts as Cancel on the delete box.
  bool answer_ok = true;
  // The user's projects: FindProject searches them, and ProjectNames returns them in this order,
  // which is why every statistics call lists "alpha,beta,gamma". kRows' "gone" and "delta" are
  // missing on purpose.
  std::vector<std::string> projects = {"alpha", "beta", "gamma"};
  Calls calls;

  bool IsLoggedIn() override { return logged_in; }
  // A linear search by exact name. On a hit it returns a zeroed QZProject whose name snprintf
  // copies in, truncated to the field and NUL-terminated; no other field is set.
  std::optional<QZProject> FindProject(const std::string &name) override {
    for (const std::string &p : projects) {
      if (p == name) {
        QZProject found{};
        snprintf(found.project, sizeof found.project, "%s", p.c_str());
        return found;
      }
    }
    return std::nullopt;
  }
  std::vector<std::string> ProjectNames() override { return projects; }
  void Login() override { calls.push_back("Login"); }
  void LogOut() override { calls.push_back("LogOut"); }
  void AddProject() override { calls.push_back("AddProject"); }
  void UpdateOperation(const std::string &p) override { calls.push_back("Update(" + p + ")"); }
  void DeleteProject(const std::string &p) override { calls.push_back("Delete(" + p + ")"); }
  // Records the text and caption joined by "|", the same shape as kAskBeta, and returns answer_ok.
  bool AskOkCancel(const std::string &text, const char *caption) override {
    calls.push_back("Ask(" + text + "|" + caption + ")");
    return answer_ok;
  }
  // Joins the names with commas after the project and a ";", so an empty project gives
  // "Statistics(;alpha,beta,gamma)".
  void ShowStatistics(const std::string &p, const std::vector<std::string> &names) override {
    std::string joined;
    for (const std::string &n : names) joined += (joined.empty() ? "" : ",") + n;
    calls.push_back("Statistics(" + p + ";" + joined + ")");
  }
  void ShowGrant(const QZProject &p) override {
    calls.push_back(std::string("Grant(") + p.project + ")");
  }
};

// The project list: row i's "project" cell is kRows[i]; any other column
// reads as "wrong column".
const char *const kRows[] = {"alpha", "beta", "gamma", "gone", "delta", "epsilon"};

// Keeps the rows in the order given. Its reader looks up kRows[row] only for the "project" column,
// so rows must stay within 0 to 5.
ListSelection Select(std::vector<int> rows) {
  return {std::move(rows), [](int row, const char *column) {
            return std::strcmp(column, "project") == 0 ? std::string(kRows[row])
                                                       : std::string("wrong column");
          }};
}

// The display function the commands pass project names through; the brackets show in the recorded
// text where a name went through it.
std::string Marked(std::string_view raw) {
  return "<" + std::string(raw) + ">";
}

// The delete box's expected record for "beta": the marked name inside the question, then "|" and
// the caption.
const std::string kAskBeta =
    "Ask(你真的要删除'<beta>'项目吗？这将导致该项目所有数据被在服务器被清空!|警告)";

struct CommandCase {
  const char *what;
  std::function<void(MainCommands &, const ListSelection &)> run;
  Calls none;     // no row selected
  Calls one;      // row 2 ("gamma")
  Calls several;  // rows 4, 1, 2: the first selected is row 1 ("beta")
};

// With the project operations ready.
const std::vector<CommandCase> &ReadyCases() {
  // The table is built once. With no row selected, add still posts, update posts with an empty
  // name and statistics opens with no project. Double click, grant and delete do nothing. For rows
  // {4, 1, 2}, every command acts on beta (row 1), not on row 4, which comes first in the vector.
  // Delete always asks before it posts.
  static const std::vector<CommandCase> cases = {
      {"add",
       [](MainCommands &c, const ListSelection &) { c.OnAddProject(); },
       {"AddProject"},
       {"AddProject"},
       {"AddProject"}},
      {"update",
       [](MainCommands &c, const ListSelection &s) { c.OnUpdate(s); },
       {"Update()"},
       {"Update(gamma)"},
       {"Update(beta)"}},
      {"double click",
       [](MainCommands &c, const ListSelection &s) { c.OnDoubleClick(s); },
       {},
       {"Update(gamma)"},
       {"Update(beta)"}},
      {"statistics",
       [](MainCommands &c, const ListSelection &s) { c.OnStatistics(s); },
       {"Statistics(;alpha,beta,gamma)"},
       {"Statistics(gamma;alpha,beta,gamma)"},
       {"Statistics(beta;alpha,beta,gamma)"}},
      {"grant",
       [](MainCommands &c, const ListSelection &s) { c.OnGrant(s); },
       {},
       {"Grant(gamma)"},
       {"Grant(beta)"}},
      {"delete",
       [](MainCommands &c, const ListSelection &s) { c.OnDelete(s); },
       {},
       {"Ask(你真的要删除'<gamma>'项目吗？这将导致该项目所有数据被在服务器被清空!|警告)",
        "Delete(gamma)"},
       {kAskBeta, "Delete(beta)"}},
  };
  return cases;
}

TEST(MainCommands, EachEndsInItsOneCallOverNoneOneAndSeveralRows) {
  // Each command runs over three selections, each with a fresh Recorder so no calls carry over
  // between runs.
  for (const CommandCase &c : ReadyCases()) {
    for (const auto &[rows, expected] :
         {std::pair{std::vector<int>{}, c.none}, std::pair{std::vector<int>{2}, c.one},
          std::pair{std::vector<int>{4, 1, 2}, c.several}}) {
      SCOPED_TRACE(std::string(c.what) + " over " + std::to_string(rows.size()) + " rows");
      Recorder recorder;
      // The final true turns the project operations on.
      MainCommands commands(recorder, recorder, Marked, true);
      c.run(commands, Select(rows));
      EXPECT_EQ(recorder.calls, expected);
    }
  }
}

// With the switch off, add, update, the double click and delete post nothing
// and ask nothing; statistics and grant still open. The program's commands
// have it on: each reaches its one call.
TEST(MainCommands, ProjectOperationsDoNothingWhileSwitchedOff) {
  for (const CommandCase &c : ReadyCases()) {
    SCOPED_TRACE(c.what);
    Recorder off_recorder;
    MainCommands off(off_recorder, off_recorder, Marked, false);
    c.run(off, Select({2}));
    // Statistics and grant are the only commands still expected to reach their call with the
    // switch off.
    const bool opens = std::string(c.what) == "statistics" || std::string(c.what) == "grant";
    EXPECT_EQ(off_recorder.calls, opens ? c.one : Calls{});

    Recorder recorder;
    // Built without the switch argument; expecting c.one shows the default is on.
    MainCommands commands(recorder, recorder, Marked);
    c.run(commands, Select({2}));
    EXPECT_EQ(recorder.calls, c.one);
  }
}

TEST(MainCommands, LoginButtonLogsInOrOutByTheLoginState) {
  for (bool logged_in : {false, true}) {
    Recorder recorder;
    recorder.logged_in = logged_in;
    MainCommands commands(recorder, recorder, Marked);
    commands.OnLogin();
    // Exactly one call: LogOut when logged in, Login otherwise.
    EXPECT_EQ(recorder.calls, Calls{logged_in ? "LogOut" : "Login"});
  }
}

TEST(MainCommands, CancelOnTheDeleteBoxPostsNothing) {
  Recorder recorder;
  recorder.answer_ok = false;
  MainCommands commands(recorder, recorder, Marked, true);
  commands.OnDelete(Select({1}));
  // The box is asked and recorded, but a false answer stops the Delete call.
  EXPECT_EQ(recorder.calls, Calls{kAskBeta});
}

// A selected row whose project the user no longer has: grant and delete do
// nothing and ask nothing.
TEST(MainCommands, AProjectNoLongerHeldOpensNothing) {
  // Row 3 reads "gone", which FindProject does not know, so neither command reaches its dialog or
  // the box.
  Recorder recorder;
  MainCommands commands(recorder, recorder, Marked, true);
  commands.OnGrant(Select({3}));
  commands.OnDelete(Select({3}));
  EXPECT_EQ(recorder.calls, Calls{});
}

// ---- The project list menu ---------------------------------------------------------

TEST(MainCommands, MenuGreyingBySelectionAndReadiness) {
  struct Case {
    bool ready;
    std::vector<int> rows;
    bool update, grant, statistics, remove;
  } const cases[] = {
      {true, {}, false, false, false, true},  {true, {0}, true, true, true, true},
      {true, {5, 3}, true, true, true, true}, {false, {}, false, false, false, false},
      {false, {0}, false, true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rows.size()) + (c.ready ? " rows, ready" : " rows"));
    Recorder recorder;
    MainCommands commands(recorder, recorder, Marked, c.ready);
    const ListSelection selection = Select(c.rows);
    EXPECT_EQ(commands.MenuItemEnabled(ui_logic::kMenuUpdate, selection), c.update);
    EXPECT_EQ(commands.MenuItemEnabled(ui_logic::kMenuGrant, selection), c.grant);
    EXPECT_EQ(commands.MenuItemEnabled(ui_logic::kMenuStatistics, selection), c.statistics);
    EXPECT_EQ(commands.MenuItemEnabled(ui_logic::kMenuDelete, selection), c.remove);
    EXPECT_FALSE(commands.MenuItemEnabled(32783, selection));
  }
}

TEST(MainCommands, AMenuItemRunsItsCommandOnlyWhenEnabled) {
  struct Case {
    int command;
    std::vector<int> rows;
    bool ran;
    Calls calls;
  } const cases[] = {
      {ui_logic::kMenuUpdate, {1}, true, {"Update(beta)"}},
      {ui_logic::kMenuUpdate, {}, false, {}},
      {ui_logic::kMenuGrant, {1}, true, {"Grant(beta)"}},
      {ui_logic::kMenuStatistics, {1}, true, {"Statistics(beta;alpha,beta,gamma)"}},
      {ui_logic::kMenuStatistics, {}, false, {}},
      {ui_logic::kMenuDelete, {1}, true, {kAskBeta, "Delete(beta)"}},
      {ui_logic::kMenuDelete, {}, true, {}},
      {32783, {1}, false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + " over " + std::to_string(c.rows.size()) + " rows");
    Recorder recorder;
    MainCommands commands(recorder, recorder, Marked, true);
    EXPECT_EQ(commands.OnProjectMenu(c.command, Select(c.rows)), c.ran);
    EXPECT_EQ(recorder.calls, c.calls);
  }
}

// ---- Menu ids ----------------------------------------------------------------------

TEST(MenuIds, EachItemMapsBelowTheToolkitsLimitAndBack) {
  std::vector<int> seen;
  // The four command numbers the project menu accepts; 32783 below is not among them.
  for (int command : {32779, 32780, 32781, 32782}) {
    const std::optional<int> id = ui_logic::MenuWxId(ui_logic::kProjectMenu, command);
    ASSERT_TRUE(id.has_value()) << command;
    // Each id must lie strictly between 5999 and 0x7FFF, differ from the others, and map back to
    // the same menu and command pair.
    EXPECT_LT(*id, 0x7FFF);
    EXPECT_GT(*id, 5999);  // clear of the toolkit's own ids
    for (int other : seen) EXPECT_NE(*id, other);
    seen.push_back(*id);
    const std::optional<ui_logic::MenuCommand> back = ui_logic::MenuCommandOf(*id);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, (ui_logic::MenuCommand{ui_logic::kProjectMenu, command}));
  }
  // Other menus reuse the numbers: never this menu's ids.
  EXPECT_FALSE(ui_logic::MenuWxId(141, 32779).has_value());
  EXPECT_FALSE(ui_logic::MenuWxId(ui_logic::kProjectMenu, 32783).has_value());
  EXPECT_FALSE(ui_logic::MenuCommandOf(32779).has_value());
  EXPECT_FALSE(ui_logic::MenuCommandOf(0).has_value());
}

// ---- Dialogs not built yet -----------------------------------------------------------

using testsupport::ErrorLines;

// Asked through the commands, each writes one error line naming the project.
TEST(PendingDialogs, EachWritesOneErrorLineAndOpensNothing) {
  // The pending dialogs with only AskOkCancel answered, as Cancel; the inherited constructor takes
  // the error log.
  struct AskOnly : ui_logic::PendingDialogs {
    using PendingDialogs::PendingDialogs;
    bool AskOkCancel(const std::string &, const char *) override { return false; }
  };
  ErrorLines log;
  AskOnly dialogs(&log);
  Recorder machine;
  // The machine is a Recorder while the dialogs are the pending ones, so statistics and grant end
  // in the log and the machine records nothing.
  MainCommands commands(machine, dialogs, Marked);
  commands.OnStatistics(Select({1}));
  // Each command adds exactly one line naming the command and the quoted project.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("statistics"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find("'beta'"), std::string::npos) << log.lines[0];
  commands.OnGrant(Select({2}));
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[1].find("grant"), std::string::npos) << log.lines[1];
  EXPECT_NE(log.lines[1].find("'gamma'"), std::string::npos) << log.lines[1];
  EXPECT_EQ(machine.calls, Calls{});
}

}  // namespace
}  // namespace main_commands_test
