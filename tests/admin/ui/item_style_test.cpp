/*
 * Checks the style table keyed by a window and an item, plus the tab and cursor helpers that sit
 * beside it. Insert and each setter create the entry for a key, or reuse the one already there. A
 * setter writes one field and ORs one flag into flags. Find returns null for a key with no entry,
 * and entries() lists what is stored in window-then-item order, which KeysOf flattens so whole
 * tables can be compared. The tab tests cover the fixed inks, side-by-side layout, hit testing and
 * outline segments. The cursor tests cover mapping ids to stock cursors and choosing the cursor
 * over a tree label.
 */
#include "ui_logic/item_style.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace item_style_test {
namespace {

using ui_logic::CItemStyleTable;
using ui_logic::ItemStyle;
using Key = std::pair<uintptr_t, uintptr_t>;

// Keeps entries() in the order the table gives it, so comparing against a sorted vector checks the
// table's ordering and not only which keys it holds.
std::vector<Key> KeysOf(const CItemStyleTable &table) {
  std::vector<Key> keys;
  for (const ItemStyle &entry : table.entries()) keys.emplace_back(entry.window, entry.item);
  return keys;
}

// Tree items are pointers: these differ only above the low 32 bits.
constexpr uintptr_t kWindow = 0x7F00'1234'5000;
// Both items have 0x40 as their low 32 bits: kItemLow adds 1 << 32 and kItemHigh adds 2 << 32, so
// a key cut to 32 bits would merge them.
constexpr uintptr_t kItemLow = 0x0000'0001'0000'0040;
constexpr uintptr_t kItemHigh = 0x0000'0002'0000'0040;

// A second Insert on the same key must hand back the stored entry untouched, so the colour written
// through the first reference is still there.
TEST(ItemStyleTableTest, InsertTwiceGivesOneEntry) {
  CItemStyleTable table;
  ItemStyle &first = table.Insert(kWindow, kItemLow);
  first.text_colour = 0x123456;
  ItemStyle &again = table.Insert(kWindow, kItemLow);
  // Equal addresses show Insert did not add a second entry, which the single key in the expected
  // list below also requires.
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(again.text_colour, 0x123456u);
  EXPECT_EQ(KeysOf(table), (std::vector<Key>{{kWindow, kItemLow}}));
}

// Item 0 is used as an ordinary key; a fresh entry has no flag set, an empty face and zero
// background and cursor.
TEST(ItemStyleTableTest, NewEntryIsEmpty) {
  CItemStyleTable table;
  const ItemStyle &entry = table.Insert(kWindow, 0);
  EXPECT_EQ(entry.flags, 0);
  EXPECT_STREQ(entry.face, "");
  EXPECT_EQ(entry.background, 0u);
  EXPECT_EQ(entry.cursor, 0);
}

// Six inserts with (kWindow, kItemHigh) given twice leave five entries. Window 0x10 sorts before
// kWindow, and within kWindow the items run 0, kItemLow, kItemHigh, an order that needs the item
// compared at full pointer width.
TEST(ItemStyleTableTest, EntriesSortedByWindowThenItemWithPointerWideKeys) {
  CItemStyleTable table;
  const std::vector<Key> inserted = {{kWindow, kItemHigh}, {0x10, 5},         {kWindow, kItemLow},
                                     {kWindow, 0},         {0x10, kItemHigh}, {kWindow, kItemHigh}};
  for (const Key &key : inserted) table.Insert(key.first, key.second);
  EXPECT_EQ(
      KeysOf(table),
      (std::vector<Key>{
          {0x10, 5}, {0x10, kItemHigh}, {kWindow, 0}, {kWindow, kItemLow}, {kWindow, kItemHigh}}));
  // Items equal in their low 32 bits keep their own entries.
  table.SetBackground(kWindow, kItemLow, 0x0000FF);
  // Setting kItemLow's background must flag only that entry, so kItemHigh's flags stay 0.
  ASSERT_NE(table.Find(kWindow, kItemHigh), nullptr);
  EXPECT_EQ(table.Find(kWindow, kItemHigh)->flags, 0);
}

// The misses differ from a stored key in the item only, in the window by one, or name a window
// that has no entries at all.
TEST(ItemStyleTableTest, FindOfAMissingKeyIsNull) {
  CItemStyleTable table;
  EXPECT_EQ(table.Find(kWindow, 0), nullptr);  // empty table
  table.Insert(kWindow, kItemLow);
  table.Insert(0x20, 0);
  const Key missing[] = {{kWindow, 0}, {kWindow, kItemHigh}, {kWindow + 1, kItemLow}, {0x10, 0}};
  for (const Key &key : missing) {
    // The key is printed in hex so a failing case can be matched to the constants above.
    SCOPED_TRACE(testing::Message() << std::hex << key.first << "/" << key.second);
    EXPECT_EQ(table.Find(key.first, key.second), nullptr);
  }
  EXPECT_NE(table.Find(kWindow, kItemLow), nullptr);
}

// The first setter creates the entry and sets exactly its own flag. Later setters reuse the entry
// and add their flags, and a second background call overwrites the value without clearing the
// other flags.
TEST(ItemStyleTableTest, SettersSetTheirFieldAndFlagOnly) {
  CItemStyleTable table;
  table.SetBackground(kWindow, 0, 15);
  const ItemStyle *entry = table.Find(kWindow, 0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->background, 15u);
  EXPECT_EQ(entry->flags, ui_logic::kStyleBackground);

  table.SetTextColour(kWindow, 0, 0x00FF00);
  table.SetCursor(kWindow, 0, 32649);
  table.SetBackground(kWindow, 0, 0xABCDEF);
  EXPECT_EQ(table.Find(kWindow, 0), entry);  // still the one entry
  EXPECT_EQ(entry->background, 0xABCDEFu);
  EXPECT_EQ(entry->text_colour, 0x00FF00u);
  EXPECT_EQ(entry->cursor, 32649);
  EXPECT_EQ(entry->flags,
            ui_logic::kStyleBackground | ui_logic::kStyleTextColour | ui_logic::kStyleCursor);
}

// Each character here is 3 bytes. Ten whole characters take 30 bytes, and the next one would end
// at byte 33, so the stored face keeps 30 bytes with no partial character. The height is stored as
// given, and only the font flag is set.
TEST(ItemStyleTableTest, FontFaceCutOnACharacterBoundary) {
  CItemStyleTable table;
  std::string face;
  for (int i = 0; i < 12; ++i) face += "宋";  // 36 bytes; the 11th character runs past byte 31
  table.SetFont(kWindow, kItemLow, face, -14);
  const ItemStyle *entry = table.Find(kWindow, kItemLow);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::string(entry->face), face.substr(0, 30));
  EXPECT_EQ(entry->height, -14);
  EXPECT_EQ(entry->flags, ui_logic::kStyleFont);
}

// Removing an absent key leaves the table as it was. Remove drops one entry, RemoveWindow drops
// every item of that window, and entries of other windows keep their order.
TEST(ItemStyleTableTest, RemovedItemsAndWindowsLeaveNoEntry) {
  CItemStyleTable table;
  for (const Key &key : std::vector<Key>{{0x10, 1}, {kWindow, 0}, {kWindow, kItemLow}, {0x90, 2}})
    table.Insert(key.first, key.second);
  table.Remove(kWindow, kItemHigh);  // absent: nothing changes
  table.Remove(0x10, 1);
  EXPECT_EQ(KeysOf(table), (std::vector<Key>{{0x90, 2}, {kWindow, 0}, {kWindow, kItemLow}}));
  table.RemoveWindow(kWindow);
  EXPECT_EQ(KeysOf(table), (std::vector<Key>{{0x90, 2}}));
}

// Get hands out one shared table, so every call yields the same address.
TEST(ItemStyleTableTest, ProcessWideTableIsOne) {
  EXPECT_EQ(&CItemStyleTable::Get(), &CItemStyleTable::Get());
}

// The bool argument picks one of two fixed fill and text pairs.
TEST(TabLogicTest, FixedColours) {
  EXPECT_EQ(ui_logic::TabInkOf(true).fill, 0xF9DAC3u);
  EXPECT_EQ(ui_logic::TabInkOf(true).text, 0x06253Cu);
  EXPECT_EQ(ui_logic::TabInkOf(false).fill, 0xE3AE8Cu);
  EXPECT_EQ(ui_logic::TabInkOf(false).text, 0x1C5173u);
}

TEST(TabLogicTest, TabsSideBySideAndHitTest) {
  using ui_logic::TabRect;
  // Traced from the result: the tabs sit edge to edge from x 0, each 20 wider than its width
  // value, so 30, 0 and 12 give edges at 0, 50, 70 and 102, with every tab spanning y 2 to 22.
  const std::vector<TabRect> tabs = ui_logic::LayoutTabs({30, 0, 12}, 20);
  EXPECT_EQ(tabs, (std::vector<TabRect>{{0, 2, 50, 22}, {50, 2, 70, 22}, {70, 2, 102, 22}}));
  // Left and top edges belong to a tab, right and bottom edges do not, so x 50 hits tab 1 and x
  // 102 or y 22 hits none. TabAt returns -1 for any point outside every tab.
  const struct {
    int x, y, tab;
  } points[] = {{0, 2, 0},    {49, 21, 0},   {50, 10, 1}, {69, 10, 1},  {70, 10, 2},
                {101, 21, 2}, {102, 10, -1}, {10, 1, -1}, {10, 22, -1}, {-1, 10, -1}};
  for (const auto &p : points) {
    SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
    EXPECT_EQ(ui_logic::TabAt(tabs, p.x, p.y), p.tab);
  }
}

// The outline draws the right side at right - 1 and the baseline at bottom - 1, and leaves the
// baseline out under the tab itself. For the middle tab the baseline runs 0 to 50 and 69 to 199,
// then the left side goes up, the top goes across and the right side comes down.
TEST(TabLogicTest, OutlineOpenTowardsThePage) {
  using ui_logic::Segment;
  // A middle tab: the bottom line on both sides, then left, top and right.
  EXPECT_EQ(
      ui_logic::TabOutline({50, 2, 70, 22}, 200),
      (std::vector<Segment>{
          {0, 21, 50, 21}, {69, 21, 199, 21}, {50, 21, 50, 2}, {50, 2, 69, 2}, {69, 2, 69, 21}}));
  // The first tab has nothing on its left; a tab reaching the right edge
  // nothing on its right.
  EXPECT_EQ(ui_logic::TabOutline({0, 2, 40, 22}, 40),
            (std::vector<Segment>{{0, 21, 0, 2}, {0, 2, 39, 2}, {39, 2, 39, 21}}));
}

// Ids 32640 and 32646 both give kSizeAll, and 0x7F00 (32512) gives kArrow. Ids outside the table
// (0, 32647, -1) fall back to kArrow.
TEST(CursorLogicTest, SystemIdsMapToStockCursors) {
  using ui_logic::StockCursor;
  const struct {
    int id;
    StockCursor cursor;
  } cases[] = {{0x7F00, StockCursor::kArrow},   {32513, StockCursor::kIBeam},
               {32514, StockCursor::kWait},     {32515, StockCursor::kCross},
               {32516, StockCursor::kUpArrow},  {32640, StockCursor::kSizeAll},
               {32642, StockCursor::kSizeNwse}, {32643, StockCursor::kSizeNesw},
               {32644, StockCursor::kSizeWe},   {32645, StockCursor::kSizeNs},
               {32646, StockCursor::kSizeAll},  {32648, StockCursor::kNo},
               {32649, StockCursor::kHand},     {32650, StockCursor::kAppStarting},
               {32651, StockCursor::kHelp},     {0, StockCursor::kArrow},
               {32647, StockCursor::kArrow},    {-1, StockCursor::kArrow}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ui_logic::StockCursorOf(c.id), c.cursor);
  }
}

// The entry's cursor is returned only when the pointer is on the label, an entry exists and
// kStyleCursor is set. A cursor value stored under another flag is ignored, and every other case
// gives kCursorArrow.
TEST(CursorLogicTest, EntryCursorOnlyOnALabelWithTheFlag) {
  ItemStyle with_cursor;
  with_cursor.cursor = 32649;
  with_cursor.flags = ui_logic::kStyleCursor;
  ItemStyle colour_only;
  colour_only.cursor = 32649;  // set, but its flag is not
  colour_only.flags = ui_logic::kStyleTextColour;
  const struct {
    bool on_label;
    const ItemStyle *entry;
    int id;
  } cases[] = {{true, &with_cursor, 32649},
               {false, &with_cursor, ui_logic::kCursorArrow},
               {true, &colour_only, ui_logic::kCursorArrow},
               {true, nullptr, ui_logic::kCursorArrow}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.on_label << " " << (c.entry ? c.entry->flags : -1));
    EXPECT_EQ(ui_logic::CursorIdOver(c.on_label, c.entry), c.id);
  }
}

}  // namespace
}  // namespace item_style_test
