// Texts at the window boundary. Windows show UTF-8; texts that reach a list
// or a title may still hold other bytes (GB2312 from an old file or a
// server). Those bytes are shown as \xNN rather than letting the toolkit
// empty the whole text, while the stored text keeps its raw bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ui_logic {

// The text as a window shows it: valid UTF-8 unchanged; every byte outside a
// valid sequence (stray continuation bytes, truncated or overlong sequences,
// surrogates, code points above U+10FFFF) written as "\xNN", upper-case hex.
std::string DisplayText(std::string_view bytes);

// True when the whole text is valid UTF-8 (DisplayText would change nothing).
bool IsValidUtf8(std::string_view bytes);

// What a control's text stands for when it is read back. The control was
// given DisplayText of some original bytes, so a text nobody edited reads
// back as that shown form: the first original whose shown form equals text
// gives its own bytes back. Any other text is what the user typed and is
// returned as it stands.
std::string OriginalText(const std::string &text, const std::vector<std::string> &originals);

// The list reads a cell into a 256-byte buffer: at most 255 bytes, cut on a
// character boundary so a read never ends inside a UTF-8 character.
inline constexpr size_t kCellReadBytes = 255;
std::string_view CellRead(std::string_view text, size_t max_bytes = kCellReadBytes);

// A cell text fitted to `width` pixels for drawing: the text (its first 255
// bytes) when measure says it fits; else it loses one whole character at a
// time from its end until it plus "..." fits, and gets the "...". measure
// gives a text's drawn width.
std::string FitWithEllipsis(std::string_view text, int width,
                            const std::function<int(std::string_view)> &measure);

}  // namespace ui_logic
