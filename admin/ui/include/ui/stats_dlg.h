// The statistics dialog (110): a project chosen in the combo box, a tab per
// kind of data and the request button. A request runs on a framework thread
// that waits on the producer machine and reports only through the hub: the
// dialog disables its button between codes 16 and 17, each page clears its
// list on its start code and fills it from the machine's answer block on its
// done code. A failed call's done code carries a qzErr: the page then shows
// no rows and the status line under the tabs names the failure until the
// next request.
//
// The request thread takes the tab and the project name by value, so a later
// click cannot change what an earlier request asks for. One request runs at
// a time in the process; the main window's close joins it (JoinStatsRequest).
//
// The codes carry no sign of the request that posted them, so the request
// slot numbers the requests and the dialog keeps the number of the last one
// it started: a page follows the codes only while that number is the current
// request's. A request still running when its dialog closed therefore fills
// nothing of the next dialog. Codes cannot be mistaken across requests: a new
// request starts only after the last one posted its end, and the hub's queue
// is delivered before the new one becomes the current one.
// GUI thread only, except JoinStatsRequest's caller noted there.
#pragma once

#include <wx/dialog.h>
#include <wx/panel.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin/event_hub.h"
#include "admin/stats_request.h"
#include "ui_logic/ui_services.h"

class CBizProducerMain;
class CListCtrlEx;
class wxButton;
class wxChoice;
class wxNotebook;
class wxStaticText;

namespace ui {

inline constexpr int kStatsDialogId = 110;
inline constexpr int kStatsProjectCombo = 1007;
inline constexpr int kStatsRequestButton = 1038;
inline constexpr int kStatsTabControl = 1039;
inline constexpr int kStatsExportButton = 1050;
inline constexpr int kStatsCountText = 1049;
inline constexpr const char *kStatsCaption = "Tovix -- 应用数据统计";
// The request thread's name in the framework's thread registry.
inline constexpr const char *kStatsThreadName = "__Thread_ReqData";

// What a page is: its dialog id, tab text ("" for none), list and layout,
// text line (0 for none) and hub codes.
struct StatsPageKind {
  int dialog_id;
  const char *tab_text;
  int list_id;
  const char *layout;
  int text_id;
  const char *text;
  int start_code;
  int done_code;
};

// The seven pages in dialog order 132-138.
const std::vector<StatsPageKind> &StatsPageKinds();

class CStatsPage : public wxPanel, public CEventListener {
 public:
  // Registers for the kind's start and done codes; the window is made by
  // Create. result and machine outlive the page; own_request is the number of
  // the last request the page's dialog started (0 for none), read at each
  // code; on_failure gets the text of a failed request.
  CStatsPage(const StatsPageKind &kind, CBizProducerMain &machine, const ReqDatResult &result,
             CEventHub &hub, const uint64_t &own_request,
             std::function<void(const std::string &)> on_failure);
  ~CStatsPage() override;
  CStatsPage(const CStatsPage &) = delete;
  CStatsPage &operator=(const CStatsPage &) = delete;

  // Makes the window as a child of parent with its list laid out from the
  // machine's GUI settings.
  bool Create(wxWindow *parent, ui_logic::UiServices *services);

  void OnEvent(int code, const md::md_class *cls, const void *record) override;

  const StatsPageKind &kind() const { return kind_; }
  // Null until Create.
  CListCtrlEx *list() const { return list_; }
  wxStaticText *text_line() const { return text_line_; }

 private:
  void Fill();

  StatsPageKind kind_;
  CBizProducerMain &machine_;
  const ReqDatResult &result_;
  CEventHub &hub_;
  const uint64_t &own_request_;
  std::function<void(const std::string &)> on_failure_;
  CListCtrlEx *list_ = nullptr;  // children: wx owns them
  wxStaticText *text_line_ = nullptr;
};

class CStatisticsDlg : public wxDialog, public CEventListener {
 public:
  // current_project is preselected: the name itself when listed, else the
  // first name it begins (letters without case), else item 0. hub: the
  // process's when null; result: the program's answer block when null.
  // Registers for codes 16 and 17.
  CStatisticsDlg(const std::string &current_project, const std::vector<std::string> &project_names,
                 wxWindow *parent, CBizProducerMain &machine, ui_logic::UiServices *services,
                 CEventHub *hub = nullptr, ReqDatResult *result = nullptr);
  ~CStatisticsDlg() override;
  CStatisticsDlg(const CStatisticsDlg &) = delete;
  CStatisticsDlg &operator=(const CStatisticsDlg &) = delete;

  void OnEvent(int code, const md::md_class *cls, const void *record) override;

  // ---- For tests, roads and the demo --------------------------------------------
  wxNotebook *notebook() const { return notebook_; }
  wxChoice *project_combo() const { return combo_; }
  wxButton *request_button() const { return request_button_; }
  wxButton *export_button() const { return export_button_; }
  wxStaticText *status_text() const { return status_text_; }
  // The pages in dialog order 132-138; the crash page (137) has no window.
  const std::vector<CStatsPage *> &pages() const { return pages_; }
  // The page of dialog id, null for none.
  CStatsPage *page(int dialog_id) const;
  // The request button's work, as a click does it.
  void OnRequest();

 private:
  void ShowFailure(const std::string &text);

  CBizProducerMain &machine_;
  CEventHub &hub_;
  ReqDatResult &result_;
  uint64_t request_ = 0;  // the number of the last request started here
  std::vector<std::string> names_;
  std::vector<CStatsPage *> pages_;
  std::unique_ptr<CStatsPage> crash_page_;  // never a window: not wx's to delete

  wxNotebook *notebook_ = nullptr;  // children: wx owns them
  wxChoice *combo_ = nullptr;
  wxButton *request_button_ = nullptr;
  wxButton *export_button_ = nullptr;
  wxStaticText *status_text_ = nullptr;
};

// Starts the request of a tab for project on a framework thread: codes 16,
// the tab's start, the call, its done (with a qzErr when the call failed),
// 17. First waits for an ended request's thread, which may still be posting
// its end, then delivers what hub has queued (the last request's codes
// among it). The new request's number (from 1), which becomes the current
// one; 0 when a request still runs or the thread did not start (nothing is
// posted then).
uint64_t StartStatsRequest(CBizProducerMain &machine, CEventHub &hub, ReqDatResult &result, int tab,
                           std::string project);
// The number of the request whose codes the hub delivers: the last one
// started, 0 before any. Codes posted while none was ever started (by a test
// or a bench on a hub of its own) match a dialog that started none.
uint64_t CurrentStatsRequest();
// Waits for the running request, if any. The main window calls it once the
// machine was asked to stop, so the request's call returns.
void JoinStatsRequest();

}  // namespace ui
