/*
 * Two modal dialogs for signing in. CRegisterDlg reads an account, a password and a confirmation
 * and checks them with ui_logic::CheckRegistration; it ends with wxID_OK only when the check
 * passes. CLoginDlg fills its controls from the saved logins through ui_logic::InitLoginForm. Its
 * OK handler maps the edited text back to the saved bytes and stores the result in input_. Its
 * register link runs a nested CRegisterDlg, and when that succeeds it stores register_ and ends
 * the login with wxID_OK too; Answer then picks between the two.
 */
#include "ui/shown_text.h"
#include "ui/login_dlg.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string_view>

#include "ui/dialog_keys.h"
#include "ui/dialog_layout.h"
#include "ui/hyperlink.h"
#include "ui_logic/display_text.h"
#include "ui_logic/login_form.h"

namespace ui {

namespace {

// Each text read from a control goes through here, so ui_logic always gets UTF-8 bytes in a
// std::string.
std::string Read(const wxString &text) {
  return text.utf8_string();
}

// The width of the edits, in dialog units.
constexpr int kEditWidth = 120;

// A label and its control on one row of a two-column grid.
void AddRow(wxDialog &dialog, wxFlexGridSizer &grid, const char *label, wxWindow *control) {
  // The label gets proportion 0 and stays at its natural width, centred against the control's
  // height.
  grid.Add(new wxStaticText(&dialog, wxID_ANY, Shown(label)), 0, wxALIGN_CENTER_VERTICAL);
  // Proportion 1 with wxEXPAND makes the control fill the growable second column.
  grid.Add(control, 1, wxEXPAND);
}

wxFlexGridSizer *NewGrid(wxDialog &dialog) {
  // A gap of 4 dialog units, turned into pixels, between both rows and columns.
  const wxSize gap = dialog.ConvertDialogToPixels(wxSize(4, 4));
  auto *grid = new wxFlexGridSizer(2, gap);
  // Only the control column grows, so widening the dialog widens the edits and not the labels.
  grid->AddGrowableCol(1);
  return grid;
}

}  // namespace

CRegisterDlg::CRegisterDlg(wxWindow *parent, ui_logic::UiServices &services)
    : wxDialog(parent, kRegisterDialogId, Shown("Tovix -- 注册")), services_(services) {
  // Only the width is used; the -1 height leaves each edit at its default height.
  const wxSize edit = ConvertDialogToPixels(wxSize(kEditWidth, -1));
  account_edit_ = new wxTextCtrl(this, kRegisterAccountEdit, wxEmptyString, wxDefaultPosition,
                                 wxSize(edit.x, -1));
  password_edit_ = new wxTextCtrl(this, kRegisterPasswordEdit, wxEmptyString, wxDefaultPosition,
                                  wxSize(edit.x, -1), wxTE_PASSWORD);
  confirm_edit_ = new wxTextCtrl(this, kRegisterConfirmEdit, wxEmptyString, wxDefaultPosition,
                                 wxSize(edit.x, -1), wxTE_PASSWORD);
  auto *ok = new wxButton(this, wxID_OK, Shown("注册"));
  ok->SetDefault();

  wxFlexGridSizer *grid = NewGrid(*this);
  AddRow(*this, *grid, "账户:", account_edit_);
  AddRow(*this, *grid, "密码:", password_edit_);
  AddRow(*this, *grid, "密码确认:", confirm_edit_);
  FitBodyAndButtons(*this, grid, ok);

  // Without a cancel button wx would turn Escape into OK; here it cancels,
  // as closing the window does.
  SetEscapeId(wxID_NONE);
  // The hook sends Escape to CancelOnEscape; OnCharHook skips every other key so it is handled as
  // usual.
  Bind(wxEVT_CHAR_HOOK, &CRegisterDlg::OnCharHook, this);
  // Bound to the OK id so the check runs first; the handler does not skip, so wx's own OK handling
  // never closes the dialog.
  Bind(wxEVT_BUTTON, &CRegisterDlg::OnOK, this, wxID_OK);
  account_edit_->SetFocus();
}

void CRegisterDlg::OnOK(wxCommandEvent &) {
  const std::string account = Read(account_edit_->GetValue());
  const std::string password = Read(password_edit_->GetValue());
  const std::string confirmation = Read(confirm_edit_->GetValue());
  // A value that tests true carries the refusal text, which is shown in a box with the
  // registration caption.
  if (const auto refusal = ui_logic::CheckRegistration(account, password, confirmation)) {
    services_.MessageBox(*refusal, ui_logic::kRegisterBoxCaption, ui_logic::BoxButtons::kOk,
                         ui_logic::BoxIcon::kNone);
    return;  // the dialog stays open for a correction
  }
  // Stored only after the check passes, right before EndModal(wxID_OK), so the accessors hold
  // checked values for an OK result.
  account_ = account;
  password_ = password;
  EndModal(wxID_OK);
}

void CRegisterDlg::OnCharHook(wxKeyEvent &event) {
  // CancelOnEscape returns true when it took the key; otherwise Skip lets the key go on.
  if (!CancelOnEscape(*this, event)) event.Skip();
}

CLoginDlg::CLoginDlg(const QZLoginList &saved, wxWindow *parent, ui_logic::UiServices &services)
    : wxDialog(parent, kLoginDialogId, Shown("登录")), services_(services) {
  const ui_logic::LoginFormInit init = ui_logic::InitLoginForm(saved);
  // accounts_ keeps the saved logins in their own bytes, in the combo's item order; OnOK relies on
  // that order when it maps the selection back.
  accounts_ = init.accounts;
  // The saved password bytes are kept so that an unedited password can be returned exactly as it
  // came.
  password_bytes_ = init.fields.password;
  wxArrayString accounts;
  for (const std::string &login : init.accounts) accounts.Add(Shown(login));
  const int edit = ConvertDialogToPixels(wxSize(kEditWidth, -1)).x;
  account_box_ = new wxComboBox(this, kLoginAccountBox, Shown(init.fields.account),
                                wxDefaultPosition, wxSize(edit, -1), accounts, wxCB_DROPDOWN);
  password_edit_ = new wxTextCtrl(this, kLoginPasswordEdit, Shown(init.fields.password),
                                  wxDefaultPosition, wxSize(edit, -1), wxTE_PASSWORD);
  save_password_box_ = new wxCheckBox(this, kSavePasswordBox, Shown("保存密码"));
  save_password_box_->SetValue(init.fields.save_password);
  auto_login_box_ = new wxCheckBox(this, kAutoLoginBox, Shown("下次自动登录"));
  auto_login_box_->SetValue(init.fields.auto_login);
  auto *ok = new wxButton(this, wxID_OK, Shown("登录"));
  ok->SetDefault();
  auto *cancel = new wxButton(this, wxID_CANCEL, Shown("取消"));
  // Clicks on the links arrive as wxEVT_BUTTON with the link ids, which are bound below.
  auto *register_link = new CHyperLink(this, kRegisterLink, Shown("注册新账户"), &services_);
  auto *tutorial_link = new CHyperLink(this, kLoginTutorialLink, Shown("阅读教程"), &services_);

  wxFlexGridSizer *grid = NewGrid(*this);
  AddRow(*this, *grid, "账户:", account_box_);
  AddRow(*this, *grid, "密码:", password_edit_);
  auto *options = new wxBoxSizer(wxHORIZONTAL);
  const int gap = ConvertDialogToPixels(wxSize(8, 0)).x;
  options->Add(save_password_box_, 0, wxALIGN_CENTER_VERTICAL);
  options->AddSpacer(gap);
  options->Add(auto_login_box_, 0, wxALIGN_CENTER_VERTICAL);
  auto *links = new wxBoxSizer(wxHORIZONTAL);
  links->Add(register_link, 0, wxALIGN_CENTER_VERTICAL);
  links->AddSpacer(gap);
  links->Add(tutorial_link, 0, wxALIGN_CENTER_VERTICAL);
  // The stretch spacer pushes OK and Cancel to the right edge while the links stay at the left.
  links->AddStretchSpacer(1);
  links->Add(ok, 0, wxALIGN_CENTER_VERTICAL);
  // Half the 8-dialog-unit gap separates OK from Cancel.
  links->AddSpacer(gap / 2);
  links->Add(cancel, 0, wxALIGN_CENTER_VERTICAL);

  auto *top = new wxBoxSizer(wxVERTICAL);
  const int margin = DialogMargin(*this);
  top->Add(grid, 0, wxEXPAND | wxALL, margin);
  top->Add(options, 0, wxLEFT | wxRIGHT, margin);
  top->AddSpacer(margin);
  top->Add(links, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, margin);
  // The dialog takes the sizer's minimum size. Cancel is not bound, so wx ends the dialog with
  // wxID_CANCEL.
  SetSizerAndFit(top);

  Bind(wxEVT_BUTTON, &CLoginDlg::OnOK, this, wxID_OK);
  Bind(wxEVT_BUTTON, &CLoginDlg::OnRegister, this, kRegisterLink);
  // The tutorial link does nothing; handled here so the click goes no further.
  Bind(
      wxEVT_BUTTON, [](wxCommandEvent &) {}, kLoginTutorialLink);
  // The account box when empty, else the password.
  if (init.fields.account.empty()) {
    account_box_->SetFocus();
  } else {
    password_edit_->SetFocus();
  }
}

// For a result other than wxID_OK, an empty LoginAnswer. After a successful registration
// register_.login is not empty, so register_ wins even though input_ was never filled.
LoginAnswer CLoginDlg::Answer(int result) const {
  if (result != wxID_OK) return LoginAnswer{};
  if (!register_.login.empty()) return register_;
  return input_;  // still kCancel when OK never read the controls
}

// Either flag pointer may be null, and then that output is skipped.
void CLoginDlg::GetLoginInput(std::string &login, std::string &password, bool *save_password,
                              bool *auto_login) const {
  login = input_.login;
  password = input_.password;
  if (save_password) *save_password = input_.b_save_pw;
  if (auto_login) *auto_login = input_.b_auto_login;
}

void CLoginDlg::OnOK(wxCommandEvent &) {
  // A saved login or password in other bytes than UTF-8 shows escaped: unless
  // edited, it goes back as it came. The chosen item is asked first, then
  // every saved login in order.
  std::vector<std::string> logins;
  // GetSelection gives -1 when no item is chosen, for example when the text was typed. The bounds
  // check also drops an index beyond accounts_.
  const int selected = account_box_->GetSelection();
  if (selected >= 0 && static_cast<size_t>(selected) < accounts_.size()) {
    logins.push_back(accounts_[static_cast<size_t>(selected)]);
  }
  // With accounts_ {a, b} and item 1 chosen, logins becomes {b, a, b}, so the chosen login is
  // tried before the others.
  logins.insert(logins.end(), accounts_.begin(), accounts_.end());
  // Nothing is checked: empty fields go on to the machine.
  input_ = ui_logic::LoginAnswerFromFields(
      {ui_logic::OriginalText(Read(account_box_->GetValue()), logins),
       ui_logic::OriginalText(Read(password_edit_->GetValue()), {password_bytes_}),
       save_password_box_->GetValue(), auto_login_box_->GetValue()});
  EndModal(wxID_OK);
}

void CLoginDlg::OnRegister(wxCommandEvent &) {
  // The registration runs as a nested modal dialog, parented to the login dialog, on this stack
  // frame.
  CRegisterDlg dialog(this, services_);
  if (dialog.ShowModal() != wxID_OK) return;  // a cancelled registration: back to the login
  // The registered account and password become the login's answer.
  register_ = ui_logic::RegisterAnswer(dialog.account(), dialog.password());
  // This ends the login dialog with OK, so the caller's Answer(wxID_OK) returns register_.
  EndModal(wxID_OK);
}

}  // namespace ui
