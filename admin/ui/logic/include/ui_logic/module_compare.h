// Step 1 of the project update: the collected rows against the server's
// modules of the project, one mark per row, and the box that follows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/version_job.h"
#include "md_packages/qz_admin.h"
#include "ui_logic/color_ref.h"

namespace ui_logic {

enum class ModuleMark {
  kNone,     // equal, a known service-library or updater build, or unreadable
  kNew,      // the server has no module of the name
  kUpdate,   // the server's MD5 differs, or it flags the module (status 1)
  kMissing,  // the server knows it and the local file is gone
};

// The text of the "status" cell; "" for kNone.
const char *MarkText(ModuleMark mark);

// A mark's cell colours as COLORREFs (text on background); both kKeepStripe
// for kNone.
struct MarkColors {
  ColorRef text = kKeepStripe;
  ColorRef back = kKeepStripe;
};
MarkColors MarkColorRefs(ModuleMark mark);

// The same colours as a window paints them (FromColorRef); nullopt for kNone.
std::optional<Rgb> MarkTextColor(ModuleMark mark);
std::optional<Rgb> MarkBackColor(ModuleMark mark);

struct CompareOutcome {
  bool project_gone = false;            // the server's project was not found: nothing marked
  std::vector<ModuleMark> marks;        // one per collected row, in row order
  std::vector<std::string> unreadable;  // rows whose file gave no stable bytes (raw names)
  int new_count = 0;
  int update_count = 0;
  int missing_count = 0;
  int server_only = 0;  // server modules whose name no row carries

  bool AnyDifference() const { return new_count || update_count || missing_count || server_only; }
};

// Marks each row on its own. rows and outcomes come from CollectModules
// (outcomes may be shorter: the missing entries count as hashed by their
// MD5). server is the project as the machine holds it, or null when it is
// gone. A row whose non-empty MD5 occurs in either digest list gets no mark;
// else the first server module of its name decides (server names read with
// '\\' as '/'): none -> new; with an MD5: status 1 or another MD5 -> update;
// without one: missing, unless the file was unreadable, then no mark and the
// row is named.
CompareOutcome CompareModules(const std::vector<QZModule> &rows,
                              const std::vector<producer::FileHash> &outcomes,
                              const QZProject *server, std::string_view hist_md5_service,
                              std::string_view hist_md5_updater);

// The box step 1 ends with, or "" when none is due: the project gone (named),
// the unreadable rows (count and the first names, escaped), or, when nothing
// differs, the no-difference text.
std::string CompareBoxText(const CompareOutcome &outcome, std::string_view project);

}  // namespace ui_logic
