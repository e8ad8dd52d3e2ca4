/*
 * Maps each menu command, a (menu, command) pair, to a wx id and back, through one constexpr
 * table. The table is checked when compiling: every wx id must lie within the menu id range, and
 * no key or id may appear twice. Both lookups scan the table in order and return nullopt when no
 * row matches.
 */
#include "ui_logic/menu_ids.h"

#include <array>

namespace ui_logic {

namespace {

struct MenuIdEntry {
  MenuCommand key;
  int wx_id;
};

// One row per menu item; menus added later take the next free ids.
// Each menu has its own block of ids, so menus can be added independently.
constexpr auto kMenuIds = std::to_array<MenuIdEntry>({
    {{kProjectMenu, kMenuUpdate}, kFirstMenuWxId + 0},
    {{kProjectMenu, kMenuGrant}, kFirstMenuWxId + 1},
    {{kProjectMenu, kMenuStatistics}, kFirstMenuWxId + 2},
    {{kProjectMenu, kMenuDelete}, kFirstMenuWxId + 3},
    {{kModuleSelectMenu, kMenuTickAll}, kFirstMenuWxId + 0x140},
    {{kModuleSelectMenu, kMenuTickNone}, kFirstMenuWxId + 0x141},
    {{kModuleSelectMenu, kMenuTickInvert}, kFirstMenuWxId + 0x142},
    {{kModuleOperationMenu, kMenuImportFiles}, kFirstMenuWxId + 0x131},
    {{kModuleOperationMenu, kMenuImportFolder}, kFirstMenuWxId + 0x132},
    {{kModuleOperationMenu, kMenuDeleteRows}, kFirstMenuWxId + 0x133},
});

// Compares every pair of rows, so the check costs n² steps, but it runs only inside the
// static_assert below. It refuses an id outside [kFirstMenuWxId, kMaxMenuWxId], a key listed
// twice, or two rows that share one wx id.
constexpr bool TableIsSound() {
  for (size_t i = 0; i < kMenuIds.size(); ++i) {
    if (kMenuIds[i].wx_id < kFirstMenuWxId || kMenuIds[i].wx_id > kMaxMenuWxId) return false;
    for (size_t j = i + 1; j < kMenuIds.size(); ++j) {
      if (kMenuIds[i].key == kMenuIds[j].key || kMenuIds[i].wx_id == kMenuIds[j].wx_id) {
        return false;
      }
    }
  }
  return true;
}
static_assert(TableIsSound(), "menu ids: one row per item, wx ids unique and below 0x7FFF");

}  // namespace

// Because TableIsSound holds, at most one row matches a key. A command missing from the table
// gives nullopt, not a default id.
std::optional<int> MenuWxId(int menu, int command) {
  for (const MenuIdEntry &entry : kMenuIds) {
    if (entry.key == MenuCommand{menu, command}) return entry.wx_id;
  }
  return std::nullopt;
}

// This is the reverse of MenuWxId: it gives the command behind the wx id of a clicked item. The
// table holds each id only once, so the answer cannot depend on row order.
std::optional<MenuCommand> MenuCommandOf(int wx_id) {
  for (const MenuIdEntry &entry : kMenuIds) {
    if (entry.wx_id == wx_id) return entry.key;
  }
  return std::nullopt;
}

}  // namespace ui_logic
