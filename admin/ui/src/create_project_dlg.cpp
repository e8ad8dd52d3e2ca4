/*
 * Edits a project-creation request in a modal dialog. The constructor fills the name, folder, type
 * and platform controls from the request's fields and lays them out. OnOK reads the controls back,
 * builds a new request from them and ends the dialog with wxID_OK. OnBrowseFolder replaces the
 * folder from a picker. folder_bytes_ keeps the folder's bytes as last loaded or picked, so OnOK
 * can hand back those exact bytes when the shown text was not edited.
 */
#include "ui/create_project_dlg.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>

#include "common/text_cut.h"
#include "ui/dialog_keys.h"
#include "ui/dialog_layout.h"
#include "ui/shown_text.h"
#include "ui_logic/display_text.h"
#include "ui_logic/pickers.h"
#include "ui_logic/project_forms.h"

namespace ui {

namespace {

// The folder picker opens at the current folder, as a record field holds it.
constexpr size_t kStartFolderBytes = 511;

// The width of the edits, in dialog units.
constexpr int kEditWidth = 160;

// Each item goes through Shown in its vector order, so a choice index is the same index into
// items, which SetSelection and ItemText rely on.
wxChoice *NewChoice(wxWindow *parent, int id, const std::vector<std::string> &items) {
  wxArrayString shown;
  for (const std::string &item : items) shown.Add(Shown(item));
  return new wxChoice(parent, id, wxDefaultPosition, wxDefaultSize, shown);
}

}  // namespace

CCreateProjectDlg::CCreateProjectDlg(const qzCreateProject &request, wxWindow *parent,
                                     ui_logic::UiServices &services)
    : wxDialog(parent, kCreateProjectDialogId, Shown("项目创建")),
      services_(services),
      request_(request) {
  const ui_logic::CreateProjectFields fields = ui_logic::CreateProjectFieldsOf(request_);
  folder_bytes_ = fields.folder;
  // Dialog units follow the dialog font: the 160-unit width becomes pixels here, and -1 leaves the
  // height to the control.
  const int edit = ConvertDialogToPixels(wxSize(kEditWidth, -1)).x;
  name_edit_ = new wxTextCtrl(this, kCreateProjectNameEdit, Shown(fields.project),
                              wxDefaultPosition, wxSize(edit, -1));
  folder_edit_ = new wxTextCtrl(this, kCreateProjectFolderEdit, Shown(fields.folder),
                                wxDefaultPosition, wxSize(edit, -1));
  auto *browse = new wxButton(this, kCreateProjectBrowseButton, Shown("浏览"));
  type_list_ = NewChoice(this, kCreateProjectTypeList, ui_logic::kProjectTypeItems);
  type_list_->SetSelection(fields.type_item);
  platform_list_ = NewChoice(this, kCreateProjectPlatformList, ui_logic::kProjectPlatformItems);
  // A negative platform index means no choice, which wx spells wxNOT_FOUND.
  platform_list_->SetSelection(fields.platform_item < 0 ? wxNOT_FOUND : fields.platform_item);
  auto *ok = new wxButton(this, wxID_OK, Shown("创建"));
  ok->SetDefault();
  auto *cancel = new wxButton(this, wxID_CANCEL, Shown("取消"));

  const wxSize gap = ConvertDialogToPixels(wxSize(4, 4));
  // Each row has three columns: a label, a control, and then a button or an empty spacer. Only the
  // control column grows when the dialog widens.
  auto *grid = new wxFlexGridSizer(3, gap);
  grid->AddGrowableCol(1);
  auto add_row = [&](const char *label, wxWindow *control, wxWindow *beside) {
    grid->Add(new wxStaticText(this, wxID_ANY, Shown(label)), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(control, 1, wxEXPAND);
    if (beside) {
      grid->Add(beside, 0, wxALIGN_CENTER_VERTICAL);
    } else {
      grid->AddSpacer(0);
    }
  };
  add_row("项目名:", name_edit_, nullptr);
  add_row("本地镜像目录：", folder_edit_, browse);
  add_row("类型：", type_list_, nullptr);
  add_row("平台：", platform_list_, nullptr);
  auto *buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer(1);
  buttons->Add(ok, 0, wxALIGN_CENTER_VERTICAL);
  buttons->AddSpacer(gap.x);
  buttons->Add(cancel, 0, wxALIGN_CENTER_VERTICAL);
  FitBodyAndButtons(*this, grid, buttons);

  Bind(wxEVT_BUTTON, &CCreateProjectDlg::OnOK, this, wxID_OK);
  Bind(wxEVT_BUTTON, &CCreateProjectDlg::OnBrowseFolder, this, kCreateProjectBrowseButton);
  // Keys that the Enter check does not take are skipped on, so the dialog's other key handling
  // still sees them.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent &event) {
    if (!AcceptOnEnterInChoice(*this, event)) event.Skip();
  });
  name_edit_->SetFocus();
}

void CCreateProjectDlg::OnOK(wxCommandEvent &) {
  ui_logic::CreateProjectFields fields;
  fields.project = name_edit_->GetValue().utf8_string();
  // A folder named in other bytes than UTF-8 shows escaped: unless edited,
  // it goes back as it came.
  fields.folder = ui_logic::OriginalText(folder_edit_->GetValue().utf8_string(), {folder_bytes_});
  fields.type_item = type_list_->GetSelection();
  fields.platform_item = platform_list_->GetSelection();
  // The platform's text is taken by index from the same list the choice was built from.
  const std::string platform =
      ui_logic::ItemText(ui_logic::kProjectPlatformItems, fields.platform_item);
  // The caller reads the rebuilt request_ after ShowModal returns wxID_OK.
  request_ = ui_logic::CreateProjectRequest(request_, fields, platform);
  EndModal(wxID_OK);
}

void CCreateProjectDlg::OnBrowseFolder(wxCommandEvent &) {
  std::string start = ui_logic::CurrentFolder();
  // The picker's start folder is shortened to the length Utf8CutLength allows for
  // kStartFolderBytes.
  start.resize(Utf8CutLength(start.data(), start.size(), kStartFolderBytes));
  // Written even when empty: a cancelled picker clears the folder.
  folder_bytes_ = ui_logic::SelectFolder(services_, start);
  folder_edit_->SetValue(Shown(folder_bytes_));
}

}  // namespace ui
