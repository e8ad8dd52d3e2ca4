// Step 1's marks.

#include "ui_logic/module_compare.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "ui_logic/display_text.h"
#include "ui_logic/module_rows.h"

namespace ui_logic {
// Gives the label text shown for a mark. kNone, and any value outside the listed cases, falls
// through to the empty string.
const char *MarkText(ModuleMark mark) {
  switch (mark) {
    case ModuleMark::kNew:
      return "新增";
    case ModuleMark::kUpdate:
      return "更新";
    case ModuleMark::kMissing:
      return "本地缺失";
    case ModuleMark::kNone:
      break;
  }
  return "";
}

// kNone, and any unlisted value, gives a value-initialized MarkColors.
MarkColors MarkColorRefs(ModuleMark mark) {
  switch (mark) {
    case ModuleMark::kNew:
      return {0xFF00FF, 0x00FF00};
    case ModuleMark::kUpdate:
      return {0x00FFFF, 0xFF0000};
    case ModuleMark::kMissing:
      return {0x7F7FFF, 0xFF0000};
    case ModuleMark::kNone:
      break;
  }
  return {};
}

// Both colours go through FromColorRef, so whether a mark has a colour is whatever FromColorRef
// returns for that colour ref.
std::optional<Rgb> MarkTextColor(ModuleMark mark) {
  return FromColorRef(MarkColorRefs(mark).text);
}
std::optional<Rgb> MarkBackColor(ModuleMark mark) {
  return FromColorRef(MarkColorRefs(mark).back);
}

// Gives one mark per local row, with counts per mark. A null server sets project_gone and leaves
// every mark at kNone. Names are compared after ServerModuleName, so a row "a\b.dll" with md5 X
// matches a server "a/b.dll" with md5 Y and is marked kUpdate. A server module with status 1 is
// also marked kUpdate even when the md5s are equal.
CompareOutcome CompareModules(const std::vector<QZModule> &rows,
                              const std::vector<producer::FileHash> &outcomes,
                              const QZProject *server, std::string_view hist_md5_service,
                              std::string_view hist_md5_updater) {
  CompareOutcome out;
  out.marks.assign(rows.size(), ModuleMark::kNone);
  if (!server) {
    out.project_gone = true;
    return out;
  }
  // The first server module of each name, so a later duplicate never wins.
  std::unordered_map<std::string, const QZModule *> by_name;
  by_name.reserve(server->vec_module.size());
  for (const QZModule &s : server->vec_module) by_name.emplace(ServerModuleName(s.module), &s);

  std::unordered_set<std::string> row_names;
  row_names.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const QZModule &row = rows[i];
    std::string name = ServerModuleName(row.module);
    const std::string_view md5 = row.md5;
    // This is a substring search in the history text, not a field match. The empty md5 is excluded
    // because find("") would succeed at position 0 and treat every such row as a known build.
    const bool known_build =
        !md5.empty() && (hist_md5_service.find(md5) != std::string_view::npos ||
                         hist_md5_updater.find(md5) != std::string_view::npos);
    if (!known_build) {
      const auto found = by_name.find(name);
      // When outcomes is shorter than rows, the rows past its end are never counted as unreadable.
      const bool unreadable = i < outcomes.size() && outcomes[i] == producer::FileHash::kUnreadable;
      if (unreadable) {
        out.unreadable.emplace_back(row.module);
      } else if (found == by_name.end()) {
        out.marks[i] = ModuleMark::kNew;
        ++out.new_count;
      } else if (!md5.empty()) {
        const QZModule &s = *found->second;
        if (s.status == 1 || md5 != std::string_view(s.md5)) {
          out.marks[i] = ModuleMark::kUpdate;
          ++out.update_count;
        }
      } else {
        out.marks[i] = ModuleMark::kMissing;
        ++out.missing_count;
      }
    }
    row_names.insert(std::move(name));
  }
  // Counts each server entry whose name matches no row, so duplicate server names each count once.
  for (const QZModule &s : server->vec_module) {
    if (!row_names.count(ServerModuleName(s.module))) ++out.server_only;
  }
  return out;
}

// The cases are checked in priority order: a vanished project first, then unreadable files, then
// no difference at all. An empty result means no message box is needed.
std::string CompareBoxText(const CompareOutcome &outcome, std::string_view project) {
  if (outcome.project_gone) {
    return "项目【" + DisplayText(project) + "】已不在项目列表中(可能已被删除), 无法对比。";
  }
  if (!outcome.unreadable.empty()) {
    return NamesBoxText(
        std::to_string(outcome.unreadable.size()) + " 个模块的本地文件无法读取(未标记):",
        outcome.unreadable);
  }
  if (!outcome.AnyDifference()) return "当前版本和线上版本没有任何差异!";
  return {};
}

}  // namespace ui_logic
