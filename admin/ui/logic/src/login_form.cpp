/*
 * Converts between saved login records and the login form. InitLoginForm lists the saved accounts
 * and fills the form fields from the last used account. The answer builders cut the account and
 * password with CutLoginText, and CheckRegistration validates a registration before RegisterAnswer
 * is built.
 */
#include "ui_logic/login_form.h"

#include <cstring>

#include "common/text_cut.h"

namespace ui_logic {

namespace {

// A record's fixed text up to its first NUL.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace

LoginFormInit InitLoginForm(const QZLoginList &saved) {
  LoginFormInit init;
  init.accounts.reserve(saved.vec_list.size());
  for (const QZAccSaved &row : saved.vec_list) init.accounts.push_back(FieldText(row.login));
  const std::string last = FieldText(saved.last_login);
  // With no last login only the account list is filled.
  if (last.empty()) return init;
  // The first record matching the last login fills the fields; its password is copied only when
  // that record saved it.
  for (const QZAccSaved &row : saved.vec_list) {
    if (FieldText(row.login) != last) continue;
    init.fields.account = last;
    if (row.b_save_pw) init.fields.password = FieldText(row.password);
    init.fields.save_password = row.b_save_pw;
    init.fields.auto_login = row.b_auto_login;
    break;
  }
  return init;
}

std::string CutLoginText(const std::string &text) {
  // The cut length comes from Utf8CutLength with kLoginTextBytes as the limit.
  return text.substr(0, Utf8CutLength(text.data(), text.size(), kLoginTextBytes));
}

LoginAnswer LoginAnswerFromFields(const LoginFields &fields) {
  LoginAnswer answer;
  answer.kind = LoginAnswer::kLogin;
  answer.login = CutLoginText(fields.account);
  answer.password = CutLoginText(fields.password);
  answer.b_save_pw = fields.save_password;
  answer.b_auto_login = fields.auto_login;
  return answer;
}

LoginAnswer RegisterAnswer(const std::string &account, const std::string &password) {
  // The save-password and auto-login flags keep LoginAnswer's defaults.
  LoginAnswer answer;
  answer.kind = LoginAnswer::kRegister;
  answer.login = CutLoginText(account);
  answer.password = CutLoginText(password);
  return answer;
}

std::optional<std::string> CheckRegistration(const std::string &account,
                                             const std::string &password,
                                             const std::string &confirmation) {
  // Checks run in this order and the first failure's text is returned; nullopt means all passed.
  if (account.empty()) return kEmptyAccountText;
  if (password.empty()) return kEmptyPasswordText;
  if (password != confirmation) return kPasswordMismatchText;
  return std::nullopt;
}

}  // namespace ui_logic
