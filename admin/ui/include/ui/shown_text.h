// Every text a window shows passes here. The source's literals are UTF-8 and
// wx's narrow conversion follows the C locale, which would empty them; texts
// from records or files that are no UTF-8 show their odd bytes as \xNN
// instead of vanishing.
#pragma once

#include <wx/string.h>

#include <string_view>

#include "ui_logic/display_text.h"

namespace ui {

inline wxString Shown(std::string_view bytes) {
  return wxString::FromUTF8(ui_logic::DisplayText(bytes));
}

}  // namespace ui
