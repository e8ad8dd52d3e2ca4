// The login and register dialogs in modal runs: their controls and texts,
// what the saved list preselects, what the port receives, the register
// checks and a cancelled registration (events sent directly), and Enter,
// Escape and typing through the input simulator.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dialog_input.h"
#include "gui/gui_harness.h"
#include "recording_ui_services.h"
#include "saved_login.h"
#include "ui/gui_user_port.h"
#include "ui/hyperlink.h"
#include "ui/login_dlg.h"
#include "ui_logic/display_text.h"
#include "ui_logic/login_form.h"

namespace login_dlg_test {
namespace {

using guitest::PumpUntil;
using std::chrono::milliseconds;

// anna saves her password and logs in automatically; bob saves nothing.
QZLoginList Saved(const char *last_login) {
  return testsupport::SavedList(last_login, {testsupport::SavedRow("anna", "pw-anna", true, true),
                                             testsupport::SavedRow("bob", "pw-bob", false, false)});
}

wxString U8(const std::string &text) {
  return wxString::FromUTF8(text);
}

using guitest::Child;
using guitest::ModalDialog;

using guitest::Press;

// ASSERT_NE in this void helper returns only from the helper, so a missing edit is reported but
// the calling test keeps running. SetValue, unlike ChangeValue, also emits a text event, as typing
// would.
void SetText(wxWindow *dialog, int id, const std::string &text) {
  auto *edit = Child<wxTextCtrl>(dialog, id);
  ASSERT_NE(edit, nullptr) << id;
  edit->SetValue(U8(text));
}

// Looks only at the dialog's direct children, in the order of its children list. The tests compare
// ordered vectors, so a label that is nested deeper or created in a different order fails the
// comparison.
std::vector<std::string> StaticTexts(wxWindow *dialog) {
  std::vector<std::string> labels;
  for (wxWindow *child : dialog->GetChildren())
    if (dynamic_cast<wxStaticText *>(child)) labels.push_back(child->GetLabel().utf8_string());
  return labels;
}

// Each test gets fresh services and a fresh port. services_ is declared before port_ so it is
// constructed first, because port_ is given it in its initializer. Tests read services_.boxes and
// services_.calls to see what the dialogs showed or asked for.
class LoginDlgTest : public testing::Test {
 protected:
  // The login dialog's modal run, as the port runs it; inside runs within
  // the run once the dialog is open.
  LoginAnswer Ask(const QZLoginList &saved, std::function<void(wxDialog &)> inside) {
    // The callback must be registered before AskLogin, because AskLogin blocks in the modal run
    // and returns only when the dialog ends.
    guitest::InsideModal(ui::kLoginDialogId, std::move(inside));
    return port_.AskLogin(saved);
  }

  // Opens the register dialog through link 1065; inside runs within its
  // modal run, which the login dialog's link handler waits for.
  static void Register(wxDialog &login, std::function<void(wxDialog &)> inside) {
    // Registered before the press for the same reason: pressing the link starts the nested modal
    // run and does not return until the register dialog ends.
    guitest::InsideModal(ui::kRegisterDialogId, std::move(inside));
    Press(&login, ui::kRegisterLink);
  }

  bool FocusForKeys(wxDialog &dialog, wxWindow *control) {
    return guitest::FocusForKeys(input_, dialog, control);
  }

  testsupport::RecordingUiServices services_;
  ui::DialogUserPort port_{services_, nullptr};
  wxUIActionSimulator input_;
};

// Uses raw ids where later tests use the ui:: constants. The table pins each id to its label, so
// the two ways of naming a control must agree.
TEST_F(LoginDlgTest, LoginDialogHasItsControlsTextsAndMaskedPassword) {
  ui::CLoginDlg dialog(Saved(""), nullptr, services_);
  EXPECT_EQ(dialog.GetId(), 103);
  EXPECT_EQ(dialog.GetTitle().utf8_string(), "登录");
  EXPECT_EQ(StaticTexts(&dialog), (std::vector<std::string>{"账户:", "密码:"}));
  ASSERT_NE(Child<wxComboBox>(&dialog, 1000), nullptr);
  auto *password = Child<wxTextCtrl>(&dialog, 1001);
  ASSERT_NE(password, nullptr);
  EXPECT_TRUE(password->HasFlag(wxTE_PASSWORD));
  const std::vector<std::pair<int, std::string>> labelled = {
      {1002, "保存密码"},    {1003, "下次自动登录"}, {wxID_OK, "登录"},
      {wxID_CANCEL, "取消"}, {1065, "注册新账户"},   {1066, "阅读教程"}};
  for (const auto &[id, text] : labelled) {
    wxWindow *control = wxWindow::FindWindowById(id, &dialog);
    ASSERT_NE(control, nullptr) << id;
    EXPECT_EQ(control->GetLabel().utf8_string(), text) << id;
  }
  // Both links are CHyperLink rather than buttons, yet Press still drives them in the tests below.
  EXPECT_NE(dynamic_cast<CHyperLink *>(wxWindow::FindWindowById(1065, &dialog)), nullptr);
  EXPECT_NE(dynamic_cast<CHyperLink *>(wxWindow::FindWindowById(1066, &dialog)), nullptr);
  // Enter triggers the default item, which EnterAcceptsTheLoginDialog relies on.
  EXPECT_EQ(dialog.GetDefaultItem(), wxWindow::FindWindowById(wxID_OK, &dialog));
}

TEST_F(LoginDlgTest, RegisterDialogHasMaskedEditsAndNoCancelButton) {
  ui::CRegisterDlg dialog(nullptr, services_);
  EXPECT_EQ(dialog.GetId(), 142);
  EXPECT_EQ(dialog.GetTitle().utf8_string(), "Tovix -- 注册");
  EXPECT_EQ(StaticTexts(&dialog), (std::vector<std::string>{"账户:", "密码:", "密码确认:"}));
  auto *account = Child<wxTextCtrl>(&dialog, 1053);
  ASSERT_NE(account, nullptr);
  EXPECT_FALSE(account->HasFlag(wxTE_PASSWORD));
  // 1001 and 1002 are the same numbers as the login dialog's password edit and save box.
  // FindWindowById is scoped to each dialog, so the ids do not clash.
  for (int id : {1001, 1002}) {
    auto *edit = Child<wxTextCtrl>(&dialog, id);
    ASSERT_NE(edit, nullptr) << id;
    EXPECT_TRUE(edit->HasFlag(wxTE_PASSWORD)) << id;
  }
  wxWindow *ok = wxWindow::FindWindowById(wxID_OK, &dialog);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->GetLabel().utf8_string(), "注册");
  EXPECT_EQ(dialog.GetDefaultItem(), ok);
  // With no cancel button, Escape handling is checked separately at the end of the file.
  EXPECT_EQ(wxWindow::FindWindowById(wxID_CANCEL, &dialog), nullptr);
}

// Only a last login that matches a row fills the form. bob fills just the name because his row
// saved no password. A name not in the list, such as carol, or no last login at all, leaves every
// field blank.
TEST_F(LoginDlgTest, OpeningFillsOnlyTheLastLoginsRowAndAnotherChoiceFillsNothing) {
  struct Case {
    const char *last_login;
    const char *account;
    const char *password;
    bool save_password;
    bool auto_login;
  };
  for (const Case &c :
       {Case{"anna", "anna", "pw-anna", true, true}, Case{"bob", "bob", "", false, false},
        Case{"carol", "", "", false, false}, Case{"", "", "", false, false}}) {
    SCOPED_TRACE(c.last_login);
    ui::CLoginDlg dialog(Saved(c.last_login), nullptr, services_);
    auto *box = Child<wxComboBox>(&dialog, ui::kLoginAccountBox);
    ASSERT_NE(box, nullptr);
    // Both rows are listed in saved order whatever is preselected.
    ASSERT_EQ(box->GetCount(), 2u);
    EXPECT_EQ(box->GetString(0).utf8_string(), "anna");
    EXPECT_EQ(box->GetString(1).utf8_string(), "bob");
    EXPECT_EQ(box->GetValue().utf8_string(), c.account);
    EXPECT_EQ(Child<wxTextCtrl>(&dialog, ui::kLoginPasswordEdit)->GetValue().utf8_string(),
              c.password);
    EXPECT_EQ(Child<wxCheckBox>(&dialog, ui::kSavePasswordBox)->GetValue(), c.save_password);
    EXPECT_EQ(Child<wxCheckBox>(&dialog, ui::kAutoLoginBox)->GetValue(), c.auto_login);
  }

  // Choosing bob after anna was preselected changes the account only.
  const LoginAnswer answer = Ask(Saved("anna"), [](wxDialog &dialog) {
    auto *box = Child<wxComboBox>(&dialog, ui::kLoginAccountBox);
    // SetSelection emits no event, so the wxEVT_COMBOBOX is built and processed by hand to reach
    // the dialog's handler as a user's choice would.
    box->SetSelection(1);
    wxCommandEvent chosen(wxEVT_COMBOBOX, ui::kLoginAccountBox);
    chosen.SetEventObject(box);
    chosen.SetInt(1);
    box->GetEventHandler()->ProcessEvent(chosen);
    // The choice leaves anna's password and both boxes in place, so the answer pairs bob with
    // pw-anna and anna's flags.
    EXPECT_EQ(Child<wxTextCtrl>(&dialog, ui::kLoginPasswordEdit)->GetValue(), "pw-anna");
    EXPECT_TRUE(Child<wxCheckBox>(&dialog, ui::kSavePasswordBox)->GetValue());
    EXPECT_TRUE(Child<wxCheckBox>(&dialog, ui::kAutoLoginBox)->GetValue());
    Press(&dialog, wxID_OK);
  });
  EXPECT_EQ(answer.kind, LoginAnswer::kLogin);
  EXPECT_EQ(answer.login, "bob");
  EXPECT_EQ(answer.password, "pw-anna");
  EXPECT_TRUE(answer.b_save_pw);
  EXPECT_TRUE(answer.b_auto_login);
}

// Saved logins and a saved password holding the byte 0xFF show escaped.
// Unless edited, OK gives back their own bytes: the preselected row's, or
// the saved login chosen from the list; an edited text is the user's.
TEST_F(LoginDlgTest, SavedTextsInOtherBytesComeBackAsTheirOwnBytes) {
  // Each string ends in a byte that is not valid UTF-8, so the dialog shows it through
  // DisplayText. In the three cases, the untouched preselection returns anna's raw bytes.
  // Selecting bob (with no event) returns bob's raw bytes with anna's password still in place.
  // Appending to both fields makes the answer the displayed escaped text plus the typed character.
  const std::string anna = "anna\xFF";
  const std::string bob = "bob\xFF";
  const std::string password = "pw\xFF";
  const QZLoginList saved = testsupport::SavedList(
      anna.c_str(), {testsupport::SavedRow(anna.c_str(), password.c_str(), true, false),
                     testsupport::SavedRow(bob.c_str(), "", false, false)});
  const struct {
    const char *what;
    std::function<void(wxDialog &)> act;
    std::string login;
    std::string password;
  } cases[] = {
      {"preselected", [](wxDialog &) {}, anna, password},
      {"bob chosen",
       [](wxDialog &dialog) { Child<wxComboBox>(&dialog, ui::kLoginAccountBox)->SetSelection(1); },
       bob, password},
      {"both edited",
       [](wxDialog &dialog) {
         Child<wxComboBox>(&dialog, ui::kLoginAccountBox)->AppendText("x");
         Child<wxTextCtrl>(&dialog, ui::kLoginPasswordEdit)->AppendText("y");
       },
       ui_logic::DisplayText(anna) + "x", ui_logic::DisplayText(password) + "y"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Capturing c by reference is sound because Ask runs the callback before it returns.
    const LoginAnswer answer = Ask(saved, [&](wxDialog &dialog) {
      auto *box = Child<wxComboBox>(&dialog, ui::kLoginAccountBox);
      EXPECT_EQ(box->GetValue().utf8_string(), ui_logic::DisplayText(anna));
      EXPECT_EQ(box->GetString(1).utf8_string(), ui_logic::DisplayText(bob));
      c.act(dialog);
      Press(&dialog, wxID_OK);
    });
    EXPECT_EQ(answer.kind, LoginAnswer::kLogin);
    EXPECT_EQ(answer.login, c.login);
    EXPECT_EQ(answer.password, c.password);
  }
}

// Texts are cut to at most 31 bytes on a character boundary. 40 ASCII letters keep 31 bytes. 40
// three-byte CJK characters keep 10 (30 bytes), since an eleventh would need 33.
TEST_F(LoginDlgTest, FortyCharacterTextsReachThePortCutToWholeCharacters) {
  std::string ascii;
  std::string cjk;
  for (int i = 0; i < 40; ++i) {
    // i % 26 cycles through a to z and then a to n, so the 40 bytes are all single-byte
    // characters.
    ascii += static_cast<char>('a' + i % 26);
    cjk += "密";
  }
  std::string cjk_cut;
  for (int i = 0; i < 10; ++i) cjk_cut += "密";  // 30 bytes: the 11th would end at 33
  struct Case {
    std::string account;
    std::string password;
    std::string account_cut;
    std::string password_cut;
  };
  for (const Case &c : {Case{ascii, cjk, ascii.substr(0, 31), cjk_cut},
                        Case{cjk, ascii, cjk_cut, ascii.substr(0, 31)}}) {
    const LoginAnswer answer = Ask(QZLoginList{}, [&c](wxDialog &dialog) {
      Child<wxComboBox>(&dialog, ui::kLoginAccountBox)->SetValue(U8(c.account));
      SetText(&dialog, ui::kLoginPasswordEdit, c.password);
      Child<wxCheckBox>(&dialog, ui::kSavePasswordBox)->SetValue(true);
      Press(&dialog, wxID_OK);
    });
    EXPECT_EQ(answer.kind, LoginAnswer::kLogin);
    EXPECT_EQ(answer.login, c.account_cut);
    EXPECT_EQ(answer.password, c.password_cut);
    EXPECT_TRUE(answer.b_save_pw);
    EXPECT_FALSE(answer.b_auto_login);
  }
}

// The login dialog runs no field checks: OK with both fields empty still answers kLogin and shows
// no box.
TEST_F(LoginDlgTest, EmptyFieldsAndCancelGoToThePortUnchecked) {
  const LoginAnswer empty = Ask(QZLoginList{}, [](wxDialog &dialog) { Press(&dialog, wxID_OK); });
  EXPECT_EQ(empty.kind, LoginAnswer::kLogin);
  EXPECT_EQ(empty.login, "");
  EXPECT_EQ(empty.password, "");
  EXPECT_TRUE(services_.boxes.empty());

  // Cancel answers with an empty login and password even though anna's row was preselected.
  const LoginAnswer cancelled =
      Ask(Saved("anna"), [](wxDialog &dialog) { Press(&dialog, wxID_CANCEL); });
  EXPECT_EQ(cancelled.kind, LoginAnswer::kCancel);
  EXPECT_EQ(cancelled.login, "");
  EXPECT_EQ(cancelled.password, "");
}

// The frame's button handler catches any button event the link lets reach it. Together with the
// checks on modality, the register dialog and services_.calls, this shows the press has no visible
// effect.
TEST_F(LoginDlgTest, TheTutorialLinkDoesNothing) {
  bool reached_frame = false;
  guitest::TestFrame frame;
  frame.frame()->Bind(wxEVT_BUTTON, [&](wxCommandEvent &) { reached_frame = true; });
  const LoginAnswer answer = Ask(Saved("anna"), [&](wxDialog &dialog) {
    Press(&dialog, ui::kLoginTutorialLink);
    EXPECT_TRUE(dialog.IsModal());
    EXPECT_EQ(ModalDialog(ui::kRegisterDialogId), nullptr);
    Press(&dialog, wxID_CANCEL);
  });
  EXPECT_EQ(answer.kind, LoginAnswer::kCancel);
  EXPECT_FALSE(reached_frame);
  EXPECT_TRUE(services_.calls.empty());
}

// The cases fix the order of the checks. An empty account is refused first, even when the password
// is also empty. Then an empty password is refused. The comparison between password and
// confirmation is case-sensitive. Each refusal adds exactly one box with an OK button and leaves
// the register dialog modal.
TEST_F(LoginDlgTest, RegisterChecksShowTheirBoxAndKeepTheDialogOpenUntilCorrected) {
  struct Case {
    const char *account;
    const char *password;
    const char *confirmation;
    const char *refusal;
  };
  const std::vector<Case> cases = {
      {"", "", "", ui_logic::kEmptyAccountText},
      {"", "secret", "secret", ui_logic::kEmptyAccountText},
      {"newbie", "", "", ui_logic::kEmptyPasswordText},
      {"newbie", "Secret", "secret", ui_logic::kPasswordMismatchText},
  };
  const LoginAnswer answer = Ask(Saved("anna"), [&](wxDialog &login) {
    Register(login, [&](wxDialog &reg) {
      for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.account) + "/" + c.password + "/" + c.confirmation);
        const size_t before = services_.boxes.size();
        SetText(&reg, ui::kRegisterAccountEdit, c.account);
        SetText(&reg, ui::kRegisterPasswordEdit, c.password);
        SetText(&reg, ui::kRegisterConfirmEdit, c.confirmation);
        Press(&reg, wxID_OK);
        ASSERT_EQ(services_.boxes.size(), before + 1);
        EXPECT_EQ(services_.boxes.back().text, c.refusal);
        EXPECT_EQ(services_.boxes.back().buttons, ui_logic::BoxButtons::kOk);
        EXPECT_TRUE(reg.IsModal());
      }
      // newbie and Secret remain from the last case, so only the confirmation needs correcting
      // before the registration is accepted.
      SetText(&reg, ui::kRegisterConfirmEdit, "Secret");
      Press(&reg, wxID_OK);
    });
  });
  // One box per refused case and none for the acceptance.
  EXPECT_EQ(services_.boxes.size(), cases.size());
  EXPECT_EQ(answer.kind, LoginAnswer::kRegister);
  EXPECT_EQ(answer.login, "newbie");
  EXPECT_EQ(answer.password, "Secret");
  // A registration answer carries neither flag, even though anna's preselection had both set.
  EXPECT_FALSE(answer.b_save_pw);
  EXPECT_FALSE(answer.b_auto_login);
}

// An accepted registration ends the login dialog with it, whatever the
// login controls hold.
TEST_F(LoginDlgTest, AcceptedRegistrationEndsTheLoginDialogWithTheRegistration) {
  // The answer takes the register dialog's fields, not anna's preselected ones, and the UTF-8
  // texts come back unchanged.
  const LoginAnswer answer = Ask(Saved("anna"), [](wxDialog &login) {
    Register(login, [](wxDialog &reg) {
      SetText(&reg, ui::kRegisterAccountEdit, "新用户");
      SetText(&reg, ui::kRegisterPasswordEdit, "密码1");
      SetText(&reg, ui::kRegisterConfirmEdit, "密码1");
      Press(&reg, wxID_OK);
    });
  });
  EXPECT_EQ(answer.kind, LoginAnswer::kRegister);
  EXPECT_EQ(answer.login, "新用户");
  EXPECT_EQ(answer.password, "密码1");
  EXPECT_TRUE(services_.boxes.empty());
}

TEST_F(LoginDlgTest, ClosedRegistrationLeavesTheLoginDialogOpen) {
  const LoginAnswer answer = Ask(Saved("anna"), [](wxDialog &login) {
    Register(login, [](wxDialog &reg) {
      SetText(&reg, ui::kRegisterAccountEdit, "newbie");
      SetText(&reg, ui::kRegisterPasswordEdit, "x");
      SetText(&reg, ui::kRegisterConfirmEdit, "x");
      // Closing instead of pressing OK runs no checks and gives no register answer.
      reg.Close();  // the title bar's close
    });
    // Back in the login dialog's run, which goes on.
    EXPECT_TRUE(login.IsModal());
    Press(&login, wxID_OK);
  });
  EXPECT_EQ(answer.kind, LoginAnswer::kLogin);
  EXPECT_EQ(answer.login, "anna");
  EXPECT_EQ(answer.password, "pw-anna");
}

TEST_F(LoginDlgTest, EnterAcceptsTheLoginDialog) {
  const LoginAnswer answer = Ask(Saved("anna"), [this](wxDialog &dialog) {
    // Focus must land in the password edit first, so the simulated key goes to the login dialog
    // and its default OK.
    ASSERT_TRUE(FocusForKeys(dialog, Child<wxWindow>(&dialog, ui::kLoginPasswordEdit)));
    input_.Char(WXK_RETURN);
  });
  EXPECT_EQ(answer.kind, LoginAnswer::kLogin);
  EXPECT_EQ(answer.login, "anna");
  EXPECT_EQ(answer.password, "pw-anna");
}

TEST_F(LoginDlgTest, EscapeCancelsTheLoginDialog) {
  const LoginAnswer answer = Ask(Saved("anna"), [this](wxDialog &dialog) {
    ASSERT_TRUE(FocusForKeys(dialog, Child<wxWindow>(&dialog, ui::kLoginPasswordEdit)));
    // Escape maps to wxID_CANCEL, so the answer is kCancel.
    input_.Char(WXK_ESCAPE);
  });
  EXPECT_EQ(answer.kind, LoginAnswer::kCancel);
}

TEST_F(LoginDlgTest, TypedAccountAndPasswordReachThePort) {
  const LoginAnswer answer = Ask(QZLoginList{}, [this](wxDialog &dialog) {
    // Simulated keys arrive asynchronously. Each PumpUntil waits for the typed text to appear
    // before focus moves on; otherwise the rest of a word could go into the next control.
    wxWindow *account = Child<wxWindow>(&dialog, ui::kLoginAccountBox);
    ASSERT_TRUE(FocusForKeys(dialog, account));
    input_.Text("carol");
    auto *password = Child<wxTextCtrl>(&dialog, ui::kLoginPasswordEdit);
    ASSERT_TRUE(PumpUntil(
        [&] { return Child<wxComboBox>(&dialog, ui::kLoginAccountBox)->GetValue() == "carol"; }));
    ASSERT_TRUE(FocusForKeys(dialog, password));
    input_.Text("s3cret");
    ASSERT_TRUE(PumpUntil([&] { return password->GetValue() == "s3cret"; }));
    // Enter from the password edit accepts through the default OK.
    input_.Char(WXK_RETURN);
  });
  EXPECT_EQ(answer.kind, LoginAnswer::kLogin);
  EXPECT_EQ(answer.login, "carol");
  EXPECT_EQ(answer.password, "s3cret");
}

// Without a cancel button, Escape would be taken for the register button.
TEST_F(LoginDlgTest, EscapeCancelsTheRegisterDialogAndTheLoginDialogStays) {
  const LoginAnswer answer = Ask(Saved("anna"), [this](wxDialog &login) {
    Register(login, [this](wxDialog &reg) {
      SetText(&reg, ui::kRegisterAccountEdit, "newbie");
      SetText(&reg, ui::kRegisterPasswordEdit, "x");
      SetText(&reg, ui::kRegisterConfirmEdit, "x");
      ASSERT_TRUE(FocusForKeys(reg, Child<wxWindow>(&reg, ui::kRegisterAccountEdit)));
      // The register dialog ends without validating, so no box appears, and the login dialog then
      // resumes its own run.
      input_.Char(WXK_ESCAPE);
    });
    EXPECT_TRUE(login.IsModal());
    // Cancelling the login dialog afterwards shows that the Escape did not end it as well.
    Press(&login, wxID_CANCEL);
  });
  EXPECT_EQ(answer.kind, LoginAnswer::kCancel);
  EXPECT_TRUE(services_.boxes.empty());
}

}  // namespace
}  // namespace login_dlg_test
