// The report list's model: columns by name, rows, colours, the classifier,
// the header sort, edit rules, proportional widths and the messages of
// unknown columns.
#include "ui_logic/list_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "common/text_cut.h"
#include "ui_logic/display_text.h"

namespace list_model_test {
namespace {

using namespace ui_logic;

// Builds one layout row: the name and caption go through CopyCut into the column's fixed arrays,
// and every column gets width 100 and a default rate of 10.
ListColumn MakeColumn(int index, const char *name, const char *caption, int format = 0,
                      int rate = 10) {
  ListColumn column;
  column.index = index;
  CopyCut(column.name, name);
  CopyCut(column.caption, caption);
  column.format = format;
  column.width = 100;
  column.width_rate = rate;
  return column;
}

// A list whose layout rows arrive out of index order: header "name",
// "size", "note".
class ListModelTest : public ::testing::Test {
 protected:
  // The layout rows are listed with indexes 1, 2, 0, so the tests below rely on ApplyLayout
  // placing each row by its index, not by its position in vec_col.
  void SetUp() override {
    QZListCtrl layout;
    CopyCut(layout.name, "module select");
    layout.b_auto_sort = true;
    layout.b_auto_range = true;
    layout.height = 20;
    layout.vec_col = {MakeColumn(1, "size", "Size", 1), MakeColumn(2, "note", "\xE5\xA4\x87", 2),
                      MakeColumn(0, "name", "Name")};
    model.ApplyLayout(layout);
  }

  // One row per text, in column `column`, appended in order.
  void AddRows(const std::vector<std::string> &texts, int column = 0) {
    for (const std::string &text : texts) {
      // InsertRow returns the index the row went to; inserting at RowCount appends, so texts land
      // in order.
      const int row = model.InsertRow(model.RowCount());
      model.SetCellTextAt(row, column, text);
    }
  }

  std::vector<std::string> Column(int column) const {
    std::vector<std::string> texts;
    for (int row = 0; row < model.RowCount(); ++row) texts.push_back(model.CellText(row, column));
    return texts;
  }

  ListModel model;
};

using Texts = std::vector<std::string>;

// An index past the last column gives an empty caption. FindColumn needs an exact, case-sensitive
// match, and each miss queues one message, which is why two misses give two messages.
TEST_F(ListModelTest, LaysOutColumnsByIndexWithNamesByteForByte) {
  EXPECT_EQ(model.Name(), "module select");
  EXPECT_TRUE(model.AutoSort());
  EXPECT_TRUE(model.AutoRange());
  EXPECT_EQ(model.RowHeight(), 20);
  ASSERT_EQ(model.ColumnCount(), 3);
  EXPECT_EQ(model.HeaderCaption(0), "Name");
  EXPECT_EQ(model.HeaderCaption(1), "Size");
  EXPECT_EQ(model.HeaderCaption(2), "\xE5\xA4\x87");
  EXPECT_EQ(model.HeaderCaption(3), "");
  EXPECT_EQ(model.ColumnFormat(0), 0);
  EXPECT_EQ(model.ColumnFormat(1), 1);
  EXPECT_EQ(model.ColumnFormat(2), 2);
  EXPECT_EQ(model.FindColumn("name"), 0);
  EXPECT_EQ(model.FindColumn("size"), 1);
  EXPECT_EQ(model.FindColumn("note"), 2);
  EXPECT_FALSE(model.HasMessages());

  // Case counts, and a prefix is not the name.
  EXPECT_EQ(model.FindColumn("Name"), -1);
  EXPECT_EQ(model.FindColumn("nam"), -1);
  EXPECT_EQ(model.TakeMessages().size(), 2u);
}

// After the first layout, SetColumns keeps the column count: null with 0 succeeds and changes
// nothing. With four rows, indexes 0 to 2 take over the header places, index 3 finds no place, and
// the names of the first layout are no longer found. SetAutoSort and SetAutoRange return false
// when the value already holds and true when it changes.
TEST_F(ListModelTest, LaterLayoutsKeepTheHeader) {
  const ListColumn other[] = {MakeColumn(0, "x", "X"), MakeColumn(1, "y", "Y"),
                              MakeColumn(2, "z", "Z"), MakeColumn(3, "w", "W")};
  EXPECT_TRUE(model.SetColumns(nullptr, 0));
  EXPECT_EQ(model.ColumnCount(), 3);
  EXPECT_EQ(model.FindColumn("size"), 1);
  EXPECT_TRUE(model.SetColumns(other, 4));
  EXPECT_EQ(model.ColumnCount(), 3);
  // Names are those of the later rows, at the header places of their
  // indexes; a row without a place and the old names are not found.
  model.TakeMessages();
  EXPECT_EQ(model.FindColumn("x"), 0);
  EXPECT_EQ(model.FindColumn("z"), 2);
  EXPECT_EQ(model.FindColumn("w"), -1);
  EXPECT_EQ(model.FindColumn("size"), -1);
  EXPECT_EQ(model.TakeMessages().size(), 2u);
  EXPECT_FALSE(model.SetAutoSort(true));
  EXPECT_TRUE(model.SetAutoSort(false));
  EXPECT_FALSE(model.SetAutoRange(true));
  EXPECT_TRUE(model.SetAutoRange(false));
}

// ---- Unknown columns ----------------------------------------------------------

TEST_F(ListModelTest, UnknownColumnQueuesTheMessagesInOrderAndChangesNothing) {
  // Each call by an unknown name fails with its own empty result (-1, false or ""). InsertRowText
  // and SetCellColors queue only the ctrl message, while SetCellText, GetCellText and FindRow
  // queue the ctrl message and then the list message. TakeMessages hands the queue over and
  // empties it.
  AddRows({"a", "b"});
  const std::string ctrl = "fail to find col 'nope' in list ctrl 'module select'";
  const std::string list = "fail to find col 'nope' in list 'module select'";

  EXPECT_EQ(model.InsertRowText(0, "nope", "x"), -1);
  EXPECT_EQ(model.TakeMessages(), Texts{ctrl});
  EXPECT_FALSE(model.SetCellText(0, "nope", "x"));
  EXPECT_EQ(model.TakeMessages(), (Texts{ctrl, list}));
  EXPECT_EQ(model.GetCellText(0, "nope"), "");
  EXPECT_EQ(model.TakeMessages(), (Texts{ctrl, list}));
  EXPECT_EQ(model.FindRow("nope", "a"), -1);
  EXPECT_EQ(model.TakeMessages(), (Texts{ctrl, list}));
  EXPECT_FALSE(model.SetCellColors(0, "nope", 0x0000FF, 0x00FF00));
  EXPECT_EQ(model.TakeMessages(), Texts{ctrl});
  EXPECT_FALSE(model.HasMessages());

  // The failed calls added no row and no colour entry, and left the existing rows unchanged.
  EXPECT_EQ(Column(0), (Texts{"a", "b"}));
  EXPECT_TRUE(model.Attributes().empty());
}

// InsertRowText and InsertRowFormat insert at row 0, so the first row moves down to row 1. Format
// strings are applied printf-style. Row 2 does not exist among two rows, so setting it fails and
// reading row 5 gives "". Calls with known names queue no messages.
TEST_F(ListModelTest, CallsByNameReachTheNamedColumn) {
  EXPECT_EQ(model.InsertRowText(0, "size", "12"), 0);
  EXPECT_EQ(model.InsertRowFormat(0, "name", "m%d.so", 7), 0);
  EXPECT_TRUE(model.SetCellFormat(1, "note", "%s-%d", "n", 3));
  EXPECT_EQ(model.GetCellText(0, "name"), "m7.so");
  EXPECT_EQ(model.GetCellText(0, "size"), "");
  EXPECT_EQ(model.GetCellText(1, "size"), "12");
  EXPECT_EQ(model.GetCellText(1, "note"), "n-3");
  EXPECT_FALSE(model.SetCellText(2, "name", "beyond"));
  EXPECT_EQ(model.GetCellText(5, "name"), "");
  EXPECT_FALSE(model.HasMessages());
}

// ---- Rows -------------------------------------------------------------------

TEST_F(ListModelTest, ManyTopInsertsKeepEveryRowsContents) {
  // The log list's way of growing: every row goes in at the top.
  constexpr int kRows = 100000;
  // Each new row takes index 0, so row r ends up holding kRows - 1 - r; the spot checks cover both
  // ends and the middle.
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(model.InsertRow(0), 0);
    model.SetCellTextAt(0, 0, std::to_string(i));
  }
  ASSERT_EQ(model.RowCount(), kRows);
  for (int row : {0, 1, kRows / 2, kRows - 1}) {
    EXPECT_EQ(model.CellText(row, 0), std::to_string(kRows - 1 - row));
  }
}

// An index of -1 or past the end appends, while an index inside the rows inserts there, giving a,
// mid, b and two empty rows. DeleteRow and SetCellTextAt reject a row or column outside the list,
// and DeleteAllRows also drops the colour set just before.
TEST_F(ListModelTest, InsertOutsideTheRowsAppendsAndDeleteChecksTheRange) {
  AddRows({"a", "b"});
  EXPECT_EQ(model.InsertRow(-1), 2);
  EXPECT_EQ(model.InsertRow(99), 3);
  EXPECT_EQ(model.InsertRow(1), 1);
  model.SetCellTextAt(1, 0, "mid");
  EXPECT_EQ(Column(0), (Texts{"a", "mid", "b", "", ""}));
  EXPECT_FALSE(model.DeleteRow(5));
  EXPECT_FALSE(model.DeleteRow(-1));
  EXPECT_TRUE(model.DeleteRow(0));
  EXPECT_EQ(Column(0), (Texts{"mid", "b", "", ""}));
  EXPECT_FALSE(model.SetCellTextAt(0, 3, "x"));
  model.SetCellColorsAt(0, 0, 0, 0);
  model.DeleteAllRows();
  EXPECT_EQ(model.RowCount(), 0);
  EXPECT_TRUE(model.Attributes().empty());
}

// A start of -5 is read as 0, and the search runs from the start row downward. Matching is
// case-sensitive and uses only the cell's first 255 bytes, so the 255-byte key finds the 300-byte
// cell while the full 300-byte key does not. The stored text itself is kept whole.
TEST_F(ListModelTest, FindRowComparesTheFirst255BytesFromStart) {
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "\xE4\xB8\xAD";  // 300 bytes
  AddRows({"a", "b", "a", long_text});
  EXPECT_EQ(model.FindRow("name", "a"), 0);
  EXPECT_EQ(model.FindRow("name", "a", 1), 2);
  EXPECT_EQ(model.FindRow("name", "a", -5), 0);
  EXPECT_EQ(model.FindRow("name", "a", 3), -1);
  EXPECT_EQ(model.FindRow("name", "A"), -1);
  EXPECT_EQ(model.FindRow("name", long_text.substr(0, 255)), 3);
  EXPECT_EQ(model.FindRow("name", long_text), -1);
  EXPECT_EQ(model.GetCellText(3, "name"), long_text);
}

// ---- Colours ------------------------------------------------------------------

TEST(FromColorRefTest, ReadsRedFromTheLowByte) {
  // Red comes from bits 0-7, green from 8-15 and blue from 16-23, so 0x00EBF5F0 gives F0, F5, EB.
  // kKeepStripe gives no colour at all.
  EXPECT_EQ(FromColorRef(0x00EBF5F0), (Rgb{0xF0, 0xF5, 0xEB}));
  EXPECT_EQ(FromColorRef(0x000000FF), (Rgb{0xFF, 0, 0}));
  EXPECT_EQ(FromColorRef(0x0000FF00), (Rgb{0, 0xFF, 0}));
  EXPECT_EQ(FromColorRef(0x00FF0000), (Rgb{0, 0, 0xFF}));
  EXPECT_EQ(FromColorRef(kKeepStripe), std::nullopt);
}

// ColorsAt looks for a cell entry first, then the row's entry, then the column's. With none of
// them, text is black and the background follows the stripe: the even colour on rows 0 and 2,
// white on rows 1 and 3.
TEST_F(ListModelTest, CellColoursLookUpCellThenRowThenColumnAndKeepTheStripe) {
  AddRows({"0", "1", "2", "3"});
  const Rgb even{0xF0, 0xF5, 0xEB}, white{0xFF, 0xFF, 0xFF}, black{0, 0, 0};
  ASSERT_TRUE(model.SetAttribute({kColumnAttribute, 0, 1, 0, 0x000001, 0x0000AA, 0}));
  ASSERT_TRUE(model.SetAttribute({kRowAttribute, 1, 0, 0, 0x000002, 0x0000BB, 0}));
  ASSERT_TRUE(model.SetCellColorsAt(1, 1, 0x000003, 0x0000CC));
  ASSERT_TRUE(model.SetCellColorsAt(2, 2, 0x000004, kKeepStripe));
  ASSERT_TRUE(model.SetCellColorsAt(3, 2, 0x000005, kKeepStripe));

  EXPECT_EQ(model.ColorsAt(1, 1), (CellColors{{3, 0, 0}, {0xCC, 0, 0}}));  // cell wins
  EXPECT_EQ(model.ColorsAt(1, 2), (CellColors{{2, 0, 0}, {0xBB, 0, 0}}));  // then the row
  EXPECT_EQ(model.ColorsAt(0, 1), (CellColors{{1, 0, 0}, {0xAA, 0, 0}}));  // then the column
  EXPECT_EQ(model.ColorsAt(1, 0), (CellColors{{2, 0, 0}, {0xBB, 0, 0}}));
  EXPECT_EQ(model.ColorsAt(0, 0), (CellColors{black, even}));
  EXPECT_EQ(model.ColorsAt(3, 0), (CellColors{black, white}));
  // -1 as background: the text colour changes, the stripe stays.
  EXPECT_EQ(model.ColorsAt(2, 2), (CellColors{{4, 0, 0}, even}));
  EXPECT_EQ(model.ColorsAt(3, 2), (CellColors{{5, 0, 0}, white}));

  // Replacing keeps one entry per cell; removing a row's colours leaves the
  // column entry and the other rows.
  ASSERT_TRUE(model.SetCellColorsAt(1, 1, 0x000006, 0x0000DD));
  // There are five entries: the column entry, the row entry, and cells (1,1), (2,2) and (3,2);
  // replacing (1,1) added none.
  EXPECT_EQ(model.Attributes().size(), 5u);
  // RemoveRowColors(1) drops both the row entry and the cell entry of row 1. Cell (1,1) falls back
  // to the column entry, and (1,0) to the plain stripe, white on an odd row.
  model.RemoveRowColors(1);
  EXPECT_EQ(model.ColorsAt(1, 1), (CellColors{{1, 0, 0}, {0xAA, 0, 0}}));
  EXPECT_EQ(model.ColorsAt(1, 0), (CellColors{black, white}));
  EXPECT_EQ(model.ColorsAt(2, 2), (CellColors{{4, 0, 0}, even}));
  // The column entry is cleared too, so (0,1) falls back to black on the even stripe.
  model.ClearCellAttributes();
  EXPECT_EQ(model.ColorsAt(0, 1), (CellColors{black, even}));

  // Entries name cells that exist.
  EXPECT_FALSE(model.SetCellColorsAt(4, 0, 0, 0));
  EXPECT_FALSE(model.SetCellColorsAt(0, 3, 0, 0));
  EXPECT_FALSE(model.SetAttribute({67, 0, 0, 0, 0, 0, 0}));
}

// Each row's text names its colour, so a colour on the wrong row shows.
class RowColoursTest : public ListModelTest {
 protected:
  // Each row gets a cell entry in column 1 and a row entry, both carrying ColorOf of its starting
  // index. Once rows move, a row's text minus 10 still names the colour it should carry.
  void SetUp() override {
    ListModelTest::SetUp();
    AddRows({"10", "11", "12", "13", "14", "15"});
    for (int row = 0; row < model.RowCount(); ++row) {
      ASSERT_TRUE(model.SetCellColorsAt(row, 1, 0, ColorOf(row)));
      ASSERT_TRUE(model.SetAttribute({kRowAttribute, row, 0, 0, ColorOf(row), kKeepStripe, 0}));
    }
  }

  // Gives each starting row a distinct value: row 3 gets 0x103.
  static ColorRef ColorOf(int original_row) { return 0x100 + original_row; }

  void ExpectColoursOnTheirRows() {
    for (int row = 0; row < model.RowCount(); ++row) {
      const std::string &text = model.CellText(row, 0);
      SCOPED_TRACE("row " + std::to_string(row) + " \"" + text + "\"");
      const CellAttribute *cell = model.FindCellAttribute(row, 1);
      const CellAttribute *whole = model.FindCellAttribute(row, 2);
      if (text.empty()) {  // a new row has no colours
        EXPECT_EQ(cell, nullptr);
        EXPECT_EQ(whole, nullptr);
        continue;
      }
      // The text still names the starting row: "13" gives 3 and so expects 0x103.
      const ColorRef expected = ColorOf(std::stoi(text) - 10);
      ASSERT_NE(cell, nullptr);
      ASSERT_NE(whole, nullptr);
      EXPECT_EQ(cell->back, expected);
      EXPECT_EQ(whole->kind, kRowAttribute);
      EXPECT_EQ(whole->text, expected);
    }
  }
};

// Deleting from the highest index down keeps the next index pointing at the intended row. Rows 11,
// 13 and 15 remain, and six entries (two per row) show the deleted rows' entries went with them.
TEST_F(RowColoursTest, DescendingDeleteKeepsColoursOnTheirRows) {
  for (int row : {4, 2, 0}) ASSERT_TRUE(model.DeleteRow(row));
  EXPECT_EQ(Column(0), (Texts{"11", "13", "15"}));
  ExpectColoursOnTheirRows();
  EXPECT_EQ(model.Attributes().size(), 6u);
}

// Each insertion pushes the entries of later rows down by one; the empty rows must come with no
// entries.
TEST_F(RowColoursTest, MiddleInsertionKeepsColoursOnTheirRows) {
  ASSERT_EQ(model.InsertRow(3), 3);
  ASSERT_EQ(model.InsertRow(0), 0);
  EXPECT_EQ(Column(0), (Texts{"", "10", "11", "12", "", "13", "14", "15"}));
  ExpectColoursOnTheirRows();
}

// The rows already ascend, so the first click moves nothing and the second one reverses them. Row
// entries must follow their rows, the column entry must survive, and the list must stay ordered by
// kind, row and column, with the column entry last.
TEST_F(RowColoursTest, ColoursFollowRowsThroughASort) {
  ASSERT_TRUE(model.SetAttribute({kColumnAttribute, 0, 2, 0, 0x77, 0x77, 0}));
  ASSERT_EQ(model.SortByHeaderClick(0), SortResult::kSorted);  // ascending: no move
  ASSERT_EQ(model.SortByHeaderClick(0), SortResult::kSorted);  // descending
  EXPECT_EQ(Column(0), (Texts{"15", "14", "13", "12", "11", "10"}));
  ExpectColoursOnTheirRows();
  // A column entry belongs to no row and stays.
  const CellAttribute *column_entry = &model.Attributes().back();
  EXPECT_EQ(column_entry->kind, kColumnAttribute);
  EXPECT_EQ(column_entry->column, 2);
  EXPECT_TRUE(std::is_sorted(model.Attributes().begin(), model.Attributes().end(),
                             [](const CellAttribute &a, const CellAttribute &b) {
                               return std::tie(a.kind, a.row, a.column) <
                                      std::tie(b.kind, b.row, b.column);
                             }));
}

// ---- Check boxes -----------------------------------------------------------------

// Rows "10".."15" with the odd ones ticked: each tick must stay on its text.
class RowTicksTest : public ListModelTest {
 protected:
  void SetUp() override {
    ListModelTest::SetUp();
    Fill();
  }
  // Resets to rows "10" to "15" with the odd rows ticked, so each case below starts from the same
  // state.
  void Fill() {
    model.DeleteAllRows();
    AddRows({"10", "11", "12", "13", "14", "15"});
    for (int row = 0; row < model.RowCount(); ++row) ASSERT_TRUE(model.SetChecked(row, row % 2));
  }

  // The texts of the ticked rows, in row order.
  Texts Ticked() const {
    Texts texts;
    for (int row : model.CheckedRows()) texts.push_back(model.CellText(row, 0));
    return texts;
  }
};

// Deleting 4, 1 and 0 leaves 12, 13, 15 and 15 with ticks on 13 and 15. Blank rows from inserts
// start unticked. Two clicks sort descending, which lists the ticked rows as 15, 13, 11.
TEST_F(RowTicksTest, TicksMoveWithTheirRows) {
  struct Case {
    const char *what;
    void (*change)(ListModel &);
    Texts ticked;
  };
  const Case cases[] = {
      {"deletes",
       [](ListModel &m) {
         // Highest index first, so earlier deletions do not shift the rows still to be deleted.
         for (int row : {4, 1, 0}) m.DeleteRow(row);
       },
       {"13", "15"}},
      {"inserts",
       [](ListModel &m) { m.InsertRow(0), m.InsertRow(3), m.InsertRow(-1); },
       {"11", "13", "15"}},
      {"descending sort",
       [](ListModel &m) { m.SortByHeaderClick(0), m.SortByHeaderClick(0); },
       {"15", "13", "11"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fill();
    c.change(model);
    EXPECT_EQ(Ticked(), c.ticked);
    // New rows come unticked.
    for (int row = 0; row < model.RowCount(); ++row) {
      if (model.CellText(row, 0).empty()) {
        EXPECT_FALSE(model.IsChecked(row)) << row;
      }
    }
  }
}

// Inverting flips every row, so ticking none and then inverting ticks all six.
TEST_F(RowTicksTest, AllNoneAndInvertTickEveryRow) {
  model.InvertChecks();
  EXPECT_EQ(Ticked(), (Texts{"10", "12", "14"}));
  model.CheckAll(true);
  EXPECT_EQ(Ticked(), (Texts{"10", "11", "12", "13", "14", "15"}));
  model.CheckAll(false);
  EXPECT_TRUE(Ticked().empty());
  model.InvertChecks();
  EXPECT_EQ(model.CheckedRows().size(), 6u);
}

// Set and toggle refuse rows outside the list, and IsChecked reads false there. After
// DeleteAllRows, rows added again carry no ticks left over from earlier rows.
TEST_F(RowTicksTest, OutOfRangeChangesNothingAndEmptiedListsStartUnticked) {
  EXPECT_FALSE(model.SetChecked(6, true));
  EXPECT_FALSE(model.SetChecked(-1, true));
  EXPECT_FALSE(model.ToggleChecked(6));
  EXPECT_FALSE(model.IsChecked(6));
  EXPECT_TRUE(model.ToggleChecked(0));
  EXPECT_TRUE(model.IsChecked(0));
  EXPECT_EQ(Ticked(), (Texts{"10", "11", "13", "15"}));
  model.DeleteAllRows();
  AddRows({"20", "21"});
  EXPECT_TRUE(model.CheckedRows().empty());
}

// ---- Classifier ---------------------------------------------------------------

struct ClassifyCase {
  const char *text;
  int flags;
};

// ClassifyCellText returns one kind flag when the whole text is one token and 0 otherwise. A
// backslash-escaped quote stays inside a quoted token, non-ASCII bytes count as identifier
// characters, and digits followed by letters, such as "1e5", give kDigitLetterMix rather than a
// number.
TEST(ClassifyCellTextTest, GivesEachTokenKindItsFlag) {
  const ClassifyCase cases[] = {
      {"0", kInteger},
      {"7", kInteger},
      {"1234567890", kInteger},
      {"-1", kNegativeInteger},
      {"-905", kNegativeInteger},
      {"0.5", kDecimal},
      {"12.075", kDecimal},
      {"0.0", kDecimal},
      {"-0.5", kNegativeDecimal},
      {"-12.50", kNegativeDecimal},
      {"\"quoted\"", kDoubleQuoted},
      {"\"a\\\"b\"", kDoubleQuoted},
      {"'single'", kSingleQuoted},
      {"'it\\'s'", kSingleQuoted},
      {"name_1", kIdentifier},
      {"_x", kIdentifier},
      {"\xE4\xB8\xAD\xE6\x96\x87", kIdentifier},
      {"9a", kDigitLetterMix},
      {"1e5", kDigitLetterMix},
      {" ", kBlanks},
      {" \t ", kBlanks},
      {"\n\n", kLineFeeds},
      {"\r\n", kCarriageReturns},
      {"\r", kCarriageReturns},
      // More than one token, or no token at all.
      {"\"open", 0},
      {"\"a\"b", 0},
      {"'a'b'", 0},
      {"a b", 0},
      {"a-b", 0},
      {"1.2.3", 0},
      {"--1", 0},
      {"1-", 0},
      {"$", 0},
  };
  for (const ClassifyCase &c : cases) {
    EXPECT_EQ(ClassifyCellText(c.text), c.flags) << '"' << c.text << '"';
  }
}

// None of these texts sets a numeric flag: leading zeros, a lone minus, "-0", a plus sign, a dot
// at either end, an exponent, surrounding blanks, or nothing at all.
TEST(ClassifyCellTextTest, TheListedNonNumbersAreNotNumeric) {
  const char *texts[] = {"-", "-0", "00", "0123", "1.", ".5", "+1", "1e5", " 1", "1 ", ""};
  for (const char *text : texts) {
    EXPECT_EQ(ClassifyCellText(text) & kNumericMask, 0) << '"' << text << '"';
  }
  // A text with a NUL inside is not one token.
  EXPECT_EQ(ClassifyCellText(std::string_view("1\0"
                                              "2",
                                              3)),
            0);
}

// ---- Sorting --------------------------------------------------------------------

struct SortCase {
  const char *what;
  Texts cells;
  Texts ascending;
  Texts descending;
};

TEST_F(ListModelTest, HeaderClicksSortAscendingThenDescending) {
  const SortCase cases[] = {
      {"numbers, the empty cell read as 0",
       {"10", "9", "-3", ""},
       {"-3", "", "9", "10"},
       {"10", "9", "", "-3"}},
      {"one text cell makes a text sort",
       {"10", "9", "-3", "", "9a"},
       {"", "-3", "10", "9", "9a"},
       {"9a", "9", "10", "-3", ""}},
      {"007 is text", {"8", "007", "10"}, {"007", "10", "8"}, {"8", "10", "007"}},
      {"decimals with integers",
       {"1.5", "-0.25", "2", "-7"},
       {"-7", "-0.25", "1.5", "2"},
       {"2", "1.5", "-0.25", "-7"}},
      {"text ignores ASCII case", {"b", "C", "a"}, {"a", "b", "C"}, {"C", "b", "a"}},
  };
  for (const SortCase &c : cases) {
    SCOPED_TRACE(c.what);
    ListModel list;
    // Each case gets a fresh two-column list, so rows and sort direction start anew. Values go
    // into column 1.
    list.ApplyLayout([] {
      QZListCtrl layout;
      layout.b_auto_sort = true;
      layout.vec_col = {MakeColumn(0, "v", "V"), MakeColumn(1, "w", "W")};
      return layout;
    }());
    for (const std::string &text : c.cells) {
      list.SetCellTextAt(list.InsertRow(list.RowCount()), 1, text);
    }
    auto column = [&] {
      Texts texts;
      for (int row = 0; row < list.RowCount(); ++row) texts.push_back(list.CellText(row, 1));
      return texts;
    };
    // NextSortDescending reports the direction of the next click on that column: ascending first,
    // then it alternates after each sort.
    EXPECT_FALSE(list.NextSortDescending(1));
    ASSERT_EQ(list.SortByHeaderClick(1), SortResult::kSorted);
    EXPECT_EQ(column(), c.ascending);
    EXPECT_TRUE(list.NextSortDescending(1));
    ASSERT_EQ(list.SortByHeaderClick(1), SortResult::kSorted);
    EXPECT_EQ(column(), c.descending);
    EXPECT_FALSE(list.NextSortDescending(1));
  }
}

// The sort is stable both ways: descending keeps tied rows in their current order instead of
// reversing them. Sizes ascending give b, d (3s) then a, c, e (5s), and descending gives a, c, e
// then b, d. The notes column starts ascending, and its x/X ties keep the order left by the size
// sort.
TEST_F(ListModelTest, TiesKeepTheirOrderBothWays) {
  // Rows are told apart by the name column; sizes and case-folded notes tie.
  const char *names[] = {"a", "b", "c", "d", "e"};
  const char *sizes[] = {"5", "3", "5", "3", "5"};
  const char *notes[] = {"x", "X", "y", "x", "X"};
  for (int i = 0; i < 5; ++i) {
    const int row = model.InsertRow(model.RowCount());
    model.SetCellTextAt(row, 0, names[i]);
    model.SetCellTextAt(row, 1, sizes[i]);
    model.SetCellTextAt(row, 2, notes[i]);
  }
  ASSERT_EQ(model.SortByHeaderClick(1), SortResult::kSorted);
  EXPECT_EQ(Column(0), (Texts{"b", "d", "a", "c", "e"}));
  ASSERT_EQ(model.SortByHeaderClick(1), SortResult::kSorted);
  EXPECT_EQ(Column(0), (Texts{"a", "c", "e", "b", "d"}));
  ASSERT_EQ(model.SortByHeaderClick(2), SortResult::kSorted);
  EXPECT_EQ(Column(0), (Texts{"a", "e", "b", "d", "c"}));
  ASSERT_EQ(model.SortByHeaderClick(2), SortResult::kSorted);
  EXPECT_EQ(Column(0), (Texts{"c", "a", "e", "b", "d"}));
}

// Where each row went, for the list to keep its selection.
TEST_F(ListModelTest, ASortTellsWhereEachRowWent) {
  // moved_to[i] is the new index of the row that was at i: c, a, d, b goes to a, b, c, d, so c
  // moves to 2 and a to 0.
  AddRows({"c", "a", "d", "b"});
  std::vector<int> moved_to;
  ASSERT_EQ(model.SortByHeaderClick(0, &moved_to), SortResult::kSorted);
  EXPECT_EQ(moved_to, (std::vector<int>{2, 0, 3, 1}));
  ASSERT_EQ(model.SortByHeaderClick(0, &moved_to), SortResult::kSorted);  // d c b a
  EXPECT_EQ(moved_to, (std::vector<int>{3, 2, 1, 0}));
}

// With a single row the click reports kUnchanged and the direction does not advance, and a column
// past the header gives kNotHandled. With auto sort off the click is not handled and the rows stay
// put, but the direction left by the earlier ascending sort remains descending.
TEST_F(ListModelTest, OneRowLeavesTheDirectionAndAutoSortOffLeavesTheClick) {
  AddRows({"only"});
  EXPECT_EQ(model.SortByHeaderClick(0), SortResult::kUnchanged);
  EXPECT_FALSE(model.NextSortDescending(0));
  AddRows({"a"});
  EXPECT_EQ(model.SortByHeaderClick(0), SortResult::kSorted);
  EXPECT_EQ(Column(0), (Texts{"a", "only"}));  // the first sort is ascending
  EXPECT_EQ(model.SortByHeaderClick(7), SortResult::kNotHandled);

  model.SetAutoSort(false);
  EXPECT_EQ(model.SortByHeaderClick(0), SortResult::kNotHandled);
  EXPECT_EQ(Column(0), (Texts{"a", "only"}));
  EXPECT_TRUE(model.NextSortDescending(0));
}

// ShownText escapes bytes that are not valid UTF-8 as \xHH, while GetCellText and FindRow work on
// the raw bytes. Sorting compares unsigned bytes, so "a" and "b" come before 0xB0, which comes
// before 0xD6.
TEST_F(ListModelTest, GbBytesAreShownEscapedKeptRawAndSortSafely) {
  const std::string gb = "\xD6\xD0\xCE\xC4";  // two characters in GB2312
  const std::string cut_gb(300, '\xB0');
  AddRows({"b", gb, "a", cut_gb});
  EXPECT_EQ(model.ShownText(1, 0), "\\xD6\\xD0\\xCE\\xC4");
  EXPECT_EQ(model.GetCellText(1, "name"), gb);
  EXPECT_EQ(model.FindRow("name", gb), 1);
  ASSERT_EQ(model.SortByHeaderClick(0), SortResult::kSorted);
  EXPECT_EQ(Column(0), (Texts{"a", "b", cut_gb, gb}));  // unsigned bytes: 0xB0 < 0xD6
  ASSERT_EQ(model.SortByHeaderClick(0), SortResult::kSorted);
  EXPECT_EQ(Column(0), (Texts{gb, cut_gb, "b", "a"}));
}

// ---- Editing --------------------------------------------------------------------

struct RuleCase {
  const char *what;
  std::vector<EditRule> editable;
  std::vector<EditRule> excluded;
  bool cell_1_2;  // is (row 1, column 2) editable
};

// A rule is {row, column, kind}: a column rule reads only the column, a row rule only the row, and
// a cell rule both. Any excluded rule covering the cell makes it not editable, whatever editable
// rules also match, and a cell no rule covers is not editable. SetColumnEditable works on the
// column for every row.
TEST(EditRuleTest, AnExcludedRuleWins) {
  const RuleCase cases[] = {
      {"no rules", {}, {}, false},
      {"its column", {{0, 2, kRuleColumn}}, {}, true},
      {"another column", {{0, 1, kRuleColumn}}, {}, false},
      {"its row", {{1, 0, kRuleRow}}, {}, true},
      {"another row", {{2, 2, kRuleRow}}, {}, false},
      {"the cell", {{1, 2, kRuleCell}}, {}, true},
      {"another cell", {{1, 1, kRuleCell}}, {}, false},
      {"column, cell excluded", {{0, 2, kRuleColumn}}, {{1, 2, kRuleCell}}, false},
      {"cell, row excluded", {{1, 2, kRuleCell}}, {{1, 0, kRuleRow}}, false},
      {"row, other cell excluded", {{1, 0, kRuleRow}}, {{1, 1, kRuleCell}}, true},
      {"only an excluded rule", {}, {{0, 1, kRuleColumn}}, false},
  };
  for (const RuleCase &c : cases) {
    ListModel list;
    for (const EditRule &rule : c.editable) list.AddEditRule(rule, true);
    for (const EditRule &rule : c.excluded) list.AddEditRule(rule, false);
    EXPECT_EQ(list.IsCellEditable(1, 2), c.cell_1_2) << c.what;
  }
  ListModel list;
  list.SetColumnEditable(2, true);
  EXPECT_TRUE(list.IsCellEditable(5, 2));
  list.SetColumnEditable(2, false);
  EXPECT_FALSE(list.IsCellEditable(5, 2));
}

// An edit equal to the current text returns false and records nothing. A change updates the cell,
// fills the record when one is given, and adds or replaces the single EditedCells entry for that
// cell. Row 2 and column 3 are outside the list, so those edits fail.
TEST_F(ListModelTest, CommitEditRecordsChangesOnly) {
  AddRows({"a", "b"});
  CellUdp record;
  EXPECT_FALSE(model.CommitEdit(0, 0, "a", &record));  // the same text posts nothing
  EXPECT_TRUE(model.EditedCells().empty());

  ASSERT_TRUE(model.CommitEdit(1, 0, "B", &record));
  EXPECT_EQ(record.row, 1);
  EXPECT_EQ(record.col, 0);
  EXPECT_STREQ(record.text, "B");
  EXPECT_EQ(model.CellText(1, 0), "B");
  ASSERT_TRUE(model.CommitEdit(0, 0, "A", nullptr));
  ASSERT_TRUE(model.CommitEdit(1, 0, "BB", &record));  // replaces the cell's entry
  ASSERT_EQ(model.EditedCells().size(), 2u);
  EXPECT_EQ(model.EditedCells()[0].row, 0);
  EXPECT_STREQ(model.EditedCells()[1].text, "BB");
  EXPECT_FALSE(model.CommitEdit(2, 0, "x", &record));
  EXPECT_FALSE(model.CommitEdit(0, 3, "x", &record));

  // Deleting a row moves later edited cells up with their rows.
  model.InsertRow(0);
  EXPECT_EQ(model.EditedCells()[1].row, 2);
  model.DeleteRow(1);
  ASSERT_EQ(model.EditedCells().size(), 1u);
  EXPECT_EQ(model.EditedCells()[0].row, 1);
  EXPECT_STREQ(model.EditedCells()[0].text, "BB");

  // A sort moves rows: the edited cells are forgotten.
  model.SortByHeaderClick(0);
  EXPECT_TRUE(model.EditedCells().empty());
}

// The editor compares against DisplayText, so handing back the escaped form counts as no change
// and the raw bytes stay. A real change is stored whole, but the record keeps at most 254 bytes
// here.
TEST_F(ListModelTest, CommitEditComparesWithTheShownTextAndCutsTheRecord) {
  const std::string gb = "\xD6\xD0";
  AddRows({gb});
  CellUdp record;
  // The editor was given the escaped form: leaving it as it was is no edit.
  EXPECT_FALSE(model.CommitEdit(0, 0, DisplayText(gb), &record));
  EXPECT_EQ(model.CellText(0, 0), gb);

  std::string typed;
  for (int i = 0; i < 100; ++i) typed += "\xC3\xA9";  // 200 bytes
  typed = "xy" + typed + typed;                       // 402 bytes
  ASSERT_TRUE(model.CommitEdit(0, 0, typed, &record));
  EXPECT_EQ(model.CellText(0, 0), typed);
  // Byte 255 would split a character: "xy" and 126 whole characters.
  EXPECT_EQ(std::strlen(record.text), 254u);
  EXPECT_EQ(std::string(record.text), typed.substr(0, 254));
  EXPECT_TRUE(IsValidUtf8(record.text));
}

// ---- Proportional widths ----------------------------------------------------------

struct WidthCase {
  const char *what;
  std::vector<int> rates;
  int fixed;  // header position of a fixed column, or -1
  int rows;
  int width;
  std::vector<ColumnWidth> widths;
};

// Traced from the cases: usable width is the window width, less the scroll bar once rows times row
// height exceed the window height. Each column that is not fixed gets usable × rate / the sum of
// those rates, truncated and at least 0, while the last header column takes what is left minus 4.
// For "rows fit", 400 × 10 / 40 gives 100 twice and 400 − 200 − 4 gives 196. When the fixed column
// is last, the others keep their plain shares, and a rate sum of 0 or less gives no layout.
TEST(ProportionalWidthsTest, SharesTheWindowByRate) {
  // Rows 20 pixels high, a window 200 high, a 15-pixel scroll bar.
  const WidthCase cases[] = {
      {"rows fit", {10, 10, 20}, -1, 10, 400, {{0, 100}, {1, 100}, {2, 196}}},
      {"rows need the scroll bar", {10, 10, 20}, -1, 11, 400, {{0, 96}, {1, 96}, {2, 189}}},
      {"truncated shares", {1, 1, 1}, -1, 0, 100, {{0, 33}, {1, 33}, {2, 30}}},
      {"a fixed column keeps its width", {10, 10, 20}, 1, 0, 400, {{0, 133}, {2, 263}}},
      {"a fixed last column", {10, 10, 20}, 2, 0, 400, {{0, 200}, {1, 200}}},
      {"all rates 0: no layout", {0, 0, 0}, -1, 0, 400, {}},
      {"rates adding up below 0: no layout", {-5, 2, 0}, -1, 0, 400, {}},
      {"only the fixed column has a rate", {0, 10, 0}, 1, 0, 400, {}},
      {"window narrower than 4", {10, 10, 20}, -1, 0, 3, {{0, 0}, {1, 0}, {2, 0}}},
      {"window as wide as the scroll bar", {10, 10, 20}, -1, 50, 15, {{0, 0}, {1, 0}, {2, 0}}},
      {"a negative rate", {-10, 20, 10}, -1, 0, 400, {{0, 0}, {1, 400}, {2, 0}}},
  };
  for (const WidthCase &c : cases) {
    ListModel list;
    std::vector<ListColumn> columns;
    for (size_t i = 0; i < c.rates.size(); ++i) {
      columns.push_back(MakeColumn(static_cast<int>(i), "c", "C", 0, c.rates[i]));
    }
    list.SetColumns(columns.data(), static_cast<int>(columns.size()));
    if (c.fixed >= 0) list.SetColumnFixed(c.fixed, true);
    for (int row = 0; row < c.rows; ++row) list.InsertRow(row);
    EXPECT_EQ(list.ProportionalWidths(c.width, 200, 20, 15), c.widths) << c.what;
  }
}

}  // namespace
}  // namespace list_model_test
