/*
 * Shows the details of a new version: a read-only text from NewVersionText above a four-column
 * list of module rows from NewVersionRows. The caller's record is copied into info_, and both
 * views are built from that copy. Its only button ends the dialog with kNewVersionAccept. Escape
 * and the close box end it with a different result.
 */
#include "ui/new_version_dlg.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstring>

#include "ui/dialog_keys.h"
#include "ui/shown_text.h"
#include "ui_logic/new_version_text.h"

namespace ui {

CNewVersionDlg::CNewVersionDlg(const tvx_new_version *info, wxWindow *parent)
    : wxDialog(parent, kNewVersionDialogId, Shown(ui_logic::kNewVersionCaption)) {
  // With a null info, info_ is not written here and keeps its initial value.
  if (info) std::memcpy(&info_, info, sizeof info_);

  // The font is set before any dialog units are converted, because they are measured from the
  // window's font.
  SetFont(wxFont(wxFontInfo(8).FaceName("Tahoma")));
  // The size is 260 by 90 dialog units; its width is also used for the list.
  const wxSize edit_size = ConvertDialogToPixels(wxSize(260, 90));
  edit_ = new wxTextCtrl(this, kNewVersionEdit, Shown(ui_logic::NewVersionText(info_)),
                         wxDefaultPosition, edit_size, wxTE_MULTILINE | wxTE_READONLY | wxVSCROLL);
  auto *label = new wxStaticText(this, wxID_ANY, Shown(ui_logic::kNewVersionModulesLabel));
  // The list matches the text's width and is 80 dialog units high.
  list_ = new wxListCtrl(this, kNewVersionList, wxDefaultPosition,
                         wxSize(edit_size.x, ConvertDialogToPixels(wxSize(0, 80)).y),
                         wxLC_REPORT | wxLC_HRULES | wxLC_VRULES | wxLC_SINGLE_SEL);
  list_->SetDoubleBuffered(true);
  // One column per title, each with the same fixed width.
  long column = 0;
  for (const char *title : ui_logic::kNewVersionColumns)
    list_->InsertColumn(column++, Shown(title), wxLIST_FORMAT_LEFT, kNewVersionColumnWidth);
  long row = 0;
  for (const ui_logic::NewVersionRow &cells : ui_logic::NewVersionRows(info_)) {
    // InsertItem creates the row with its first cell; SetItem fills columns 1 to 3.
    list_->InsertItem(row, Shown(cells.module));
    list_->SetItem(row, 1, Shown(cells.path));
    list_->SetItem(row, 2, Shown(cells.size));
    list_->SetItem(row, 3, Shown(cells.type));
    ++row;
  }
  auto *accept = new wxButton(this, kNewVersionAccept, Shown(ui_logic::kNewVersionAcceptText));
  accept->SetDefault();

  auto *top = new wxBoxSizer(wxVERTICAL);
  const int margin = ConvertDialogToPixels(wxSize(7, 7)).x;
  top->Add(edit_, 1, wxEXPAND | wxALL, margin);
  top->Add(label, 0, wxLEFT | wxRIGHT, margin);
  top->Add(list_, 1, wxEXPAND | wxALL, margin);
  top->Add(accept, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, margin);
  SetSizerAndFit(top);

  // The button is the only one: wx would press it for Escape and for the
  // close box too, and both must leave the version unaccepted.
  SetAffirmativeId(kNewVersionAccept);
  SetEscapeId(wxID_NONE);
  Bind(wxEVT_CHAR_HOOK, &CNewVersionDlg::OnCharHook, this);
  Bind(wxEVT_BUTTON, &CNewVersionDlg::OnAccept, this, kNewVersionAccept);
}

void CNewVersionDlg::OnAccept(wxCommandEvent &) {
  // The result is kNewVersionAccept rather than wxID_OK, so the caller must compare against that
  // id.
  EndModal(kNewVersionAccept);
}

void CNewVersionDlg::OnCharHook(wxKeyEvent &event) {
  // CancelOnEscape returns true when it took the key; otherwise Skip passes the key on.
  if (!CancelOnEscape(*this, event)) event.Skip();
}

}  // namespace ui
