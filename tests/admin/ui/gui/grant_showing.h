// What the publishing and grant roads share: services that show the real
// grant dialog, and a field of the stand-in's recorded request lines.
#pragma once

#include <wx/dialog.h>

#include <optional>
#include <string>

#include "recording_ui_services.h"
#include "ui/grant_dlg.h"

namespace guitest {

// Recording services that show the real grant dialog (its boxes recorded
// and answered from the queue, as every other box).
class GrantShowingServices : public testsupport::RecordingUiServices {
 public:
  std::optional<std::string> GrantAutoUpdate(CBizProducerMain &machine, const QZProject &project,
                                             wxWindow *parent) override {
    RecordingUiServices::GrantAutoUpdate(machine, project, parent);
    ui::CAutoUpdateToPrgDlg dialog(project, parent, machine, *this);
    if (dialog.ShowModal() != wxID_OK) return std::nullopt;
    return dialog.GetRegAllow();
  }
};

// A field of a recorded request line ("key=value, key=value"); "?" when absent.
inline std::string FieldOf(const std::string &line, const std::string &key) {
  const std::string mark = key + "=";
  size_t at = line.rfind(", " + mark);
  at = at == std::string::npos ? (line.rfind(mark, 0) == 0 ? 0 : std::string::npos) : at + 2;
  if (at == std::string::npos) return "?";
  const size_t from = at + mark.size();
  const size_t to = line.find(',', from);
  return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

}  // namespace guitest
