// The user port's window side. The machine and the service library ask on
// their own threads; GuiUserPort carries each question through the
// GUI-thread bridge to an answerer that runs on the GUI thread
// (DialogUserPort in the program, a scripted port in tests). While or after
// the main window closes, questions get the closing answers: the ones the
// core gives when there is no port at all.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/user_port.h"
#include "tovix.h"
#include "ui/gui_bridge.h"
#include "ui_logic/ui_services.h"

class CBizFASaveAct;
class CBizProducerMain;
class wxWindow;

namespace ui {

// The answers nobody gave: the login cancelled, the new version accepted
// (the library's default), the update not ready.
inline LoginAnswer ClosingLoginAnswer() {
  return LoginAnswer{};
}
inline constexpr int kClosingNewVersionAnswer = 0;
inline constexpr int kClosingUpdateReadyAnswer = 1;
// The project questions' closing answers: creation and selection cancelled,
// no update dialog opened, the message box's cancel button.
inline constexpr PortAnswer kClosingMessageAnswer = PortAnswer::kCancel;

// A new-version notice with its own copies of the library's data, which the
// library frees as soon as the asking call returns: a dialog still open on
// the GUI thread after a close released the asker keeps reading this.
class NewVersionCopy {
 public:
  explicit NewVersionCopy(const tvx_new_version &notice);
  NewVersionCopy(const NewVersionCopy &) = delete;
  NewVersionCopy &operator=(const NewVersionCopy &) = delete;
  // Points into this object.
  const tvx_new_version &notice() const { return notice_; }

 private:
  tvx_new_version notice_{};
  std::vector<tvx_module_item> modules_;
  std::string feature_list_;
  std::vector<unsigned char> version_bind_;
};

class GuiUserPort : public IAdminUserPort {
 public:
  // Both outlive the port; answerer is called on the GUI thread only.
  GuiUserPort(GuiBridge &bridge, IAdminUserPort &answerer) : bridge_(bridge), answerer_(answerer) {}

  LoginAnswer AskLogin(const QZLoginList &saved) override;
  int AskNewVersion(const tvx_new_version &notice) override;
  int AskUpdateReady() override;
  std::optional<qzCreateProject> AskCreateProject(const qzCreateProject &entries) override;
  std::optional<std::string> AskSelectProject(const std::vector<std::string> &projects,
                                              const std::string &cur_project) override;
  void OpenProjectUpdate(const QZProject &project) override;
  PortAnswer ShowMessage(const std::string &text, const std::string &caption,
                         PortButtons buttons) override;

 private:
  GuiBridge &bridge_;
  IAdminUserPort &answerer_;
};

// The program's answerer, on the GUI thread. The login question opens the
// login dialog, the project creation and selection questions their dialogs
// and the new-version notice its dialog; the update-ready notice and the
// machine's messages are message boxes; the project update opens its
// modeless dialog over the main window.
class DialogUserPort : public IAdminUserPort {
 public:
  // services outlives the port. log: the machine whose LogError gets the
  // error lines; null writes them to standard error.
  DialogUserPort(ui_logic::UiServices &services, CBizFASaveAct *log)
      : services_(services), log_(log) {}
  // The machine exists only once the port it asks through is set: the window
  // hands its log over after the start. GUI thread.
  void SetLog(CBizFASaveAct *log) { log_ = log; }
  // Where the project update dialog opens: over window, working through
  // machine, its menus stopped by bridge's close (all three outlive the
  // dialogs). Until it is set the update question gets the closing answer
  // and an error-log line. GUI thread.
  void SetUpdateContext(CBizProducerMain *machine, wxWindow *window, const GuiBridge *bridge) {
    update_machine_ = machine;
    update_window_ = window;
    update_bridge_ = bridge;
  }

  LoginAnswer AskLogin(const QZLoginList &saved) override;
  // The notice's dialog: 0 when its button accepted the version, 1 when it
  // was closed otherwise.
  int AskNewVersion(const tvx_new_version &notice) override;
  // "软件更新已就绪，请关闭程序，执行更新" with OK and Cancel: 0 for OK, else 1.
  int AskUpdateReady() override;
  // The creation dialog over a copy of entries: the edited copy on OK.
  std::optional<qzCreateProject> AskCreateProject(const qzCreateProject &entries) override;
  // The selection dialog: the chosen name on OK, empty when none was
  // selected; nothing when cancelled.
  std::optional<std::string> AskSelectProject(const std::vector<std::string> &projects,
                                              const std::string &cur_project) override;
  void OpenProjectUpdate(const QZProject &project) override;
  // A message box through the services, without an icon.
  PortAnswer ShowMessage(const std::string &text, const std::string &caption,
                         PortButtons buttons) override;

 private:
  void LogError(const char *text);

  ui_logic::UiServices &services_;
  CBizFASaveAct *log_;
  CBizProducerMain *update_machine_ = nullptr;
  wxWindow *update_window_ = nullptr;
  const GuiBridge *update_bridge_ = nullptr;
};

}  // namespace ui
