// Rows of the project update list.

#include "ui_logic/module_rows.h"

#include <algorithm>
#include <functional>
#include <set>

#include "ui_logic/display_text.h"

namespace ui_logic {
namespace {

// Matches C0 control bytes and DEL. UTF-8 lead and continuation bytes are all 0x80 or above, so
// they pass.
bool IsControlByte(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// Builds each kept candidate's row; the rule and the duplicate test are
// shared by mapping and import.
struct Candidate {
  std::string path_local;
  std::string module;
  // This is the path under the version directory. It must pass the same name rules as module.
  std::string path_from_ver_dir;
};

// seen starts with the local paths already listed, so a candidate already present, or repeated in
// the batch, is dropped silently. A rule breaker is reported even if it is a duplicate, because
// the rule check runs first. It is reported by module name, or by local path when that name is
// empty. rows and outcomes stay parallel.
AddedRows AddRows(const std::vector<Candidate> &candidates,
                  const std::vector<ModuleRow> &existing) {
  std::set<std::string> seen;
  for (const ModuleRow &row : existing) seen.insert(row.path_local);
  AddedRows out;
  for (const Candidate &c : candidates) {
    if (!IsValidModuleRow(c.module, c.path_from_ver_dir)) {
      out.refused.push_back(c.module.empty() ? c.path_local : c.module);
      continue;
    }
    if (!seen.insert(c.path_local).second) continue;
    producer::FileHash outcome = producer::FileHash::kMissing;
    out.rows.push_back(
        producer::ModuleOfFile(c.path_local, c.module, c.path_from_ver_dir, &outcome));
    out.outcomes.push_back(outcome);
  }
  return out;
}

}  // namespace

// Accepts a relative, UTF-8, slash-separated path. "a/../b" and "/a" are refused, while "a/..b"
// and "a//b" pass, because only a segment that is exactly ".." is refused.
bool IsValidModuleName(std::string_view name) {
  if (name.empty() || !IsValidUtf8(name)) return false;
  if (name.front() == '/') return false;
  // Refuses any name whose second byte is ':', so "c:x" is refused as well as "c:/x".
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive path
  for (unsigned char c : name) {
    if (c == '\\' || IsControlByte(c)) return false;
  }
  size_t start = 0;
  // The test is <= rather than <, so the empty segment after a trailing '/' is still checked. At
  // the last segment end equals size, start becomes size + 1, and the loop stops.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool IsValidModuleRow(std::string_view module, std::string_view path_from_ver_dir) {
  return IsValidModuleName(module) && IsValidModuleName(path_from_ver_dir);
}

// Gives the key used to compare local rows with server modules: backslashes become '/', and
// nothing else changes.
std::string ServerModuleName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// With "C:/p" and "C:/p/a/b.dll" the first branch strips the folder and the separator and gives
// "a/b.dll". Otherwise a file at least as long as the folder loses its first n characters: "C:/p/"
// with "C:/p/a.dll" gives "a.dll". An empty folder returns the file whole. A shorter file falls
// back to its last component.
std::string ImportRelativePath(const std::string &file, const std::string &project_folder) {
  const size_t n = project_folder.size();
  const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  if (n > 0 && !is_sep(project_folder.back()) && file.size() > n && is_sep(file[n]) &&
      file.compare(0, n, project_folder) == 0) {
    return file.substr(n + 1);
  }
  if (file.size() >= n) return file.substr(n);
  const size_t sep = file.find_last_of("/\\");
  return sep == std::string::npos ? file : file.substr(sep + 1);
}

// "D:/v" with the name "x/y.dll" gives the local path "D:/v/x/y.dll". The name serves as both the
// module name and the version-dir path.
AddedRows RowsFromMapping(const std::string &folder, const std::vector<std::string> &names,
                          const std::vector<ModuleRow> &existing) {
  const bool has_sep = !folder.empty() && (folder.back() == '/' || folder.back() == '\\');
  const std::string base = has_sep || folder.empty() ? folder : folder + "/";
  std::vector<Candidate> candidates;
  candidates.reserve(names.size());
  for (const std::string &name : names) candidates.push_back({base + name, name, name});
  return AddRows(candidates, existing);
}

// The module name is the file's last component, so two files with the same name in different
// folders share a module name but stay separate rows by local path.
AddedRows RowsFromImport(const std::vector<std::string> &files, const std::string &project_folder,
                         const std::vector<ModuleRow> &existing) {
  std::vector<Candidate> candidates;
  candidates.reserve(files.size());
  for (const std::string &file : files) {
    const size_t sep = file.find_last_of("/\\");
    candidates.push_back({file, sep == std::string::npos ? file : file.substr(sep + 1),
                          ImportRelativePath(file, project_folder)});
  }
  return AddRows(candidates, existing);
}

// Both output vectors are cleared and then kept parallel to the returned modules. Either may be
// null when the caller does not need it.
std::vector<QZModule> CollectModules(const std::vector<ModuleRow> &rows,
                                     std::vector<producer::FileHash> *outcomes,
                                     std::vector<producer::FileTime> *modified) {
  std::vector<QZModule> modules;
  modules.reserve(rows.size());
  if (outcomes) outcomes->clear();
  if (modified) modified->clear();
  for (const ModuleRow &row : rows) {
    producer::FileHash outcome = producer::FileHash::kMissing;
    producer::FileTime time;
    modules.push_back(
        producer::ModuleOfFile(row.path_local, row.module, row.path_from_ver_dir, &outcome, &time));
    if (outcomes) outcomes->push_back(outcome);
    if (modified) modified->push_back(time);
  }
  return modules;
}

std::vector<std::string> RuleBreakingNames(const std::vector<QZModule> &modules) {
  std::vector<std::string> names;
  for (const QZModule &m : modules) {
    if (!IsValidModuleRow(m.module, m.path_from_ver_dir)) names.emplace_back(m.module);
  }
  return names;
}

std::string RefusedNamesText(const std::vector<std::string> &names) {
  std::string text = "以下 " + std::to_string(names.size()) +
                     " 个模块名不可用(须为相对路径, 不含\"..\"、'\\'或控制字符):";
  for (const std::string &name : names) text += "\n" + DisplayText(name);
  return text;
}

// Lists at most five names. With seven names the box shows the head, five names, and a "..." line.
std::string NamesBoxText(std::string head, const std::vector<std::string> &names) {
  constexpr size_t kNamed = 5;  // more would outgrow a box
  for (size_t i = 0; i < names.size() && i < kNamed; ++i) head += "\n" + DisplayText(names[i]);
  if (names.size() > kNamed) head += "\n...";
  return head;
}

// Deleting rows in descending order keeps the lower indices valid while the rows are removed. {2,
// -1, 5, 2} becomes {5, 2}.
std::vector<int> DeleteOrder(std::vector<int> selected) {
  std::erase_if(selected, [](int row) { return row < 0; });
  std::sort(selected.begin(), selected.end(), std::greater<int>());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  return selected;
}

}  // namespace ui_logic
