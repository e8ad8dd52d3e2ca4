// The windows' one seam to the user's desktop: message boxes, opening
// addresses, and (later) the program's dialogs. The program's implementation
// shows wx boxes and opens addresses through xdg-open; tests record the calls.
// Called on the GUI thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "md_packages/qz_admin.h"

class CBizProducerMain;
class wxWindow;

namespace ui_logic {

enum class BoxButtons { kOk, kOkCancel, kYesNo, kYesNoCancel };
enum class BoxIcon { kNone, kInformation, kWarning, kError, kQuestion };
enum class BoxAnswer { kOk, kCancel, kYes, kNo };

// What a file picker is asked for. Texts in UTF-8, folders as the file
// system spells them.
struct FilePick {
  bool open = true;  // an open picker (existing files only), else a save picker
  bool multi = false;
  std::string title;
  std::string filter_name;     // e.g. "All File"
  std::string filter_pattern;  // a shell pattern such as "*"
  std::string initial_folder;  // empty: the picker's own choice
};

// What the user chose: full paths, none when the picker was cancelled; the
// folder the picker ended in, empty when cancelled.
struct FilePickResult {
  std::vector<std::string> paths;
  std::string folder;
};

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
  // A modal file picker over the services' window.
  virtual FilePickResult PickFiles(const FilePick &pick) = 0;
  // A modal folder picker opening at start: the chosen folder, empty when
  // cancelled.
  virtual std::string PickFolder(const std::string &start, const std::string &title) = 0;

  // The grant dialog over a copy of the project, modal over parent (which
  // may be null); it grants through the machine. The granted pattern after
  // OK succeeded, none when the dialog was left otherwise.
  virtual std::optional<std::string> GrantAutoUpdate(CBizProducerMain &machine,
                                                     const QZProject &project,
                                                     wxWindow *parent) = 0;

  // The statistics dialog, modal over parent (which may be null), with the
  // user's project names and project preselected. Services that show no
  // dialogs open nothing.
  virtual void ShowStatistics(CBizProducerMain &machine, const std::string &project,
                              const std::vector<std::string> &names, wxWindow *parent) {
    (void)machine, (void)project, (void)names, (void)parent;
  }
};

}  // namespace ui_logic
