// The program's UiServices: message boxes, xdg-open and the toolkit's file
// and folder pickers.
//
// The boxes are drawn by wx itself (wxGenericMessageDialog), not GTK's
// native box: the native one runs GTK's own loop, out of wx's reach, so the
// program's end could neither see it nor end it and would wait for the user.
#pragma once

#include <wx/window.h>

#include "ui_logic/ui_services.h"

namespace ui {

class WxUiServices : public ui_logic::UiServices {
 public:
  // parent: the window boxes are shown over; may be null.
  explicit WxUiServices(wxWindow *parent = nullptr) : parent_(parent) {}
  ui_logic::BoxAnswer MessageBox(const std::string &text, const std::string &caption,
                                 ui_logic::BoxButtons buttons, ui_logic::BoxIcon icon) override;
  void OpenAddress(const std::string &address) override;
  ui_logic::FilePickResult PickFiles(const ui_logic::FilePick &pick) override;
  std::string PickFolder(const std::string &start, const std::string &title) override;
  // The dialog's own boxes show over the dialog.
  std::optional<std::string> GrantAutoUpdate(CBizProducerMain &machine, const QZProject &project,
                                             wxWindow *parent) override;
  void ShowStatistics(CBizProducerMain &machine, const std::string &project,
                      const std::vector<std::string> &names, wxWindow *parent) override;

 private:
  wxWindow *parent_;
};

}  // namespace ui
