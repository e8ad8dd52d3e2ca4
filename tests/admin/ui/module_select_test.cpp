// The module selection dialog's display-free parts: the root, the names a
// scan gives, the ticked rows' names and the menu's ids.
#include "ui_logic/module_select.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/text_cut.h"
#include "temp_dir.h"
#include "ui_logic/menu_ids.h"

namespace module_select_test {
namespace {

using namespace ui_logic;
using Names = std::vector<std::string>;

TEST(ModuleRootTest, EndsInOneSeparator) {
  // A missing separator is added as "/" and a trailing "/" or "\" is kept. An empty folder stays
  // empty rather than becoming "/".
  EXPECT_EQ(ModuleRoot("/p/app"), "/p/app/");
  EXPECT_EQ(ModuleRoot("/p/app/"), "/p/app/");
  EXPECT_EQ(ModuleRoot("C:\\app\\"), "C:\\app\\");
  EXPECT_EQ(ModuleRoot(""), "");
}

// A folder "app" holding a.dll, b.txt, sub/c.dll, sub/deep/d.dll.
class ModuleScanTest : public testsupport::TempDirTest {
 protected:
  // Each file holds its own name as content; parent folders are created first.
  void SetUp() override {
    app_ = dir() + "/app";
    for (const char *name : {"a.dll", "b.txt", "sub/c.dll", "sub/deep/d.dll"}) {
      const std::filesystem::path path = app_ + "/" + name;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << name;
    }
  }
  // Held without a trailing separator; the cases add one or not.
  std::string app_;
};

TEST_F(ModuleScanTest, NamesAreRelativeToTheRootWhateverItEndsIn) {
  struct Case {
    std::string folder;
    std::string filter;
    bool recurse;
    Names names;
  };
  const Names all = {"a.dll", "b.txt", "sub/c.dll", "sub/deep/d.dll"};
  // Names come relative to the root with "/" between parts, whatever separator ends the root.
  // Without recursion only top-level files count, and "!" negates the filter. A missing folder or
  // an empty root gives no names.
  const Case cases[] = {
      {app_, "*", true, all},
      {app_ + "/", "*", true, all},
      {app_ + "\\", "*", true, all},
      {app_, "*", false, {"a.dll", "b.txt"}},
      {app_, "*.dll", true, {"a.dll", "sub/c.dll", "sub/deep/d.dll"}},
      {app_, "*.dll", false, {"a.dll"}},
      {app_, "!*.dll", true, {"b.txt"}},
      {app_ + "/missing", "*", true, {}},
      {"", "*", true, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.folder + " " + c.filter + (c.recurse ? " recursive" : ""));
    EXPECT_EQ(ScanModuleNames(ModuleRoot(c.folder), c.filter, c.recurse), c.names);
  }
}

TEST(TickedCellsTest, GivesTheTickedRowsRawCellsInRowOrder) {
  ListModel model;
  ListColumn columns[2];
  CopyCut(columns[0].name, "module");
  // Column 0 keeps its default index; only the second column's index is set.
  columns[1].index = 1;
  CopyCut(columns[1].name, "note");
  model.SetColumns(columns, 2);
  for (const char *name : {"b.dll", "a\xFF.dll", "c.dll"}) {
    // Each row is appended, and the index that InsertRow returns receives the name. The second
    // name holds a raw byte that is not UTF-8.
    model.SetCellTextAt(model.InsertRow(-1), 0, name);
  }
  EXPECT_TRUE(TickedCells(model, 0).empty());
  model.SetChecked(2, true);
  // Rows are ticked out of order, yet the result follows row order and keeps the raw byte
  // unescaped.
  model.SetChecked(1, true);
  EXPECT_EQ(TickedCells(model, 0), (Names{"a\xFF.dll", "c.dll"}));
  // The note column was never filled, so each ticked row gives an empty text.
  EXPECT_EQ(TickedCells(model, 1), (Names{"", ""}));
  // Column indices outside the two columns give nothing.
  EXPECT_TRUE(TickedCells(model, 2).empty());
  EXPECT_TRUE(TickedCells(model, -1).empty());
}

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
  // The selection menu has no delete command, so no id exists for it.
  EXPECT_FALSE(MenuWxId(kModuleSelectMenu, kMenuDelete).has_value());
}

}  // namespace
}  // namespace module_select_test
