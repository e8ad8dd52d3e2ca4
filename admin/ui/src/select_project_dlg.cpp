#include "ui/select_project_dlg.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "ui/dialog_keys.h"
#include "ui/dialog_layout.h"
#include "ui/shown_text.h"
#include "ui_logic/project_forms.h"

namespace ui {

namespace {

// The width of the list, in dialog units.
constexpr int kListWidth = 140;

}  // namespace

CSelectProjectDlg::CSelectProjectDlg(const std::vector<std::string> &projects,
                                     const std::string &preselect, wxWindow *parent)
    : wxDialog(parent, kSelectProjectDialogId, Shown("选择项目")), projects_(projects) {
  wxArrayString shown;
  for (const std::string &project : projects_) shown.Add(Shown(project));
  const int width = ConvertDialogToPixels(wxSize(kListWidth, -1)).x;
  project_list_ =
      new wxChoice(this, kSelectProjectList, wxDefaultPosition, wxSize(width, -1), shown);
  const int item = ui_logic::PreselectedProject(projects_, preselect);
  project_list_->SetSelection(item < 0 ? wxNOT_FOUND : item);
  auto *ok = new wxButton(this, wxID_OK, Shown("继续 >>"));
  ok->SetDefault();

  const int gap = ConvertDialogToPixels(wxSize(4, 4)).x;
  auto *row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(this, wxID_ANY, Shown("项目:")), 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(gap);
  row->Add(project_list_, 1, wxALIGN_CENTER_VERTICAL);
  FitBodyAndButtons(*this, row, ok);

  // Without a cancel button wx would turn Escape into OK; here it cancels,
  // as closing the window does.
  SetEscapeId(wxID_NONE);
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent &event) {
    if (!CancelOnEscape(*this, event) && !AcceptOnEnterInChoice(*this, event)) event.Skip();
  });
  Bind(wxEVT_BUTTON, &CSelectProjectDlg::OnOK, this, wxID_OK);
  project_list_->SetFocus();
}

void CSelectProjectDlg::OnOK(wxCommandEvent &) {
  // The model's raw name, not the shown text: a name that is no UTF-8 still
  // finds its project.
  selected_ = ui_logic::ItemText(projects_, project_list_->GetSelection());
  EndModal(wxID_OK);
}

}  // namespace ui
