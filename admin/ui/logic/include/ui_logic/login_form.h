// The login and register dialogs without a display: what the login dialog
// shows when it opens, the answer it gives the machine, and the register
// dialog's checks. The dialogs only move texts between their controls and
// these functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "admin/user_port.h"
#include "md_packages/qz_admin.h"

namespace ui_logic {

// Account and password go into 32-byte record fields: 31 bytes, cut on a
// character boundary.
inline constexpr size_t kLoginTextBytes = 31;

// The register dialog's three refusals, in the order they are checked, and
// the caption of their boxes (the program's name).
inline constexpr const char *kEmptyAccountText = "用户名不能为空";
inline constexpr const char *kEmptyPasswordText = "密码不能为空";
inline constexpr const char *kPasswordMismatchText = "密码与确认密码不相符";
inline constexpr const char *kRegisterBoxCaption = "wmq producer";

// The login dialog's controls: the account box's text, the password and the
// two check boxes.
struct LoginFields {
  std::string account;
  std::string password;
  bool save_password = false;
  bool auto_login = false;
};

struct LoginFormInit {
  std::vector<std::string> accounts;  // the account box's items, in list order
  LoginFields fields;                 // empty unless last_login names a row
};

// The saved rows' logins, and only last_login's row (the first whose login
// equals it byte for byte) preselected: its login, its password only when
// b_save_pw is set, and both flags.
LoginFormInit InitLoginForm(const QZLoginList &saved);

// text cut to kLoginTextBytes without splitting a UTF-8 character.
std::string CutLoginText(const std::string &text);

// The login input as the machine gets it after OK: nothing checked, both
// texts cut.
LoginAnswer LoginAnswerFromFields(const LoginFields &fields);

// An accepted registration: account and password cut as a login's are.
LoginAnswer RegisterAnswer(const std::string &account, const std::string &password);

// The register dialog's checks in order: empty account, empty password, a
// confirmation that differs in any byte. The first refusal's text, none when
// all pass.
std::optional<std::string> CheckRegistration(const std::string &account,
                                             const std::string &password,
                                             const std::string &confirmation);

}  // namespace ui_logic
