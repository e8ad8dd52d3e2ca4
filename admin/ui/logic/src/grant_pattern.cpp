/*
 * Converts between an auto-update grant's stored pattern and the grant dialog's form.
 * InitGrantForm reads a stored pattern into a mode (all, one id, or a '|'-separated list of ticked
 * ids). GrantPattern writes the form back, passing each id through GrantIdText. The other
 * functions give the dialog's caption, its warning and the text of a failed result.
 */
#include "ui_logic/grant_pattern.h"

#include <climits>
#include <cstdlib>

#include "admin/tools.h"
#include "common/err_code_names.h"

namespace ui_logic {

GrantForm InitGrantForm(std::string_view reg_open_to) {
  const std::string stored(reg_open_to);
  GrantForm form;
  if (stored == kGrantAllPattern) {
    form.mode = GrantMode::kAll;
  } else if (stored.find('|') == std::string::npos) {
    form.mode = GrantMode::kSingle;
    form.single_id = stored;
  } else {
    form.mode = GrantMode::kList;
    std::vector<std::string> pieces;
    RegexSplit(pieces, stored.c_str(), "|");
    for (std::string &piece : pieces) {
      // Empty pieces are dropped, and every id read from storage starts ticked.
      if (!piece.empty()) form.rows.push_back({std::move(piece), true});
    }
  }
  return form;
}

std::string GrantIdText(std::string_view text) {
  // strtol needs a terminated text and reads only up to the first NUL, as
  // the conversion on the control's text did.
  const std::string terminated(text.substr(0, text.find('\0')));
  const long value = std::strtol(terminated.c_str(), nullptr, 10);
  // Out-of-range values are clamped to int, and text without leading digits reads as 0; e.g. "
  // 42abc" gives "42".
  const int clamped = value > INT_MAX   ? INT_MAX
                      : value < INT_MIN ? INT_MIN
                                        : static_cast<int>(value);
  return std::to_string(clamped);
}

std::string GrantPattern(const GrantForm &form) {
  switch (form.mode) {
    case GrantMode::kAll:
      return kGrantAllPattern;
    case GrantMode::kSingle:
      return GrantIdText(form.single_id);
    case GrantMode::kList: {
      std::string pattern;
      for (const GrantRow &row : form.rows) {
        if (!row.ticked) continue;
        // '|' goes only between kept ids, so ticking no row gives an empty pattern.
        if (!pattern.empty()) pattern += '|';
        pattern += GrantIdText(row.id);
      }
      return pattern;
    }
    case GrantMode::kNone:
      break;
  }
  return "";
}

std::string GrantCaption(std::string_view shown_project) {
  return "授权给指定程序自动升级 ---- 【" + std::string(shown_project) + "】";
}

std::string GrantAllWarningText(std::string_view shown_project) {
  return "执行'" + std::string(shown_project) +
         "'当前版本升级给所有客户端，请确保独立测试过了升级过程，真的release该版本吗?";
}

std::optional<std::string> GrantResultText(int code) {
  // Zero is success and has no text; any other code shows its error-code name.
  if (code == 0) return std::nullopt;
  return std::string(ErrCodeName(code));
}

}  // namespace ui_logic
