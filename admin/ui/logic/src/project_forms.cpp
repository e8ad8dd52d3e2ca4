/*
 * Converts between a qzCreateProject record and the create-project form. Fixed char fields are
 * read up to their first NUL. The type becomes item 0 or 1. The platform is matched to a list item
 * by an ASCII case-folded prefix. CreateProjectRequest writes edited fields back into a copy
 * through CopyCutChars. Further helpers choose and read list selections.
 */
#include "ui_logic/project_forms.h"

#include <cstring>

#include "common/text_cut.h"

namespace ui_logic {

const std::vector<std::string> kProjectTypeItems = {"客户端应用程序", "服务器端程序"};
const std::vector<std::string> kProjectPlatformItems = {"Windows", "Android", "Iphone", "其它"};

namespace {

// Folds only 'A' to 'Z'. All other bytes, including multibyte UTF-8, compare as they are.
char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// An empty text is a prefix of every item.
bool BeginsWithFolded(std::string_view item, std::string_view text) {
  if (item.size() < text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (FoldAscii(item[i]) != FoldAscii(text[i])) return false;
  return true;
}

template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace

// Gives the first match, so the list order decides ties. "win" gives 0 ("Windows"), and no match
// gives -1.
int FindItemByPrefix(const std::vector<std::string> &items, std::string_view text) {
  for (size_t i = 0; i < items.size(); ++i)
    if (BeginsWithFolded(items[i], text)) return static_cast<int>(i);
  return -1;
}

CreateProjectFields CreateProjectFieldsOf(const qzCreateProject &request) {
  CreateProjectFields fields;
  fields.project = FieldText(request.project);
  fields.folder = FieldText(request.prj_local_dir);
  // Any type other than 1 maps to item 0.
  fields.type_item = request.type == 1 ? 1 : 0;
  // An unknown platform gives -1, while an empty platform field matches item 0.
  fields.platform_item = FindItemByPrefix(kProjectPlatformItems, FieldText(request.platform));
  return fields;
}

qzCreateProject CreateProjectRequest(const qzCreateProject &request,
                                     const CreateProjectFields &fields,
                                     const std::string &platform_text) {
  // Starts from a copy, so fields the form does not edit keep their values.
  qzCreateProject edited = request;
  edited.type = fields.type_item == 1 ? 1 : 0;
  CopyCutChars(edited.project, fields.project);
  CopyCutChars(edited.prj_local_dir, fields.folder);
  CopyCutChars(edited.platform, platform_text);
  return edited;
}

// An empty list gives -1, and an empty preselect gives the first project.
int PreselectedProject(const std::vector<std::string> &projects, const std::string &preselect) {
  if (projects.empty()) return -1;
  if (preselect.empty()) return 0;
  // An exact name first: by prefix alone, "app" would select an earlier
  // "app-beta" and OK would open the other project.
  for (size_t i = 0; i < projects.size(); ++i)
    if (projects[i] == preselect) return static_cast<int>(i);
  return FindItemByPrefix(projects, preselect);
}

// An out-of-range selection, including -1, gives an empty string.
std::string ItemText(const std::vector<std::string> &items, int selection) {
  if (selection < 0 || static_cast<size_t>(selection) >= items.size()) return {};
  return items[static_cast<size_t>(selection)];
}

}  // namespace ui_logic
