// The new-version notice without a display: the text of its edit and the
// rows of its module list, built from the library's record. Every text comes
// out as the dialog shows it (valid UTF-8): bytes of the record that are no
// UTF-8 are written as \xNN, so one odd byte never empties the whole notice.
#pragma once

#include <string>
#include <vector>

#include "tovix.h"

namespace ui_logic {

// The dialog's fixed texts.
inline constexpr const char *kNewVersionCaption = "新版本通知......";
inline constexpr const char *kNewVersionModulesLabel = "更新模块:";
inline constexpr const char *kNewVersionAcceptText = "执行后台升级";
// The module list's column titles, in column order.
inline constexpr const char *kNewVersionColumns[] = {"module", "path", "file_size", "type"};

// The edit's text, lines ended by "\r\n": the version line and an empty line,
// "【特性】" and the feature text with an empty line when there is one,
// "【绑定数据】" and the bound data: its bytes as text when none of them is
// 0, else their Base64. A negative version_bind_size counts as 0.
std::string NewVersionText(const tvx_new_version &notice);

// One row of the module list.
struct NewVersionRow {
  std::string module;
  std::string path;
  std::string size;  // file_size / 1024 with two decimals and "kb"
  std::string type;  // "新增", "更新" or "错误未知"
  bool operator==(const NewVersionRow &) const = default;
};

// The size cell of a module of file_size bytes, e.g. 1536 -> "1.50kb".
std::string ModuleSizeText(int file_size);

// One row per module entry, in order; none when modules is null or
// module_count is not positive.
std::vector<NewVersionRow> NewVersionRows(const tvx_new_version &notice);

}  // namespace ui_logic
