// The windows' one seam to the user's desktop: message boxes, opening
// addresses, and (later) the program's dialogs. The program's implementation
// shows wx boxes and opens addresses through xdg-open; tests record the calls.
// Called on the GUI thread only.
#pragma once

#include <optional>
#include <string>

#include "md_packages/qz_admin.h"

class CBizProducerMain;
class wxWindow;

namespace ui_logic {

enum class BoxButtons { kOk, kOkCancel, kYesNo, kYesNoCancel };
enum class BoxIcon { kNone, kInformation, kWarning, kError, kQuestion };
enum class BoxAnswer { kOk, kCancel, kYes, kNo };

class UiServices {
 public:
  virtual ~UiServices() = default;
  // A modal message box (texts in UTF-8); the button the user chose, kCancel
  // when the box was closed otherwise.
  virtual BoxAnswer MessageBox(const std::string &text, const std::string &caption,
                               BoxButtons buttons, BoxIcon icon) = 0;
  // Opens an address (a web address or a file) in the user's viewer; does not
  // wait for it.
  virtual void OpenAddress(const std::string &address) = 0;

  // The grant dialog over a copy of the project, modal over parent (which
  // may be null); it grants through the machine. The granted pattern after
  // OK succeeded, none when the dialog was left otherwise.
  virtual std::optional<std::string> GrantAutoUpdate(CBizProducerMain &machine,
                                                     const QZProject &project,
                                                     wxWindow *parent) = 0;
};

}  // namespace ui_logic
