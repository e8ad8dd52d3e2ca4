/*
 * Lets code off the GUI thread ask the user questions. Each GuiUserPort method wraps the matching
 * call on answerer_ in a closure and hands it to bridge_.RunOnGui, together with the answer named
 * for a closing bridge. DialogUserPort is the GUI-thread side: it answers with modal dialogs and
 * message boxes, and opens project update dialogs modelessly. NewVersionCopy gives a closure its
 * own copy of a new-version notice and of everything the notice points to.
 */
#include "ui/gui_user_port.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/bizfa_base.h"
#include "ui/create_project_dlg.h"
#include "ui/login_dlg.h"
#include "ui/new_version_dlg.h"
#include "ui/select_project_dlg.h"
#include "ui/update_dlg.h"

namespace ui {

// The struct is copied first and then each block it points to, and afterwards the pointers are
// reset to this object's own storage. Because they point into its members, the object is shared by
// pointer and never copied.
NewVersionCopy::NewVersionCopy(const tvx_new_version &notice) : notice_(notice) {
  if (notice.modules && notice.module_count > 0)
    modules_.assign(notice.modules, notice.modules + notice.module_count);
  if (notice.feature_list) feature_list_ = notice.feature_list;
  if (notice.version_bind && notice.version_bind_size > 0) {
    const auto *bind = static_cast<const unsigned char *>(notice.version_bind);
    version_bind_.assign(bind, bind + notice.version_bind_size);
  }
  // Counts come from what was copied: a null modules pointer, or a count of 0 or below, gives a
  // null pointer and a count of 0.
  notice_.modules = modules_.empty() ? nullptr : modules_.data();
  notice_.module_count = static_cast<int>(modules_.size());
  // A present feature list stays present even when empty, because data() of an empty string still
  // points at its terminator.
  notice_.feature_list = notice.feature_list ? feature_list_.data() : nullptr;
  notice_.version_bind = version_bind_.empty() ? nullptr : version_bind_.data();
  notice_.version_bind_size = static_cast<int>(version_bind_.size());
}

LoginAnswer GuiUserPort::AskLogin(const QZLoginList &saved) {
  IAdminUserPort &answerer = answerer_;
  // The answerer is held by reference and the arguments by copy, so the closure keeps its own
  // data.
  std::function<LoginAnswer()> ask = [&answerer, saved] { return answerer.AskLogin(saved); };
  return bridge_.RunOnGui(std::move(ask), ClosingLoginAnswer());
}

int GuiUserPort::AskNewVersion(const tvx_new_version &notice) {
  IAdminUserPort &answerer = answerer_;
  // The shared_ptr lets every copy of the closure use one deep copy of the notice.
  auto copy = std::make_shared<const NewVersionCopy>(notice);
  std::function<int()> ask = [&answerer, copy] { return answerer.AskNewVersion(copy->notice()); };
  return bridge_.RunOnGui(std::move(ask), kClosingNewVersionAnswer);
}

int GuiUserPort::AskUpdateReady() {
  IAdminUserPort &answerer = answerer_;
  std::function<int()> ask = [&answerer] { return answerer.AskUpdateReady(); };
  return bridge_.RunOnGui(std::move(ask), kClosingUpdateReadyAnswer);
}

std::optional<qzCreateProject> GuiUserPort::AskCreateProject(const qzCreateProject &entries) {
  IAdminUserPort &answerer = answerer_;
  std::function<std::optional<qzCreateProject>()> ask = [&answerer, entries] {
    return answerer.AskCreateProject(entries);
  };
  return bridge_.RunOnGui(std::move(ask), std::optional<qzCreateProject>{});
}

std::optional<std::string> GuiUserPort::AskSelectProject(const std::vector<std::string> &projects,
                                                         const std::string &cur_project) {
  IAdminUserPort &answerer = answerer_;
  std::function<std::optional<std::string>()> ask = [&answerer, projects, cur_project] {
    return answerer.AskSelectProject(projects, cur_project);
  };
  return bridge_.RunOnGui(std::move(ask), std::optional<std::string>{});
}

void GuiUserPort::OpenProjectUpdate(const QZProject &project) {
  IAdminUserPort &answerer = answerer_;
  // The bridge carries results: the flag only says the dialog was asked for.
  std::function<bool()> open = [&answerer, project] {
    answerer.OpenProjectUpdate(project);
    return true;
  };
  bridge_.RunOnGui(std::move(open), false);
}

PortAnswer GuiUserPort::ShowMessage(const std::string &text, const std::string &caption,
                                    PortButtons buttons) {
  IAdminUserPort &answerer = answerer_;
  std::function<PortAnswer()> ask = [&answerer, text, caption, buttons] {
    return answerer.ShowMessage(text, caption, buttons);
  };
  return bridge_.RunOnGui(std::move(ask), kClosingMessageAnswer);
}

LoginAnswer DialogUserPort::AskLogin(const QZLoginList &saved) {
  // No parent: wx puts the modal dialog over the active window.
  CLoginDlg dialog(saved, nullptr, services_);
  const int result = dialog.ShowModal();
  // Answer gets the end code from ShowModal and turns it into the login answer.
  return dialog.Answer(result);
}

int DialogUserPort::AskNewVersion(const tvx_new_version &notice) {
  // No parent: wx puts the modal dialog over the active window. The notice's
  // data stays valid meanwhile: the asker waits for this answer.
  CNewVersionDlg dialog(&notice, nullptr);
  // Accepting the new version answers 0; any other end of the dialog answers 1.
  return CNewVersionDlg::Accepted(dialog.ShowModal()) ? 0 : 1;
}

int DialogUserPort::AskUpdateReady() {
  const ui_logic::BoxAnswer answer =
      services_.MessageBox("软件更新已就绪，请关闭程序，执行更新", "通知",
                           ui_logic::BoxButtons::kOkCancel, ui_logic::BoxIcon::kNone);
  // OK answers 0; Cancel or closing the box answers 1.
  return answer == ui_logic::BoxAnswer::kOk ? 0 : 1;
}

std::optional<qzCreateProject> DialogUserPort::AskCreateProject(const qzCreateProject &entries) {
  // No parent: wx puts the modal dialog over the active window.
  CCreateProjectDlg dialog(entries, nullptr, services_);
  // Only an OK end gives a request; any other end gives no value.
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  return *dialog.GetRequest();
}

std::optional<std::string> DialogUserPort::AskSelectProject(
    const std::vector<std::string> &projects, const std::string &cur_project) {
  CSelectProjectDlg dialog(projects, cur_project, nullptr);
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  return dialog.GetSelectedProject();
}

void DialogUserPort::OpenProjectUpdate(const QZProject &project) {
  // All three update pieces are needed to build the dialog; without any one of them the request is
  // logged and dropped.
  if (!update_machine_ || !update_window_ || !update_bridge_) {
    const std::string name(project.project, strnlen(project.project, sizeof project.project));
    LogError(("project update dialog not available: '" + name + "' not opened").c_str());
    return;
  }
  // Modeless: it destroys itself when closed, and wx deletes it.
  auto *dialog =
      new CProjectUpdateDlg(project, update_window_, *update_machine_, services_, *update_bridge_);
  dialog->CentreOnParent();
  dialog->Show();
}

PortAnswer DialogUserPort::ShowMessage(const std::string &text, const std::string &caption,
                                       PortButtons buttons) {
  // The table is indexed by the PortButtons value, so entry n is the box buttons for PortButtons
  // value n.
  static constexpr ui_logic::BoxButtons kButtons[] = {
      ui_logic::BoxButtons::kOk, ui_logic::BoxButtons::kOkCancel, ui_logic::BoxButtons::kYesNo,
      ui_logic::BoxButtons::kYesNoCancel};
  const ui_logic::BoxAnswer answer = services_.MessageBox(
      text, caption, kButtons[static_cast<int>(buttons)], ui_logic::BoxIcon::kNone);
  switch (answer) {
    case ui_logic::BoxAnswer::kOk:
      return PortAnswer::kOk;
    case ui_logic::BoxAnswer::kYes:
      return PortAnswer::kYes;
    case ui_logic::BoxAnswer::kNo:
      return PortAnswer::kNo;
    case ui_logic::BoxAnswer::kCancel:
      break;
  }
  return PortAnswer::kCancel;
}

void DialogUserPort::LogError(const char *text) {
  if (log_) {
    // The text goes in as the argument to "%s", so a percent sign in a project name is printed and
    // not read as a format.
    log_->LogError("%s", text);
  } else {
    std::fprintf(stderr, "%s\n", text);
  }
}

}  // namespace ui
