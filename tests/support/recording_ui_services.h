// UiServices for tests: every call is recorded in order; boxes give the
// answers queued in answers (kCancel once they run out) and nothing is opened.
// Pickers give the answers queued in file_answers and folder_answers, and
// are cancelled once those run out.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ui_logic/ui_services.h"

namespace testsupport {

class RecordingUiServices : public ui_logic::UiServices {
 public:
  struct Box {
    std::string text;
    std::string caption;
    ui_logic::BoxButtons buttons;
    ui_logic::BoxIcon icon;
  };

  ui_logic::BoxAnswer MessageBox(const std::string &text, const std::string &caption,
                                 ui_logic::BoxButtons buttons, ui_logic::BoxIcon icon) override {
    boxes.push_back({text, caption, buttons, icon});
    calls.push_back("box: " + text);
    if (answers.empty()) return ui_logic::BoxAnswer::kCancel;
    const ui_logic::BoxAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  }

  void OpenAddress(const std::string &address) override {
    opened.push_back(address);
    calls.push_back("open: " + address);
  }

  ui_logic::FilePickResult PickFiles(const ui_logic::FilePick &pick) override {
    file_picks.push_back(pick);
    calls.push_back("pick files: " + pick.initial_folder);
    if (file_answers.empty()) return {};
    ui_logic::FilePickResult answer = file_answers.front();
    file_answers.pop_front();
    return answer;
  }

  std::string PickFolder(const std::string &start, const std::string &title) override {
    folder_picks.push_back({start, title});
    calls.push_back("pick folder: " + start);
    if (folder_answers.empty()) return {};
    std::string answer = folder_answers.front();
    folder_answers.pop_front();
    return answer;
  }

  struct FolderPick {
    std::string start;
    std::string title;
  };

  // The grant dialog is not shown: the call is recorded and the next of
  // grant_answers given (none once they run out).
  struct Grant {
    QZProject project;
    CBizProducerMain *machine;
    wxWindow *parent;
  };
  std::optional<std::string> GrantAutoUpdate(CBizProducerMain &machine, const QZProject &project,
                                             wxWindow *parent) override {
    grants.push_back({project, &machine, parent});
    calls.push_back(std::string("grant: ") + project.project);
    if (grant_answers.empty()) return std::nullopt;
    std::optional<std::string> answer = grant_answers.front();
    grant_answers.pop_front();
    return answer;
  }
  struct Statistics {
    std::string project;
    std::vector<std::string> names;
    CBizProducerMain *machine;
    wxWindow *parent;
  };
  void ShowStatistics(CBizProducerMain &machine, const std::string &project,
                      const std::vector<std::string> &names, wxWindow *parent) override {
    statistics.push_back({project, names, &machine, parent});
    calls.push_back("statistics: " + project);
  }
  std::vector<Statistics> statistics;

  std::deque<std::optional<std::string>> grant_answers;
  std::vector<Grant> grants;

  std::deque<ui_logic::BoxAnswer> answers;
  std::deque<ui_logic::FilePickResult> file_answers;
  std::deque<std::string> folder_answers;
  std::vector<ui_logic::FilePick> file_picks;
  std::vector<FolderPick> folder_picks;
  std::vector<Box> boxes;
  std::vector<std::string> opened;
  std::vector<std::string> calls;  // every kind, in order
};

}  // namespace testsupport
