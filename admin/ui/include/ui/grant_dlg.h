// The grant dialog (143): which installed programs of a project may update
// automatically to its current version. OK sends the pattern through the
// machine and ends the dialog only when the server took it; a refusal shows
// the code's name and leaves the dialog open. Boxes go through UiServices.
// GUI thread only.
#pragma once

#include <wx/dialog.h>

#include <string>

#include "md_packages/qz_admin.h"
#include "ui_logic/grant_pattern.h"
#include "ui_logic/ui_services.h"

class CBizProducerMain;
class wxButton;
class wxListCtrl;
class wxRadioButton;
class wxTextCtrl;

namespace ui {

inline constexpr int kGrantDialogId = 143;
inline constexpr int kGrantAllRadio = 1067;
inline constexpr int kGrantSingleRadio = 1068;
inline constexpr int kGrantListRadio = 1069;
inline constexpr int kGrantIdEdit = 1064;
inline constexpr int kGrantAskProgramsButton = 1048;
inline constexpr int kGrantProgramList = 1070;

class CAutoUpdateToPrgDlg : public wxDialog {
 public:
  // Works on its own copy of project; machine and services outlive the
  // dialog. Centred over parent.
  CAutoUpdateToPrgDlg(const QZProject &project, wxWindow *parent, CBizProducerMain &machine,
                      ui_logic::UiServices &services);

  // The pattern the server took; empty until OK succeeded.
  const std::string &GetRegAllow() const { return reg_allow_; }

  // The controls' state as OK reads it.
  ui_logic::GrantForm Form() const;

 private:
  void OnRadioTarget(wxCommandEvent &event);
  void OnOK(wxCommandEvent &event);
  void OnCharHook(wxKeyEvent &event);
  void EnableTargets();

  QZProject project_;
  CBizProducerMain &machine_;
  ui_logic::UiServices &services_;
  wxRadioButton *all_radio_ = nullptr;
  wxRadioButton *single_radio_ = nullptr;
  wxRadioButton *list_radio_ = nullptr;
  wxTextCtrl *id_edit_ = nullptr;
  wxButton *ask_programs_button_ = nullptr;
  wxListCtrl *program_list_ = nullptr;
  std::string reg_allow_;
};

}  // namespace ui
