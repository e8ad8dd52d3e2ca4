// UiServices for tests: every call is recorded in order; boxes give the
// answers queued in answers (kCancel once they run out) and nothing is opened.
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
  std::deque<std::optional<std::string>> grant_answers;
  std::vector<Grant> grants;

  std::deque<ui_logic::BoxAnswer> answers;
  std::vector<Box> boxes;
  std::vector<std::string> opened;
  std::vector<std::string> calls;  // every kind, in order
};

}  // namespace testsupport
