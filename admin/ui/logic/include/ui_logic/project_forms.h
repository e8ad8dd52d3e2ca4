// The project creation and selection dialogs without a display: which items
// their drop-down lists select when they open, and what their controls give
// back. The dialogs only move texts between their controls and these
// functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "md_packages/qz_protocol.h"

namespace ui_logic {

// The creation dialog's drop-down lists, in item order.
extern const std::vector<std::string> kProjectTypeItems;
extern const std::vector<std::string> kProjectPlatformItems;

// The creation dialog's controls: the two edits and the two lists' selected
// items (-1: none).
struct CreateProjectFields {
  std::string project;
  std::string folder;
  int type_item = 0;
  int platform_item = -1;
};

// The first item beginning with text, ASCII letters compared without case;
// -1 when none does. An empty text begins every item.
int FindItemByPrefix(const std::vector<std::string> &items, std::string_view text);

// The controls as the dialog opens over request: the texts as they are; type
// item 1 exactly when type is 1; platform item 0 for an empty platform, else
// the first item the platform begins (none when no item matches).
CreateProjectFields CreateProjectFieldsOf(const qzCreateProject &request);

// request with the controls' entries: type 1 when item 1 is selected, else 0;
// the project, folder and platform texts cut on a character boundary to their
// fields (63, 511 and 63 bytes); platform_text is the selected item's text,
// empty when none is selected. Nothing is checked and the other fields stay.
qzCreateProject CreateProjectRequest(const qzCreateProject &request,
                                     const CreateProjectFields &fields,
                                     const std::string &platform_text);

// The selection dialog's item as it opens: item 0 for an empty preselect;
// else the project named exactly so, else the first project beginning with it
// (ASCII case folded); -1 when none matches or there are no projects.
int PreselectedProject(const std::vector<std::string> &projects, const std::string &preselect);

// A list's text as OK reads it: the selected item's, empty when none is
// selected (so a selection dialog's OK without one opens nothing).
std::string ItemText(const std::vector<std::string> &items, int selection);

}  // namespace ui_logic
