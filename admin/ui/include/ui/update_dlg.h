// The project update dialog (106): the files that make up a new version of
// one project, compared with the server's modules (step 1), submitted on a
// worker thread (step 2) and granted to installed programs (step 3).
//
// Modeless over the main window; it destroys itself when closed and wx
// deletes it. The submit's worker touches no window: it shares only the
// submit's result word with the dialog, enters the machine only through the
// machine's workers' gate (once the main window refuses to close; never
// after the close began), and reports through the hub, whose
// events 11, 34 and 12 belong to the dialog that started the submit (every
// open update dialog is disabled between 11 and 12). Enter on a focused push
// button presses it; elsewhere Enter (outside the feature text) and Escape
// close as the close box does. Boxes, pickers,
// addresses and the grant go through UiServices. Once the program's close
// began (the bridge closed) the module menu neither opens nor runs an entry,
// and no folder is mapped. GUI thread only.
#pragma once

#include <wx/dialog.h>

#include <memory>
#include <string>
#include <vector>

#include "admin/event_hub.h"
#include "md_packages/qz_admin.h"
#include "ui_logic/module_rows.h"
#include "ui_logic/submit_flow.h"
#include "ui_logic/ui_services.h"

class CBizProducerMain;
class CHyperLink;
class CListCtrlEx;
class wxButton;
class wxGauge;
class wxGridEvent;
class wxMenu;
class wxStaticText;
class wxTextCtrl;

namespace ui {

class GuiBridge;

inline constexpr int kUpdateDialogId = 106;
inline constexpr int kUpdateModuleList = 1008;
inline constexpr int kUpdateVersionEdit = 1006;
inline constexpr int kUpdateFeatureEdit = 1034;
inline constexpr int kUpdateBoundFileEdit = 1036;
inline constexpr int kUpdateBoundFileButton = 1035;
inline constexpr int kUpdateCompareButton = 1012;
inline constexpr int kUpdateSubmitButton = 1011;
inline constexpr int kUpdateGrantButton = 1010;
inline constexpr int kUpdateFolderLink = 1059;
inline constexpr int kUpdateHelpLink = 1060;
inline constexpr int kUpdateMapWholeLink = 1055;
inline constexpr int kUpdateMapChangedLink = 1058;
inline constexpr int kUpdateProgressBar = 1071;
inline constexpr int kUpdateProgressText = 1072;

// The list layout the dialog's rows use, and its columns.
inline constexpr const char *kModuleOperationLayout = "module operation";
inline constexpr const char *kLocalPathColumn = "local path";
inline constexpr const char *kRelativePathColumn = "relative path";
inline constexpr const char *kStatusColumn = "status";
// The worker's name in the framework's thread registry.
inline constexpr const char *kSubmitThreadName = "__Thread_SubmitVersion";

class CProjectUpdateDlg : public wxDialog, public CEventListener {
 public:
  // Copies project with its modules into rows; machine, services and bridge
  // (whose close stops the menus) outlive the dialog; hub: the process's
  // when null. Registers with the hub. The dialog is not shown: Show() shows
  // it, and a project without modules then has its folder mapped once the
  // dialog is on screen.
  CProjectUpdateDlg(const QZProject &project, wxWindow *parent, CBizProducerMain &machine,
                    ui_logic::UiServices &services, const GuiBridge &bridge,
                    CEventHub *hub = nullptr);
  ~CProjectUpdateDlg() override;
  CProjectUpdateDlg(const CProjectUpdateDlg &) = delete;
  CProjectUpdateDlg &operator=(const CProjectUpdateDlg &) = delete;

  bool Show(bool show = true) override;

  // Hub events 11-15 and 34, on the GUI thread.
  void OnEvent(int code, const md::md_class *cls, const void *record) override;

  // ---- For tests and the roads ----------------------------------------------------
  CListCtrlEx *list() const { return list_; }
  wxGauge *gauge() const { return gauge_; }
  wxStaticText *progress_label() const { return progress_label_; }
  wxButton *button(int id) const;
  // The project copy step 3 runs over, and whether rows changed since the
  // dialog opened or the last successful submit.
  const QZProject &project() const { return flow_.Project(); }
  bool not_submitted() const { return flow_.NotSubmitted(); }
  // The bound file's path as the submit reads it (raw bytes).
  const std::string &bound_file() const { return bound_file_; }
  // The list's rows as the steps read them, in list order.
  std::vector<ui_logic::ModuleRow> Rows() const;
  // Menu 131 as the right click shows it (owned by the caller), and running
  // one of its items as a click does.
  std::unique_ptr<wxMenu> MakeModuleMenu() const;
  void RunMenuItem(int wx_id);
  // A folder mapped as the links and "导入文件夹" do: the module selection
  // runs modally over it and its choice becomes rows.
  void MapFolder(const std::string &folder);

 private:
  void BuildControls();
  void FillRows();
  void AddRows(const ui_logic::AddedRows &added);
  void SaveFolder(const std::string &folder);
  void ShowBox(const std::string &text, ui_logic::BoxIcon icon);
  void ApplyProgress(const ui_logic::ProgressView &view);

  void OnButton(wxCommandEvent &event);
  void OnCompare();
  void OnSubmitVersion();
  void OnGrantUpdate();
  void OnSelectBindFile();
  void OnImportFiles();
  void OnImportFolder();
  void OnDeleteModules();
  void OnListRightClick(wxGridEvent &event);
  void OnListRightDoubleClick(wxGridEvent &event);
  void OnMenu(wxCommandEvent &event);
  void OnCharHook(wxKeyEvent &event);
  void OnClose(wxCloseEvent &event);

  CBizProducerMain &machine_;
  ui_logic::UiServices &services_;
  const GuiBridge &bridge_;
  CEventHub &hub_;
  ui_logic::SubmitFlow flow_;
  std::string bound_file_;
  std::string caption_;
  bool shown_once_ = false;
  bool registered_ = false;

  CListCtrlEx *list_ = nullptr;  // children: wx owns them
  wxTextCtrl *version_edit_ = nullptr;
  wxTextCtrl *feature_edit_ = nullptr;
  wxTextCtrl *bound_edit_ = nullptr;
  wxGauge *gauge_ = nullptr;
  wxStaticText *progress_label_ = nullptr;
};

}  // namespace ui
