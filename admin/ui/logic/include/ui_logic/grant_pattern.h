// The grant dialog without a display: which radio button, id and rows a
// project's stored "open to" pattern opens with, the pattern OK sends for the
// controls' state, and the box a refused grant shows. The dialog only moves
// texts between its controls and these functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui_logic {

// The radio buttons: every program (1067), one program by id (1068), the
// ticked rows of the list (1069); kNone when none is checked.
enum class GrantMode { kNone, kAll, kSingle, kList };

// The pattern that opens a version to every program.
inline constexpr const char *kGrantAllPattern = ".+";

struct GrantRow {
  std::string id;  // column 0, as stored
  bool ticked = false;
};

// The controls' state: the checked radio button, edit 1064's text and list
// 1070's rows.
struct GrantForm {
  GrantMode mode = GrantMode::kNone;
  std::string single_id;
  std::vector<GrantRow> rows;
};

// How the dialog opens over a stored pattern: ".+" every program; a text
// without "|" (an empty one too) one program with that text as its id;
// otherwise the list, one ticked row per piece between the "|"s, in order.
// An empty piece names no program and gives no row: ticked, it would go out
// as program 0, which nobody chose.
GrantForm InitGrantForm(std::string_view reg_open_to);

// An id as the standard text-to-integer conversion reads it (leading blanks,
// a sign, the digits up to the first other character; no digit gives 0),
// clamped to int where that conversion's overflow is undefined, printed
// with "%d".
std::string GrantIdText(std::string_view text);

// The pattern OK sends: ".+"; the single id's number; the ticked rows'
// numbers in row order joined by "|"; or "" (nothing is sent) without a
// checked radio button or with no row ticked.
std::string GrantPattern(const GrantForm &form);

// The caption, over the project's shown name.
std::string GrantCaption(std::string_view shown_project);

// The warning before granting to every program (OK and Cancel), over the
// project's shown name, and its title.
std::string GrantAllWarningText(std::string_view shown_project);
inline constexpr const char *kGrantAllWarningCaption = "警告";

// The box after the server's answer: none for 0 (the dialog ends with OK),
// else the code's name (codes outside the table: "UNKNOW ERROR").
std::optional<std::string> GrantResultText(int code);

}  // namespace ui_logic
