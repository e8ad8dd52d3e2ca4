// The project selection dialog (141): one of the user's projects, for the
// update operation started without a project. GUI thread only.
#pragma once

#include <wx/dialog.h>

#include <string>
#include <vector>

class wxChoice;

namespace ui {

inline constexpr int kSelectProjectDialogId = 141;
inline constexpr int kSelectProjectList = 1064;

class CSelectProjectDlg : public wxDialog {
 public:
  // projects: the user's project names in their order; preselect: the name
  // to select as the dialog opens (empty: the first).
  CSelectProjectDlg(const std::vector<std::string> &projects, const std::string &preselect,
                    wxWindow *parent);

  // The name OK chose; empty before OK or when nothing was selected.
  const std::string &GetSelectedProject() const { return selected_; }

 private:
  void OnOK(wxCommandEvent &event);

  std::vector<std::string> projects_;
  wxChoice *project_list_ = nullptr;
  std::string selected_;
};

}  // namespace ui
