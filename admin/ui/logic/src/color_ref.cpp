/*
 * Splits a COLORREF into red, green and blue bytes, red lowest; kKeepStripe gives no colour.
 */
#include "ui_logic/color_ref.h"

namespace ui_logic {

std::optional<Rgb> FromColorRef(ColorRef color) {
  if (color == kKeepStripe) return std::nullopt;
  return Rgb{static_cast<uint8_t>(color & 0xFF), static_cast<uint8_t>((color >> 8) & 0xFF),
             static_cast<uint8_t>((color >> 16) & 0xFF)};
}

}  // namespace ui_logic
