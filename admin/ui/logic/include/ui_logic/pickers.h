// The administration tools' file and folder pickers. The pickers themselves
// are the UiServices' (so tests script them); these add what the callers
// rely on: the filter the toolkit understands, the folder the picker ended
// in, and the folder picker's remembered start folder. GUI thread only.
#pragma once

#include <string>
#include <vector>

#include "ui_logic/ui_services.h"

namespace ui_logic {

inline constexpr const char *kFilePickerTitle = "Please select file:";
inline constexpr const char *kFolderPickerTitle = "请选择目录";

// The folder picker's start folder, set by each SelectFolder; empty at start.
extern std::string g_LastFolder;

// A filter pattern as the toolkit reads it: "*.*" would hide names without a
// dot, so each ';'-separated "*.*" becomes "*"; other patterns are kept.
std::string PickerPattern(const std::string &pattern);

// The process's current folder; empty when it cannot be read.
std::string CurrentFolder();

// A file picker (open: existing files, else a save picker; multi: several
// files) with one filter, opening at initial_folder. out := the chosen full
// paths, empty when cancelled; last_folder := the folder the user ended in,
// or the current folder when cancelled.
void SelectFiles(UiServices &services, std::vector<std::string> &out, bool open, bool multi,
                 const std::string &filter_name, const std::string &filter_pattern,
                 const std::string &initial_folder, std::string &last_folder);

// A folder picker opening at start (remembered in g_LastFolder): the chosen
// folder, empty when none was chosen.
std::string SelectFolder(UiServices &services, const std::string &start);

}  // namespace ui_logic
