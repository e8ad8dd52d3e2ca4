// The administration program's main window: the project list and the log
// list laid out from the GUI file, the login, project, update and statistics
// buttons, the two links and the project list's menu. It starts the producer
// machine, mirrors the event hub (title, login button, projects, log rows)
// and ends the machine in order when it closes.
//
// Buttons and menus reach the machine only through its entry operations
// (MainCommands); the machine reaches the window only through the hub (a
// queued wx event) and through the user port (the GUI-thread bridge). The
// GUI thread never waits on the machine, except while the window closes.
//
// The close, once begun, is never taken back: the bridge is closed first (so
// every question from then on gets its closing answer at once), the open
// dialogs are ended, and the machine is ended only once the GUI thread is
// back from everything that may still use it: a command of this window, a
// run of the machine on this thread, a dialog's modal loop, a popup menu's
// loop (taken down when the close begins). Until then the end waits,
// looking again every few milliseconds.
//
// GUI thread only, like every window.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/grid.h>
#include <wx/timer.h>

#include <memory>
#include <string>
#include <vector>

#include "admin/admin_startup.h"
#include "admin/event_hub.h"
#include "platform/thread.h"
#include "ui/gui_bridge.h"
#include "ui/gui_user_port.h"
#include "ui/hub_notifier.h"
#include "ui/modal_dialogs.h"
#include "ui_logic/main_commands.h"
#include "ui_logic/main_view.h"
#include "ui_logic/ui_services.h"

class CBizProducerMain;
class CHyperLink;
class CListCtrlEx;
struct QZListCtrl;
struct StrovaQuickAccess;

namespace ui {

inline constexpr int kMainDialogId = 102;
// The project list menu's About entry (GTK windows have no system menu).
inline constexpr const char *kAboutEntryText = "关于 wmq producer(&A)...";
inline constexpr const char *kProjectLayoutName = "main project";
inline constexpr const char *kLogLayoutName = "main log";
// The start-up thread's name in the framework's thread registry.
inline constexpr const char *kStartupThreadName = "producer start-up";

// The log list's listener: one row at the top for each hub code 2 to 32.
class CLogListener : public CEventListener {
 public:
  // Registers itself for codes 2 to 32; quick gives the framework clock.
  CLogListener(CListCtrlEx &list, const StrovaQuickAccess *quick, CEventHub &hub);
  ~CLogListener() override;
  CLogListener(const CLogListener &) = delete;
  CLogListener &operator=(const CLogListener &) = delete;

  void OnEvent(int code, const md::md_class *cls, const void *record) override;

 private:
  CListCtrlEx &list_;
  const StrovaQuickAccess *quick_;
  CEventHub &hub_;
};

class CProducerDlg : public wxDialog, public CEventListener {
 public:
  struct Options {
    // Boxes and addresses; null: wx boxes over this window and xdg-open.
    ui_logic::UiServices *services = nullptr;
    // Answers the machine's questions on the GUI thread; null: the program's
    // dialogs (DialogUserPort).
    IAdminUserPort *answerer = nullptr;
    // The folder of libsv.so; empty: the program's own folder.
    std::string framework_folder;
  };

  // Registers the window with the hub; the window is not shown.
  explicit CProducerDlg(Options options);
  ~CProducerDlg() override;

  // The start: the machine made and started, the lists laid out, the start-up
  // thread armed, the log listener and the hub target set, code 1 posted.
  // False when the start failed: the reason was shown (or written to standard
  // error where the user can do nothing about it), the machine ended, and the
  // program ends with status 255. The caller shows the window after true.
  bool Init();

  // A close as by the close box (from signals and tests): refused while a
  // version is being submitted; else the close begins (see above), open
  // popup menus are taken down and open modal dialogs are ended with cancel.
  void RequestClose();

  // Hub listener (codes 1-9, 11, 12, 32).
  void OnEvent(int code, const md::md_class *cls, const void *record) override;

  // ---- For tests --------------------------------------------------------------
  CBizProducerMain *machine() const { return machine_; }
  const ui_logic::MainWindowState &state() const { return state_; }
  CListCtrlEx *project_list() const { return project_list_; }
  CListCtrlEx *log_list() const { return log_list_; }
  wxButton *login_button() const { return login_button_; }
  GuiBridge &bridge() { return bridge_; }
  // The start-up thread was started (it runs once).
  bool startup_thread_started() const { return static_cast<bool>(startup_thread_); }
  // The project list's menu as it would pop up for the current selection
  // (owned by the caller), and running one of its items as a click does.
  std::unique_ptr<wxMenu> MakeProjectMenu();
  void RunMenuItem(int wx_id);
  // True once the orderly end ran (the window is being destroyed).
  bool ended() const { return ended_; }
  // True once a close began (it waits, or ran).
  bool closing() const { return closing_; }

 private:
  void BuildControls();
  void ApplyState(const ui_logic::MainWindowState &state);
  void FillProjectList(const std::vector<QZProject> &projects);
  bool ApplyLayout(CListCtrlEx *list, const char *name);
  void ShowStartupFailure(const AdminStartup &start);
  ui_logic::ListSelection Selection() const;

  void OnStartupTimer(wxTimerEvent &event);
  void OnButton(wxCommandEvent &event);
  void OnProjectDoubleClick(wxGridEvent &event);
  void OnProjectRightClick(wxGridEvent &event);
  void OnProjectRightDoubleClick(wxGridEvent &event);
  void OnMenu(wxCommandEvent &event);
  void OnCharHook(wxKeyEvent &event);
  void OnClose(wxCloseEvent &event);
  void ShowAbout();
  // The close begins: false (nothing done) while a version is being
  // submitted, unless it already began.
  bool BeginClose();
  // Ends the machine and the window, or, while the GUI thread is not back
  // from what may still use the machine, ends the dialogs opened meanwhile
  // and looks again later.
  void ContinueClose();
  bool GuiThreadBusy();
  // The orderly end: stop requested, questions released, start-up thread
  // joined, hub target cleared, machine ended.
  void EndMachine();

  // The window's side of the commands: the delete question, the grant
  // dialog and the statistics dialog (over the window) through the services.
  class CommandDialogs : public ui_logic::PendingDialogs {
   public:
    CommandDialogs(ui_logic::UiServices &services, CBizProducerMain &machine, wxWindow *window);
    bool AskOkCancel(const std::string &text, const char *caption) override;
    void ShowGrant(const QZProject &project) override;
    void ShowStatistics(const std::string &project, const std::vector<std::string> &names) override;

   private:
    ui_logic::UiServices &services_;
    CBizProducerMain &machine_;
    wxWindow *window_;
  };

  Options options_;
  std::unique_ptr<ui_logic::UiServices> own_services_;
  ui_logic::UiServices *services_;
  std::unique_ptr<DialogUserPort> own_answerer_;
  GuiBridge bridge_;
  std::unique_ptr<GuiUserPort> port_;
  HubNotifier notifier_;
  CEventHub &hub_;

  AdminStartup start_;
  CBizProducerMain *machine_ = nullptr;  // owns itself; ended by EndMachine
  std::unique_ptr<ui_logic::ProducerCommandMachine> command_machine_;
  std::unique_ptr<CommandDialogs> command_dialogs_;
  std::unique_ptr<ui_logic::MainCommands> commands_;
  std::unique_ptr<CLogListener> log_listener_;
  ui_logic::MainWindowState state_;
  std::string caption_;

  wxTimer startup_timer_;
  plat::Thread startup_thread_;
  bool ended_ = false;

  ModalDialogs modal_dialogs_;
  wxTimer close_timer_;       // a close waiting for the GUI thread looks again
  int commands_running_ = 0;  // window commands on the GUI thread's stack
  bool closing_ = false;
  bool destroyed_ = false;  // Destroy() was called

  CListCtrlEx *project_list_ = nullptr;  // children: wx owns them
  CListCtrlEx *log_list_ = nullptr;
  wxButton *login_button_ = nullptr;
  wxButton *project_button_ = nullptr;
  wxButton *update_button_ = nullptr;
  wxButton *statistics_button_ = nullptr;
  CHyperLink *home_link_ = nullptr;
  CHyperLink *tutorial_link_ = nullptr;
};

}  // namespace ui
