// What the producer machine and the service library's callback ask the user.
// The machine never touches a window: every question goes through this port,
// which the window layer implements with its GUI-thread bridge, and tests and
// the display-free driver implement from a script.
//
// Calls come on the asking thread (a machine run or a library thread) and
// block until the user answers. The data handed in is a copy or lives until
// the call returns; an implementation never calls back into the machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "md_packages/qz_admin.h"
#include "md_packages/qz_protocol.h"

struct tvx_new_version;

// The login dialog's outcome.
struct LoginAnswer {
  enum Kind : int {
    kCancel = 0,    // any result but OK
    kLogin = 1,     // the login input: login, password and both flags
    kRegister = 2,  // the registration branch: a new account and its password
  };
  Kind kind = kCancel;
  std::string login;
  std::string password;
  bool b_save_pw = false;     // kLogin only
  bool b_auto_login = false;  // kLogin only
};

// A message box's buttons, and the one the user pressed (kCancel also when
// the box was closed otherwise).
enum class PortButtons { kOk, kOkCancel, kYesNo, kYesNoCancel };
enum class PortAnswer { kOk, kCancel, kYes, kNo };

class IAdminUserPort {
 public:
  virtual ~IAdminUserPort() = default;
  // The login dialog over a copy of the saved logins.
  virtual LoginAnswer AskLogin(const QZLoginList &saved) = 0;
  // The new-version notice (the library's event 66): 0 accepts, 1 rejects.
  virtual int AskNewVersion(const tvx_new_version &notice) = 0;
  // "软件更新已就绪，请关闭程序，执行更新" (event 69): 0 for OK, 1 otherwise.
  virtual int AskUpdateReady() = 0;
  // The project creation dialog over a copy of the entries so far: the
  // request on OK, nothing on any other result.
  virtual std::optional<qzCreateProject> AskCreateProject(const qzCreateProject &entries) = 0;
  // The project selection dialog over the user's project names with
  // cur_project preselected: the chosen name on OK, nothing otherwise.
  virtual std::optional<std::string> AskSelectProject(const std::vector<std::string> &projects,
                                                      const std::string &cur_project) = 0;
  // Opens the modeless project update dialog over a copy of the project and
  // returns at once.
  virtual void OpenProjectUpdate(const QZProject &project) = 0;
  // A modal message box: the button pressed.
  virtual PortAnswer ShowMessage(const std::string &text, const std::string &caption,
                                 PortButtons buttons) = 0;
};
