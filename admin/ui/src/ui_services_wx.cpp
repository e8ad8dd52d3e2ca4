#include "ui/ui_services_wx.h"

#include <wx/msgdlg.h>

#include "platform/system.h"

namespace ui {

BoxAnswer WxUiServices::MessageBox(const std::string &text, const std::string &caption,
                                   BoxButtons buttons, BoxIcon icon) {
  long style = 0;
  switch (buttons) {
    case BoxButtons::kOk:
      style = wxOK;
      break;
    case BoxButtons::kOkCancel:
      style = wxOK | wxCANCEL;
      break;
    case BoxButtons::kYesNo:
      style = wxYES_NO;
      break;
    case BoxButtons::kYesNoCancel:
      style = wxYES_NO | wxCANCEL;
      break;
  }
  switch (icon) {
    case BoxIcon::kNone:
      style |= wxICON_NONE;
      break;
    case BoxIcon::kInformation:
      style |= wxICON_INFORMATION;
      break;
    case BoxIcon::kWarning:
      style |= wxICON_WARNING;
      break;
    case BoxIcon::kError:
      style |= wxICON_ERROR;
      break;
    case BoxIcon::kQuestion:
      style |= wxICON_QUESTION;
      break;
  }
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

}  // namespace ui
