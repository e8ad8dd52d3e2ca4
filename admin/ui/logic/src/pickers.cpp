/*
 * Wraps file and folder picking around UiServices. A semicolon-separated filter is rewritten for
 * display, and a single-file pick is cut to one path. The folder where picking ended is recorded,
 * falling back to the process's working directory when the picker reports none. SelectFolder also
 * stores its start folder in g_LastFolder before asking.
 */
#include "ui_logic/pickers.h"

#include <unistd.h>

#include <cerrno>

namespace ui_logic {

// Holds the start folder of the most recent SelectFolder call.
std::string g_LastFolder;

// Each ';'-separated part that is exactly "*.*" becomes "*", and the other parts pass through
// unchanged. "*.*;*.dll" gives "*;*.dll", and an empty pattern gives "".
std::string PickerPattern(const std::string &pattern) {
  std::string shown;
  size_t begin = 0;
  while (true) {
    const size_t end = pattern.find(';', begin);
    // On the last part, end is npos, which as the count takes the rest of the string.
    const std::string one = pattern.substr(begin, end == std::string::npos ? end : end - begin);
    shown += one == "*.*" ? "*" : one;
    if (end == std::string::npos) break;
    shown += ';';
    begin = end + 1;
  }
  return shown;
}

// The buffer starts at 256 bytes and doubles for as long as getcwd reports ERANGE. Any other error
// gives an empty string. On success the string is cut at the NUL that getcwd wrote.
std::string CurrentFolder() {
  std::string folder(256, '\0');
  while (true) {
    if (getcwd(folder.data(), folder.size())) {
      folder.resize(folder.find('\0'));
      return folder;
    }
    if (errno != ERANGE) return {};
    folder.resize(folder.size() * 2);
  }
}

void SelectFiles(UiServices &services, std::vector<std::string> &out, bool open, bool multi,
                 const std::string &filter_name, const std::string &filter_pattern,
                 const std::string &initial_folder, std::string &last_folder) {
  FilePick pick;
  pick.open = open;
  pick.multi = multi;
  pick.title = kFilePickerTitle;
  pick.filter_name = filter_name;
  pick.filter_pattern = PickerPattern(filter_pattern);
  pick.initial_folder = initial_folder;
  FilePickResult result = services.PickFiles(pick);
  // A single-file picker gives one path at most, whatever answered it.
  if (!multi && result.paths.size() > 1) result.paths.resize(1);
  out = std::move(result.paths);
  // If the picker reports no folder, the working directory is used, so last_folder is always
  // overwritten.
  last_folder = result.folder.empty() ? CurrentFolder() : result.folder;
}

std::string SelectFolder(UiServices &services, const std::string &start) {
  g_LastFolder = start;
  return services.PickFolder(g_LastFolder, kFolderPickerTitle);
}

}  // namespace ui_logic
