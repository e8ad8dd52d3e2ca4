#include "ui/ui_services_wx.h"

#include <wx/msgdlg.h>

#include "platform/system.h"
#include "ui/grant_dlg.h"

namespace ui {

using ui_logic::BoxAnswer;

BoxAnswer WxUiServices::MessageBox(const std::string &text, const std::string &caption,
                                   ui_logic::BoxButtons buttons, ui_logic::BoxIcon icon) {
  // Indexed by the enumerations' values, in their order.
  static constexpr long kButtons[] = {wxOK, wxOK | wxCANCEL, wxYES_NO, wxYES_NO | wxCANCEL};
  static constexpr long kIcons[] = {wxICON_NONE, wxICON_INFORMATION, wxICON_WARNING, wxICON_ERROR,
                                    wxICON_QUESTION};
  const long style = kButtons[static_cast<int>(buttons)] | kIcons[static_cast<int>(icon)];
  wxMessageDialog box(parent_, wxString::FromUTF8(text), wxString::FromUTF8(caption), style);
  switch (box.ShowModal()) {
    case wxID_OK:
      return BoxAnswer::kOk;
    case wxID_YES:
      return BoxAnswer::kYes;
    case wxID_NO:
      return BoxAnswer::kNo;
    default:
      return BoxAnswer::kCancel;
  }
}

void WxUiServices::OpenAddress(const std::string &address) {
  plat::OpenForUser(address.c_str());
}

std::optional<std::string> WxUiServices::GrantAutoUpdate(CBizProducerMain &machine,
                                                         const QZProject &project,
                                                         wxWindow *parent) {
  WxUiServices boxes;
  CAutoUpdateToPrgDlg dialog(project, parent, machine, boxes);
  boxes.parent_ = &dialog;
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  return dialog.GetRegAllow();
}

}  // namespace ui
