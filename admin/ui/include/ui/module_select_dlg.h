// The module selection dialog (139): lists the files under one folder and
// lets the producer tick those that become modules. Nothing is scanned until
// "刷新"; OK gives the ticked rows' names (raw bytes, relative to the root)
// in row order. The project update dialog runs it over the project folder
// or a folder the producer picked.
//
// Boxes go through UiServices. Once the program's close began (the bridge
// closed) the tick menu neither opens nor runs an entry. GUI thread only.
#pragma once

#include <wx/dialog.h>

#include <memory>
#include <string>
#include <vector>

#include "md_packages/gui_src.h"
#include "md_packages/qz_admin.h"
#include "ui_logic/ui_services.h"

class CListCtrlEx;
class CEventHub;
class wxCheckBox;
class wxMenu;
class wxTextCtrl;
class wxGridEvent;

namespace ui {

class GuiBridge;

inline constexpr int kModuleSelectDialogId = 139;
inline constexpr int kSubFoldersBox = 1060;
inline constexpr int kSuffixFilterEdit = 1063;
inline constexpr int kRefreshButton = 1038;
inline constexpr int kModuleList = 1008;

class CModuleSelectDlg : public wxDialog {
 public:
  // folder: the root to scan (a '/' is added when it ends in neither '/'
  // nor '\\'); layout: the "module select" list layout (the machine's
  // FindListCtrl), null shows a box and lists under a one-column layout;
  // hub receives the list's edits (null: the process's hub). services and
  // bridge (whose close stops the menu) outlive the dialog.
  CModuleSelectDlg(const std::string &folder, wxWindow *parent, const QZListCtrl *layout,
                   ui_logic::UiServices &services, const GuiBridge &bridge,
                   CEventHub *hub = nullptr);

  // Runs the dialog modally; true when it ended with OK, the names then in
  // chosen().
  bool Run();
  // The ticked names as OK read them; empty before OK.
  const std::vector<std::string> &chosen() const { return chosen_; }
  // The root folder, ending in its separator.
  const std::string &root() const { return root_; }

  CListCtrlEx *list() const { return list_; }
  // The tick menu (menu 140) the right click shows.
  std::unique_ptr<wxMenu> MakeTickMenu() const;
  // A chosen menu item: tick all, none, or flip every row.
  void RunMenuItem(int wx_id);

 private:
  void OnRefresh(wxCommandEvent &event);
  void OnListRightClick(wxGridEvent &event);
  void OnMenu(wxCommandEvent &event);
  void OnOK(wxCommandEvent &event);
  void OnCharHook(wxKeyEvent &event);

  ui_logic::UiServices &services_;
  const GuiBridge &bridge_;
  std::string root_;
  std::vector<std::string> chosen_;
  wxCheckBox *sub_folders_ = nullptr;
  wxTextCtrl *filter_ = nullptr;
  CListCtrlEx *list_ = nullptr;
};

}  // namespace ui
