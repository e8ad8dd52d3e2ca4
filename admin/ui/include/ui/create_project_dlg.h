// The project creation dialog (104): edits a copy of the creation request
// that the machine checks and sends after OK. The dialog itself checks
// nothing and sends nothing. GUI thread only.
#pragma once

#include <wx/dialog.h>

#include <string>

#include "md_packages/qz_protocol.h"
#include "ui_logic/ui_services.h"

class wxChoice;
class wxTextCtrl;

namespace ui {

inline constexpr int kCreateProjectDialogId = 104;
inline constexpr int kCreateProjectNameEdit = 1002;
inline constexpr int kCreateProjectFolderEdit = 1005;
inline constexpr int kCreateProjectBrowseButton = 1023;
inline constexpr int kCreateProjectTypeList = 1006;
inline constexpr int kCreateProjectPlatformList = 1004;

class CCreateProjectDlg : public wxDialog {
 public:
  // Copies request; services (the folder picker) outlives the dialog.
  CCreateProjectDlg(const qzCreateProject &request, wxWindow *parent,
                    ui_logic::UiServices &services);

  // The copy, with the entries once OK ended the dialog.
  const qzCreateProject *GetRequest() const { return &request_; }

 private:
  void OnOK(wxCommandEvent &event);
  void OnBrowseFolder(wxCommandEvent &event);

  ui_logic::UiServices &services_;
  qzCreateProject request_;
  // The folder the edit was last given, as its bytes: the edit shows bytes
  // that are not UTF-8 escaped.
  std::string folder_bytes_;
  wxTextCtrl *name_edit_ = nullptr;
  wxTextCtrl *folder_edit_ = nullptr;
  wxChoice *type_list_ = nullptr;
  wxChoice *platform_list_ = nullptr;
};

}  // namespace ui
