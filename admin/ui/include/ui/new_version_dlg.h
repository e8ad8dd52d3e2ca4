// The new-version notice (dialog 108): the version, its feature text and
// bound data in a read-only edit, the modules in a list, and one button that
// accepts the update. Enter accepts as the button does; Escape and the close
// box end the dialog without accepting. GUI thread only.
#pragma once

#include <wx/dialog.h>

#include "tovix.h"

class wxListCtrl;
class wxTextCtrl;

namespace ui {

inline constexpr int kNewVersionDialogId = 108;
inline constexpr int kNewVersionEdit = 1077;
inline constexpr int kNewVersionList = 1008;
inline constexpr int kNewVersionAccept = 1078;
// The module list's column width, in pixels.
inline constexpr int kNewVersionColumnWidth = 120;

class CNewVersionDlg : public wxDialog {
 public:
  // Copies the record; the data it points to is borrowed and must stay valid
  // until the dialog is destroyed.
  CNewVersionDlg(const tvx_new_version *info, wxWindow *parent);

  // True when a modal run ended with result: the update was accepted.
  static bool Accepted(int result) { return result == kNewVersionAccept; }

 private:
  void OnAccept(wxCommandEvent &event);
  void OnCharHook(wxKeyEvent &event);

  tvx_new_version info_{};
  wxTextCtrl *edit_ = nullptr;
  wxListCtrl *list_ = nullptr;
};

}  // namespace ui
