#include "ui/shown_text.h"
#include "ui/producer_dlg.h"

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "admin/producer_main.h"
#include "admin/tools.h"
#include "admin/tovix_host.h"
#include "admin/worker_gate.h"
#include "common/str_buf.h"
#include "common/text_cut.h"
#include "strova/root.h"
#include "strova/thread_factory.h"
#include "ui/hyperlink.h"
#include "ui/list_ctrl_ex.h"
#include "ui/popup_menus.h"
#include "ui/stats_dlg.h"
#include "ui/ui_services_wx.h"
#include "ui_logic/display_text.h"
#include "ui_logic/menu_ids.h"

namespace ui {

namespace {

// The controls' places in the dialog units of the window's layout.
const wxSize kDialogSize(555, 362);
const wxSize kButtonSize(50, 14);
const wxSize kProjectListSize(489, 192);
const wxSize kLogListSize(489, 140);

// The hub codes the window itself follows, in this order.
constexpr std::initializer_list<int> kWindowCodes = {1, 2, 3, 4, 5, 6, 7, 32, 8, 9, 11, 12};

// The program's own icon: a blue tile with a white bar, drawn once.
wxIcon ProgramIcon() {
  wxBitmap bitmap(32, 32);
  {
    wxMemoryDC dc(bitmap);
    dc.SetBackground(wxBrush(wxColour(32, 96, 192)));
    dc.Clear();
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(*wxWHITE_BRUSH);
    dc.DrawRectangle(6, 6, 20, 5);
    dc.DrawRectangle(13, 6, 6, 20);
  }
  wxIcon icon;
  icon.CopyFromBitmap(bitmap);
  return icon;
}

unsigned RunStartup(void *machine) {
  static_cast<CBizProducerMain *>(machine)->InitializeBiz(0);
  return 0;
}

// How often a close that waits for the GUI thread looks again.
constexpr int kCloseRetryMs = 20;

// A window command on the GUI thread's stack, counted while it runs.
class CommandRunning {
 public:
  explicit CommandRunning(int &count) : count_(count) { ++count_; }
  ~CommandRunning() { --count_; }
  CommandRunning(const CommandRunning &) = delete;
  CommandRunning &operator=(const CommandRunning &) = delete;

 private:
  int &count_;
};

}  // namespace

// ---- The log list's listener -----------------------------------------------------

CLogListener::CLogListener(CListCtrlEx &list, const StrovaQuickAccess *quick, CEventHub &hub)
    : list_(list), quick_(quick), hub_(hub) {
  hub_.RegisterRange(this, EVT_INIT_OK, EVT_WRITE_LOG);
}

CLogListener::~CLogListener() {
  hub_.UnregisterAll(this);
}

void CLogListener::OnEvent(int code, const md::md_class *cls, const void *record) {
  const std::optional<ui_logic::LogRow> row =
      ui_logic::LogRowFor(code, cls, record, FrameworkNow(quick_));
  const ListColumn *first = list_.model().ColumnAt(0);
  if (!row || !first) return;
  // By position, so any log layout with three columns takes the rows.
  if (list_.InsertRowText(0, first->name, "%s", row->time.c_str()) != 0) return;
  list_.SetCellTextAt(0, 1, row->mark);
  list_.SetCellTextAt(0, 2, row->text);
}

// ---- The main window -------------------------------------------------------------

bool CProducerDlg::CommandDialogs::AskOkCancel(const std::string &text, const char *caption) {
  return services_.MessageBox(text, caption, ui_logic::BoxButtons::kOkCancel,
                              ui_logic::BoxIcon::kWarning) == ui_logic::BoxAnswer::kOk;
}

CProducerDlg::CommandDialogs::CommandDialogs(ui_logic::UiServices &services,
                                             CBizProducerMain &machine, wxWindow *window)
    : PendingDialogs(&machine), services_(services), machine_(machine), window_(window) {}

void CProducerDlg::CommandDialogs::ShowGrant(const QZProject &project) {
  services_.GrantAutoUpdate(machine_, project, window_);
}

void CProducerDlg::CommandDialogs::ShowStatistics(const std::string &project,
                                                  const std::vector<std::string> &names) {
  services_.ShowStatistics(machine_, project, names, window_);
}

CProducerDlg::CProducerDlg(Options options)
    : wxDialog(nullptr, kMainDialogId, "wmq producer", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMINIMIZE_BOX),
      options_(std::move(options)),
      notifier_(CEventHub::Instance()),
      hub_(CEventHub::Instance()),
      startup_timer_(this),
      close_timer_(this) {
  if (options_.services) {
    services_ = options_.services;
  } else {
    own_services_ = std::make_unique<WxUiServices>(this);
    services_ = own_services_.get();
  }
  IAdminUserPort *answerer = options_.answerer;
  if (!answerer) {
    own_answerer_ = std::make_unique<DialogUserPort>(*services_, nullptr);
    answerer = own_answerer_.get();
  }
  port_ = std::make_unique<GuiUserPort>(bridge_, *answerer);
  hub_.Register(this, kWindowCodes);

  SetIcon(ProgramIcon());
  // Neither Esc nor Enter closes the window: no default button, no escape id.
  SetEscapeId(wxID_NONE);
  SetAffirmativeId(wxID_NONE);
  BuildControls();

  Bind(wxEVT_TIMER, &CProducerDlg::OnStartupTimer, this, startup_timer_.GetId());
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent &) { ContinueClose(); }, close_timer_.GetId());
  Bind(wxEVT_BUTTON, &CProducerDlg::OnButton, this);
  Bind(wxEVT_MENU, &CProducerDlg::OnMenu, this);
  Bind(wxEVT_CHAR_HOOK, &CProducerDlg::OnCharHook, this);
  Bind(wxEVT_CLOSE_WINDOW, &CProducerDlg::OnClose, this);
  // The project list's grid events reach the window after the list's own
  // handling.
  Bind(wxEVT_GRID_CELL_LEFT_DCLICK, &CProducerDlg::OnProjectDoubleClick, this,
       ui_logic::kProjectList);
  Bind(wxEVT_GRID_CELL_RIGHT_CLICK, &CProducerDlg::OnProjectRightClick, this,
       ui_logic::kProjectList);
  Bind(wxEVT_GRID_LABEL_RIGHT_CLICK, &CProducerDlg::OnProjectRightClick, this,
       ui_logic::kProjectList);
  Bind(wxEVT_GRID_CELL_RIGHT_DCLICK, &CProducerDlg::OnProjectRightDoubleClick, this,
       ui_logic::kProjectList);
}

CProducerDlg::~CProducerDlg() {
  // A window destroyed without a close (a failed start, a test) still ends
  // in order.
  EndMachine();
  hub_.UnregisterAll(this);
}

void CProducerDlg::BuildControls() {
  project_list_ = new CListCtrlEx(this, ui_logic::kProjectList, services_, &hub_, wxDefaultPosition,
                                  ConvertDialogToPixels(kProjectListSize));
  log_list_ = new CListCtrlEx(this, ui_logic::kLogList, services_, &hub_, wxDefaultPosition,
                              ConvertDialogToPixels(kLogListSize));
  log_list_->SetSingleSelection(true);
  const wxSize button = ConvertDialogToPixels(kButtonSize);
  login_button_ =
      new wxButton(this, ui_logic::kLoginButton, Shown("登录"), wxDefaultPosition, button);
  project_button_ =
      new wxButton(this, ui_logic::kProjectButton, Shown("项目管理"), wxDefaultPosition, button);
  update_button_ =
      new wxButton(this, ui_logic::kUpdateButton, Shown("升级管理"), wxDefaultPosition, button);
  statistics_button_ =
      new wxButton(this, ui_logic::kStatisticsButton, Shown("数据统计"), wxDefaultPosition, button);
  home_link_ = new CHyperLink(this, ui_logic::kHomeLink, Shown("Tovix主页"), services_);
  tutorial_link_ = new CHyperLink(this, ui_logic::kTutorialLink, Shown("使用手册"), services_);

  auto *lists = new wxBoxSizer(wxVERTICAL);
  lists->Add(project_list_, 192, wxEXPAND);
  lists->AddSpacer(ConvertDialogToPixels(wxSize(0, 6)).y);
  lists->Add(new wxStaticText(this, wxID_ANY, Shown("日志:")), 0);
  lists->AddSpacer(ConvertDialogToPixels(wxSize(0, 2)).y);
  lists->Add(log_list_, 140, wxEXPAND);

  // The right column keeps the buttons' heights from the layout: login and
  // the links at the top, the three operations lower down.
  auto *side = new wxBoxSizer(wxVERTICAL);
  auto gap = [&](int units) { side->AddSpacer(ConvertDialogToPixels(wxSize(0, units)).y); };
  gap(7);
  side->Add(login_button_, 0, wxEXPAND);
  gap(15);
  side->Add(home_link_, 0, wxALIGN_CENTER_HORIZONTAL);
  gap(11);
  side->Add(tutorial_link_, 0, wxALIGN_CENTER_HORIZONTAL);
  side->AddStretchSpacer(1);
  side->Add(project_button_, 0, wxEXPAND);
  gap(18);
  side->Add(update_button_, 0, wxEXPAND);
  gap(17);
  side->Add(statistics_button_, 0, wxEXPAND);
  side->AddStretchSpacer(1);

  auto *top = new wxBoxSizer(wxHORIZONTAL);
  const int margin = ConvertDialogToPixels(wxSize(7, 0)).x;
  top->Add(lists, 1, wxEXPAND | wxLEFT | wxTOP | wxBOTTOM, margin);
  top->Add(side, 0, wxEXPAND | wxLEFT | wxRIGHT, ConvertDialogToPixels(wxSize(6, 0)).x);
  SetSizer(top);
  SetClientSize(ConvertDialogToPixels(kDialogSize));
  SetMinClientSize(ConvertDialogToPixels(wxSize(300, 200)));
  ApplyState(state_);
}

bool CProducerDlg::Init() {
  start_ = StartAdminCore(options_.framework_folder, port_.get());
  if (start_.status != AdminStartup::kOk) {
    ShowStartupFailure(start_);
    return false;
  }
  machine_ = start_.machine;
  if (own_answerer_) {
    own_answerer_->SetLog(machine_);
    own_answerer_->SetUpdateContext(machine_, this, &bridge_);
  }
  const QZAdminConfig *config = machine_->Config();
  caption_ = config ? config->caption : "";
  if (config) {
    // The tutorial page sits beside the home page.
    const std::string home(config->url_qz_website);
    home_link_->SetAddress(home);
    tutorial_link_->SetAddress(home + "gljs.html");
  }

  if (!ApplyLayout(project_list_, kProjectLayoutName) || !ApplyLayout(log_list_, kLogLayoutName)) {
    EndMachine();
    return false;
  }
  command_machine_ = std::make_unique<ui_logic::ProducerCommandMachine>(*machine_);
  command_dialogs_ = std::make_unique<CommandDialogs>(*services_, *machine_, this);
  commands_ = std::make_unique<ui_logic::MainCommands>(*command_machine_, *command_dialogs_,
                                                       ui_logic::DisplayText);

  startup_timer_.StartOnce(100);
  log_listener_ = std::make_unique<CLogListener>(*log_list_, machine_->GetQuickAccess(), hub_);
  if (!notifier_.Install()) {
    std::fprintf(stderr, "tovix-admin: no application object for the event hub\n");
    EndMachine();
    return false;
  }
  hub_.PostCode(EVT_PRODUCER_START);
  return true;
}

bool CProducerDlg::ApplyLayout(CListCtrlEx *list, const char *name) {
  const QZListCtrl *layout = machine_->FindListCtrl(name);
  if (layout) {
    list->ApplyLayout(*layout);
    return true;
  }
  services_->MessageBox(FormatText("fail to find list layout '%s'", name), "wmq producer",
                        ui_logic::BoxButtons::kOk, ui_logic::BoxIcon::kError);
  return false;
}

void CProducerDlg::ShowStartupFailure(const AdminStartup &start) {
  switch (start.status) {
    case AdminStartup::kLibraryMissing:
    case AdminStartup::kExportMissing: {
      // The text of the box is at most 255 characters, as the system's.
      std::string text = FormatText("faile to load '%s', error code = %d",
                                    start.library_path.c_str(), start.error_code);
      text.resize(Utf8CutLength(text.c_str(), text.size(), 255));
      services_->MessageBox(text, "wmq producer", ui_logic::BoxButtons::kOk,
                            ui_logic::BoxIcon::kError);
      break;
    }
    default:
      break;
  }
  std::fprintf(stderr, "tovix-admin: start-up failed: %s\n", start.detail.c_str());
}

// ---- What the hub tells ---------------------------------------------------------

void CProducerDlg::OnEvent(int code, const md::md_class *, const void *) {
  if (!machine_) return;
  const MainViewData view = machine_->GetMainViewData();
  const ui_logic::MainViewChange change =
      ui_logic::MainViewOnEvent(state_, code, caption_, view.login);
  if (change.projects == ui_logic::ProjectListChange::kRefill) {
    FillProjectList(view.projects);
  } else if (change.projects == ui_logic::ProjectListChange::kEmpty) {
    project_list_->DeleteAllRows();
  }
  ApplyState(change.state);
  // The window now refuses to close, so the submit's worker may go into the
  // machine (a close that began first has shut the gate).
  if (code == EVT_SUBMIT_START) machine_->WorkerGate()->AdmitReserved();
}

void CProducerDlg::ApplyState(const ui_logic::MainWindowState &state) {
  state_ = state;
  SetTitle(Shown(state.title));
  login_button_->SetLabel(Shown(state.login_text));
  login_button_->Enable(state.login_enabled);
  project_button_->Enable(state.add_enabled);
  update_button_->Enable(state.update_enabled);
  statistics_button_->Enable(state.statistics_enabled);
}

void CProducerDlg::FillProjectList(const std::vector<QZProject> &projects) {
  project_list_->DeleteAllRows();
  int row = 0;
  for (const QZProject &project : projects) {
    for (const ui_logic::ProjectCell &cell : ui_logic::ProjectRow(project)) {
      if (cell.column == std::string_view(ui_logic::kProjectColumn)) {
        project_list_->InsertRowText(row, cell.column, "%s", cell.text.c_str());
      } else {
        project_list_->SetCellText(row, cell.column, "%s", cell.text.c_str());
      }
      if (cell.has_colors)
        project_list_->SetCellColors(row, cell.column, cell.text_color, cell.back_color);
    }
    ++row;
  }
}

// ---- Commands -------------------------------------------------------------------

ui_logic::ListSelection CProducerDlg::Selection() const {
  ui_logic::ListSelection selection;
  for (int row : project_list_->GetSelectedRows()) selection.rows.push_back(row);
  CListCtrlEx *list = project_list_;
  selection.cell = [list](int row, const char *column) { return list->GetCellText(row, column); };
  return selection;
}

void CProducerDlg::OnButton(wxCommandEvent &event) {
  if (!commands_ || closing_) return;
  const CommandRunning running(commands_running_);
  switch (event.GetId()) {
    case ui_logic::kLoginButton:
      commands_->OnLogin();
      break;
    case ui_logic::kProjectButton:
      commands_->OnAddProject();
      break;
    case ui_logic::kUpdateButton:
      commands_->OnUpdate(Selection());
      break;
    case ui_logic::kStatisticsButton:
      commands_->OnStatistics(Selection());
      break;
    default:
      // The links open their addresses themselves.
      event.Skip();
      break;
  }
}

void CProducerDlg::OnProjectDoubleClick(wxGridEvent &event) {
  const CommandRunning running(commands_running_);
  if (commands_ && !closing_ && event.GetRow() >= 0) commands_->OnDoubleClick(Selection());
}

void CProducerDlg::OnProjectRightDoubleClick(wxGridEvent &) {
  for (int column = 0; column < project_list_->GetNumberCols(); ++column)
    project_list_->AutoSizeColumn(column, false);
  if (project_list_->GetNumberCols() > 0)
    project_list_->SetColSize(0, project_list_->GetColSize(0) + 2);
}

std::unique_ptr<wxMenu> CProducerDlg::MakeProjectMenu() {
  auto menu = std::make_unique<wxMenu>();
  const ui_logic::ListSelection selection = Selection();
  const std::pair<int, const char *> items[] = {
      {ui_logic::kMenuUpdate, "版本管理"},
      {ui_logic::kMenuGrant, "升级赋权"},
      {ui_logic::kMenuStatistics, "数据统计"},
      {ui_logic::kMenuDelete, "删除项目"},
  };
  for (const auto &[command, text] : items) {
    const std::optional<int> id = ui_logic::MenuWxId(ui_logic::kProjectMenu, command);
    if (!id) continue;
    menu->Append(*id, Shown(text));
    menu->Enable(*id, commands_ && commands_->MenuItemEnabled(command, selection));
  }
  menu->AppendSeparator();
  menu->Append(wxID_ABOUT, Shown(kAboutEntryText));
  return menu;
}

void CProducerDlg::OnProjectRightClick(wxGridEvent &event) {
  if (closing_) return;
  // The menu's loop runs here, and its command with it.
  const CommandRunning running(commands_running_);
  // As a list does, the row under the pointer becomes the selection unless
  // it is already part of it.
  const int row = event.GetRow();
  if (row >= 0 && row < project_list_->RowCount() && !project_list_->IsInSelection(row, 0))
    project_list_->SelectRow(row);
  std::unique_ptr<wxMenu> menu = MakeProjectMenu();
  RunPopupMenu(*this, *menu);
}

void CProducerDlg::RunMenuItem(int wx_id) {
  if (closing_ || bridge_.closing()) return;
  const CommandRunning running(commands_running_);
  if (wx_id == wxID_ABOUT) {
    ShowAbout();
    return;
  }
  const std::optional<ui_logic::MenuCommand> command = ui_logic::MenuCommandOf(wx_id);
  if (commands_ && command && command->menu == ui_logic::kProjectMenu)
    commands_->OnProjectMenu(command->command, Selection());
}

void CProducerDlg::OnMenu(wxCommandEvent &event) {
  RunMenuItem(event.GetId());
}

void CProducerDlg::ShowAbout() {
  wxDialog about(this, 100, Shown("关于 wmq producer"));
  auto *text = new wxBoxSizer(wxVERTICAL);
  text->Add(new wxStaticText(&about, wxID_ANY, Shown("wmq producer 1.0 版")));
  text->AddSpacer(8);
  text->Add(new wxStaticText(&about, wxID_ANY, Shown("Tovix Admin")));
  auto *row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(&about, wxID_ANY, wxBitmap(ProgramIcon())), 0, wxALL, 10);
  row->Add(text, 1, wxALL, 10);
  row->Add(new wxButton(&about, wxID_OK, Shown("确定")), 0, wxALL, 10);
  about.SetSizerAndFit(row);
  about.ShowModal();
}

void CProducerDlg::OnCharHook(wxKeyEvent &event) {
  switch (event.GetKeyCode()) {
    case WXK_ESCAPE:
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER:
      return;  // swallowed: neither key closes the window
    default:
      event.Skip();
  }
}

// ---- Start-up and end -----------------------------------------------------------

void CProducerDlg::OnStartupTimer(wxTimerEvent &) {
  if (!machine_ || startup_thread_ || ended_) return;
  IThreadFactory *threads = start_.root ? start_.root->GetThreadFactory() : nullptr;
  if (threads) startup_thread_ = threads->BeginThread(kStartupThreadName, RunStartup, machine_);
  if (!startup_thread_) std::fprintf(stderr, "tovix-admin: the start-up thread did not start\n");
}

bool CProducerDlg::BeginClose() {
  if (closing_) return true;
  if (!state_.close_enabled) return false;
  closing_ = true;
  startup_timer_.Stop();
  if (machine_) {
    RequestProgramStop(machine_->GetQuickAccess());
    // A submit whose start the window has not taken yet leaves the machine
    // alone; none was let in, since the window still took closes.
    machine_->WorkerGate()->Close();
  }
  // Before any open box is ended: a run of this thread whose box ends may
  // ask again (a refused project name reopens the creation dialog), and from
  // now on it gets its closing answer at once.
  bridge_.Close();
  // The close waits for no user to dismiss a popup menu; from now on the
  // windows' menu entries, which check the bridge, run no more.
  DismissPopupMenus();
  return true;
}

void CProducerDlg::RequestClose() {
  if (!BeginClose()) return;
  modal_dialogs_.EndInnermost();
  Close(false);
}

void CProducerDlg::OnClose(wxCloseEvent &event) {
  if (!BeginClose() && event.CanVeto()) {
    event.Veto();
    return;
  }
  ContinueClose();
}

bool CProducerDlg::GuiThreadBusy() {
  // A popup menu counts wherever it was opened: a modeless dialog's too,
  // which the window's end would destroy under the menu's loop.
  return commands_running_ > 0 || modal_dialogs_.any() || PopupMenuOpen() ||
         (machine_ && machine_->RunsOnThisThread());
}

void CProducerDlg::ContinueClose() {
  if (destroyed_) return;
  if (GuiThreadBusy()) {
    // Open dialogs end one at a time, the innermost first, and so does one
    // opened since the close began; the end comes at a later look.
    DismissPopupMenus();
    modal_dialogs_.EndInnermost();
    close_timer_.StartOnce(kCloseRetryMs);
    return;
  }
  destroyed_ = true;
  EndMachine();
  Destroy();
  // The window goes at the next idle time; a close from a signal comes with
  // nothing else queued, so the idle time is asked for.
  wxWakeUpIdle();
}

void CProducerDlg::EndMachine() {
  if (ended_) return;
  ended_ = true;
  startup_timer_.Stop();
  close_timer_.Stop();
  if (machine_) RequestProgramStop(machine_->GetQuickAccess());
  // Questions waiting for the GUI thread get their closing answers, so the
  // start-up thread and the machine's workers can finish their runs.
  bridge_.Close();
  if (startup_thread_) startup_thread_.Join();
  // A statistics request waits on the machine, which now lets it end; its
  // call is cut, since a silent server would hold it for minutes.
  if (machine_) machine_->CancelStatsRequests();
  JoinStatsRequest();
  // From here no hub listener of this window runs again.
  notifier_.Clear();
  log_listener_.reset();
  hub_.UnregisterAll(this);
  commands_.reset();
  if (machine_) {
    // Closes the workers' gate first: a submit let in is waited for.
    EndProducerMachine(machine_);
    machine_ = nullptr;
  }
}

}  // namespace ui
