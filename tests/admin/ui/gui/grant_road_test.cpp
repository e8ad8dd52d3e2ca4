// The grant from the main window's menu as a user does it: the program logged
// in by its own start-up run over the real machine, the stand-in server a
// real process, the grant dialog shown for real (only its boxes scripted),
// and the pointer and keys from the input simulator. What went out is read
// from the stand-in's record and its projects, not from the dialog.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/renderer.h>
#include <wx/textctrl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/easy_sqlite.h"
#include "dialog_input.h"
#include "grant_showing.h"
#include "md_packages/qz_database.h"
#include "main_window_fixture.h"
#include "ui/grant_dlg.h"
#include "ui_logic/grant_pattern.h"
#include "ui_logic/menu_ids.h"

namespace grant_road_test {
namespace {

using namespace std::chrono_literals;
using guitest::Child;
using guitest::FieldOf;
using guitest::GrantShowingServices;
using guitest::ModalDialog;
using guitest::PumpFor;
using guitest::PumpUntil;
using guitest::WhenDialogOpens;

class GrantRoadTest : public guitest::MainWindowTest {
 protected:
  ui_logic::UiServices *Services() override { return &services_; }

  // The stand-in with project delta (its stored pattern three pieces, one
  // not a number) and a neighbour; the first grant request is refused with
  // a database error. Logged in by the saved automatic login.
  void StartLoggedIn() {
    StartServerWith({"--account", login_ + ":" + password_, "--project", login_ + ":delta:4.0",
                     "--project", login_ + ":omega:1.0", "--project-open", "delta=12|x|7",
                     "--project-open", "omega=5", "--on", "qzAUdpToPrg=errcode@1"});
    ASSERT_NO_FATAL_FAILURE(SaveAutomaticLogin());
    ASSERT_TRUE(OpenWindow());
    ASSERT_TRUE(WaitForTitle(LoggedInTitle())) << Title();
    ASSERT_TRUE(PumpUntil([&] { return window_->project_list()->RowCount() == 2; }, 30s));
  }

  int Row(const std::string &project) {
    const ui_logic::ListModel &model = window_->project_list()->model();
    for (int row = 0; row < model.RowCount(); ++row)
      for (int column = 0; column < model.ColumnCount(); ++column)
        if (model.CellText(row, column) == project) return row;
    return -1;
  }

  // Every cell of the main window's project list.
  std::vector<std::vector<std::string>> Rows() {
    const ui_logic::ListModel &model = window_->project_list()->model();
    std::vector<std::vector<std::string>> rows(model.RowCount());
    for (int row = 0; row < model.RowCount(); ++row)
      for (int column = 0; column < model.ColumnCount(); ++column)
        rows[row].push_back(model.CellText(row, column));
    return rows;
  }

  // The patterns of the grants the stand-in received, in order.
  std::vector<std::string> SentPatterns() {
    std::vector<std::string> sent;
    for (const auto &row : testsupport::PostedRequests(testsupport::ReadReceived("server.db")))
      if (row.cls == "qzAUdpToPrg") sent.push_back(FieldOf(row.line, "reg_allow"));
    return sent;
  }

  // The pattern the stand-in holds for the project (its current row, not a
  // copy frozen by a grant); "?" when there is no one such row.
  static std::string ServerPattern(const std::string &project) {
    std::string pattern = "?";
    CEasySqlite store(nullptr);
    if (!store.Open("server.db", false, true, false)) return pattern;
    int count = 0;
    const std::string where = "project = '" + project + "' AND status <> 'PRJ_FREEZE'";
    md::md_object *objects =
        store.Select(&count, "tb_qz_project", &md::class_of<tb_qz_project>(), "*", where.c_str());
    if (count == 1) pattern = static_cast<const tb_qz_project *>(objects[0].obj)->reg_open_to;
    md::release_objects(objects, count);
    store.Close();
    return pattern;
  }

  // The dialog's list row by its text; -1 when none.
  static long ListRow(wxListCtrl *list, const std::string &text) {
    for (long item = 0; item < list->GetItemCount(); ++item)
      if (list->GetItemText(item).utf8_string() == text) return item;
    return -1;
  }

  static std::vector<std::pair<std::string, bool>> ListRows(wxListCtrl *list) {
    std::vector<std::pair<std::string, bool>> rows;
    for (long item = 0; item < list->GetItemCount(); ++item)
      rows.emplace_back(list->GetItemText(item).utf8_string(), list->IsItemChecked(item));
    return rows;
  }

  // The pointer on the row's check box (drawn at the row's left, in the
  // list's margin) and a click.
  void ClickCheckBox(wxListCtrl *list, long item) {
    wxRect rect;
    ASSERT_TRUE(list->GetItemRect(item, rect));
    const wxSize box = wxRendererNative::Get().GetCheckBoxSize(list);
    wxGetTopLevelParent(list)->Raise();
    input_.MouseMove(list->ClientToScreen(wxPoint(5 + box.x / 2, rect.y + rect.height / 2)));
    PumpFor(50ms);
    input_.MouseClick();
  }

  // Types the text into the emptied edit with the keyboard.
  bool Type(wxDialog &dialog, int id, const std::string &text) {
    auto *edit = Child<wxTextCtrl>(&dialog, id);
    if (!edit) return false;
    edit->Clear();
    if (!guitest::FocusForKeys(input_, dialog, edit)) return false;
    input_.Text(text.c_str());
    return PumpUntil([&] { return edit->GetValue().utf8_string() == text; });
  }

  // The radio button clicked with the pointer.
  bool Choose(wxDialog &dialog, int id) {
    auto *radio = Child<wxRadioButton>(&dialog, id);
    if (!radio) return false;
    ClickOn(radio);
    return PumpUntil([&] { return radio->GetValue(); });
  }

  // OK clicked; true once the server answered (a box came, or the dialog
  // ended).
  bool ClickOk(wxDialog &dialog, size_t boxes_before) {
    wxWeakRef<wxDialog> alive(&dialog);
    ClickOn(wxWindow::FindWindowById(wxID_OK, &dialog));
    return PumpUntil(
        [&] { return services_.boxes.size() > boxes_before || !alive || !alive->IsModal(); }, 30s);
  }

  void Escape(wxDialog &dialog) {
    ASSERT_TRUE(guitest::FocusForKeys(input_, dialog, Child<wxWindow>(&dialog, wxID_OK)));
    input_.Char(WXK_ESCAPE);
  }

  // Runs the menu's grant over the selected row as an event; the action
  // inside the dialog's run.
  bool GrantFromMenu(const std::string &project, std::function<void(wxDialog &)> action) {
    window_->project_list()->SelectRow(Row(project));
    WhenDialogOpens grant(ui::kGrantDialogId, std::move(action));
    window_->RunMenuItem(*ui_logic::MenuWxId(ui_logic::kProjectMenu, ui_logic::kMenuGrant));
    return grant.ran() && !ModalDialog(ui::kGrantDialogId);
  }

  GrantShowingServices services_;
};

TEST_F(GrantRoadTest, GrantFromTheMenuByClicksAndKeys) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  ASSERT_GE(Row("delta"), 0);

  // The popup's second item over delta's row: the stored pieces ticked.
  // Unticking "x" by a click sends the others as numbers; the first
  // answer is a refusal, which keeps the dialog with its box and changes
  // nothing; OK again is granted and ends the dialog.
  const std::vector<std::vector<std::string>> rows_before = Rows();
  std::vector<std::pair<std::string, bool>> opened_with, after_click;
  std::vector<std::string> boxes_after_refusal;
  std::string pattern_after_refusal;
  std::vector<std::vector<std::string>> rows_after_refusal;
  bool kept_after_refusal = false;
  bool ended = false;
  {
    WhenDialogOpens grant(ui::kGrantDialogId, [&](wxDialog &dialog) {
      auto *list = Child<wxListCtrl>(&dialog, ui::kGrantProgramList);
      ASSERT_NE(list, nullptr);
      opened_with = ListRows(list);
      const long x = ListRow(list, "x");
      ASSERT_GE(x, 0);
      ClickCheckBox(list, x);
      ASSERT_TRUE(PumpUntil([&] { return !list->IsItemChecked(x); }));
      after_click = ListRows(list);
      ASSERT_TRUE(ClickOk(dialog, 0));
      kept_after_refusal = dialog.IsModal();
      for (const auto &box : services_.boxes) boxes_after_refusal.push_back(box.text);
      pattern_after_refusal = ServerPattern("delta");
      rows_after_refusal = Rows();
      ASSERT_TRUE(ClickOk(dialog, services_.boxes.size()));
      ended = !ModalDialog(ui::kGrantDialogId);
    });
    wxRect cell = window_->project_list()->CellToRect(Row("delta"), 0);
    cell.SetPosition(window_->project_list()->CalcScrolledPosition(cell.GetPosition()));
    ASSERT_TRUE(guitest::ChooseFromPopup(input_, *window_,
                                         window_->project_list()->GetGridWindow()->ClientToScreen(
                                             cell.GetPosition() + cell.GetSize() / 2),
                                         2));
    ASSERT_TRUE(PumpUntil([&] { return grant.ran() && !ModalDialog(ui::kGrantDialogId); }, 60s));
  }
  using Rows2 = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(opened_with, (Rows2{{"12", true}, {"x", true}, {"7", true}}));
  EXPECT_EQ(after_click, (Rows2{{"12", true}, {"x", false}, {"7", true}}));
  EXPECT_TRUE(kept_after_refusal);
  EXPECT_EQ(boxes_after_refusal, (std::vector<std::string>{"QZE_DATABASE_ERROR"}));
  EXPECT_EQ(pattern_after_refusal, "12|x|7");
  EXPECT_EQ(rows_after_refusal, rows_before);
  EXPECT_TRUE(ended);
  EXPECT_EQ(SentPatterns(), (std::vector<std::string>{"12|7", "12|7"}));
  EXPECT_EQ(ServerPattern("delta"), "12|7");
  ASSERT_EQ(services_.grants.size(), 1u);
  EXPECT_EQ(services_.grants[0].parent, window_);

  // An id typed as text goes out as the text-to-integer conversion reads
  // it: letters alone give program 0, which the stand-in refuses (the
  // dialog stays); digits before letters give the digits.
  struct Typed {
    const char *text;
    const char *sent;
    bool refused;
  } const typed[] = {{"abc", "0", true}, {" 42abc", "42", false}};
  bool single_chosen = false;
  std::vector<bool> kept;
  ASSERT_TRUE(GrantFromMenu("omega", [&](wxDialog &dialog) {
    single_chosen = Child<wxRadioButton>(&dialog, ui::kGrantSingleRadio)->GetValue();
    for (const Typed &t : typed) {
      ASSERT_TRUE(Type(dialog, ui::kGrantIdEdit, t.text)) << t.text;
      ASSERT_TRUE(ClickOk(dialog, services_.boxes.size())) << t.text;
      kept.push_back(static_cast<bool>(ModalDialog(ui::kGrantDialogId)));
    }
  }));
  EXPECT_TRUE(single_chosen);
  ASSERT_EQ(kept.size(), std::size(typed));
  std::vector<std::string> sent = SentPatterns();
  ASSERT_EQ(sent.size(), 2 + std::size(typed));
  for (size_t i = 0; i < std::size(typed); ++i) {
    SCOPED_TRACE(typed[i].text);
    EXPECT_EQ(kept[i], typed[i].refused);
    EXPECT_EQ(sent[2 + i], typed[i].sent);
  }
  EXPECT_EQ(services_.boxes.back().text, "QZE_INVALID_PARAMTER");
  EXPECT_EQ(ServerPattern("omega"), "42");

  // Every program chosen by a click: Cancel on the warning sends nothing
  // and keeps the dialog; Escape ends it.
  services_.answers.push_back(ui_logic::BoxAnswer::kCancel);
  const size_t boxes = services_.boxes.size();
  bool kept_after_cancel = false;
  ASSERT_TRUE(GrantFromMenu("delta", [&](wxDialog &dialog) {
    ASSERT_TRUE(Choose(dialog, ui::kGrantAllRadio));
    ASSERT_TRUE(ClickOk(dialog, boxes));
    kept_after_cancel = dialog.IsModal();
    Escape(dialog);
    ASSERT_TRUE(PumpUntil([&] { return !ModalDialog(ui::kGrantDialogId); }));
  }));
  EXPECT_TRUE(kept_after_cancel);
  ASSERT_EQ(services_.boxes.size(), boxes + 1);
  EXPECT_EQ(services_.boxes.back().text, ui_logic::GrantAllWarningText("delta"));
  EXPECT_EQ(SentPatterns().size(), sent.size());
  EXPECT_EQ(ServerPattern("delta"), "12|7");
}

}  // namespace
}  // namespace grant_road_test
