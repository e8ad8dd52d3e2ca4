/*
 * A resizable dialog that lists module names found under a root folder and lets the user tick some
 * of them. Refresh scans the root with the suffix filter and the subfolder choice and refills a
 * checkbox list. A right click opens a menu that ticks all rows, no rows or inverts the ticks; the
 * menu ids go through ui_logic::MenuWxId and MenuCommandOf. OK collects the ticked names of the
 * module column into chosen_. Menus and menu commands are ignored once bridge_ reports closing.
 */
#include "ui/module_select_dlg.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <optional>
#include <utility>

#include "admin/event_hub.h"
#include "ui/dialog_keys.h"
#include "ui/fallback_layout.h"
#include "ui/gui_bridge.h"
#include "ui/list_ctrl_ex.h"
#include "ui/popup_menus.h"
#include "ui/shown_text.h"
#include "ui_logic/menu_ids.h"
#include "ui_logic/module_select.h"

namespace ui {

namespace {

// The caption is the window title and is also passed to LayoutOrFallback.
constexpr const char *kCaption = "模块选择";
// The list's size in dialog units.
constexpr int kListWidth = 240;
// The list's pixel size is derived from these at construction; it is the dialog's initial size,
// and the list grows with the window.
constexpr int kListHeight = 160;

}  // namespace

CModuleSelectDlg::CModuleSelectDlg(const std::string &folder, wxWindow *parent,
                                   const QZListCtrl *layout, ui_logic::UiServices &services,
                                   const GuiBridge &bridge, CEventHub *hub)
    : wxDialog(parent, kModuleSelectDialogId, Shown(kCaption), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      services_(services),
      bridge_(bridge),
      root_(ui_logic::ModuleRoot(folder)) {
  sub_folders_ = new wxCheckBox(this, kSubFoldersBox, Shown("包含子文件夹"));
  // Subfolders are included by default.
  sub_folders_->SetValue(true);
  // The filter starts as "*" and is passed as UTF-8 to ScanModuleNames.
  filter_ = new wxTextCtrl(this, kSuffixFilterEdit, "*");
  auto *refresh = new wxButton(this, kRefreshButton, Shown("刷新"));
  list_ = new CListCtrlEx(this, kModuleList, &services_, hub, wxDefaultPosition,
                          ConvertDialogToPixels(wxSize(kListWidth, kListHeight)));
  auto *ok = new wxButton(this, wxID_OK, Shown("确定"));
  ok->SetDefault();

  list_->EnableCheckBoxes(true);
  // The given layout is used when there is one; otherwise the built-in module-select layout with
  // only the module column is used.
  list_->ApplyLayout(LayoutOrFallback(layout, ui_logic::kModuleSelectLayout,
                                      {ui_logic::kModuleColumn}, &services_, kCaption));
  // As the dialog always set its list up: the third column editable, its
  // edits posted as module changes (the shipped layout has one column).
  list_->SetColumnEditable(2, true);
  list_->SetEditEvent(EVT_MODULE_CHANGED);

  const int margin = ConvertDialogToPixels(wxSize(7, 7)).x;
  const int gap = ConvertDialogToPixels(wxSize(4, 0)).x;
  auto *controls = new wxBoxSizer(wxHORIZONTAL);
  controls->Add(sub_folders_, 0, wxALIGN_CENTER_VERTICAL);
  controls->AddSpacer(2 * gap);
  controls->Add(new wxStaticText(this, wxID_ANY, Shown("后缀过滤:")), 0, wxALIGN_CENTER_VERTICAL);
  controls->AddSpacer(gap);
  // Proportion 1 lets the filter edit take the row's spare width.
  controls->Add(filter_, 1, wxALIGN_CENTER_VERTICAL);
  controls->AddSpacer(gap);
  controls->Add(refresh, 0, wxALIGN_CENTER_VERTICAL);
  auto *top = new wxBoxSizer(wxVERTICAL);
  top->Add(controls, 0, wxEXPAND | wxALL, margin);
  // Proportion 1 makes the list take the height gained when the dialog is resized.
  top->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT, margin);
  top->Add(ok, 0, wxALIGN_RIGHT | wxALL, margin);
  SetSizerAndFit(top);

  // Without a cancel button wx would turn Escape into OK; here it cancels,
  // as closing the window does.
  SetEscapeId(wxID_NONE);
  Bind(wxEVT_CHAR_HOOK, &CModuleSelectDlg::OnCharHook, this);
  Bind(wxEVT_BUTTON, &CModuleSelectDlg::OnRefresh, this, kRefreshButton);
  Bind(wxEVT_BUTTON, &CModuleSelectDlg::OnOK, this, wxID_OK);
  list_->Bind(wxEVT_GRID_CELL_RIGHT_CLICK, &CModuleSelectDlg::OnListRightClick, this);
  Bind(wxEVT_MENU, &CModuleSelectDlg::OnMenu, this);
}

// Returns true only for wxID_OK; Escape and the close box give other results.
bool CModuleSelectDlg::Run() {
  CentreOnParent();
  return ShowModal() == wxID_OK;
}

void CModuleSelectDlg::OnRefresh(wxCommandEvent &) {
  // The list stays empty until Refresh is pressed, because the constructor does no scan.
  const std::vector<std::string> names =
      ui_logic::ScanModuleNames(root_, filter_->GetValue().utf8_string(), sub_folders_->GetValue());
  // Clearing first drops the old rows and their ticks, so a rescan starts with nothing ticked.
  list_->DeleteAllRows();
  for (const std::string &name : names) {
    // Each name is appended at the end under the module column. The "%s" format keeps a "%" in a
    // name literal.
    list_->InsertRowText(list_->RowCount(), ui_logic::kModuleColumn, "%s", name.c_str());
  }
}

std::unique_ptr<wxMenu> CModuleSelectDlg::MakeTickMenu() const {
  auto menu = std::make_unique<wxMenu>();
  const std::pair<int, const char *> items[] = {
      {ui_logic::kMenuTickAll, "全选"},
      {ui_logic::kMenuTickNone, "不选"},
      {ui_logic::kMenuTickInvert, "反选"},
  };
  for (const auto &[command, text] : items) {
    // An entry whose command has no wx id for this menu is left out.
    if (const std::optional<int> id = ui_logic::MenuWxId(ui_logic::kModuleSelectMenu, command))
      menu->Append(*id, Shown(text));
  }
  return menu;
}

void CModuleSelectDlg::OnListRightClick(wxGridEvent &) {
  // Once the bridge is closing, no menu opens.
  if (bridge_.closing()) return;
  std::unique_ptr<wxMenu> menu = MakeTickMenu();
  RunPopupMenu(*this, *menu);  // at the pointer
}

void CModuleSelectDlg::OnMenu(wxCommandEvent &event) {
  RunMenuItem(event.GetId());
}

void CModuleSelectDlg::RunMenuItem(int wx_id) {
  if (bridge_.closing()) return;
  const std::optional<ui_logic::MenuCommand> item = ui_logic::MenuCommandOf(wx_id);
  // Ids that do not map, or that belong to another menu, are ignored.
  if (!item || item->menu != ui_logic::kModuleSelectMenu) return;
  switch (item->command) {
    case ui_logic::kMenuTickAll:
      list_->CheckAll(true);
      break;
    case ui_logic::kMenuTickNone:
      list_->CheckAll(false);
      break;
    case ui_logic::kMenuTickInvert:
      list_->InvertChecks();
      break;
    default:
      break;
  }
}

void CModuleSelectDlg::OnOK(wxCommandEvent &) {
  // The column is found by name, so the module column may sit at any position. chosen_ is set only
  // on OK.
  chosen_ = ui_logic::TickedCells(list_->model(), list_->FindColumn(ui_logic::kModuleColumn));
  EndModal(wxID_OK);
}

void CModuleSelectDlg::OnCharHook(wxKeyEvent &event) {
  if (!CancelOnEscape(*this, event)) event.Skip();
}

}  // namespace ui
