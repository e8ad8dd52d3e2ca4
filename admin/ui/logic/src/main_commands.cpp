/*
 * Maps main-window commands to machine calls and dialogs. MainCommands works only through the
 * MainMachine and MainDialogs interfaces: ProducerCommandMachine forwards each call to the
 * producer machine, and PendingDialogs logs that a dialog is not available. Commands that act on a
 * project read its name from the list selection through SelectedProject. Add, update and delete do
 * nothing unless project operations were ready at construction, and MenuItemEnabled gates
 * OnProjectMenu.
 */
#include "ui_logic/main_commands.h"

#include <algorithm>
#include <cstring>

#include "admin/producer_main.h"
#include "ui_logic/menu_ids.h"

namespace ui_logic {

std::optional<std::string> SelectedProject(const ListSelection &selection) {
  // No selection or no cell reader gives nullopt. The lowest selected row is used whatever order
  // the rows were picked in: rows {4, 2} read row 2.
  if (selection.rows.empty() || !selection.cell) return std::nullopt;
  const int first = *std::min_element(selection.rows.begin(), selection.rows.end());
  return selection.cell(first, kProjectColumn);
}

// ---- The producer machine ------------------------------------------------------

bool ProducerCommandMachine::IsLoggedIn() {
  return machine_.IsLoggedIn();
}

std::optional<QZProject> ProducerCommandMachine::FindProject(const std::string &name) {
  return machine_.FindProject(name.c_str());
}

std::vector<std::string> ProducerCommandMachine::ProjectNames() {
  std::vector<std::string> names;
  // The machine fills the vector through an out parameter.
  machine_.GetProjectNames(names);
  return names;
}

void ProducerCommandMachine::Login() {
  machine_.GuiCmdLogin();
}

void ProducerCommandMachine::LogOut() {
  machine_.LogOut();
}

void ProducerCommandMachine::AddProject() {
  machine_.AddProject();
}

void ProducerCommandMachine::UpdateOperation(const std::string &project) {
  machine_.UpdateOperation(project.c_str());
}

void ProducerCommandMachine::DeleteProject(const std::string &project) {
  machine_.DeleteProject(project.c_str());
}

// ---- Dialogs not built yet -------------------------------------------------------

void PendingDialogs::ShowStatistics(const std::string &project, const std::vector<std::string> &) {
  if (log_) log_->LogError("statistics dialog not available: project '%s'", project.c_str());
}

void PendingDialogs::ShowGrant(const QZProject &project) {
  if (log_) log_->LogError("grant dialog not available: project '%.64s'", project.project);
}

// ---- Commands ---------------------------------------------------------------------

MainCommands::MainCommands(MainMachine &machine, MainDialogs &dialogs, Display display,
                           bool project_operations_ready)
    : machine_(machine),
      dialogs_(dialogs),
      display_(std::move(display)),
      project_operations_ready_(project_operations_ready) {}

void MainCommands::OnLogin() {
  // One button toggles: log out when logged in, otherwise log in.
  if (machine_.IsLoggedIn()) {
    machine_.LogOut();
  } else {
    machine_.Login();
  }
}

void MainCommands::OnAddProject() {
  if (project_operations_ready_) machine_.AddProject();
}

void MainCommands::OnUpdate(const ListSelection &selection) {
  if (!project_operations_ready_) return;
  // Update runs even with nothing selected, passing an empty name, whereas a double click needs a
  // project.
  machine_.UpdateOperation(SelectedProject(selection).value_or(""));
}

void MainCommands::OnDoubleClick(const ListSelection &selection) {
  if (!project_operations_ready_) return;
  if (const std::optional<std::string> project = SelectedProject(selection)) {
    machine_.UpdateOperation(*project);
  }
}

void MainCommands::OnStatistics(const ListSelection &selection) {
  // Statistics opens whether or not project operations are ready, with an empty name when nothing
  // is selected.
  dialogs_.ShowStatistics(SelectedProject(selection).value_or(""), machine_.ProjectNames());
}

void MainCommands::OnGrant(const ListSelection &selection) {
  const std::optional<std::string> name = SelectedProject(selection);
  if (!name) return;
  // Grant opens only for a name the machine can find.
  if (const std::optional<QZProject> project = machine_.FindProject(*name)) {
    dialogs_.ShowGrant(*project);
  }
}

void MainCommands::OnDelete(const ListSelection &selection) {
  if (!project_operations_ready_) return;
  const std::optional<std::string> name = SelectedProject(selection);
  if (!name) return;
  const std::optional<QZProject> project = machine_.FindProject(*name);
  if (!project) return;
  // The name is re-read from the found record, bounded by the field's size, since the field may
  // fill it with no NUL.
  const std::string found(project->project, strnlen(project->project, sizeof project->project));
  // Deletion happens only after the user confirms.
  if (dialogs_.AskOkCancel(DeleteConfirmText(found, display_), kDeleteCaption)) {
    machine_.DeleteProject(found);
  }
}

bool MainCommands::MenuItemEnabled(int command, const ListSelection &selection) const {
  const bool selected = !selection.rows.empty();
  switch (command) {
    case kMenuUpdate:
      return selected && project_operations_ready_;
    case kMenuGrant:
    case kMenuStatistics:
      return selected;
    case kMenuDelete:
      // Delete is enabled without a selection; OnDelete then returns at its own selection check.
      return project_operations_ready_;
    default:
      return false;
  }
}

bool MainCommands::OnProjectMenu(int command, const ListSelection &selection) {
  // Disabled or unknown commands return false without acting.
  if (!MenuItemEnabled(command, selection)) return false;
  switch (command) {
    case kMenuUpdate:
      OnUpdate(selection);
      return true;
    case kMenuGrant:
      OnGrant(selection);
      return true;
    case kMenuStatistics:
      OnStatistics(selection);
      return true;
    case kMenuDelete:
      OnDelete(selection);
      return true;
    default:
      return false;
  }
}

}  // namespace ui_logic
