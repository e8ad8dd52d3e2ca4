// The program's menu command numbers and the ids wx gives their items. wx
// asserts on a menu item id of 0x7FFF or more, and the program's numbers
// (32779 and up) lie above it; menus reuse the same numbers for different
// commands, so the table is keyed by menu and number. Every menu the program
// builds maps its items here, and a selected item maps back the same way.
#pragma once

#include <optional>

namespace ui_logic {

// The project list's context menu.
inline constexpr int kProjectMenu = 142;
enum ProjectMenuCommand : int {
  kMenuUpdate = 32779,      // "版本管理"
  kMenuGrant = 32780,       // "升级赋权"
  kMenuStatistics = 32781,  // "数据统计"
  kMenuDelete = 32782,      // "删除项目"
};

// The module selection dialog's context menu: the ticks of its rows.
inline constexpr int kModuleSelectMenu = 140;
enum ModuleSelectMenuCommand : int {
  kMenuTickAll = 32779,     // "全选"
  kMenuTickNone = 32780,    // "不选"
  kMenuTickInvert = 32781,  // "反选"
};

// The project update dialog's list menu: rows imported or deleted.
inline constexpr int kModuleOperationMenu = 131;
enum ModuleOperationMenuCommand : int {
  kMenuImportFiles = 32777,   // "导入文件"
  kMenuImportFolder = 32778,  // "导入文件夹"
  kMenuDeleteRows = 32771,    // "删除"
};

// Every wx id the table hands out lies in [kFirstMenuWxId, kMaxMenuWxId].
inline constexpr int kFirstMenuWxId = 0x7000;
inline constexpr int kMaxMenuWxId = 0x7FFE;

struct MenuCommand {
  int menu;
  int command;

  bool operator==(const MenuCommand &) const = default;
};

// The wx id of a menu's command; none for a pair the table does not hold.
std::optional<int> MenuWxId(int menu, int command);
// The menu and command of a wx id; none for an id the table did not give.
std::optional<MenuCommand> MenuCommandOf(int wx_id);

}  // namespace ui_logic
