#include "ui/stats_dlg.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "admin/producer_main.h"
#include "platform/thread.h"
#include "strova/root.h"
#include "strova/thread_factory.h"
#include "ui/fallback_layout.h"
#include "ui/list_ctrl_ex.h"
#include "ui/shown_text.h"
#include "ui_logic/item_style.h"
#include "ui_logic/list_model.h"
#include "ui_logic/project_forms.h"
#include "ui_logic/stats_pages.h"

namespace ui {

namespace {

// A page's size in dialog units.
const wxSize kPageSize(499, 260);
// The tab control's item style entry and its background colour: recorded
// for the owner-drawn tabs, the toolkit's notebook does not read it.
constexpr uintptr_t kTabStyleItem = 0;
constexpr ui_logic::ColorRef kTabBackground = 15;

constexpr int kCommonPage = 132;
constexpr int kAccountPage = 133;
constexpr int kOnlinePage = 134;
constexpr int kHistoryPage = 135;
constexpr int kFeaturePage = 136;
constexpr int kCrashPage = 137;
constexpr int kJournalPage = 138;

// ---- The request thread -------------------------------------------------------------

struct RequestWork {
  CBizProducerMain *machine;
  CEventHub *hub;
  ReqDatResult *result;
  int tab;
  std::string project;
};

// One request at a time in the process: the answer block is shared, and the
// main window joins the one that runs when it closes. Requests are numbered
// from 1; current is the last one started, whose codes the hub delivers.
struct RequestSlot {
  std::mutex mutex;
  plat::Thread thread;
  std::atomic<bool> running{false};
  std::atomic<uint64_t> current{0};
  uint64_t last_number = 0;  // under mutex
};

RequestSlot &Slot() {
  static RequestSlot slot;
  return slot;
}

int CallMachine(const RequestWork &work, const ui_logic::StatsPlan &plan) {
  CBizProducerMain &machine = *work.machine;
  ReqDatResult &result = *work.result;
  const char *project = work.project.c_str();
  switch (plan.request) {
    case ui_logic::StatsRequest::kCommon:
      return machine.ReqDatCommon(project, &result.common);
    case ui_logic::StatsRequest::kAccount:
      return machine.ReqDatAccount(project, &result.accounts);
    case ui_logic::StatsRequest::kOnline:
      return machine.ReqDatOnline(project, &result.online);
    case ui_logic::StatsRequest::kHistory:
      return machine.ReqDatHistory(project, plan.t_from, plan.t_to, plan.filter.c_str(),
                                   &result.history);
    case ui_logic::StatsRequest::kFeature:
      return machine.ReqDatFeature(project, plan.t_from, plan.t_to, &result.feature_points);
    case ui_logic::StatsRequest::kJournal:
      return machine.ReqDatJournal(project, plan.t_from, plan.t_to, plan.filter.c_str(),
                                   &result.logs);
    case ui_logic::StatsRequest::kNone:
      break;
  }
  return QZE_OK;
}

unsigned RequestThread(void *arg) {
  const std::unique_ptr<RequestWork> work(static_cast<RequestWork *>(arg));
  CEventHub &hub = *work->hub;
  const ui_logic::StatsPlan plan = ui_logic::PlanForTab(work->tab);
  hub.PostCode(EVT_DATA_REFRESH_START);
  if (plan.request != ui_logic::StatsRequest::kNone) {
    hub.PostCode(plan.start_code);
    const int code = CallMachine(*work, plan);
    if (code == QZE_OK) {
      hub.PostCode(plan.done_code);
    } else {
      // The block kept its last good rows: the page must not show them as
      // this project's.
      const qzErr err = ui_logic::StatsFailure(code);
      hub.Post(plan.done_code, &md::class_of<qzErr>(), &err);
    }
  }
  // Ended before its end is posted: a click the end enabled is never
  // refused, the start joins this thread instead.
  Slot().running = false;
  hub.PostCode(EVT_DATA_REFRESH_DONE);
  return 0;
}

template <class Record, class Format>
std::vector<ui_logic::StatsRow> RowsOf(const std::vector<Record> &records, Format format) {
  std::vector<ui_logic::StatsRow> rows;
  rows.reserve(records.size());
  for (const Record &record : records) rows.push_back(format(record));
  return rows;
}

}  // namespace

const std::vector<StatsPageKind> &StatsPageKinds() {
  static const std::vector<StatsPageKind> kinds = {
      {kCommonPage, "基本", 1041, "data common", 0, "", EVT_REQ_COMMON_START, EVT_REQ_COMMON_DONE},
      {kAccountPage, "客户", 1042, "data account", kStatsCountText, "请刷新获取所有账户数据",
       EVT_REQ_ACCOUNT_START, EVT_REQ_ACCOUNT_DONE},
      {kOnlinePage, "在线", 1046, "data online", kStatsCountText, "请刷新获取当前在线用户数据",
       EVT_REQ_ONLINE_START, EVT_REQ_ONLINE_DONE},
      {kHistoryPage, "运行历史", 1047, "data statistic", 0, "", EVT_REQ_HISTORY_START,
       EVT_REQ_HISTORY_DONE},
      {kFeaturePage, "特性数据", 1044, "data feature", 0, "", EVT_REQ_FEATURE_START,
       EVT_REQ_FEATURE_DONE},
      {kCrashPage, "", 1043, "data crash", 0, "", EVT_REQ_CRASH_START, EVT_REQ_CRASH_DONE},
      {kJournalPage, "远程日志", 1045, "data journal", 0, "", EVT_REQ_JOURNAL_START,
       EVT_REQ_JOURNAL_DONE},
  };
  return kinds;
}

uint64_t StartStatsRequest(CBizProducerMain &machine, CEventHub &hub, ReqDatResult &result, int tab,
                           std::string project) {
  RequestSlot &slot = Slot();
  {
    const std::lock_guard lock(slot.mutex);
    if (slot.running) return 0;
    // The last request ended: at most the post of its end is left.
    if (slot.thread) slot.thread.Join();
  }
  // Every code of the last request is queued now. They are delivered while
  // it is still the current one, so that no page takes one of them for the
  // new request's. Outside the lock: a listener may join the slot.
  hub.Dispatch();
  const std::lock_guard lock(slot.mutex);
  if (slot.running) return 0;
  StrovaQuickAccess *quick = machine.GetQuickAccess();
  IThreadFactory *threads = quick && quick->p_root ? quick->p_root->GetThreadFactory() : nullptr;
  if (!threads) return 0;
  auto work =
      std::make_unique<RequestWork>(RequestWork{&machine, &hub, &result, tab, std::move(project)});
  const uint64_t number = ++slot.last_number;
  const uint64_t before = slot.current.exchange(number);
  slot.running = true;
  // The thread owns the work from its start; a failed start hands it back.
  RequestWork *handed = work.release();
  slot.thread = threads->BeginThread(kStatsThreadName, RequestThread, handed);
  if (!slot.thread) {
    work.reset(handed);
    slot.current = before;
    slot.running = false;
    return 0;
  }
  return number;
}

uint64_t CurrentStatsRequest() {
  return Slot().current;
}

void JoinStatsRequest() {
  RequestSlot &slot = Slot();
  const std::lock_guard lock(slot.mutex);
  if (slot.thread) slot.thread.Join();
}

// ---- The pages ----------------------------------------------------------------------

CStatsPage::CStatsPage(const StatsPageKind &kind, CBizProducerMain &machine,
                       const ReqDatResult &result, CEventHub &hub, const uint64_t &own_request,
                       std::function<void(const std::string &)> on_failure)
    : kind_(kind),
      machine_(machine),
      result_(result),
      hub_(hub),
      own_request_(own_request),
      on_failure_(std::move(on_failure)) {
  hub_.Register(this, {kind_.start_code, kind_.done_code});
}

CStatsPage::~CStatsPage() {
  hub_.UnregisterAll(this);
}

bool CStatsPage::Create(wxWindow *parent, ui_logic::UiServices *services) {
  if (!wxPanel::Create(parent, kind_.dialog_id)) return false;
  SetFont(wxFont(wxFontInfo(9).FaceName(Shown("宋体"))));
  list_ = new CListCtrlEx(this, kind_.list_id, services, &hub_, wxDefaultPosition,
                          ConvertDialogToPixels(kPageSize));
  list_->SetSelectionMode(wxGrid::wxGridSelectRows);
  // A GUI file without the page's layout: one box, and the page still lists.
  list_->ApplyLayout(LayoutOrFallback(machine_.FindListCtrl(kind_.layout), kind_.layout,
                                      ui_logic::StatsPageColumns(kind_.dialog_id), services,
                                      kStatsCaption));
  auto *sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(list_, 1, wxEXPAND);
  if (kind_.text_id != 0) {
    text_line_ = new wxStaticText(this, kind_.text_id, Shown(kind_.text));
    sizer->Add(text_line_, 0, wxEXPAND | wxTOP, 2);
  }
  SetSizer(sizer);
  return true;
}

void CStatsPage::OnEvent(int code, const md::md_class *cls, const void *record) {
  if (!list_) return;  // the crash page: registered, never a window
  // A request another dialog started (one closed while it ran) is not this
  // page's to show, nor one this dialog made before its last.
  if (own_request_ != CurrentStatsRequest()) return;
  if (code == kind_.start_code) {
    list_->DeleteAllRows();
    list_->Disable();
    if (kind_.dialog_id == kAccountPage && text_line_) {
      text_line_->SetLabel(Shown(ui_logic::kAccountWaitText));
    }
    return;
  }
  if (code != kind_.done_code) return;
  list_->Enable();
  if (cls == &md::class_of<qzErr>() && record) {
    // The block still holds an earlier answer, maybe another project's.
    list_->DeleteAllRows();
    const std::string text = ui_logic::StatsFailureText(*static_cast<const qzErr *>(record));
    if (text_line_) text_line_->SetLabel(Shown(text));
    if (on_failure_) on_failure_(text);
    return;
  }
  Fill();
}

void CStatsPage::Fill() {
  const ui_logic::IdName name_of = [this](int id) { return machine_.GetProjectName(id); };
  std::vector<ui_logic::StatsRow> rows;
  switch (kind_.dialog_id) {
    case kCommonPage: {
      const std::vector<ui_logic::GridCell> cells = ui_logic::CommonCells(result_.common.common);
      list_->AppendRows(
          [&](ui_logic::ListModel &model) { ui_logic::FillCommonGrid(model, cells); });
      return;
    }
    case kAccountPage:
      rows = RowsOf(result_.accounts, ui_logic::AccountRow);
      if (text_line_) text_line_->SetLabel(Shown(ui_logic::AccountCountText(rows.size())));
      break;
    case kOnlinePage:
      rows = RowsOf(result_.online, ui_logic::OnlineRow);
      if (text_line_) text_line_->SetLabel(Shown(ui_logic::OnlineCountText(rows.size())));
      break;
    case kHistoryPage:
      rows = RowsOf(result_.history, [&](const tb_qz_prg_history &run) {
        return ui_logic::HistoryRow(run, name_of);
      });
      break;
    case kFeaturePage:
      rows = RowsOf(result_.feature_points, [&](const tb_qz_feature_point &point) {
        return ui_logic::FeatureRow(point, name_of);
      });
      break;
    case kCrashPage:
      rows = RowsOf(result_.crashes, [&](const tb_qz_crash_report &crash) {
        return ui_logic::CrashRow(crash, name_of);
      });
      break;
    case kJournalPage:
      rows = RowsOf(result_.logs, ui_logic::JournalRow);
      break;
    default:
      return;
  }
  list_->AppendRows([&](ui_logic::ListModel &model) { ui_logic::AppendStatsRows(model, rows); });
}

// ---- The dialog ---------------------------------------------------------------------

CStatisticsDlg::CStatisticsDlg(const std::string &current_project,
                               const std::vector<std::string> &project_names, wxWindow *parent,
                               CBizProducerMain &machine, ui_logic::UiServices *services,
                               CEventHub *hub, ReqDatResult *result)
    : wxDialog(parent, kStatsDialogId, Shown(kStatsCaption), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      machine_(machine),
      hub_(hub ? *hub : CEventHub::Instance()),
      result_(result ? *result : ProgramReqDatResult()),
      names_(project_names) {
  hub_.Register(this, {EVT_DATA_REFRESH_START, EVT_DATA_REFRESH_DONE});
  SetFont(wxFont(wxFontInfo(9).FaceName(Shown("宋体"))));

  combo_ = new wxChoice(this, kStatsProjectCombo);
  for (const std::string &name : names_) combo_->Append(Shown(name));
  request_button_ = new wxButton(this, kStatsRequestButton, Shown("请求"));
  export_button_ = new wxButton(this, kStatsExportButton, Shown("导出到EXCEL"));
  export_button_->Hide();
  notebook_ = new wxNotebook(this, kStatsTabControl);
  ui_logic::CItemStyleTable::Get().SetBackground(reinterpret_cast<uintptr_t>(notebook_),
                                                 kTabStyleItem, kTabBackground);
  status_text_ = new wxStaticText(this, wxID_ANY, wxEmptyString);

  auto on_failure = [this](const std::string &text) { ShowFailure(text); };
  for (const StatsPageKind &kind : StatsPageKinds()) {
    if (kind.dialog_id == kCrashPage) {
      crash_page_ =
          std::make_unique<CStatsPage>(kind, machine_, result_, hub_, request_, on_failure);
      pages_.push_back(crash_page_.get());
      continue;
    }
    // wx deletes the created pages with the notebook.
    auto *page = new CStatsPage(kind, machine_, result_, hub_, request_, on_failure);
    page->Create(notebook_, services);
    notebook_->AddPage(page, Shown(kind.tab_text));
    pages_.push_back(page);
  }
  notebook_->SetSelection(0);
  if (!names_.empty()) {
    // An exact name first, then the first one it begins; item 0 when none.
    combo_->SetSelection(std::max(ui_logic::PreselectedProject(names_, current_project), 0));
  }

  auto *top = new wxBoxSizer(wxHORIZONTAL);
  top->Add(new wxStaticText(this, wxID_ANY, Shown("选择项目:")), 0, wxALIGN_CENTER_VERTICAL);
  top->Add(combo_, 1, wxLEFT | wxALIGN_CENTER_VERTICAL, 4);
  top->Add(request_button_, 0, wxLEFT, 8);
  top->Add(export_button_, 0, wxLEFT, 8);
  auto *sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(top, 0, wxEXPAND | wxALL, 6);
  sizer->Add(notebook_, 1, wxEXPAND | wxLEFT | wxRIGHT, 6);
  sizer->Add(status_text_, 0, wxEXPAND | wxALL, 6);
  SetSizerAndFit(sizer);

  Bind(
      wxEVT_BUTTON, [this](wxCommandEvent &) { OnRequest(); }, kStatsRequestButton);
  // Choosing a project requests nothing; the export button does nothing.
  Bind(
      wxEVT_CHOICE, [](wxCommandEvent &) {}, kStatsProjectCombo);
  Bind(
      wxEVT_BUTTON, [](wxCommandEvent &) {}, kStatsExportButton);
}

CStatisticsDlg::~CStatisticsDlg() {
  hub_.UnregisterAll(this);
}

CStatsPage *CStatisticsDlg::page(int dialog_id) const {
  for (CStatsPage *page : pages_) {
    if (page->kind().dialog_id == dialog_id) return page;
  }
  return nullptr;
}

void CStatisticsDlg::OnEvent(int code, const md::md_class *, const void *) {
  if (code == EVT_DATA_REFRESH_START) request_button_->Disable();
  if (code == EVT_DATA_REFRESH_DONE) request_button_->Enable();
}

void CStatisticsDlg::OnRequest() {
  // A second click queued before the first one's start is not a request.
  if (!request_button_->IsEnabled()) return;
  request_button_->Disable();
  status_text_->SetLabel(wxEmptyString);
  const int selected = combo_->GetSelection();
  std::string project;
  if (selected != wxNOT_FOUND && static_cast<size_t>(selected) < names_.size()) {
    project = names_[static_cast<size_t>(selected)];
  }
  const uint64_t number =
      StartStatsRequest(machine_, hub_, result_, notebook_->GetSelection(), std::move(project));
  if (number == 0) {
    request_button_->Enable();
    ShowFailure("请求未能开始: 上一个请求尚未结束");
    return;
  }
  request_ = number;
  // The last request's end, delivered as this one started, enabled it.
  request_button_->Disable();
}

void CStatisticsDlg::ShowFailure(const std::string &text) {
  status_text_->SetLabel(Shown(text));
}

}  // namespace ui
