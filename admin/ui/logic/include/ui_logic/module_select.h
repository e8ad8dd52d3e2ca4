// What the module selection dialog computes without a display: its root
// folder, the names a scan of it lists, and the names the ticked rows give.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui_logic/list_model.h"

namespace ui_logic {

// The list layout the dialog shows and the column holding each name.
inline constexpr const char *kModuleSelectLayout = "module select";
inline constexpr const char *kModuleColumn = "module";

// The root as the dialog keeps it: ending in '/' or '\\', a '/' added when
// the folder ends in neither. An empty folder stays empty (no root to scan,
// rather than the whole file system).
std::string ModuleRoot(std::string_view folder);

// The files under root (as ModuleRoot gives it) that the filter mask
// selects, into sub-folders when recurse, in the order of the administration
// tools' folder scan (sorted; linked folders never entered): each the path
// with the root cut off its front, raw bytes.
std::vector<std::string> ScanModuleNames(const std::string &root, const std::string &filter,
                                         bool recurse);

// The raw cells of the ticked rows in header column `column`, in row order;
// empty for a column out of range.
std::vector<std::string> TickedCells(const ListModel &model, int column);

}  // namespace ui_logic
