/*
 * Runs a project update dialog. It shows a list of module rows with local and relative paths, plus
 * the version, the feature text and a bound data file, and offers three steps: compare against the
 * server, submit on a worker thread, and grant auto-update. SubmitFlow (flow_) holds the project,
 * records whether rows changed and whether a submit is running, and turns the form and progress
 * messages into jobs and views. The worker owns a SubmitWork and reports only through the event
 * hub. The hub's start, progress and done codes reach OnEvent, which disables the dialog, moves
 * the gauge, and re-enables it. Closing passes through OnClose, and several handlers first check
 * bridge_.closing() because the machine may end once a close begins.
 */
#include "ui/update_dlg.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "admin/producer_main.h"
#include "admin/worker_gate.h"
#include "strova/root.h"
#include "strova/thread_factory.h"
#include "ui/dialog_keys.h"
#include "ui/dialog_layout.h"
#include "ui/fallback_layout.h"
#include "ui/gui_bridge.h"
#include "ui/hyperlink.h"
#include "ui/list_ctrl_ex.h"
#include "ui/module_select_dlg.h"
#include "ui/popup_menus.h"
#include "ui/shown_text.h"
#include "ui_logic/menu_ids.h"
#include "ui_logic/module_compare.h"
#include "ui_logic/module_select.h"
#include "ui_logic/pickers.h"

namespace ui {

namespace {

// The caption of every ShowBox message.
constexpr const char *kBoxCaption = "项目更新";
constexpr const char *kCloseQuestion = "操作未提交到服务器，是否放弃本次更新？";
constexpr const char *kCloseCaption = "提交警告";
constexpr const char *kThreadFailedText = "提交线程未能启动，版本没有提交";
// The list's size in dialog units.
constexpr int kListWidth = 360;
constexpr int kListHeight = 150;

// The folder a chosen file lies in ("" for a bare name).
std::string FolderOf(const std::string &file) {
  // Only '/' splits a path. So "a/b.dll" gives "a", "/b.dll" gives "/", and "b.dll" gives "".
  const size_t sep = file.find_last_of('/');
  if (sep == std::string::npos) return {};
  return sep == 0 ? std::string("/") : file.substr(0, sep);
}

// What the worker owns: its job, the result it shares with the dialog, its
// ticket of the machine's workers' gate, and where it reports. Never a
// window.
struct SubmitWork {
  std::unique_ptr<QZSubmitJob> job;
  std::shared_ptr<ui_logic::SubmitResult> result;
  CBizProducerMain *machine = nullptr;
  std::shared_ptr<CWorkerGate> gate;
  CWorkerGate::Ticket ticket = CWorkerGate::kNoTicket;
  CEventHub *hub = nullptr;
};

// Takes ownership of arg on entry, so the work is freed on every return. The start code is posted
// before the gate wait. The done code is posted after the ticket is released, whether or not the
// machine was called, so the dialog always leaves the submitting state.
unsigned SubmitThread(void *arg) {
  const std::unique_ptr<SubmitWork> work(static_cast<SubmitWork *>(arg));
  work->hub->PostCode(EVT_SUBMIT_START);
  // The machine is called only once the main window has taken the start and
  // refuses to close; a close that began first may already have ended the
  // machine, which is then never touched (no word is stored: a failure).
  if (work->gate->WaitAdmitted(work->ticket)) {
    const int code = work->machine->PrjUpdateSubmit(work->job.get(), &work->job->modules);
    // The result holds a code only when the worker was admitted. Otherwise it stays empty, and the
    // flow reads that as a failure.
    work->result->Store(code);
  }
  // Released even when not admitted, so the reserved ticket is always returned to the gate.
  work->gate->Release(work->ticket);
  work->hub->PostCode(EVT_SUBMIT_DONE);
  return 0;
}

}  // namespace

CProjectUpdateDlg::CProjectUpdateDlg(const QZProject &project, wxWindow *parent,
                                     CBizProducerMain &machine, ui_logic::UiServices &services,
                                     const GuiBridge &bridge, CEventHub *hub)
    : wxDialog(parent, kUpdateDialogId, wxEmptyString, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      machine_(machine),
      services_(services),
      bridge_(bridge),
      hub_(hub ? *hub : CEventHub::Instance()),
      flow_(project),
      bound_file_(project.binded_file) {
  // The title is the fixed caption followed by the project name in brackets.
  caption_ = std::string("项目更新 -- 【") + flow_.Project().project + "】";
  SetTitle(Shown(caption_));
  BuildControls();
  // Controls must exist before FillRows, which writes into the list and the three edits.
  FillRows();
  hub_.Register(this, {EVT_SUBMIT_START, EVT_SUBMIT_DONE, EVT_UPLOAD_MODULE_OK,
                       EVT_UPLOAD_MODULE_FAILED, EVT_MODULE_CHANGED, EVT_SUBMIT_PROGRESS});
  registered_ = true;
  // While another dialog's submit runs this one opens disabled, as the
  // others are.
  if (ui_logic::SubmitFlow::Submitting()) Disable();
}

CProjectUpdateDlg::~CProjectUpdateDlg() {
  // Covers a destruction that did not go through OnClose. Without it, the hub could keep a pointer
  // to a destroyed dialog.
  hub_.UnregisterAll(this);
}

void CProjectUpdateDlg::BuildControls() {
  list_ = new CListCtrlEx(this, kUpdateModuleList, &services_, &hub_, wxDefaultPosition,
                          ConvertDialogToPixels(wxSize(kListWidth, kListHeight)));
  list_->SetSelectionMode(wxGrid::wxGridSelectRows);
  // The list layout comes from the machine's configuration when one is found under that name.
  if (const QZListCtrl *layout = machine_.FindListCtrl(kModuleOperationLayout)) {
    list_->ApplyLayout(*layout);
  } else {
    // A missing layout is reported, and then a fallback with the module, local path, relative path
    // and status columns keeps the dialog usable.
    services_.MessageBox(std::string("fail to find list layout '") + kModuleOperationLayout + "'",
                         kBoxCaption, ui_logic::BoxButtons::kOk, ui_logic::BoxIcon::kWarning);
    list_->ApplyLayout(FallbackLayout(
        kModuleOperationLayout,
        {ui_logic::kModuleColumn, kLocalPathColumn, kRelativePathColumn, kStatusColumn}));
  }

  version_edit_ = new wxTextCtrl(this, kUpdateVersionEdit, wxEmptyString);
  feature_edit_ = new wxTextCtrl(this, kUpdateFeatureEdit, wxEmptyString, wxDefaultPosition,
                                 ConvertDialogToPixels(wxSize(0, 40)), wxTE_MULTILINE);
  bound_edit_ = new wxTextCtrl(this, kUpdateBoundFileEdit, wxEmptyString, wxDefaultPosition,
                               wxDefaultSize, wxTE_READONLY);
  auto *bound_button = new wxButton(this, kUpdateBoundFileButton, Shown("选择"));
  auto *compare = new wxButton(this, kUpdateCompareButton, Shown("第1步: 对比找出更新的模块"));
  auto *submit = new wxButton(this, kUpdateSubmitButton, Shown("第2步: 提交新版本到服务器"));
  auto *grant = new wxButton(this, kUpdateGrantButton, Shown("第3步: 自动升级赋权"));
  // The links open their addresses here, through the services.
  auto *folder_link = new CHyperLink(this, kUpdateFolderLink, Shown("本地文件夹"), &services_);
  auto *help_link = new CHyperLink(this, kUpdateHelpLink, Shown("帮助"), &services_);
  auto *map_whole =
      new CHyperLink(this, kUpdateMapWholeLink, Shown("第一次，从文件夹映射整个项目"), &services_);
  auto *map_changed =
      new CHyperLink(this, kUpdateMapChangedLink, Shown("从本地文件夹，计算更新组件"), &services_);
  // The two mapping links are built but hidden. Hidden windows take no room in the links row, yet
  // their ids are still handled in OnButton.
  map_whole->Hide();
  map_changed->Hide();
  // The range of 100 only lasts until the first progress view, which sets its own range.
  gauge_ = new wxGauge(this, kUpdateProgressBar, 100, wxDefaultPosition, wxDefaultSize,
                       wxGA_HORIZONTAL | wxGA_SMOOTH);
  progress_label_ = new wxStaticText(this, kUpdateProgressText, Shown("上传进度"));

  // The gap is four dialog units turned into pixels, and only the horizontal value is used.
  const int gap = ConvertDialogToPixels(wxSize(4, 4)).x;
  const int margin = DialogMargin(*this);
  auto *fields = new wxFlexGridSizer(2, gap, gap);
  fields->AddGrowableCol(1);
  // Row 1 holds the feature text, so extra height goes to the multi-line edit.
  fields->AddGrowableRow(1);
  fields->Add(new wxStaticText(this, wxID_ANY, Shown("版本号:")), 0, wxALIGN_CENTER_VERTICAL);
  fields->Add(version_edit_, 1, wxEXPAND);
  fields->Add(new wxStaticText(this, wxID_ANY, Shown("新版本的特性描述文本:")), 0, wxALIGN_TOP);
  fields->Add(feature_edit_, 1, wxEXPAND);
  fields->Add(new wxStaticText(this, wxID_ANY, Shown("绑定给新版本的数据文件:")), 0,
              wxALIGN_CENTER_VERTICAL);
  auto *bound_row = new wxBoxSizer(wxHORIZONTAL);
  bound_row->Add(bound_edit_, 1, wxALIGN_CENTER_VERTICAL);
  bound_row->AddSpacer(gap);
  bound_row->Add(bound_button, 0, wxALIGN_CENTER_VERTICAL);
  fields->Add(bound_row, 1, wxEXPAND);

  auto *links = new wxBoxSizer(wxHORIZONTAL);
  for (wxWindow *link :
       {static_cast<wxWindow *>(folder_link), static_cast<wxWindow *>(help_link),
        static_cast<wxWindow *>(map_whole), static_cast<wxWindow *>(map_changed)}) {
    links->Add(link, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 2 * gap);
  }
  auto *steps = new wxBoxSizer(wxHORIZONTAL);
  for (wxButton *button : {compare, submit, grant}) steps->Add(button, 1, wxRIGHT, gap);
  auto *progress = new wxBoxSizer(wxHORIZONTAL);
  progress->Add(gauge_, 1, wxALIGN_CENTER_VERTICAL);
  progress->AddSpacer(gap);
  progress->Add(progress_label_, 1, wxALIGN_CENTER_VERTICAL);

  auto *top = new wxBoxSizer(wxVERTICAL);
  top->Add(list_, 1, wxEXPAND | wxALL, margin);
  top->Add(fields, 0, wxEXPAND | wxLEFT | wxRIGHT, margin);
  top->Add(links, 0, wxEXPAND | wxALL, margin);
  top->Add(steps, 0, wxEXPAND | wxLEFT | wxRIGHT, margin);
  top->Add(progress, 0, wxEXPAND | wxALL, margin);
  SetSizerAndFit(top);

  // No OK or Cancel button: Escape and the close box both close through
  // OnClose, which may keep the dialog.
  SetEscapeId(wxID_NONE);
  Bind(wxEVT_CHAR_HOOK, &CProjectUpdateDlg::OnCharHook, this);
  Bind(wxEVT_CLOSE_WINDOW, &CProjectUpdateDlg::OnClose, this);
  Bind(wxEVT_BUTTON, &CProjectUpdateDlg::OnButton, this);
  Bind(wxEVT_MENU, &CProjectUpdateDlg::OnMenu, this);
  // Right clicks are taken only from the module list's id. Clicks on cells and clicks on headers
  // share one handler.
  Bind(wxEVT_GRID_CELL_RIGHT_CLICK, &CProjectUpdateDlg::OnListRightClick, this, kUpdateModuleList);
  Bind(wxEVT_GRID_LABEL_RIGHT_CLICK, &CProjectUpdateDlg::OnListRightClick, this, kUpdateModuleList);
  Bind(wxEVT_GRID_CELL_RIGHT_DCLICK, &CProjectUpdateDlg::OnListRightDoubleClick, this,
       kUpdateModuleList);
}

// Rebuilds every row from the project's modules, so the status column starts empty. ChangeValue
// fills the edits without raising text events.
void CProjectUpdateDlg::FillRows() {
  const QZProject &project = flow_.Project();
  list_->DeleteAllRows();
  for (const QZModule &module : project.vec_module) {
    const int row =
        list_->InsertRowText(list_->RowCount(), ui_logic::kModuleColumn, "%s", module.module);
    list_->SetCellText(row, kLocalPathColumn, "%s", module.path_local.c_str());
    list_->SetCellText(row, kRelativePathColumn, "%s", module.path_from_ver_dir.c_str());
  }
  version_edit_->ChangeValue(Shown(project.version));
  feature_edit_->ChangeValue(Shown(project.feature_list));
  bound_edit_->ChangeValue(Shown(bound_file_));
}

// When the project has no modules yet, the first showing offers to map its local folder. Later
// shows do nothing extra.
bool CProjectUpdateDlg::Show(bool show) {
  const bool changed = wxDialog::Show(show);
  if (show && !shown_once_) {
    shown_once_ = true;
    // After the show, so the modal selection has a visible parent.
    if (flow_.Project().vec_module.empty())
      CallAfter([this] { MapFolder(flow_.Project().prj_local_dir); });
  }
  return changed;
}

// Searches only this dialog's children. The result is null when the id is missing or is not a
// button.
wxButton *CProjectUpdateDlg::button(int id) const {
  return dynamic_cast<wxButton *>(FindWindowById(id, this));
}

// Reads the list model in list order, so index i is list row i, which OnCompare relies on. A
// column the layout lacks (FindColumn gives -1) leaves that field empty.
std::vector<ui_logic::ModuleRow> CProjectUpdateDlg::Rows() const {
  std::vector<ui_logic::ModuleRow> rows;
  const ui_logic::ListModel &model = list_->model();
  const int module = list_->FindColumn(ui_logic::kModuleColumn);
  const int local = list_->FindColumn(kLocalPathColumn);
  const int relative = list_->FindColumn(kRelativePathColumn);
  rows.reserve(model.RowCount());
  for (int row = 0; row < model.RowCount(); ++row) {
    ui_logic::ModuleRow entry;
    if (module >= 0) entry.module = model.CellText(row, module);
    if (local >= 0) entry.path_local = model.CellText(row, local);
    if (relative >= 0) entry.path_from_ver_dir = model.CellText(row, relative);
    rows.push_back(std::move(entry));
  }
  return rows;
}

void CProjectUpdateDlg::ShowBox(const std::string &text, ui_logic::BoxIcon icon) {
  services_.MessageBox(text, kBoxCaption, ui_logic::BoxButtons::kOk, icon);
}

// An empty folder, as FolderOf gives for a bare file name, is not saved.
void CProjectUpdateDlg::SaveFolder(const std::string &folder) {
  // A failed save keeps the folder for this session; the next save retries.
  if (!folder.empty()) machine_.SaveFolderSel(folder);
}

// ---- Rows ---------------------------------------------------------------------------

void CProjectUpdateDlg::AddRows(const ui_logic::AddedRows &added) {
  // Refused names are reported first. The accepted rows are appended after that.
  if (!added.refused.empty())
    ShowBox(ui_logic::RefusedNamesText(added.refused), ui_logic::BoxIcon::kWarning);
  int last = -1;
  for (const QZModule &module : added.rows) {
    last = list_->InsertRowText(list_->RowCount(), ui_logic::kModuleColumn, "%s", module.module);
    list_->SetCellText(last, kLocalPathColumn, "%s", module.path_local.c_str());
    list_->SetCellText(last, kRelativePathColumn, "%s", module.path_from_ver_dir.c_str());
  }
  // Only when at least one row was added does the list scroll to the last new row and the flow
  // count as changed.
  if (last >= 0) {
    list_->MakeCellVisible(last, 0);
    flow_.MarkChanged();
  }
}

void CProjectUpdateDlg::MapFolder(const std::string &folder) {
  // Also reached from a queued call, which may come after the machine ended.
  if (bridge_.closing()) return;
  CModuleSelectDlg select(folder, this, machine_.FindListCtrl(ui_logic::kModuleSelectLayout),
                          services_, bridge_, &hub_);
  // A cancelled selection adds nothing.
  if (!select.Run()) return;
  // The current rows are passed in so the new rows are judged against them.
  AddRows(ui_logic::RowsFromMapping(select.root(), select.chosen(), Rows()));
}

void CProjectUpdateDlg::OnImportFiles() {
  std::vector<std::string> files;
  std::string last_folder;
  // This call allows several files to be chosen and starts in the folder saved by earlier choices.
  ui_logic::SelectFiles(services_, files, true, true, "All File(包含子文件夹)", "*.*",
                        machine_.GetUpdateDialogData().dir_folder_sel, last_folder);
  if (files.empty()) return;
  // The first file's folder becomes the start folder for the next pick.
  SaveFolder(FolderOf(files.front()));
  AddRows(ui_logic::RowsFromImport(files, flow_.Project().prj_local_dir, Rows()));
}

void CProjectUpdateDlg::OnImportFolder() {
  const std::string folder =
      ui_logic::SelectFolder(services_, machine_.GetUpdateDialogData().dir_folder_sel);
  if (folder.empty()) return;
  SaveFolder(folder);
  MapFolder(folder);
}

void CProjectUpdateDlg::OnDeleteModules() {
  std::vector<int> selected;
  for (int row : list_->GetSelectedRows()) selected.push_back(row);
  const std::vector<int> order = ui_logic::DeleteOrder(std::move(selected));
  bool deleted = false;
  for (int row : order) {
    list_->RemoveRowColors(row);
    // DeleteRow comes before the ||, so it runs for every row. deleted is true when any single
    // deletion succeeded.
    deleted = list_->DeleteRow(row) || deleted;
  }
  if (deleted) flow_.MarkChanged();
}

void CProjectUpdateDlg::OnSelectBindFile() {
  std::vector<std::string> files;
  std::string last_folder;
  ui_logic::SelectFiles(services_, files, true, false, "All File", "*.*",
                        machine_.GetUpdateDialogData().dir_folder_sel, last_folder);
  if (files.empty()) return;
  // Only one file is allowed here, and the first entry is taken.
  bound_file_ = files.front();
  bound_edit_->ChangeValue(Shown(bound_file_));
  SaveFolder(FolderOf(bound_file_));
}

std::unique_ptr<wxMenu> CProjectUpdateDlg::MakeModuleMenu() const {
  auto menu = std::make_unique<wxMenu>();
  const std::pair<int, const char *> items[] = {
      {ui_logic::kMenuImportFiles, "导入文件"},
      {ui_logic::kMenuImportFolder, "导入文件夹"},
      {ui_logic::kMenuDeleteRows, "删除"},
  };
  const bool selected = !list_->GetSelectedRows().empty();
  for (const auto &[command, text] : items) {
    // A command with no wx id in this menu is left out of the popup.
    const std::optional<int> id = ui_logic::MenuWxId(ui_logic::kModuleOperationMenu, command);
    if (!id) continue;
    menu->Append(*id, Shown(text));
    // Delete is greyed out when no row is selected.
    if (command == ui_logic::kMenuDeleteRows) menu->Enable(*id, selected);
  }
  return menu;
}

void CProjectUpdateDlg::RunMenuItem(int wx_id) {
  // The machine may end as soon as the close has begun.
  if (bridge_.closing()) return;
  const std::optional<ui_logic::MenuCommand> item = ui_logic::MenuCommandOf(wx_id);
  // Ids that map to no command, or to another menu's command, are ignored.
  if (!item || item->menu != ui_logic::kModuleOperationMenu) return;
  switch (item->command) {
    case ui_logic::kMenuImportFiles:
      OnImportFiles();
      break;
    case ui_logic::kMenuImportFolder:
      OnImportFolder();
      break;
    case ui_logic::kMenuDeleteRows:
      OnDeleteModules();
      break;
    default:
      break;
  }
}

void CProjectUpdateDlg::OnMenu(wxCommandEvent &event) {
  RunMenuItem(event.GetId());
}

void CProjectUpdateDlg::OnListRightClick(wxGridEvent &event) {
  if (bridge_.closing()) return;
  // As a list does, the row under the pointer becomes the selection unless
  // it is already part of it; the header keeps the selection as it is.
  const int row = event.GetRow();
  // A header click gives row -1 and leaves the selection alone. A right click on an unselected row
  // 3 replaces the selection with row 3.
  if (row >= 0 && row < list_->RowCount() && !list_->IsInSelection(row, 0)) list_->SelectRow(row);
  std::unique_ptr<wxMenu> menu = MakeModuleMenu();
  RunPopupMenu(*this, *menu);  // at the pointer
}

void CProjectUpdateDlg::OnListRightDoubleClick(wxGridEvent &) {
  // Sizes every column to its content without making that width a minimum. The first column then
  // gets 2 extra pixels.
  for (int column = 0; column < list_->GetNumberCols(); ++column)
    list_->AutoSizeColumn(column, false);
  if (list_->GetNumberCols() > 0) list_->SetColSize(0, list_->GetColSize(0) + 2);
}

// ---- The steps ----------------------------------------------------------------------

void CProjectUpdateDlg::OnButton(wxCommandEvent &event) {
  const QZProject &project = flow_.Project();
  switch (event.GetId()) {
    case kUpdateCompareButton:
      OnCompare();
      break;
    case kUpdateSubmitButton:
      OnSubmitVersion();
      break;
    case kUpdateGrantButton:
      OnGrantUpdate();
      break;
    case kUpdateBoundFileButton:
      OnSelectBindFile();
      break;
    case kUpdateFolderLink:
      services_.OpenAddress(project.prj_local_dir);
      break;
    case kUpdateHelpLink:
      // The main window's tutorial link: the help page beside the home page.
      if (const QZAdminConfig *config = machine_.Config())
        services_.OpenAddress(config->url_qz_website + "gljs.html");
      break;
    case kUpdateMapWholeLink:
    case kUpdateMapChangedLink:
      MapFolder(project.prj_local_dir);
      break;
    default:
      // Ids not listed here are skipped, so other handlers can still see them.
      event.Skip();
      break;
  }
}

void CProjectUpdateDlg::OnCompare() {
  // Without a status column (FindColumn gives -1), the compare still runs and its box still shows,
  // but no marks are written.
  const int status = list_->FindColumn(kStatusColumn);
  list_->ClearCellAttributes();
  if (status >= 0)
    for (int row = 0; row < list_->RowCount(); ++row) list_->SetCellTextAt(row, status, "");

  std::vector<producer::FileHash> outcomes;
  // Hashes each row's local file. outcomes gets one entry per row, in row order.
  const std::vector<QZModule> modules = ui_logic::CollectModules(Rows(), &outcomes);
  // A project missing on the server is passed as a null pointer, and the compare treats it as no
  // server data.
  const std::optional<QZProject> server = machine_.FindProject(flow_.Project().project);
  const UpdateDialogData data = machine_.GetUpdateDialogData();
  const ui_logic::CompareOutcome outcome =
      ui_logic::CompareModules(modules, outcomes, server ? &*server : nullptr,
                               data.hist_md5_tovix_dll, data.hist_md5_update_exe);
  if (status >= 0) {
    // Each mark on its own row: rows were collected in list order.
    for (size_t row = 0; row < outcome.marks.size(); ++row) {
      const ui_logic::ModuleMark mark = outcome.marks[row];
      if (mark == ui_logic::ModuleMark::kNone) continue;
      const ui_logic::MarkColors colors = ui_logic::MarkColorRefs(mark);
      list_->SetCellTextAt(static_cast<int>(row), status, ui_logic::MarkText(mark));
      list_->SetCellColorsAt(static_cast<int>(row), status, colors.text, colors.back);
    }
  }
  list_->ForceRefresh();
  const std::string box = ui_logic::CompareBoxText(outcome, flow_.Project().project);
  // An empty text means there is nothing to report, so no box appears.
  if (!box.empty()) ShowBox(box, ui_logic::BoxIcon::kInformation);
}

void CProjectUpdateDlg::OnSubmitVersion() {
  ui_logic::SubmitForm form;
  form.project = flow_.Project().project;
  form.version = version_edit_->GetValue().utf8_string();
  form.feature_list = feature_edit_->GetValue().utf8_string();
  form.bound_file = bound_file_;
  form.rows = Rows();
  const UpdateDialogData data = machine_.GetUpdateDialogData();
  ui_logic::SubmitLimits limits;
  limits.max_bound_bytes = data.max_fsize_bind_ver;
  limits.hist_md5_service = data.hist_md5_tovix_dll;

  // Start checks the form against the limits. When it gives no job, start.box holds the reason,
  // and that is shown as a warning.
  ui_logic::SubmitStart start = flow_.Start(form, limits);
  if (!start.job) {
    ShowBox(start.box, ui_logic::BoxIcon::kWarning);
    return;
  }
  auto work = std::make_unique<SubmitWork>();
  work->job = std::move(start.job);
  work->result = std::move(start.result);
  work->machine = &machine_;
  work->gate = machine_.WorkerGate();
  // The gate gives kNoTicket once the program is closing.
  work->ticket = work->gate->Reserve();
  work->hub = &hub_;
  if (work->ticket == CWorkerGate::kNoTicket) {
    // The program is closing: nothing runs, the flow ends as a failed submit.
    flow_.OnSubmitDone();
    return;
  }
  StrovaQuickAccess *quick = machine_.GetQuickAccess();
  // When the quick access or its root is missing, no factory exists. The thread stays empty and
  // the code takes the failure path below.
  IThreadFactory *threads = quick && quick->p_root ? quick->p_root->GetThreadFactory() : nullptr;
  // The thread owns the work from its start; a failed start hands it back.
  SubmitWork *handed = work.release();
  plat::Thread thread;
  if (threads) thread = threads->BeginThread(kSubmitThreadName, SubmitThread, handed);
  if (!thread) {
    // Taken back after a failed start, so the work is freed when this function returns.
    work.reset(handed);
    // The ticket goes back here because the thread that would have released it never ran.
    work->gate->Release(work->ticket);
    // Nothing runs: the flow ends as a failed submit (no word stored).
    flow_.OnSubmitDone();
    ShowBox(kThreadFailedText, ui_logic::BoxIcon::kError);
    return;
  }
  // The worker ends by itself; it reports only through the hub.
  thread.Detach();
}

void CProjectUpdateDlg::OnGrantUpdate() {
  std::optional<std::string> granted;
  {
    // The busy cursor lasts only for the grant call and ends before the result is used.
    const wxBusyCursor busy;
    granted = services_.GrantAutoUpdate(machine_, flow_.Project(), this);
  }
  // Only a confirmed grant replaces the project's reg_open_to, and a cancel leaves it as it was.
  if (granted) flow_.Project().reg_open_to = *granted;
}

void CProjectUpdateDlg::ApplyProgress(const ui_logic::ProgressView &view) {
  if (view.pulse) {
    gauge_->Pulse();
  } else {
    // A bar without a range shows empty (a range of 0 has no position).
    gauge_->SetRange(std::max(view.range, 1));
    gauge_->SetValue(view.range > 0 ? view.position : 0);
  }
  progress_label_->SetLabel(Shown(view.label));
}

void CProjectUpdateDlg::OnEvent(int code, const md::md_class *cls, const void *record) {
  switch (code) {
    case EVT_SUBMIT_START:
      Disable();
      break;
    case EVT_SUBMIT_PROGRESS:
      // Progress counts only while this dialog is submitting and the record is a msgPrgPtNofity.
      // Any other record is ignored.
      if (flow_.IsSubmitting() && cls == &md::class_of<msgPrgPtNofity>() && record)
        ApplyProgress(flow_.OnProgress(*static_cast<const msgPrgPtNofity *>(record)));
      break;
    case EVT_SUBMIT_DONE:
      // Enabled first, so the dialog comes back even when the done code arrives while it is not
      // submitting.
      Enable();
      // Failure leaves bar and label at the failed step, as the machine's
      // last message left them.
      if (flow_.IsSubmitting() && flow_.OnSubmitDone()) ApplyProgress(flow_.Progress());
      break;
    default:
      break;  // 13, 14 and 15 change nothing
  }
}

// ---- Closing ------------------------------------------------------------------------

void CProjectUpdateDlg::OnCharHook(wxKeyEvent &event) {
  // Enter on a focused push button (a step, "选择") presses that button.
  if (PressFocusedButtonOnEnter(*this, event)) return;
  const int key = event.GetKeyCode();
  // Escape, and Enter elsewhere outside the feature text (where it starts a
  // line), close as the close box does.
  const bool enter = key == WXK_RETURN || key == WXK_NUMPAD_ENTER;
  // Inside the feature text, Enter is passed on so it starts a new line.
  if (key == WXK_ESCAPE || (enter && wxWindow::FindFocus() != feature_edit_)) {
    Close();
    return;
  }
  // Other keys go on to their normal handling.
  event.Skip();
}

void CProjectUpdateDlg::OnClose(wxCloseEvent &event) {
  // A close that cannot be vetoed destroys the dialog even during a submit or with changes not yet
  // submitted.
  if (event.CanVeto()) {
    // The submit's events are this dialog's until it ends.
    if (flow_.IsSubmitting()) {
      event.Veto();
      return;
    }
    // Asked only when changes are not yet submitted. Any answer other than Yes keeps the dialog
    // open.
    if (flow_.NotSubmitted() &&
        services_.MessageBox(kCloseQuestion, kCloseCaption, ui_logic::BoxButtons::kYesNo,
                             ui_logic::BoxIcon::kQuestion) != ui_logic::BoxAnswer::kYes) {
      event.Veto();
      return;
    }
  }
  // Unregistered before Destroy, so no hub event reaches a dialog that is being torn down.
  hub_.UnregisterAll(this);
  Destroy();
}

}  // namespace ui
