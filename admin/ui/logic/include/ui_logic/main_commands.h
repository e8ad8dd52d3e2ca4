// The main window's buttons, project list menu and double click, without a
// display. Each command reads what it needs (the login state, the first
// selected row's "project" cell, the user's projects) and ends in exactly one
// call: an entry operation of the machine, or a dialog. The window hands in
// the machine side (ProducerCommandMachine in the program) and the dialog side
// (its message boxes and dialogs); tests hand in recording fakes.
//
// The machine's entry operations never wait on the GUI thread: a busy machine
// posts nothing, and the command does nothing more.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "md_packages/qz_admin.h"
#include "ui_logic/main_view.h"

class CBizProducerMain;
class CBizFASaveAct;

namespace ui_logic {

// The project list's selection: the selected rows in any order, and the text
// of a cell by row and column name.
struct ListSelection {
  std::vector<int> rows;
  std::function<std::string(int row, const char *column)> cell;
};

// The "project" cell of the first (lowest) selected row; none without one.
std::optional<std::string> SelectedProject(const ListSelection &selection);

// What the commands ask of and post to the machine.
class MainMachine {
 public:
  virtual ~MainMachine() = default;
  virtual bool IsLoggedIn() = 0;
  // A copy of the user's project of that name; none when absent.
  virtual std::optional<QZProject> FindProject(const std::string &name) = 0;
  virtual std::vector<std::string> ProjectNames() = 0;
  virtual void Login() = 0;
  virtual void LogOut() = 0;
  virtual void AddProject() = 0;
  // An empty project lets the machine ask for one.
  virtual void UpdateOperation(const std::string &project) = 0;
  virtual void DeleteProject(const std::string &project) = 0;
};

// The window side: the question box and the dialogs the commands open.
class MainDialogs {
 public:
  virtual ~MainDialogs() = default;
  // True when the user answers OK.
  virtual bool AskOkCancel(const std::string &text, const char *caption) = 0;
  // project is "" without a selected row; names are the user's projects.
  virtual void ShowStatistics(const std::string &project,
                              const std::vector<std::string> &names) = 0;
  virtual void ShowGrant(const QZProject &project) = 0;
};

// The machine side over the producer machine.
class ProducerCommandMachine : public MainMachine {
 public:
  explicit ProducerCommandMachine(CBizProducerMain &machine) : machine_(machine) {}
  bool IsLoggedIn() override;
  std::optional<QZProject> FindProject(const std::string &name) override;
  std::vector<std::string> ProjectNames() override;
  void Login() override;
  void LogOut() override;
  void AddProject() override;
  void UpdateOperation(const std::string &project) override;
  void DeleteProject(const std::string &project) override;

 private:
  CBizProducerMain &machine_;
};

// Dialogs a window does not give (a display-free caller has none)
// write one line to the machine's error log and open nothing. The window's
// dialog side derives from this and gives the question box and the dialogs
// it has.
class PendingDialogs : public MainDialogs {
 public:
  explicit PendingDialogs(CBizFASaveAct *log) : log_(log) {}
  void ShowStatistics(const std::string &project, const std::vector<std::string> &names) override;
  void ShowGrant(const QZProject &project) override;

 private:
  CBizFASaveAct *log_;
};

class MainCommands {
 public:
  using Display = std::function<std::string(std::string_view)>;

  // display turns a raw name into the text the delete box shows.
  MainCommands(MainMachine &machine, MainDialogs &dialogs, Display display,
               bool project_operations_ready = kProjectOperationsReady);

  void OnLogin();                                      // 1013: log in or out by the login state
  void OnAddProject();                                 // 1015
  void OnUpdate(const ListSelection &selection);       // 1016 and menu 32779
  void OnDoubleClick(const ListSelection &selection);  // on the project list
  void OnStatistics(const ListSelection &selection);   // 1037 and menu 32781
  void OnGrant(const ListSelection &selection);        // menu 32780
  void OnDelete(const ListSelection &selection);       // menu 32782, after the box

  // Whether an item of the project list menu is enabled for the selection:
  // without a selected row only delete is; the project operations (update,
  // delete) only once they are ready.
  bool MenuItemEnabled(int command, const ListSelection &selection) const;
  // Runs the command of an enabled item of the project list menu; false for
  // a greyed or unknown one.
  bool OnProjectMenu(int command, const ListSelection &selection);

 private:
  MainMachine &machine_;
  MainDialogs &dialogs_;
  Display display_;
  bool project_operations_ready_;
};

}  // namespace ui_logic
