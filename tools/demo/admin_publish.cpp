// tvx-admin-publish PROJECT FOLDER VERSION FEATURES OUT.png [--limit SECONDS]
//
// The demo's publishing act inside the administration program: its main
// window over the real machine in this process (the working folder holds
// config/ with a saved automatic login; libsv.so lies beside this file), the
// project's update dialog opened from the main window's "升级管理" button.
// The local files of FOLDER that are not yet rows are imported through the
// dialog's menu, step 1 compares, the dialog is saved as OUT.png, each row's
// module and mark are printed, the missing rows are deleted, step 2 submits
// VERSION with FEATURES (the progress texts printed) and step 3 grants the
// version to every program (the warning answered OK). Boxes are printed and
// answered as a user going ahead would. Exit 0 when every step did what it
// should, 1 with the reason otherwise. The act's own lines start with
// "publish| "; the machine's trace shares standard output. A demo tool, not a product.
#include <wx/app.h>
#include <wx/button.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "admin/event_hub.h"
#include "admin/producer_main.h"
#include "gui/gui_harness.h"
#include "ui/grant_dlg.h"
#include "ui/list_ctrl_ex.h"
#include "ui/producer_dlg.h"
#include "ui/update_dlg.h"
#include "ui_logic/grant_pattern.h"
#include "ui_logic/main_view.h"
#include "ui_logic/menu_ids.h"
#include "ui_logic/module_compare.h"
#include "ui_logic/module_select.h"
#include "ui_logic/submit_flow.h"
#include "ui_logic/ui_services.h"
#include "window_act.h"

namespace {

using namespace std::chrono_literals;
using ui_logic::BoxAnswer;
using ui_logic::ModuleMark;

// The act's lines, apart from what the machine writes to standard output.
constexpr const char *kLinePrefix = "publish| ";

void Say(const std::string &line) {
  demo::PrintLine(kLinePrefix, line);
}

// What the user would answer, without a screen to answer on: every box is
// printed and confirmed, the pickers give what the act queued, and the grant
// dialog is the program's own with "all programs" chosen and OK pressed.
class DemoServices : public ui_logic::UiServices {
 public:
  BoxAnswer MessageBox(const std::string &text, const std::string &caption,
                       ui_logic::BoxButtons buttons, ui_logic::BoxIcon) override {
    std::string shown = text;
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    Say("  box \"" + caption + "\": " + shown);
    return buttons == ui_logic::BoxButtons::kYesNo || buttons == ui_logic::BoxButtons::kYesNoCancel
               ? BoxAnswer::kYes
               : BoxAnswer::kOk;
  }
  void OpenAddress(const std::string &address) override { Say("  address: " + address); }
  ui_logic::FilePickResult PickFiles(const ui_logic::FilePick &) override {
    ui_logic::FilePickResult result;
    result.paths = std::move(next_files);
    next_files.clear();
    if (!result.paths.empty())
      result.folder = std::filesystem::path(result.paths.front()).parent_path().string();
    return result;
  }
  std::string PickFolder(const std::string &, const std::string &) override { return {}; }
  std::optional<std::string> GrantAutoUpdate(CBizProducerMain &machine, const QZProject &project,
                                             wxWindow *parent) override {
    ui::CAutoUpdateToPrgDlg dialog(project, parent, machine, *this);
    // Runs inside the dialog's modal run.
    wxTheApp->CallAfter([&dialog] {
      auto *all =
          dynamic_cast<wxRadioButton *>(wxWindow::FindWindowById(ui::kGrantAllRadio, &dialog));
      if (!all) {
        dialog.EndModal(wxID_CANCEL);
        return;
      }
      all->SetValue(true);
      wxCommandEvent chosen(wxEVT_RADIOBUTTON, ui::kGrantAllRadio);
      chosen.SetEventObject(all);
      chosen.SetInt(1);
      all->GetEventHandler()->ProcessEvent(chosen);
      // A refused grant (or no OK button) leaves the dialog open.
      demo::Press(wxWindow::FindWindowById(wxID_OK, &dialog));
      if (dialog.IsModal()) dialog.EndModal(wxID_CANCEL);
    });
    if (dialog.ShowModal() != wxID_OK) return std::nullopt;
    return dialog.GetRegAllow();
  }

  std::vector<std::string> next_files;
};

// The submit's progress texts as the hub carries them, and its end.
class SubmitWatch : public CEventListener {
 public:
  SubmitWatch() { CEventHub::Instance().Register(this, {EVT_SUBMIT_PROGRESS, EVT_SUBMIT_DONE}); }
  ~SubmitWatch() override { CEventHub::Instance().UnregisterAll(this); }
  SubmitWatch(const SubmitWatch &) = delete;
  SubmitWatch &operator=(const SubmitWatch &) = delete;
  void OnEvent(int code, const md::md_class *cls, const void *record) override {
    if (code == EVT_SUBMIT_DONE) {
      done = true;
    } else if (cls == &md::class_of<msgPrgPtNofity>() && record) {
      const auto &progress = *static_cast<const msgPrgPtNofity *>(record);
      Say("  [" + std::to_string(progress.prg_pt) + "/" + std::to_string(progress.prg_total) +
          "] " + progress.msg);
    }
  }
  bool done = false;
};

std::string MarkName(const std::string &text) {
  const std::pair<ModuleMark, const char *> names[] = {{ModuleMark::kNew, "new"},
                                                       {ModuleMark::kUpdate, "changed"},
                                                       {ModuleMark::kMissing, "missing"}};
  for (const auto &[mark, name] : names)
    if (text == ui_logic::MarkText(mark)) return text + " (" + name + ")";
  return text.empty() ? "(unchanged)" : text;
}

class PublishApp : public demo::WindowActApp {
 public:
  PublishApp() : WindowActApp("tvx-admin-publish", kLinePrefix) {}

 private:
  bool Start() override {
    std::optional<demo::ActArguments> args = demo::ParseActArguments(argc, argv, 5);
    if (!args) {
      std::fprintf(stderr,
                   "usage: tvx-admin-publish PROJECT FOLDER VERSION FEATURES OUT.png "
                   "[--limit SECONDS]\n");
      return false;
    }
    project_ = args->words[0];
    folder_ = args->words[1];
    version_ = args->words[2];
    features_ = args->words[3];
    png_ = args->words[4];
    limit_ = args->limit;
    return true;
  }
  ui_logic::UiServices &Services() override { return services_; }

  int Row(const std::string &module) const {
    CListCtrlEx *list = dialog_->list();
    for (int row = 0; row < list->RowCount(); ++row)
      if (list->GetCellText(row, ui_logic::kModuleColumn) == module) return row;
    return -1;
  }

  bool RunModuleMenu(int command) {
    const std::optional<int> id = ui_logic::MenuWxId(ui_logic::kModuleOperationMenu, command);
    if (!id) return false;
    dialog_->RunMenuItem(*id);
    return true;
  }

  // The act's steps; the reason of the first that failed, "" when all did.
  std::string Script() override {
    // The row selected, then "升级管理", as a user opens the dialog.
    if (std::string failure = SelectListedProject(project_); !failure.empty()) return failure;
    if (!demo::Press(wxWindow::FindWindowById(ui_logic::kUpdateButton, window_)))
      return "the main window has no update button";
    if (!Wait([&] {
          for (wxWindow *window : wxTopLevelWindows)
            if (auto *found = dynamic_cast<ui::CProjectUpdateDlg *>(window)) dialog_ = found;
          return dialog_ && dialog_->IsShownOnScreen();
        }))
      return "the update dialog did not open" + Within();
    Say("the update dialog of " + project_ + " is open with " +
        std::to_string(dialog_->list()->RowCount()) + " rows of the server's version");

    // The local files no row holds yet come in by "导入文件".
    std::vector<std::string> rows_paths;
    for (const ui_logic::ModuleRow &row : dialog_->Rows()) rows_paths.push_back(row.path_local);
    std::vector<std::string> added;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder_, error), end; !error && it != end;
         it.increment(error)) {
      const std::string path = it->path().string();
      if (it->is_regular_file() &&
          std::find(rows_paths.begin(), rows_paths.end(), path) == rows_paths.end())
        added.push_back(path);
    }
    if (error) return "cannot read " + folder_ + ": " + error.message();
    std::sort(added.begin(), added.end());
    if (!added.empty()) {
      services_.next_files = added;
      if (!RunModuleMenu(ui_logic::kMenuImportFiles)) return "no import command";
      for (const std::string &path : added) {
        const std::string name = std::filesystem::path(path).filename().string();
        if (Row(name) < 0) return "the new file " + path + " did not become a row";
        Say("imported the new file " + name);
      }
    }

    // Step 1, and the dialog as it shows the marks.
    if (!demo::Press(dialog_->button(ui::kUpdateCompareButton)))
      return "the dialog has no compare button";
    dialog_->Raise();
    guitest::PumpFor(300ms);
    if (!guitest::Snap(dialog_, png_)) return "cannot save the dialog as " + png_;
    Say("step 1 done; the dialog saved as");
    Say("  " + png_);
    Say("the rows (module, mark):");
    CListCtrlEx *list = dialog_->list();
    std::vector<std::string> missing;
    for (int row = 0; row < list->RowCount(); ++row) {
      const std::string module = list->GetCellText(row, ui_logic::kModuleColumn);
      const std::string mark = list->GetCellText(row, ui::kStatusColumn);
      Say("  " + module + "  " + MarkName(mark));
      if (mark == ui_logic::MarkText(ModuleMark::kMissing)) missing.push_back(module);
    }

    // The missing rows go by "删除".
    if (!missing.empty()) {
      list->ClearSelection();
      for (const std::string &module : missing) list->SelectRow(Row(module), true);
      if (!RunModuleMenu(ui_logic::kMenuDeleteRows)) return "no delete command";
      for (const std::string &module : missing) {
        if (Row(module) >= 0) return "the missing row " + module + " was not deleted";
        Say("deleted the missing row " + module);
      }
    }

    // Step 2.
    auto *version =
        dynamic_cast<wxTextCtrl *>(wxWindow::FindWindowById(ui::kUpdateVersionEdit, dialog_));
    auto *features =
        dynamic_cast<wxTextCtrl *>(wxWindow::FindWindowById(ui::kUpdateFeatureEdit, dialog_));
    if (!version || !features) return "the dialog has no version or feature edit";
    version->SetValue(wxString::FromUTF8(version_));
    features->SetValue(wxString::FromUTF8(features_));
    Say("step 2: submitting version " + version_ + " (\"" + features_ + "\"), progress:");
    {
      SubmitWatch watch;
      if (!demo::Press(dialog_->button(ui::kUpdateSubmitButton)))
        return "the dialog has no submit button";
      // A refused start showed its box and left nothing running.
      if (!ui_logic::SubmitFlow::Submitting()) return "the submit did not start";
      if (!Wait([&] { return watch.done || !dialog_; })) return "the submit did not end" + Within();
      // The dialog takes the end from the hub as well.
      guitest::PumpFor(100ms);
    }
    if (!dialog_) return "the update dialog closed during the submit";
    const std::string label = dialog_->progress_label()->GetLabel().utf8_string();
    if (dialog_->not_submitted()) return "the submit failed: " + label;
    Say("  the dialog shows: " + label);

    // Step 3: every program.
    Say("step 3: granting version " + version_ + " to all programs");
    if (!demo::Press(dialog_->button(ui::kUpdateGrantButton)))
      return "the dialog has no grant button";
    if (!dialog_) return "the update dialog closed during the grant";
    const std::string granted = dialog_->project().reg_open_to;
    if (granted != ui_logic::kGrantAllPattern)
      return "the grant did not reach every program (open to '" + granted + "')";
    Say("  granted: open to '" + granted + "'");
    return "";
  }

  void CloseDialogs() override {
    if (dialog_) dialog_->Destroy();
  }

  std::string project_;
  std::string folder_;
  std::string version_;
  std::string features_;
  std::string png_;
  DemoServices services_;
  wxWeakRef<ui::CProjectUpdateDlg> dialog_;
};

}  // namespace

wxIMPLEMENT_APP(PublishApp);
