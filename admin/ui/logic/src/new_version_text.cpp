#include "ui_logic/new_version_text.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/guid_md5_base64.h"
#include "ui_logic/display_text.h"

namespace ui_logic {

namespace {

// A record's fixed text up to its first NUL (the whole field when it has
// none), as shown.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return DisplayText(std::string_view(field, strnlen(field, N)));
}

// The bound data as shown: zero-free bytes are the sender's text; data with a
// zero byte is binary and goes out as Base64.
std::string BoundText(const void *data, int size) {
  if (!data || size <= 0) return {};
  const std::string_view bytes(static_cast<const char *>(data), static_cast<size_t>(size));
  if (bytes.find('\0') == std::string_view::npos) return DisplayText(bytes);
  std::vector<char> encoded;
  Base64Encode(bytes.data(), bytes.size(), encoded);
  return std::string(encoded.begin(), encoded.end());
}

}  // namespace

std::string NewVersionText(const tvx_new_version &notice) {
  std::string text = "【新版本】---- " + FieldText(notice.version) + "\r\n\r\n";
  text += "【特性】\r\n";
  if (notice.feature_list) text += DisplayText(notice.feature_list) + "\r\n\r\n";
  text += "【绑定数据】\r\n";
  text += BoundText(notice.version_bind, notice.version_bind_size);
  return text;
}

std::string ModuleSizeText(int file_size) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2fkb", static_cast<double>(file_size) / 1024);
  return text;
}

std::vector<NewVersionRow> NewVersionRows(const tvx_new_version &notice) {
  std::vector<NewVersionRow> rows;
  if (!notice.modules || notice.module_count <= 0) return rows;
  rows.reserve(static_cast<size_t>(notice.module_count));
  for (int i = 0; i < notice.module_count; ++i) {
    const tvx_module_item &item = notice.modules[i];
    const char *type = item.b_update == 0 ? "新增" : item.b_update == 1 ? "更新" : "错误未知";
    rows.push_back({FieldText(item.module), FieldText(item.path_in_target),
                    ModuleSizeText(item.file_size), type});
  }
  return rows;
}

}  // namespace ui_logic
