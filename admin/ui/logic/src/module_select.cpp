#include "ui_logic/module_select.h"

#include "admin/tools.h"

namespace ui_logic {

std::string ModuleRoot(std::string_view folder) {
  std::string root(folder);
  if (!root.empty() && root.back() != '/' && root.back() != '\\') root += '/';
  return root;
}

std::vector<std::string> ScanModuleNames(const std::string &root, const std::string &filter,
                                         bool recurse) {
  std::vector<std::string> paths;
  if (root.empty()) return paths;
  EnumFolderFiles(root.c_str(), filter.c_str(), paths, recurse, 0);
  // Every path is the root, its separator written as '/', then the name:
  // the root's length cuts it off whichever separator it ends in.
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (std::string &path : paths) {
    if (path.size() > root.size()) names.push_back(path.substr(root.size()));
  }
  return names;
}

std::vector<std::string> TickedCells(const ListModel &model, int column) {
  std::vector<std::string> names;
  if (column < 0 || column >= model.ColumnCount()) return names;
  for (int row : model.CheckedRows()) names.push_back(model.CellText(row, column));
  return names;
}

}  // namespace ui_logic
