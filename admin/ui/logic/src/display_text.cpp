/*
 * Checks and shows byte strings as UTF-8. One validator measures each well-formed sequence and
 * gives 0 for anything else. DisplayText keeps valid sequences and writes every other byte as
 * \xHH, IsValidUtf8 stops at the first bad byte, and OriginalText maps a shown text back to the
 * raw bytes it came from. CellRead and FitWithEllipsis cut texts on character boundaries to fit a
 * cell.
 */
#include "ui_logic/display_text.h"

#include "common/text_cut.h"

namespace ui_logic {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the byte
// there does not start one.
size_t SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 fall outside every lead range, since they could only start overlong two-byte
  // forms; 0x80-0xBF and 0xF5-0xFF never lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so its lead byte is escaped alone.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string DisplayText(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (const size_t length = SequenceLength(bytes, i)) {
      shown.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    // Only the one bad byte is escaped and the scan resumes at the next byte, so valid text after
    // it is kept; e.g. bytes FF 41 show as \xFFA.
    const auto byte = static_cast<unsigned char>(bytes[i++]);
    shown += "\\x";
    shown += kHex[byte >> 4];
    shown += kHex[byte & 0xF];
  }
  return shown;
}

bool IsValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = SequenceLength(bytes, i);
    if (!length) return false;
    i += length;
  }
  return true;
}

std::string OriginalText(const std::string &text, const std::vector<std::string> &originals) {
  for (const std::string &original : originals) {
    // A valid text shows as itself: only other bytes can differ.
    if (IsValidUtf8(original) ? original == text : DisplayText(original) == text) return original;
  }
  // No original shows as text, so text is taken as already holding its raw bytes.
  return text;
}

std::string_view CellRead(std::string_view text, size_t max_bytes) {
  return text.substr(0, Utf8CutLength(text.data(), text.size(), max_bytes));
}

std::string FitWithEllipsis(std::string_view text, int width,
                            const std::function<int(std::string_view)> &measure) {
  std::string_view kept = CellRead(text);
  if (measure(kept) <= width) return std::string(kept);
  std::string fitted;
  while (!kept.empty()) {
    // Each pass drops the last whole character, appends "..." and measures again, so there is at
    // most one pass per character.
    kept = kept.substr(0, Utf8CutLength(kept.data(), kept.size(), kept.size() - 1));
    fitted.assign(kept).append("...");
    if (measure(fitted) <= width) return fitted;
  }
  // Not even one character with the ellipsis fits; the bare "..." is returned even when it is
  // wider than width.
  return "...";
}

}  // namespace ui_logic
