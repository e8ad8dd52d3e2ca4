// The module selection dialog's display-free parts: its menu's ids.
#include <gtest/gtest.h>

#include <optional>

#include "ui_logic/menu_ids.h"

namespace {

using namespace ui_logic;

// Menu 140 reuses the project menu's numbers for other commands: each pair
// keeps its own wx id and maps back to its own menu.
TEST(ModuleSelectMenuIds, ReusedNumbersMapToTheirOwnMenu) {
  for (int command : {kMenuTickAll, kMenuTickNone, kMenuTickInvert}) {
    const std::optional<int> id = MenuWxId(kModuleSelectMenu, command);
    ASSERT_TRUE(id.has_value()) << command;
    EXPECT_LT(*id, 0x7FFF);
    EXPECT_NE(id, MenuWxId(kProjectMenu, command)) << command;
    EXPECT_EQ(MenuCommandOf(*id), (MenuCommand{kModuleSelectMenu, command}));
  }
  EXPECT_FALSE(MenuWxId(kModuleSelectMenu, kMenuDelete).has_value());
}

}  // namespace
