// The grant dialog over the main window's real producer machine, logged in to
// a stand-in server process, its boxes recorded through the services: what it
// opens with, what OK sends, the warning, refusals, and the main window's
// menu opening it.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admin/producer_main.h"
#include "common/text_cut.h"
#include "dialog_input.h"
#include "gui/gui_harness.h"
#include "machine_lock_holder.h"
#include "main_window_fixture.h"
#include "recording_ui_services.h"
#include "scripted_user_port.h"
#include "ui/grant_dlg.h"
#include "ui/ui_services_wx.h"
#include "ui_logic/grant_pattern.h"
#include "ui_logic/menu_ids.h"

namespace grant_dlg_test {
namespace {

using namespace std::chrono_literals;
using guitest::Child;
using guitest::ModalDialog;

void Press(wxWindow *dialog, int id) {
  wxCommandEvent click(wxEVT_BUTTON, id);
  wxWindow *control = wxWindow::FindWindowById(id, dialog);
  click.SetEventObject(control ? control : dialog);
  dialog->GetEventHandler()->ProcessEvent(click);
}

// Checks the radio button as a click does, with its event.
void Choose(wxWindow *dialog, int id) {
  auto *radio = Child<wxRadioButton>(dialog, id);
  ASSERT_NE(radio, nullptr) << id;
  radio->SetValue(true);
  wxCommandEvent click(wxEVT_RADIOBUTTON, id);
  click.SetEventObject(radio);
  click.SetInt(1);
  radio->GetEventHandler()->ProcessEvent(click);
}

struct Shown {
  int checked_radio = 0;
  std::string id;
  std::vector<std::pair<std::string, bool>> rows;
  bool edit_enabled = false, list_enabled = false, button_enabled = false;
  bool operator==(const Shown &) const = default;
};

Shown Read(wxWindow *dialog) {
  Shown shown;
  for (int id : {ui::kGrantAllRadio, ui::kGrantSingleRadio, ui::kGrantListRadio})
    if (Child<wxRadioButton>(dialog, id)->GetValue()) shown.checked_radio = id;
  auto *edit = Child<wxTextCtrl>(dialog, ui::kGrantIdEdit);
  auto *list = Child<wxListCtrl>(dialog, ui::kGrantProgramList);
  shown.id = edit->GetValue().utf8_string();
  for (long item = 0; item < list->GetItemCount(); ++item)
    shown.rows.emplace_back(list->GetItemText(item).utf8_string(), list->IsItemChecked(item));
  shown.edit_enabled = edit->IsEnabled();
  shown.list_enabled = list->IsEnabled();
  shown.button_enabled = wxWindow::FindWindowById(ui::kGrantAskProgramsButton, dialog)->IsEnabled();
  return shown;
}

class GrantDlgTest : public guitest::MainWindowTest {
 protected:
  IAdminUserPort *Answerer() override { return &answerer_; }

  // Logged in over the stand-in with projects alpha (".+"), beta (""),
  // gamma ("7|9") and delta ("12|x|7").
  void LogIn() {
    StartServerWith({"--account", login_ + ":" + password_, "--project", login_ + ":alpha:1.0",
                     "--project", login_ + ":beta:2.0", "--project", login_ + ":gamma:3.0",
                     "--project", login_ + ":delta:4.0", "--project-open", "alpha=.+",
                     "--project-open", "beta=", "--project-open", "gamma=7|9", "--project-open",
                     "delta=12|x|7"});
    ASSERT_TRUE(OpenWindow());
    ASSERT_TRUE(guitest::PumpUntil([&] { return Node() == producer::kNodeLoggedOut; }, 30s));
    LoginAnswer answer;
    answer.kind = LoginAnswer::kLogin;
    answer.login = login_;
    answer.password = password_;
    answerer_.QueueLogin(answer);
    wxCommandEvent click(wxEVT_BUTTON, window_->login_button()->GetId());
    click.SetEventObject(window_->login_button());
    window_->login_button()->GetEventHandler()->ProcessEvent(click);
    ASSERT_TRUE(WaitForTitle(LoggedInTitle())) << Title();
    ASSERT_TRUE(guitest::PumpUntil([&] { return window_->project_list()->RowCount() == 4; }));
  }

  QZProject Project(const char *name) {
    std::optional<QZProject> project = window_->machine()->FindProject(name);
    EXPECT_TRUE(project.has_value()) << name;
    return project.value_or(QZProject{});
  }

  std::string StoredPattern(const char *name) { return Project(name).reg_open_to; }

  // The dialog's modal run over project; inside runs within it. The run's
  // result; granted takes GetRegAllow.
  int Run(const QZProject &project, const std::function<void(ui::CAutoUpdateToPrgDlg &)> &inside,
          std::string *granted = nullptr) {
    ui::CAutoUpdateToPrgDlg dialog(project, window_, *window_->machine(), services_);
    wxTheApp->CallAfter([&] {
      ASSERT_EQ(ModalDialog(ui::kGrantDialogId), &dialog);  // the harness ends the run then
      inside(dialog);
      if (dialog.IsModal()) dialog.EndModal(wxID_CANCEL);
    });
    const int result = dialog.ShowModal();
    if (granted) *granted = dialog.GetRegAllow();
    return result;
  }

  int Grants() {
    int count = 0;
    for (const std::string &cls : PostedClasses())
      if (cls == "qzAUdpToPrg") ++count;
    return count;
  }

  testsupport::ScriptedUserPort answerer_;
};

TEST_F(GrantDlgTest, OpensOverTheStoredPatternWithTheControlsItsRadioButtonAllows) {
  LogIn();
  struct Case {
    const char *project;
    Shown expected;
  } cases[] = {
      {"alpha", {ui::kGrantAllRadio, "", {}, false, false, false}},
      {"beta", {ui::kGrantSingleRadio, "", {}, true, false, false}},
      {"gamma", {ui::kGrantListRadio, "", {{"7", true}, {"9", true}}, false, true, true}},
      {"delta",
       {ui::kGrantListRadio, "", {{"12", true}, {"x", true}, {"7", true}}, false, true, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.project);
    Run(Project(c.project), [&](ui::CAutoUpdateToPrgDlg &dialog) {
      EXPECT_EQ(Read(&dialog), c.expected);
      EXPECT_EQ(dialog.GetTitle().utf8_string(), ui_logic::GrantCaption(c.project));
      EXPECT_EQ(dialog.GetParent(), window_);
    });
  }
  // The radio buttons enable what they choose.
  Run(Project("gamma"), [&](ui::CAutoUpdateToPrgDlg &dialog) {
    Choose(&dialog, ui::kGrantSingleRadio);
    Shown shown = Read(&dialog);
    EXPECT_TRUE(shown.edit_enabled);
    EXPECT_FALSE(shown.list_enabled);
    EXPECT_FALSE(shown.button_enabled);
    Choose(&dialog, ui::kGrantAllRadio);
    shown = Read(&dialog);
    EXPECT_FALSE(shown.edit_enabled || shown.list_enabled || shown.button_enabled);
    Press(&dialog, ui::kGrantAskProgramsButton);  // does nothing
    EXPECT_TRUE(dialog.IsModal());
  });
  EXPECT_EQ(Grants(), 0);
  EXPECT_TRUE(services_.boxes.empty());
}

// A stored list granted unchanged sends each piece as a number, so its
// piece "x" goes out as program 0, which the stand-in refuses: the box and
// the dialog stay. With that row unticked the run ends with OK and the
// pattern, which the stand-in then holds.
TEST_F(GrantDlgTest, SuccessEndsWithOkAndTheGrantedPattern) {
  LogIn();
  std::string granted;
  EXPECT_EQ(Run(
                Project("delta"),
                [&](ui::CAutoUpdateToPrgDlg &dialog) {
                  Press(&dialog, wxID_OK);
                  ASSERT_EQ(services_.boxes.size(), 1u);
                  EXPECT_EQ(services_.boxes[0].text, "QZE_INVALID_PARAMTER");
                  EXPECT_TRUE(dialog.IsModal());
                  EXPECT_EQ(Grants(), 1);
                  Child<wxListCtrl>(&dialog, ui::kGrantProgramList)->CheckItem(1, false);
                  Press(&dialog, wxID_OK);
                },
                &granted),
            wxID_OK);
  EXPECT_EQ(granted, "12|7");
  EXPECT_TRUE(guitest::PumpUntil([&] { return StoredPattern("delta") == "12|7"; }));

  EXPECT_EQ(Run(
                Project("gamma"),
                [&](ui::CAutoUpdateToPrgDlg &dialog) {
                  Child<wxListCtrl>(&dialog, ui::kGrantProgramList)->CheckItem(1, false);
                  Press(&dialog, wxID_OK);
                },
                &granted),
            wxID_OK);
  EXPECT_EQ(granted, "7");
  EXPECT_TRUE(guitest::PumpUntil([&] { return StoredPattern("gamma") == "7"; }));

  EXPECT_EQ(Run(
                Project("beta"),
                [&](ui::CAutoUpdateToPrgDlg &dialog) {
                  Child<wxTextCtrl>(&dialog, ui::kGrantIdEdit)->SetValue("  42abc");
                  Press(&dialog, wxID_OK);
                },
                &granted),
            wxID_OK);
  EXPECT_EQ(granted, "42");
  EXPECT_TRUE(guitest::PumpUntil([&] { return StoredPattern("beta") == "42"; }));
  EXPECT_EQ(Grants(), 4);
  EXPECT_EQ(services_.boxes.size(), 1u);
}

// No row ticked sends nothing and keeps the dialog; so does Cancel on the
// warning before every program; OK on it grants ".+".
TEST_F(GrantDlgTest, NothingChosenOrTheWarningCancelledSendsNothing) {
  LogIn();
  std::string granted = "unset";
  EXPECT_EQ(Run(Project("gamma"),
                [&](ui::CAutoUpdateToPrgDlg &dialog) {
                  auto *list = Child<wxListCtrl>(&dialog, ui::kGrantProgramList);
                  list->CheckItem(0, false);
                  list->CheckItem(1, false);
                  Press(&dialog, wxID_OK);
                  EXPECT_TRUE(dialog.IsModal());
                  EXPECT_TRUE(services_.boxes.empty());

                  Choose(&dialog, ui::kGrantAllRadio);
                  services_.answers.push_back(ui_logic::BoxAnswer::kCancel);
                  Press(&dialog, wxID_OK);
                  ASSERT_EQ(services_.boxes.size(), 1u);
                  EXPECT_EQ(services_.boxes[0].text, ui_logic::GrantAllWarningText("gamma"));
                  EXPECT_EQ(services_.boxes[0].caption, "警告");
                  EXPECT_EQ(services_.boxes[0].buttons, ui_logic::BoxButtons::kOkCancel);
                  EXPECT_TRUE(dialog.IsModal());
                  EXPECT_EQ(Grants(), 0);
                }),
            wxID_CANCEL);
  EXPECT_EQ(StoredPattern("gamma"), "7|9");

  EXPECT_EQ(Run(
                Project("gamma"),
                [&](ui::CAutoUpdateToPrgDlg &dialog) {
                  Choose(&dialog, ui::kGrantAllRadio);
                  services_.answers.push_back(ui_logic::BoxAnswer::kOk);
                  Press(&dialog, wxID_OK);
                },
                &granted),
            wxID_OK);
  EXPECT_EQ(services_.boxes.size(), 2u);
  EXPECT_EQ(granted, ".+");
  EXPECT_EQ(Grants(), 1);
  EXPECT_TRUE(guitest::PumpUntil([&] { return StoredPattern("gamma") == ".+"; }));
}

// A refused grant (a version the server no longer has; the machine busy with
// another thread's run) shows the code's name and keeps the dialog, with no
// pattern granted; the stored pattern is unchanged.
TEST_F(GrantDlgTest, ARefusalKeepsTheDialogWithItsBox) {
  LogIn();
  QZProject stale = Project("gamma");
  CopyCut(stale.version, "2.9");
  EXPECT_EQ(Run(stale,
                [&](ui::CAutoUpdateToPrgDlg &dialog) {
                  Press(&dialog, wxID_OK);
                  ASSERT_EQ(services_.boxes.size(), 1u);
                  EXPECT_EQ(services_.boxes[0].text, "QZE_INVALID_PARAMTER");
                  EXPECT_EQ(services_.boxes[0].buttons, ui_logic::BoxButtons::kOk);
                  EXPECT_TRUE(dialog.IsModal());
                  EXPECT_EQ(dialog.GetRegAllow(), "");
                }),
            wxID_CANCEL);
  EXPECT_EQ(Grants(), 1);
  EXPECT_EQ(StoredPattern("gamma"), "7|9");

  Run(Project("gamma"), [&](ui::CAutoUpdateToPrgDlg &dialog) {
    {
      const testsupport::MachineLockHolder held(window_->machine()->MachineLock());
      Press(&dialog, wxID_OK);  // returns at once: the machine is busy
    }
    ASSERT_EQ(services_.boxes.size(), 2u);
    EXPECT_EQ(services_.boxes[1].text, "QZE_DUPLICATE_OPERATION");
    EXPECT_TRUE(dialog.IsModal());
  });
  EXPECT_EQ(Grants(), 1);
  EXPECT_EQ(StoredPattern("gamma"), "7|9");
}

// Menu 32780 over a row opens the dialog through the services over a copy
// of that project, the main window as its parent.
TEST_F(GrantDlgTest, TheMainWindowsMenuOpensItOverTheSelectedProject) {
  LogIn();
  const int id = *ui_logic::MenuWxId(ui_logic::kProjectMenu, ui_logic::kMenuGrant);
  window_->project_list()->SelectRow(2);
  std::unique_ptr<wxMenu> menu = window_->MakeProjectMenu();
  EXPECT_TRUE(menu->IsEnabled(id));
  window_->RunMenuItem(id);
  ASSERT_EQ(services_.grants.size(), 1u);
  EXPECT_STREQ(services_.grants[0].project.project, "gamma");
  EXPECT_STREQ(services_.grants[0].project.version, "3.0");
  EXPECT_EQ(services_.grants[0].project.reg_open_to, "7|9");
  EXPECT_EQ(services_.grants[0].machine, window_->machine());
  EXPECT_EQ(services_.grants[0].parent, window_);
  EXPECT_EQ(Grants(), 0);
}

// The program's services show the dialog modal over the parent and give the
// pattern after a successful OK, nothing after a cancel.
TEST_F(GrantDlgTest, TheProgramsServicesRunTheDialog) {
  LogIn();
  ui::WxUiServices services(window_);
  wxTheApp->CallAfter([&] {
    wxDialog *dialog = ModalDialog(ui::kGrantDialogId);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->GetParent(), window_);
    dialog->EndModal(wxID_CANCEL);
  });
  EXPECT_EQ(services.GrantAutoUpdate(*window_->machine(), Project("beta"), window_), std::nullopt);

  wxTheApp->CallAfter([&] {
    wxDialog *dialog = ModalDialog(ui::kGrantDialogId);
    ASSERT_NE(dialog, nullptr);
    Child<wxTextCtrl>(dialog, ui::kGrantIdEdit)->SetValue("99999999999");
    Press(dialog, wxID_OK);
  });
  EXPECT_EQ(services.GrantAutoUpdate(*window_->machine(), Project("beta"), window_),
            std::optional<std::string>("2147483647"));
  EXPECT_TRUE(guitest::PumpUntil([&] { return StoredPattern("beta") == "2147483647"; }));
}

}  // namespace
}  // namespace grant_dlg_test
