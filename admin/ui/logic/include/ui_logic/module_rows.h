// The rows of the project update list: the names a module may carry, rows
// made from a folder mapping or from imported files, collecting the rows into
// modules for the compare and the submit, and the order rows are deleted in.
//
// Module names go to the server and on to every host's updater, where they
// become file paths: one rule, applied when rows are added and again before a
// submit, keeps them plain relative paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "admin/version_job.h"
#include "md_packages/qz_admin.h"

namespace ui_logic {

// The three texts a row of the list holds (the "status" cell is the compare's).
struct ModuleRow {
  std::string module;
  std::string path_local;
  std::string path_from_ver_dir;
};

// The module-name rule: non-empty valid UTF-8, relative (no leading '/' and
// no drive "X:"), no ".." component, no '\\' (a separator on the wire) and no
// control byte.
bool IsValidModuleName(std::string_view name);

// A row keeps the rule when both its `module` and its `path_from_ver_dir` do.
bool IsValidModuleRow(std::string_view module, std::string_view path_from_ver_dir);

// A name from the server as ours compare: every '\\' read as '/'.
std::string ServerModuleName(std::string_view name);

// The relative path an imported file gets: the file without its first n
// bytes, n the length of the project folder text, when the file's path is at
// least that long; else the file name alone (the cut would be out of range).
// A project folder written without its closing separator cuts one more byte
// from a file inside it, so such a file gets its path below the folder, not
// a leading separator the module-name rule refuses.
std::string ImportRelativePath(const std::string &file, const std::string &project_folder);

// Rows that were made, each hashed, and the names the rule refused (raw
// bytes; RefusedNamesText shows them).
struct AddedRows {
  std::vector<QZModule> rows;
  std::vector<producer::FileHash> outcomes;  // one per row
  std::vector<std::string> refused;
};

// Rows for the names a module selection chose under folder: `module` and
// `path_from_ver_dir` the name, `path_local` folder and name joined. A name
// whose full path equals the local path of an existing row (or of one made
// just before) is dropped; a name breaking the rule is refused.
AddedRows RowsFromMapping(const std::string &folder, const std::vector<std::string> &names,
                          const std::vector<ModuleRow> &existing);

// Rows for imported files: `module` the file name, `path_local` the file,
// `path_from_ver_dir` ImportRelativePath's. Dropped and refused as above.
AddedRows RowsFromImport(const std::vector<std::string> &files, const std::string &project_folder,
                         const std::vector<ModuleRow> &existing);

// The list's rows as modules, in list order, each hashed afresh: `module`
// cut to 127 bytes on a character; size and MD5 filled when the file was
// hashed. outcomes and modified, when given, receive one outcome and the
// file's time when hashed per row.
std::vector<QZModule> CollectModules(const std::vector<ModuleRow> &rows,
                                     std::vector<producer::FileHash> *outcomes = nullptr,
                                     std::vector<producer::FileTime> *modified = nullptr);

// The names among modules that break the rule, in order (raw bytes).
std::vector<std::string> RuleBreakingNames(const std::vector<QZModule> &modules);

// One box text naming refused names: the count, then each name escaped for
// display on its own line.
std::string RefusedNamesText(const std::vector<std::string> &names);

// A box text: head, then the first few names escaped for display, one a
// line, and "..." when more were left out.
std::string NamesBoxText(std::string head, const std::vector<std::string> &names);

// The selected row indexes in the order they are deleted: highest first,
// each once, negative ones dropped, so deleting one never moves another.
std::vector<int> DeleteOrder(std::vector<int> selected);

}  // namespace ui_logic
