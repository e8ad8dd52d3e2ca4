// Colours as the list layouts and callers give them: a COLORREF 0x00BBGGRR
// (red in the low byte). The value -1 in a cell attribute's background means
// "keep the row's stripe colour".
#pragma once

#include <cstdint>
#include <optional>

namespace ui_logic {

using ColorRef = uint32_t;
// A background of -1 leaves the stripe showing through.
inline constexpr ColorRef kKeepStripe = 0xFFFFFFFF;

struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  friend bool operator==(const Rgb &, const Rgb &) = default;
};

// The colour a COLORREF names; nullopt for kKeepStripe. The top byte (a
// palette flag on the old platform) is ignored.
std::optional<Rgb> FromColorRef(ColorRef color);

}  // namespace ui_logic
