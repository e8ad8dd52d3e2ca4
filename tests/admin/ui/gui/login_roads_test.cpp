// The login roads with real input: the main window, the machine and the
// program's own dialogs (DialogUserPort) in this process, the stand-in server
// a real process, and the input simulator pressing, typing and ticking as a
// user does. Each road ends with the fixture's check for passwords and
// tokens left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dialog_input.h"
#include "main_window_fixture.h"
#include "ui/login_dlg.h"
#include "ui_logic/login_form.h"

namespace login_roads_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using guitest::PumpFor;
using guitest::PumpUntil;

using guitest::Child;
using guitest::ModalDialog;
using guitest::WhenDialogOpens;

mode_t ModeOf(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class LoginRoadsTest : public guitest::MainWindowTest {
 protected:
  bool FocusForKeys(wxDialog &dialog, wxWindow *control) {
    return guitest::FocusForKeys(input_, dialog, control);
  }

  // Types the text into the (emptied) edit or combo box of the dialog.
  bool Type(wxDialog &dialog, int id, const std::string &text) {
    wxWindow *control = wxWindow::FindWindowById(id, &dialog);
    if (!control) return false;
    auto value = [control] {
      if (auto *box = dynamic_cast<wxComboBox *>(control)) return box->GetValue();
      return dynamic_cast<wxTextCtrl *>(control)->GetValue();
    };
    if (auto *box = dynamic_cast<wxComboBox *>(control))
      box->SetValue("");
    else
      dynamic_cast<wxTextCtrl *>(control)->Clear();
    if (!FocusForKeys(dialog, control)) return false;
    input_.Text(text.c_str());
    return PumpUntil([&] { return value().utf8_string() == text; });
  }

  // Presses Enter in the dialog's control.
  bool Enter(wxDialog &dialog, int id) {
    if (!FocusForKeys(dialog, wxWindow::FindWindowById(id, &dialog))) return false;
    input_.Char(WXK_RETURN);
    return true;
  }

  // Ticks the check box with the pointer.
  bool Tick(wxDialog &dialog, int id) {
    auto *box = Child<wxCheckBox>(&dialog, id);
    if (!box) return false;
    dialog.Raise();
    input_.MouseMove(box->GetScreenRect().GetPosition() + wxPoint(8, box->GetSize().y / 2));
    PumpFor(50ms);
    input_.MouseClick();
    return PumpUntil([&] { return box->GetValue(); });
  }

  // Runs the login dialog's part of a road: the login button pressed, the
  // action inside the dialog's run; true once the dialog came and went.
  bool LoginDialogRun(std::function<void(wxDialog &)> action) {
    WhenDialogOpens login(ui::kLoginDialogId, std::move(action));
    ClickOn(window_->login_button());
    return PumpUntil([&] { return login.ran() && !ModalDialog(ui::kLoginDialogId); }, 30s);
  }
};

TEST_F(LoginRoadsTest, TheLoginButtonTypedAccountAndSavedPasswordThenLogOut) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedOut());
  // Nothing saved: the start asks nothing, the login button waits.
  PumpFor(200ms);
  EXPECT_EQ(ModalDialog(ui::kLoginDialogId), nullptr);

  ASSERT_TRUE(LoginDialogRun([&](wxDialog &dialog) {
    ASSERT_TRUE(Type(dialog, ui::kLoginAccountBox, login_));
    ASSERT_TRUE(Type(dialog, ui::kLoginPasswordEdit, password_));
    ASSERT_TRUE(Tick(dialog, ui::kSavePasswordBox));
    ASSERT_TRUE(Enter(dialog, ui::kLoginPasswordEdit));
  }));
  ASSERT_TRUE(WaitForTitle(LoggedInTitle())) << Title();
  ASSERT_TRUE(PumpUntil([&] { return window_->project_list()->RowCount() == 3; }));
  const std::vector<std::string> texts = LogTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "login successfully"), texts.end());
  const std::vector<std::string> posted = PostedClasses();
  EXPECT_EQ(posted, (std::vector<std::string>{"qzIntroduce", "qzLogin", "qzQueryFeatureUpdate"}));
  EXPECT_EQ(ModeOf("config/login_list.xml"), 0600u);
  EXPECT_NE(testsupport::ReadFile("config/login_list.xml").find(password_), std::string::npos);

  ClickOn(window_->login_button());
  ASSERT_TRUE(WaitForTitle(LoggedOutTitle()));
  EXPECT_EQ(window_->project_list()->RowCount(), 0);
  EXPECT_EQ(PostedClasses().back(), "qzLogOut");
  EXPECT_TRUE(services_.boxes.empty());
  ExpectNoSecrets({password_}, {"server.db"});
}

TEST_F(LoginRoadsTest, ARefusedAutomaticLoginAsksWithTheAccountAndTheRightPasswordLogsIn) {
  // A saved automatic login, written by the display-free driver.
  StartServer();
  ASSERT_NO_FATAL_FAILURE(SaveAutomaticLogin());
  // The account's password changed since: the saved one is refused.
  const std::string changed = "new-" + password_;
  StartServerWith({"--account", login_ + ":" + changed, "--project", login_ + ":alpha:1.0"},
                  "server2.db");

  bool preselected = false;
  bool on_gui_thread = false;
  WhenDialogOpens login(ui::kLoginDialogId, [&](wxDialog &dialog) {
    on_gui_thread = wxThread::IsMain();
    preselected =
        Child<wxComboBox>(&dialog, ui::kLoginAccountBox)->GetValue().utf8_string() == login_;
    ASSERT_TRUE(Type(dialog, ui::kLoginPasswordEdit, changed));
    ASSERT_TRUE(Enter(dialog, ui::kLoginPasswordEdit));
  });
  ASSERT_TRUE(OpenWindow());
  ASSERT_TRUE(PumpUntil([&] { return login.ran() && !ModalDialog(ui::kLoginDialogId); }, 30s));
  EXPECT_TRUE(on_gui_thread);
  EXPECT_TRUE(preselected);
  ASSERT_TRUE(WaitForTitle(LoggedInTitle())) << Title();
  ASSERT_TRUE(PumpUntil([&] { return window_->project_list()->RowCount() == 1; }));
  EXPECT_EQ(window_->project_list()->GetCellText(0, "project"), "alpha");
  // The refused automatic login, then the typed one.
  EXPECT_EQ(
      PostedClasses("server2.db"),
      (std::vector<std::string>{"qzIntroduce", "qzLogin", "qzLogin", "qzQueryFeatureUpdate"}));
  // The run went through the start-up thread's question, not the button.
  EXPECT_TRUE(window_->startup_thread_started());
  EXPECT_NE(testsupport::ReadFile("config/login_list.xml").find(changed), std::string::npos);
  ExpectNoSecrets({password_, changed}, {"server.db", "server2.db"});
}

TEST_F(LoginRoadsTest, RegisterThroughTheLinkAfterACancelledAndAMismatchedTry) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedOut());
  const std::string account = "reg" + std::to_string(getpid());
  const std::string secret = "rg-" + std::to_string(getpid());
  bool stayed_after_cancel = false;
  bool stayed_after_mismatch = false;
  std::vector<std::string> boxes_in_dialog;

  ASSERT_TRUE(LoginDialogRun([&](wxDialog &login) {
    wxWindow *link = wxWindow::FindWindowById(ui::kRegisterLink, &login);
    ASSERT_NE(link, nullptr);
    {
      // First try: Escape in the register dialog; the login dialog stays.
      WhenDialogOpens reg(ui::kRegisterDialogId, [&](wxDialog &dialog) {
        ASSERT_TRUE(Type(dialog, ui::kRegisterAccountEdit, account));
        ASSERT_TRUE(FocusForKeys(dialog, Child<wxWindow>(&dialog, ui::kRegisterAccountEdit)));
        input_.Char(WXK_ESCAPE);
      });
      ClickOn(link);
      ASSERT_TRUE(PumpUntil([&] { return reg.ran() && !ModalDialog(ui::kRegisterDialogId); }, 10s));
      stayed_after_cancel = login.IsModal();
    }
    // Second try: a mismatched confirmation gives the box and the dialog
    // stays; corrected, it is accepted.
    WhenDialogOpens reg(ui::kRegisterDialogId, [&](wxDialog &dialog) {
      ASSERT_TRUE(Type(dialog, ui::kRegisterAccountEdit, account));
      ASSERT_TRUE(Type(dialog, ui::kRegisterPasswordEdit, secret));
      ASSERT_TRUE(Type(dialog, ui::kRegisterConfirmEdit, secret + "x"));
      ASSERT_TRUE(Enter(dialog, ui::kRegisterConfirmEdit));
      ASSERT_TRUE(PumpUntil([&] { return !services_.boxes.empty(); }));
      for (const auto &box : services_.boxes) boxes_in_dialog.push_back(box.text);
      stayed_after_mismatch = dialog.IsModal();
      ASSERT_TRUE(Type(dialog, ui::kRegisterConfirmEdit, secret));
      ASSERT_TRUE(Enter(dialog, ui::kRegisterConfirmEdit));
    });
    ClickOn(link);
    ASSERT_TRUE(PumpUntil([&] { return reg.ran() && !ModalDialog(ui::kRegisterDialogId); }, 10s));
  }));
  EXPECT_TRUE(stayed_after_cancel);
  EXPECT_TRUE(stayed_after_mismatch);
  EXPECT_EQ(boxes_in_dialog, (std::vector<std::string>{ui_logic::kPasswordMismatchText}));

  ASSERT_TRUE(WaitForTitle(LoggedInTitle(account))) << Title();
  const std::vector<std::string> posted = PostedClasses();
  EXPECT_EQ(posted, (std::vector<std::string>{"qzIntroduce", "qzRegister", "qzLogin",
                                              "qzQueryFeatureUpdate"}));
  EXPECT_EQ(window_->project_list()->RowCount(), 0);
  EXPECT_EQ(services_.boxes.size(), 1u);
  // The new account is saved without its password.
  EXPECT_EQ(ModeOf("config/login_list.xml"), 0600u);
  const std::string saved = testsupport::ReadFile("config/login_list.xml");
  EXPECT_NE(saved.find(account), std::string::npos);
  EXPECT_EQ(saved.find(secret), std::string::npos);
  ExpectNoSecrets({secret}, {"server.db"});
}

}  // namespace
}  // namespace login_roads_test
