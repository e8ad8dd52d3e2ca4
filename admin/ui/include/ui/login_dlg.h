// The login dialog (103) and the register dialog (142). Neither talks to the
// server: the login dialog collects an account, a password and the two
// remember options, or, through its register link, a new account; the
// machine reads the outcome as a LoginAnswer once the modal run ended.
//
// Boxes go through UiServices. GUI thread only.
#pragma once

#include <wx/dialog.h>

#include <string>
#include <vector>

#include "admin/user_port.h"
#include "md_packages/qz_admin.h"
#include "ui_logic/ui_services.h"

class wxCheckBox;
class wxComboBox;
class wxTextCtrl;

namespace ui {

inline constexpr int kLoginDialogId = 103;
inline constexpr int kLoginAccountBox = 1000;
inline constexpr int kLoginPasswordEdit = 1001;
inline constexpr int kSavePasswordBox = 1002;
inline constexpr int kAutoLoginBox = 1003;
inline constexpr int kRegisterLink = 1065;
inline constexpr int kLoginTutorialLink = 1066;

inline constexpr int kRegisterDialogId = 142;
inline constexpr int kRegisterAccountEdit = 1053;
inline constexpr int kRegisterPasswordEdit = 1001;
inline constexpr int kRegisterConfirmEdit = 1002;

// Account and two masked password edits; OK ("注册") runs the checks, each
// refusal a box with the dialog left open. There is no cancel button:
// closing the window or Escape cancels.
class CRegisterDlg : public wxDialog {
 public:
  // services outlives the dialog.
  CRegisterDlg(wxWindow *parent, ui_logic::UiServices &services);

  // The accepted account and password (UTF-8); empty until OK passed.
  const std::string &account() const { return account_; }
  const std::string &password() const { return password_; }

 private:
  void OnOK(wxCommandEvent &event);
  void OnCharHook(wxKeyEvent &event);

  ui_logic::UiServices &services_;
  wxTextCtrl *account_edit_ = nullptr;
  wxTextCtrl *password_edit_ = nullptr;
  wxTextCtrl *confirm_edit_ = nullptr;
  std::string account_;
  std::string password_;
};

class CLoginDlg : public wxDialog {
 public:
  // Fills the controls from the saved logins (only read here); services
  // outlives the dialog.
  CLoginDlg(const QZLoginList &saved, wxWindow *parent, ui_logic::UiServices &services);

  // What the machine goes on with after the modal run that returned result:
  // cancel unless it ended with OK; else the accepted registration when there
  // is one, else the login input (account and password cut to 31 bytes on a
  // character boundary, the two options).
  LoginAnswer Answer(int result) const;

  // The login input as OK read it (all empty before).
  void GetLoginInput(std::string &login, std::string &password, bool *save_password,
                     bool *auto_login) const;
  // The accepted registration; an empty account when none was entered.
  const std::string &GetRegisterLogin() const { return register_.login; }
  const std::string &GetRegisterPassword() const { return register_.password; }

 private:
  void OnOK(wxCommandEvent &event);
  void OnRegister(wxCommandEvent &event);

  ui_logic::UiServices &services_;
  wxComboBox *account_box_ = nullptr;
  wxTextCtrl *password_edit_ = nullptr;
  wxCheckBox *save_password_box_ = nullptr;
  wxCheckBox *auto_login_box_ = nullptr;
  // What the account box's items and the password edit were given, as bytes:
  // bytes that are not UTF-8 show escaped.
  std::vector<std::string> accounts_;
  std::string password_bytes_;
  LoginAnswer input_;     // kind kLogin once OK read the controls
  LoginAnswer register_;  // kind kRegister once a registration was accepted
};

}  // namespace ui
