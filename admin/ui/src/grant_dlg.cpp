/*
 * Asks which program users a project's automatic update is granted to, and sends that grant
 * through the producer machine. The constructor sets the radios, the ID and the ticked list rows
 * from the project's reg_open_to via InitGrantForm. Form reads the controls back into a GrantForm.
 * OnOK turns that form into a pattern with GrantPattern, confirms the all-users case, calls
 * AutoUpdateToPrg and closes only on success. EnableTargets keeps each target's controls usable
 * only while its radio is chosen.
 */
#include "ui/grant_dlg.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <cstring>
#include <string_view>

#include "admin/producer_main.h"
#include "ui/dialog_keys.h"
#include "ui/shown_text.h"
#include "ui_logic/display_text.h"

namespace ui {

namespace {

// The project's fields are fixed-size arrays: strnlen stops at the array's end, so a field with no
// terminator still gives a bounded view.
std::string_view Field(const char *field, size_t size) {
  return std::string_view(field, strnlen(field, size));
}

// The program's handler for buttons that do nothing yet.
void OnNothing(wxCommandEvent &) {}

}  // namespace

CAutoUpdateToPrgDlg::CAutoUpdateToPrgDlg(const QZProject &project, wxWindow *parent,
                                         CBizProducerMain &machine, ui_logic::UiServices &services)
    : wxDialog(parent, kGrantDialogId, wxEmptyString),
      project_(project),
      machine_(machine),
      services_(services) {
  const std::string_view name = Field(project_.project, sizeof project_.project);
  SetTitle(wxString::FromUTF8(ui_logic::GrantCaption(ui_logic::DisplayText(name))));

  // wxRB_GROUP starts the group that the next two radios join, so choosing one radio clears the
  // others.
  all_radio_ = new wxRadioButton(this, kGrantAllRadio, Shown("所有程序用户（确认发布）"),
                                 wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  single_radio_ =
      new wxRadioButton(this, kGrantSingleRadio, Shown("单个程序用户（用作测试）    ID:"));
  id_edit_ = new wxTextCtrl(this, kGrantIdEdit, wxEmptyString, wxDefaultPosition,
                            wxSize(ConvertDialogToPixels(wxSize(80, -1)).x, -1));
  list_radio_ = new wxRadioButton(this, kGrantListRadio, Shown("列表中选择多个用户"));
  ask_programs_button_ = new wxButton(this, kGrantAskProgramsButton, Shown("请求程序用户"));
  program_list_ = new wxListCtrl(this, kGrantProgramList, wxDefaultPosition, wxSize(320, 160),
                                 wxLC_REPORT | wxLC_SINGLE_SEL);
  // Each row's checkbox holds whether that program user is ticked, and Form reads it back.
  program_list_->EnableCheckBoxes();
  program_list_->AppendColumn("ID", wxLIST_FORMAT_LEFT, 100);
  program_list_->AppendColumn(Shown("程序名字"), wxLIST_FORMAT_LEFT, 200);
  auto *ok = new wxButton(this, wxID_OK, Shown("执行自动升级授权"));
  ok->SetDefault();

  const ui_logic::GrantForm form = ui_logic::InitGrantForm(project_.reg_open_to);
  switch (form.mode) {
    case ui_logic::GrantMode::kAll:
      all_radio_->SetValue(true);
      break;
    case ui_logic::GrantMode::kSingle:
      single_radio_->SetValue(true);
      id_edit_->ChangeValue(Shown(form.single_id));
      break;
    case ui_logic::GrantMode::kList:
      list_radio_->SetValue(true);
      break;
    case ui_logic::GrantMode::kNone:
      break;
  }
  for (const ui_logic::GrantRow &row : form.rows) {
    // Rows are appended in the form's order with the ID in column 0, which is the column Form
    // reads.
    const long item = program_list_->InsertItem(program_list_->GetItemCount(), Shown(row.id));
    program_list_->CheckItem(item, row.ticked);
  }

  // Seven dialog units, converted once, serve as the margin on every side.
  const int margin = ConvertDialogToPixels(wxSize(7, 7)).x;
  auto *single = new wxBoxSizer(wxHORIZONTAL);
  single->Add(single_radio_, 0, wxALIGN_CENTER_VERTICAL);
  single->Add(id_edit_, 0, wxALIGN_CENTER_VERTICAL);
  auto *list_row = new wxBoxSizer(wxHORIZONTAL);
  list_row->Add(list_radio_, 0, wxALIGN_CENTER_VERTICAL);
  list_row->AddStretchSpacer(1);
  list_row->Add(ask_programs_button_, 0, wxALIGN_CENTER_VERTICAL);
  auto *top = new wxBoxSizer(wxVERTICAL);
  top->Add(all_radio_, 0, wxALL, margin);
  top->Add(single, 0, wxLEFT | wxRIGHT | wxBOTTOM, margin);
  top->Add(list_row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, margin);
  top->Add(program_list_, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, margin);
  top->Add(ok, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, margin);
  SetSizerAndFit(top);
  CentreOnParent();

  // Without a cancel button wx would turn Escape into OK; here it cancels,
  // as the close box does.
  SetEscapeId(wxID_NONE);
  Bind(wxEVT_CHAR_HOOK, &CAutoUpdateToPrgDlg::OnCharHook, this);
  for (int id : {kGrantAllRadio, kGrantSingleRadio, kGrantListRadio})
    Bind(wxEVT_RADIOBUTTON, &CAutoUpdateToPrgDlg::OnRadioTarget, this, id);
  Bind(wxEVT_BUTTON, &OnNothing, kGrantAskProgramsButton);
  Bind(wxEVT_BUTTON, &CAutoUpdateToPrgDlg::OnOK, this, wxID_OK);
  // Called once here so the enabled controls match the radio loaded from the project before any
  // click.
  EnableTargets();
}

ui_logic::GrantForm CAutoUpdateToPrgDlg::Form() const {
  ui_logic::GrantForm form;
  if (all_radio_->GetValue()) {
    form.mode = ui_logic::GrantMode::kAll;
  } else if (single_radio_->GetValue()) {
    form.mode = ui_logic::GrantMode::kSingle;
  } else if (list_radio_->GetValue()) {
    form.mode = ui_logic::GrantMode::kList;
  }
  // The ID and every row are read whatever radio is chosen.
  form.single_id = id_edit_->GetValue().utf8_string();
  for (long item = 0; item < program_list_->GetItemCount(); ++item) {
    form.rows.push_back(
        {program_list_->GetItemText(item, 0).utf8_string(), program_list_->IsItemChecked(item)});
  }
  return form;
}

void CAutoUpdateToPrgDlg::EnableTargets() {
  id_edit_->Enable(single_radio_->GetValue());
  program_list_->Enable(list_radio_->GetValue());
  ask_programs_button_->Enable(list_radio_->GetValue());
}

void CAutoUpdateToPrgDlg::OnRadioTarget(wxCommandEvent &) {
  EnableTargets();
}

void CAutoUpdateToPrgDlg::OnOK(wxCommandEvent &) {
  const std::string pattern = ui_logic::GrantPattern(Form());
  if (pattern.empty()) return;  // nothing chosen: the dialog stays
  const std::string shown = ui_logic::DisplayText(Field(project_.project, sizeof project_.project));
  // Granting to everyone needs a second OK. Cancel, or closing the box, leaves the dialog open
  // with nothing sent.
  if (pattern == ui_logic::kGrantAllPattern &&
      services_.MessageBox(ui_logic::GrantAllWarningText(shown), ui_logic::kGrantAllWarningCaption,
                           ui_logic::BoxButtons::kOkCancel,
                           ui_logic::BoxIcon::kWarning) != ui_logic::BoxAnswer::kOk) {
    return;
  }
  // reg_allow_ holds the pattern from here on and is cleared again on a refusal, so once the
  // dialog ends with OK it holds the granted pattern.
  reg_allow_ = pattern;
  int code;
  {
    // The machine answers at once when busy, else after the server did.
    wxBusyCursor busy;
    // These are NUL-terminated copies of the bounded fields, made for the machine's C-string
    // arguments.
    const std::string project(Field(project_.project, sizeof project_.project));
    const std::string version(Field(project_.version, sizeof project_.version));
    // The busy cursor lasts only for this call; the braces end it before any message box opens.
    code = machine_.AutoUpdateToPrg(project.c_str(), version.c_str(), pattern.c_str());
  }
  // A result code that has a refusal text means failure: the text is shown and the dialog stays
  // open for another try.
  if (const std::optional<std::string> refusal = ui_logic::GrantResultText(code)) {
    reg_allow_.clear();
    services_.MessageBox(*refusal, "wmq producer", ui_logic::BoxButtons::kOk,
                         ui_logic::BoxIcon::kNone);
    return;
  }
  EndModal(wxID_OK);
}

void CAutoUpdateToPrgDlg::OnCharHook(wxKeyEvent &event) {
  if (!CancelOnEscape(*this, event)) event.Skip();
}

}  // namespace ui
