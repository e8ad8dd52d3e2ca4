/*
 * Implements the UI services interface with wxWidgets: message boxes, opening an address, file and
 * folder pickers, and two modal dialogs. Texts cross this boundary as UTF-8, while paths cross as
 * the file system's own bytes through wxConvFileName and fn_str. Each dialog launcher builds a
 * second services object and points its parent_ at the new dialog once that dialog exists, so
 * boxes the dialog raises are owned by it.
 */
#include "ui/ui_services_wx.h"

#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>  // wxMessageDialogBase, which the generic box builds on
#include <wx/generic/msgdlgg.h>

#include "platform/system.h"
#include "ui/grant_dlg.h"
#include "ui/stats_dlg.h"

namespace ui {

using ui_logic::BoxAnswer;

BoxAnswer WxUiServices::MessageBox(const std::string &text, const std::string &caption,
                                   ui_logic::BoxButtons buttons, ui_logic::BoxIcon icon) {
  // Indexed by the enumerations' values, in their order.
  static constexpr long kButtons[] = {wxOK, wxOK | wxCANCEL, wxYES_NO, wxYES_NO | wxCANCEL};
  // No icon flag at all for none: the toolkit-drawn box has no picture for
  // wxICON_NONE and asserts on it.
  static constexpr long kIcons[] = {0, wxICON_INFORMATION, wxICON_WARNING, wxICON_ERROR,
                                    wxICON_QUESTION};
  // Each enumerator's position picks a flag: the fourth BoxButtons value gives wxYES_NO |
  // wxCANCEL, and the first BoxIcon value adds no icon flag.
  const long style = kButtons[static_cast<int>(buttons)] | kIcons[static_cast<int>(icon)];
  wxGenericMessageDialog box(parent_, wxString::FromUTF8(text), wxString::FromUTF8(caption), style);
  switch (box.ShowModal()) {
    case wxID_OK:
      return BoxAnswer::kOk;
    case wxID_YES:
      return BoxAnswer::kYes;
    case wxID_NO:
      return BoxAnswer::kNo;
    // Any other result, such as wxID_CANCEL from a cancel button or from closing the box, is
    // reported as kCancel.
    default:
      return BoxAnswer::kCancel;
  }
}

void WxUiServices::OpenAddress(const std::string &address) {
  plat::OpenForUser(address.c_str());
}

namespace {

// Paths travel as the file system spells them, not as UTF-8 texts.
wxString PathText(const std::string &path) {
  return wxString(path.c_str(), *wxConvFileName);
}

std::string PathBytes(const wxString &path) {
  const wxCharBuffer bytes = path.fn_str();
  // A null buffer, which means the conversion failed, becomes an empty string rather than a crash.
  return bytes.data() ? std::string(bytes.data()) : std::string();
}

}  // namespace

ui_logic::FilePickResult WxUiServices::PickFiles(const ui_logic::FilePick &pick) {
  // Only open dialogs can allow a multiple choice, so a save dialog never returns more than one
  // path.
  long style = pick.open ? wxFD_OPEN | wxFD_FILE_MUST_EXIST : wxFD_SAVE;
  if (pick.open && pick.multi) style |= wxFD_MULTIPLE;
  // A single filter in the form "name|pattern".
  const wxString wildcard =
      wxString::FromUTF8(pick.filter_name) + "|" + wxString::FromUTF8(pick.filter_pattern);
  wxFileDialog dialog(parent_, wxString::FromUTF8(pick.title), PathText(pick.initial_folder),
                      wxEmptyString, wildcard, style);
  ui_logic::FilePickResult result;
  // When cancelled, the result has no paths and an empty folder.
  if (dialog.ShowModal() != wxID_OK) return result;
  wxArrayString paths;
  if (style & wxFD_MULTIPLE) {
    dialog.GetPaths(paths);
  } else {
    paths.Add(dialog.GetPath());
  }
  for (const wxString &path : paths)
    if (!path.empty()) result.paths.push_back(PathBytes(path));
  result.folder = PathBytes(dialog.GetDirectory());
  return result;
}

std::string WxUiServices::PickFolder(const std::string &start, const std::string &title) {
  wxDirDialog dialog(parent_, wxString::FromUTF8(title), PathText(start),
                     wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
  // Cancelling gives an empty string, which callers read as "no folder".
  if (dialog.ShowModal() != wxID_OK) return {};
  return PathBytes(dialog.GetPath());
}

std::optional<std::string> WxUiServices::GrantAutoUpdate(CBizProducerMain &machine,
                                                         const QZProject &project,
                                                         wxWindow *parent) {
  // Built without a parent and then pointed at the dialog, so the dialog's boxes sit over it
  // rather than over the caller's window.
  WxUiServices boxes;
  CAutoUpdateToPrgDlg dialog(project, parent, machine, boxes);
  boxes.parent_ = &dialog;
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  // Anything other than OK gives nullopt. OK gives the dialog's registration allowance text.
  return dialog.GetRegAllow();
}

void WxUiServices::ShowStatistics(CBizProducerMain &machine, const std::string &project,
                                  const std::vector<std::string> &names, wxWindow *parent) {
  WxUiServices boxes;
  CStatisticsDlg dialog(project, names, parent, machine, &boxes);
  boxes.parent_ = &dialog;
  dialog.ShowModal();
}

}  // namespace ui
