// The login dialog's opening state over saved lists, the cut of what it
// passes on, and the register dialog's checks, without a display.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "saved_login.h"
#include "ui_logic/login_form.h"

namespace login_form_test {
namespace {

using ui_logic::CheckRegistration;
using ui_logic::InitLoginForm;
using ui_logic::LoginFields;

using testsupport::SavedList;
using testsupport::SavedRow;

// Appends `unit` to itself `times` times, so zero or a negative count gives an empty string; the
// cut cases use it to build texts of known byte length, such as Repeat("账", 10), which is 30
// bytes.
std::string Repeat(const std::string &unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

// One table row: the saved list handed to InitLoginForm and the fields it must prefill; `{}`
// stands for default LoginFields, the result whenever no row is chosen.
struct InitCase {
  const char *name;
  QZLoginList saved;
  LoginFields expected;
};

TEST(LoginFormTest, InitPreselectsOnlyTheLastLoginsRow) {
  // The first "anna" row saves both password and auto-login; the later "anna" row differs in every
  // field, so a result of "pw-anna" shows the first matching row wins.
  const std::vector<QZAccSaved> rows = {
      SavedRow("anna", "pw-anna", true, true), SavedRow("bob", "pw-bob", false, true),
      SavedRow("张三", "密码", true, false),
      SavedRow("anna", "second-anna", false, false),  // a later duplicate is never chosen
  };
  // A match must be the whole login with the same case, so a prefix, a different case, an empty
  // last login or an empty list all leave the default fields.
  const std::vector<InitCase> cases = {
      {"no last login", SavedList("", rows), {}},
      {"last login matching no row", SavedList("carol", rows), {}},
      {"a prefix of a row is no match", SavedList("ann", rows), {}},
      {"a row's case differs", SavedList("BOB", rows), {}},
      {"row with saved password", SavedList("anna", rows), {"anna", "pw-anna", true, true}},
      {"row without saved password", SavedList("bob", rows), {"bob", "", false, true}},
      {"non-ASCII row", SavedList("张三", rows), {"张三", "密码", true, false}},
      {"no rows at all", SavedList("anna", {}), {}},
  };
  // The account list repeats every row's login in row order, the duplicate included, whatever the
  // last login is.
  const std::vector<std::string> all = {"anna", "bob", "张三", "anna"};
  for (const InitCase &c : cases) {
    SCOPED_TRACE(c.name);
    const ui_logic::LoginFormInit init = InitLoginForm(c.saved);
    // Only an empty saved list gives an empty account list.
    EXPECT_EQ(init.accounts, c.saved.vec_list.empty() ? std::vector<std::string>{} : all);
    EXPECT_EQ(init.fields.account, c.expected.account);
    EXPECT_EQ(init.fields.password, c.expected.password);
    EXPECT_EQ(init.fields.save_password, c.expected.save_password);
    EXPECT_EQ(init.fields.auto_login, c.expected.auto_login);
  }
}

// A saved row without b_save_pw may still hold a password (an older file):
// it is never shown.
TEST(LoginFormTest, InitNeverFillsAPasswordTheRowDoesNotSave) {
  // This row is the last login but has b_save_pw false, so the account is filled while the stored
  // password stays out of the field.
  const ui_logic::LoginFormInit init =
      InitLoginForm(SavedList("bob", {SavedRow("bob", "left-over", false, false)}));
  EXPECT_EQ(init.fields.account, "bob");
  EXPECT_EQ(init.fields.password, "");
}

struct CutCase {
  const char *name;
  std::string text;
  std::string expected;
};

// Both dialogs cut account and password to at most 31 bytes without splitting a UTF-8 character:
// 40 ASCII letters keep 31.
TEST(LoginFormTest, AccountAndPasswordAreCutToWholeCharactersAlikeForLoginAndRegistration) {
  const std::string ascii40 = Repeat("abcd", 10);
  // At 3 bytes each, 40 characters are 120 bytes; 31 bytes hold ten whole characters (30) plus one
  // stray byte, so the cut keeps 30. After "a" the ten fill exactly 31. The emoji would take bytes
  // 30 to 33, so only the 29 x's survive.
  const std::string cjk40 = Repeat("账", 40);  // three bytes each
  const std::vector<CutCase> cases = {
      {"40 ASCII characters", ascii40, ascii40.substr(0, 31)},
      {"40 CJK characters: ten whole ones", cjk40, Repeat("账", 10)},
      {"one ASCII and CJK: exactly 31 bytes", "a" + cjk40, "a" + Repeat("账", 10)},
      {"a four-byte character across the cut", Repeat("x", 29) + "😀" + "yy", Repeat("x", 29)},
      {"31 bytes unchanged", Repeat("z", 31), Repeat("z", 31)},
      {"short text unchanged", "Tom 密", "Tom 密"},
      {"empty", "", ""},
  };
  for (const CutCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The same text goes in as account and password, so both fields are checked against the same
    // cut; the save and auto flags pass through unchanged.
    const LoginAnswer login = ui_logic::LoginAnswerFromFields({c.text, c.text, true, false});
    EXPECT_EQ(login.kind, LoginAnswer::kLogin);
    EXPECT_EQ(login.login, c.expected);
    EXPECT_EQ(login.password, c.expected);
    EXPECT_TRUE(login.b_save_pw);
    EXPECT_FALSE(login.b_auto_login);
    // Registration applies the same cut, and its answer has both flags false in every case here.
    const LoginAnswer reg = ui_logic::RegisterAnswer(c.text, c.text);
    EXPECT_EQ(reg.kind, LoginAnswer::kRegister);
    EXPECT_EQ(reg.login, c.expected);
    EXPECT_EQ(reg.password, c.expected);
    EXPECT_FALSE(reg.b_save_pw);
    EXPECT_FALSE(reg.b_auto_login);
  }
}

// The login dialog checks nothing: empty fields go on as they are.
TEST(LoginFormTest, EmptyFieldsArePassedOn) {
  // auto_login is true here, and it is passed on even though both text fields are empty.
  const LoginAnswer answer = ui_logic::LoginAnswerFromFields({"", "", false, true});
  EXPECT_EQ(answer.kind, LoginAnswer::kLogin);
  EXPECT_EQ(answer.login, "");
  EXPECT_EQ(answer.password, "");
  EXPECT_TRUE(answer.b_auto_login);
}

// `refusal` is the text CheckRegistration must return, or nullopt when it accepts the input.
struct RegisterCase {
  const char *account;
  const char *password;
  const char *confirmation;
  std::optional<std::string> refusal;
};

TEST(LoginFormTest, RegisterChecksRunInOrderAndCompareTheConfirmationExactly) {
  // The account is checked first, even when the password is also empty or mismatched; then an
  // empty password, whatever the confirmation; last, a byte-exact match, so case, a trailing space
  // or a look-alike character refuses.
  const std::vector<RegisterCase> cases = {
      {"", "", "", ui_logic::kEmptyAccountText},
      {"", "secret", "secret", ui_logic::kEmptyAccountText},
      {"", "", "other", ui_logic::kEmptyAccountText},
      {"anna", "", "", ui_logic::kEmptyPasswordText},
      {"anna", "", "secret", ui_logic::kEmptyPasswordText},
      {"anna", "Secret", "secret", ui_logic::kPasswordMismatchText},
      {"anna", "secret", "secret ", ui_logic::kPasswordMismatchText},
      {"anna", "secret", "", ui_logic::kPasswordMismatchText},
      {"anna", "密码", "密碼", ui_logic::kPasswordMismatchText},
      {"anna", "secret", "secret", std::nullopt},
      {"张三", "密码", "密码", std::nullopt},
  };
  for (const RegisterCase &c : cases) {
    // The trace joins the three inputs so a failing row can be told apart.
    SCOPED_TRACE(std::string(c.account) + "/" + c.password + "/" + c.confirmation);
    EXPECT_EQ(CheckRegistration(c.account, c.password, c.confirmation), c.refusal);
  }
}

}  // namespace
}  // namespace login_form_test
