// The report list on the test display: what it paints, and what real clicks
// and keys do to it (sorting, editing, auto-fit, Ctrl+A), the widths that
// follow its size, and the messages of unknown column names.
#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/settings.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "admin/event_hub.h"
#include "common/text_cut.h"
#include "gui/gui_harness.h"
#include "recording_ui_services.h"
#include "ui/list_ctrl_ex.h"

namespace list_ctrl_ex_test {
namespace {

using guitest::GrabClient;
using guitest::PixelAt;
using guitest::PumpFor;
using guitest::PumpUntil;
using std::chrono::milliseconds;

constexpr int kRowHeight = 24;
const wxColour kEvenStripe(0xF0, 0xF5, 0xEB);
const wxColour kOddStripe(0xFF, 0xFF, 0xFF);

ListColumn MakeColumn(int index, const char *name, int format, int rate) {
  ListColumn column;
  column.index = index;
  CopyCut(column.name, name);
  CopyCut(column.caption, name);
  column.format = format;
  column.width = 110;
  column.width_rate = rate;
  return column;
}

// Collects the edited cells the list posts.
class CellRecorder : public CEventListener {
 public:
  void OnEvent(int, const md::md_class *, const void *record) override {
    if (record) cells.push_back(*static_cast<const CellUdp *>(record));
  }
  std::vector<CellUdp> cells;
};

// A list "module select" with the columns name, size (right-aligned) and
// note, laid out as the dialogs do it, on its own hub.
class ListCtrlExTest : public testing::Test {
 protected:
  void SetUp() override {
    list_ = new CListCtrlEx(frame_.panel(), wxID_ANY, &services_, &hub_, wxPoint(10, 10),
                            wxSize(400, 300));  // owned by the panel
    QZListCtrl layout;
    CopyCut(layout.name, "module select");
    layout.b_auto_sort = true;
    layout.height = kRowHeight;
    layout.vec_col = {MakeColumn(2, "note", 0, 1), MakeColumn(0, "name", 0, 2),
                      MakeColumn(1, "size", 1, 1)};
    list_->ApplyLayout(layout);
    hub_.Register(&recorder_, {EVT_MODULE_CHANGED});
    list_->SetEditEvent(EVT_MODULE_CHANGED);
    PumpFor(milliseconds(50));
  }
  void TearDown() override { hub_.UnregisterAll(&recorder_); }

  void AddRows(const std::vector<std::string> &names) {
    for (const std::string &name : names) {
      const int row = list_->InsertRowText(list_->RowCount(), "name", "%s", name.c_str());
      list_->SetCellText(row, "size", "%d", row * 10);
    }
    PumpFor(milliseconds(50));
  }

  std::vector<std::string> Column(const char *name) {
    std::vector<std::string> texts;
    for (int row = 0; row < list_->RowCount(); ++row)
      texts.push_back(list_->GetCellText(row, name));
    return texts;
  }

  wxPoint CellCentre(int row, int column) const {
    const wxRect rect = list_->GetCellRect(row, column);
    return rect.GetPosition() + rect.GetSize() / 2;
  }
  wxPoint CellOnScreen(int row, int column) const {
    return list_->GetGridWindow()->ClientToScreen(CellCentre(row, column));
  }
  wxColour CellColour(int row, int column) const {
    return PixelAt(list_->GetGridWindow(), CellCentre(row, column).x, CellCentre(row, column).y);
  }
  bool CellShows(int row, int column, const wxColour &colour) const {
    return PumpUntil([&] { return CellColour(row, column) == colour; });
  }

  void Click(const wxPoint &screen) {
    input_.MouseMove(screen);
    PumpFor(milliseconds(30));
    input_.MouseClick();
    PumpFor(milliseconds(50));
  }
  void ClickHeader(int column) {
    wxWindow *header = list_->GetGridColLabelWindow();
    const wxRect cell = list_->CellToRect(0, column);
    const wxPoint at(list_->CalcScrolledPosition(cell.GetPosition()).x + cell.width / 2,
                     list_->GetColLabelSize() / 2);
    Click(header->ClientToScreen(at));
  }
  // A real double click on the cell, the list focused first (there is no
  // window manager to give it the focus).
  void DoubleClick(int row, int column) {
    list_->GetGridWindow()->SetFocus();
    input_.MouseMove(CellOnScreen(row, column));
    PumpFor(milliseconds(30));
    input_.MouseDblClick();
    PumpFor(milliseconds(50));
  }
  std::vector<CellUdp> Posted() {
    hub_.Dispatch();
    return recorder_.cells;
  }

  guitest::TestFrame frame_{wxSize(420, 330)};
  testsupport::RecordingUiServices services_;
  CEventHub hub_;
  CellRecorder recorder_;
  CListCtrlEx *list_ = nullptr;
  wxUIActionSimulator input_;
};

TEST_F(ListCtrlExTest, ColumnsFollowTheLayoutOrderAndName) {
  ASSERT_EQ(list_->GetNumberCols(), 3);
  EXPECT_EQ(list_->GetColLabelValue(0), "name");
  EXPECT_EQ(list_->GetColLabelValue(1), "size");
  EXPECT_EQ(list_->GetColLabelValue(2), "note");
  EXPECT_EQ(list_->GetName(), "module select");
  EXPECT_EQ(list_->GetColSize(0), 110);
  AddRows({"a"});
  EXPECT_EQ(list_->GetRowSize(0), kRowHeight);
}

TEST_F(ListCtrlExTest, StripesAndCellColoursShowAtCellCentres) {
  AddRows({"a", "b", "c", "d"});
  list_->SetCellColors(1, "note", 0x000000, 0x00FF00);            // green
  list_->SetCellColorsAt(2, 2, 0x0000FF, ui_logic::kKeepStripe);  // stripe kept
  list_->SetCellColors(3, "note", 0x000000, 0x804020);            // COLORREF: blue 0x80
  EXPECT_TRUE(CellShows(0, 2, kEvenStripe));
  EXPECT_TRUE(CellShows(0, 1, kEvenStripe));
  EXPECT_TRUE(CellShows(1, 0, kOddStripe));
  EXPECT_TRUE(CellShows(1, 2, wxColour(0, 0xFF, 0)));
  EXPECT_TRUE(CellShows(2, 2, kEvenStripe));
  EXPECT_TRUE(CellShows(3, 2, wxColour(0x20, 0x40, 0x80)));

  // Rows inserted above and deleted below keep the colours on their rows.
  list_->InsertRowText(0, "name", "top");
  EXPECT_TRUE(CellShows(2, 2, wxColour(0, 0xFF, 0)));
  EXPECT_TRUE(CellShows(1, 2, kOddStripe));
  list_->DeleteRow(1);
  EXPECT_TRUE(CellShows(1, 2, wxColour(0, 0xFF, 0)));
  EXPECT_TRUE(CellShows(3, 2, wxColour(0x20, 0x40, 0x80)));
  list_->RemoveRowColors(1);
  EXPECT_TRUE(CellShows(1, 2, kOddStripe));
}

TEST_F(ListCtrlExTest, HeaderClickSortsAscendingThenDescending) {
  AddRows({"b", "10", "a", "9"});
  ClickHeader(0);
  EXPECT_TRUE(PumpUntil([&] { return Column("name")[0] == "10"; }));
  EXPECT_EQ(Column("name"), (std::vector<std::string>{"10", "9", "a", "b"}));
  EXPECT_EQ(list_->GetCellValue(3, 0), "b");  // the grid shows the new order
  ClickHeader(0);
  EXPECT_TRUE(PumpUntil([&] { return Column("name")[0] == "b"; }));
  EXPECT_EQ(Column("name"), (std::vector<std::string>{"b", "a", "9", "10"}));
  // The second click above came fast (a double click); a slow one sorts once.
  PumpFor(milliseconds(700));
  ClickHeader(0);
  EXPECT_TRUE(PumpUntil([&] { return Column("name")[0] == "10"; }));
}

TEST_F(ListCtrlExTest, HeaderClickGoesToTheColumnClickHookInstead) {
  AddRows({"b", "a"});
  std::vector<int> clicked;
  list_->SetColumnClickHook([&](CListCtrlEx &, int row, int column) {
    EXPECT_EQ(row, -1);
    clicked.push_back(column);
  });
  ClickHeader(1);
  EXPECT_TRUE(PumpUntil([&] { return !clicked.empty(); }));
  EXPECT_EQ(clicked, std::vector<int>{1});
  EXPECT_EQ(Column("name"), (std::vector<std::string>{"b", "a"}));
}

// How an edit ends; each commits what was typed.
enum class Finish { kEscape, kEnter, kClickElsewhere };

class ListEditTest : public ListCtrlExTest, public testing::WithParamInterface<Finish> {};

TEST_P(ListEditTest, TypedTextCommitsOnceAndShows) {
  AddRows({"a", "b", "c"});
  list_->SetColumnEditable(2, true);
  DoubleClick(1, 2);
  ASSERT_TRUE(PumpUntil([&] { return list_->ActiveEditor() != nullptr; }));
  wxTextCtrl *editor = list_->ActiveEditor();
  ASSERT_TRUE(PumpUntil([&] { return editor->HasFocus(); }));
  input_.Text("new");
  ASSERT_TRUE(PumpUntil([&] { return editor->GetValue() == "new"; }));
  switch (GetParam()) {
    case Finish::kEscape:
      input_.Char(WXK_ESCAPE);
      break;
    case Finish::kEnter:
      input_.Char(WXK_RETURN);
      break;
    case Finish::kClickElsewhere:
      Click(CellOnScreen(0, 0));
      break;
  }
  ASSERT_TRUE(PumpUntil([&] { return list_->ActiveEditor() == nullptr && !editor->IsShown(); }));
  const std::vector<CellUdp> posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].row, 1);
  EXPECT_EQ(posted[0].col, 2);
  EXPECT_STREQ(posted[0].text, "new");
  EXPECT_EQ(list_->GetCellText(1, "note"), "new");
  EXPECT_EQ(list_->GetCellValue(1, 2), "new");
}

std::string FinishName(const testing::TestParamInfo<Finish> &info) {
  static const char *const kNames[] = {"Escape", "Enter", "ClickElsewhere"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Finishes, ListEditTest,
                         testing::Values(Finish::kEscape, Finish::kEnter, Finish::kClickElsewhere),
                         FinishName);

TEST_F(ListCtrlExTest, LeavingTheSameTextPostsNothing) {
  AddRows({"a", "\xC4\xE3\xBA\xC3"});  // the second a GB2312 text, shown escaped
  list_->SetColumnEditable(0, true);
  for (int row : {0, 1}) {
    DoubleClick(row, 0);
    ASSERT_TRUE(PumpUntil([&] { return list_->ActiveEditor() != nullptr; }));
    ASSERT_TRUE(PumpUntil([&] { return list_->ActiveEditor()->HasFocus(); }));
    input_.Char(WXK_RETURN);
    ASSERT_TRUE(PumpUntil([&] { return list_->ActiveEditor() == nullptr; }));
  }
  EXPECT_TRUE(Posted().empty());
  EXPECT_EQ(list_->GetCellText(1, "name"), "\xC4\xE3\xBA\xC3");
}

TEST_F(ListCtrlExTest, EditorSitsOnItsCellInAScrolledList) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("row " + std::to_string(i));
  AddRows(names);
  list_->SetColumnEditable(2, true);
  list_->MakeCellVisible(35, 2);
  PumpFor(milliseconds(50));
  ASSERT_GT(list_->GetViewStart().y, 0);
  DoubleClick(35, 2);
  ASSERT_TRUE(PumpUntil([&] { return list_->ActiveEditor() != nullptr; }));
  EXPECT_EQ(list_->ActiveEditor()->GetRect(), list_->GetCellRect(35, 2));
  input_.Char(WXK_ESCAPE);
  ASSERT_TRUE(PumpUntil([&] { return list_->ActiveEditor() == nullptr; }));
}

TEST_F(ListCtrlExTest, DoubleClickWithoutRuleFitsOnlyATooNarrowColumn) {
  struct Case {
    const char *what;
    const char *text;
    bool excluded;  // the column is editable, the cell excluded
    bool widens;
  };
  const Case cases[] = {
      {"rule-less, too narrow", "a text far wider than the column is", false, true},
      {"rule-less, fits", "ab", false, false},
      {"excluded, too narrow", "a text far wider than the column is", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    list_->DeleteAllRows();
    AddRows({c.text});
    if (c.excluded) {
      list_->SetColumnEditable(0, true);
      list_->AddEditRule({0, 0, ui_logic::kRuleCell}, false);
    }
    list_->SetColSize(0, 110);
    list_->ForceRefresh();
    PumpFor(milliseconds(30));
    DoubleClick(0, 0);
    PumpFor(milliseconds(100));
    EXPECT_EQ(list_->ActiveEditor(), nullptr);
    wxClientDC dc(list_->GetGridWindow());
    dc.SetFont(list_->GetCellFont(0, 0));
    const int text_width = dc.GetTextExtent(c.text).x;
    if (c.widens) {
      EXPECT_GT(list_->GetColSize(0), text_width);
    } else {
      EXPECT_EQ(list_->GetColSize(0), 110);
    }
  }
}

TEST_F(ListCtrlExTest, CtrlASelectsEveryRow) {
  AddRows({"a", "b", "c", "d"});
  list_->GetGridWindow()->SetFocus();
  ASSERT_TRUE(PumpUntil([&] { return list_->GetGridWindow()->HasFocus(); }));
  input_.Char('a', wxMOD_CONTROL);
  EXPECT_TRUE(PumpUntil([&] {
    for (int row = 0; row < list_->RowCount(); ++row) {
      if (!list_->IsInSelection(row, 0)) return false;
    }
    return true;
  }));
}

// The selected rows, in row order.
std::vector<int> SelectedRows(const CListCtrlEx &list) {
  std::vector<int> rows;
  for (int row : list.GetSelectedRows()) rows.push_back(row);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A click with the modifier key held, as a user's.
void ClickWith(wxUIActionSimulator &input, int key, const wxPoint &screen) {
  input.MouseMove(screen);
  PumpFor(milliseconds(30));
  input.KeyDown(key);
  input.MouseClick();
  input.KeyUp(key);
  PumpFor(milliseconds(50));
}

// Rows chosen by real clicks stay selected through sorts, and the cursor
// stays on its row.
TEST_F(ListCtrlExTest, HeaderSortKeepsTheSelectedRowsAndTheCursorOnTheirRows) {
  AddRows({"c", "a", "d", "b"});
  Click(CellOnScreen(2, 0));                           // d
  ClickWith(input_, WXK_CONTROL, CellOnScreen(0, 0));  // c, the cursor's
  ASSERT_TRUE(PumpUntil([&] { return SelectedRows(*list_) == std::vector<int>{0, 2}; }));
  ASSERT_EQ(list_->GetGridCursorRow(), 0);
  ClickHeader(0);  // a b c d
  ASSERT_TRUE(PumpUntil([&] { return Column("name")[0] == "a"; }));
  EXPECT_EQ(SelectedRows(*list_), (std::vector<int>{2, 3}));
  EXPECT_EQ(list_->GetGridCursorRow(), 2);
  PumpFor(milliseconds(700));  // not a double click
  ClickHeader(0);              // d c b a
  ASSERT_TRUE(PumpUntil([&] { return Column("name")[0] == "d"; }));
  EXPECT_EQ(SelectedRows(*list_), (std::vector<int>{0, 1}));
  EXPECT_EQ(list_->GetGridCursorRow(), 1);
}

// With single selection, Ctrl and Shift clicks select the clicked row alone;
// Ctrl+A and Shift with a key leave the cursor's row alone selected.
TEST_F(ListCtrlExTest, SingleSelectionKeepsOneRow) {
  AddRows({"a", "b", "c", "d"});
  list_->SetSingleSelection(true);
  Click(CellOnScreen(0, 0));
  ASSERT_TRUE(PumpUntil([&] { return SelectedRows(*list_) == std::vector<int>{0}; }));
  ClickWith(input_, WXK_CONTROL, CellOnScreen(2, 0));
  EXPECT_TRUE(PumpUntil([&] { return SelectedRows(*list_) == std::vector<int>{2}; }))
      << testing::PrintToString(SelectedRows(*list_));
  ClickWith(input_, WXK_SHIFT, CellOnScreen(3, 1));
  EXPECT_TRUE(PumpUntil([&] { return SelectedRows(*list_) == std::vector<int>{3}; }))
      << testing::PrintToString(SelectedRows(*list_));
  EXPECT_EQ(list_->GetGridCursorRow(), 3);
  list_->GetGridWindow()->SetFocus();
  ASSERT_TRUE(PumpUntil([&] { return list_->GetGridWindow()->HasFocus(); }));
  input_.Char('a', wxMOD_CONTROL);
  PumpFor(milliseconds(100));
  EXPECT_EQ(SelectedRows(*list_), std::vector<int>{3});
  input_.Char(WXK_UP, wxMOD_SHIFT);
  PumpFor(milliseconds(100));
  EXPECT_EQ(SelectedRows(*list_).size(), 1u) << testing::PrintToString(SelectedRows(*list_));
  // Off again, a Ctrl click adds a row.
  list_->SetSingleSelection(false);
  Click(CellOnScreen(0, 0));
  ClickWith(input_, WXK_CONTROL, CellOnScreen(1, 0));
  EXPECT_TRUE(PumpUntil([&] { return SelectedRows(*list_) == std::vector<int>{0, 1}; }));
}

// ---- Owner-drawn fixed style ---------------------------------------------------------

wxColour ImageColour(const wxImage &image, int x, int y) {
  return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

// The list given the style draws each cell itself: the window colour, or the
// highlight in a selected row, inside a 1-pixel 0xC0C0C0 outline, and no
// stripes; the text from 3 pixels in, centred in the cell less its 2 bottom
// pixels; a text too wide for that room as its cut with "..." (the very
// pixels of that cut drawn whole in a cell of the same width); every row as
// high as the remembered height.
TEST_F(ListCtrlExTest, OwnerDrawnFixedStyleDrawsEachCellItself) {
  constexpr int kHeight = 30;
  const wxColour outline(0xC0, 0xC0, 0xC0);
  const wxColour window = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
  const wxColour highlight = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
  ASSERT_NE(window, kEvenStripe);
  list_->SetRowHeight(kHeight);
  list_->SetOwnerDrawnFixed(true);
  const std::string wide(60, 'w');
  AddRows({wide, "HHH", "", ""});
  const std::string fitted = list_->OwnerDrawnText(0, 0);
  ASSERT_GT(fitted.size(), 3u);
  EXPECT_EQ(fitted, wide.substr(0, fitted.size() - 3) + "...");
  wxClientDC measure(list_->GetGridWindow());
  measure.SetFont(list_->GetCellFont(0, 0));
  const int room = list_->GetColSize(0) - 3;
  EXPECT_LE(measure.GetTextExtent(fitted).x, room);
  EXPECT_GT(measure.GetTextExtent(wide.substr(0, fitted.size() - 2) + "...").x, room);
  list_->SetCellText(0, "note", "%s", fitted.c_str());  // fits: drawn whole
  EXPECT_EQ(list_->OwnerDrawnText(0, 2), fitted);
  list_->SelectRow(2);

  wxImage image;
  ASSERT_TRUE(PumpUntil([&] {
    return GrabClient(list_->GetGridWindow(), &image) &&
           ImageColour(image, CellCentre(2, 2).x, CellCentre(2, 2).y) == highlight;
  }));
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(list_->GetRowSize(row), kHeight);
    for (int column = 0; column < 3; ++column) {
      SCOPED_TRACE(testing::Message() << "cell " << row << "," << column);
      const wxRect cell = list_->GetCellRect(row, column);
      EXPECT_EQ(cell.y, row * kHeight);
      const int mid_y = cell.y + cell.height / 2;
      EXPECT_EQ(ImageColour(image, cell.x, mid_y), outline);
      EXPECT_EQ(ImageColour(image, cell.GetRight(), mid_y), outline);
      // Beside short texts and empty cells the middle of the cell is clear.
      if (row == 0 && column != 1) continue;
      const wxColour back = row == 2 ? highlight : window;
      EXPECT_EQ(ImageColour(image, cell.x + cell.width / 2, cell.y), outline);
      EXPECT_EQ(ImageColour(image, cell.x + cell.width / 2, cell.GetBottom()), outline);
      EXPECT_EQ(ImageColour(image, cell.x + cell.width / 2, mid_y), back);
      EXPECT_EQ(ImageColour(image, cell.x + cell.width / 2, cell.y + 1), back);
    }
  }

  // "HHH": its ink inside the text's box, from 3 pixels in, centred above
  // the 2 bottom pixels.
  const wxRect cell = list_->GetCellRect(1, 0);
  const int text_height = measure.GetTextExtent("HHH").y;
  const int box_top = cell.y + (cell.height - 2 - text_height) / 2;
  int left = cell.GetRight(), top = cell.GetBottom(), bottom = cell.y;
  for (int y = cell.y + 1; y < cell.GetBottom(); ++y) {
    for (int x = cell.x + 1; x < cell.GetRight(); ++x) {
      if (ImageColour(image, x, y) == window) continue;
      left = std::min(left, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  EXPECT_GE(left, cell.x + 3);
  EXPECT_LE(left, cell.x + 5);
  EXPECT_GE(top, box_top);
  EXPECT_LT(bottom, box_top + text_height);
  EXPECT_LT(bottom, cell.GetBottom() - 1);

  // The cut text and the same cut drawn whole look alike.
  const wxRect cut = list_->GetCellRect(0, 0);
  const wxRect whole = list_->GetCellRect(0, 2);
  ASSERT_EQ(cut.GetSize(), whole.GetSize());
  int differing = 0;
  bool inked = false;
  for (int y = 0; y < cut.height; ++y) {
    for (int x = 0; x < cut.width; ++x) {
      const wxColour a = ImageColour(image, cut.x + x, cut.y + y);
      differing += a != ImageColour(image, whole.x + x, whole.y + y);
      inked = inked || (a != window && a != outline);
    }
  }
  EXPECT_EQ(differing, 0);
  EXPECT_TRUE(inked);
}

// ---- Check boxes ------------------------------------------------------------------

// The pixels of a row's box as the screen shows them.
std::vector<wxColour> BoxPixels(CListCtrlEx *list, int row) {
  std::vector<wxColour> pixels;
  const wxRect box = list->CheckBoxRect(row);
  for (int y = box.y; y < box.GetBottom(); y += 2) {
    for (int x = box.x; x < box.GetRight(); x += 2) {
      pixels.push_back(PixelAt(list->GetGridWindow(), x, y));
    }
  }
  return pixels;
}

TEST_F(ListCtrlExTest, ClickOnABoxTogglesItsRowAndClickOnTheTextDoesNot) {
  AddRows({"a", "b", "c"});
  list_->EnableCheckBoxes(true);
  PumpFor(milliseconds(50));
  const wxRect box = list_->CheckBoxRect(1);
  ASSERT_FALSE(box.IsEmpty());
  ASSERT_LT(box.GetRight(), list_->GetCellRect(1, 0).GetRight());
  const std::vector<wxColour> unticked = BoxPixels(list_, 1);

  const wxPoint box_centre = box.GetPosition() + box.GetSize() / 2;
  Click(list_->GetGridWindow()->ClientToScreen(box_centre));
  EXPECT_TRUE(PumpUntil([&] { return list_->IsChecked(1); }));
  EXPECT_EQ(list_->CheckedRows(), std::vector<int>{1});
  // The tick shows.
  EXPECT_TRUE(PumpUntil([&] { return BoxPixels(list_, 1) != unticked; }));
  EXPECT_EQ(BoxPixels(list_, 0), BoxPixels(list_, 2));  // both still unticked

  // Clicks beside the box select rows and leave the ticks.
  Click(CellOnScreen(2, 0) + wxPoint(20, 0));
  Click(CellOnScreen(0, 1));
  PumpFor(milliseconds(100));
  EXPECT_EQ(list_->CheckedRows(), std::vector<int>{1});

  // A second click unticks, whether it came as a double click or not.
  Click(list_->GetGridWindow()->ClientToScreen(box_centre));
  EXPECT_TRUE(PumpUntil([&] { return !list_->IsChecked(1); }));
  EXPECT_TRUE(PumpUntil([&] { return BoxPixels(list_, 1) == unticked; }));
}

TEST_F(ListCtrlExTest, SpaceTogglesTheSelectedRowsAndTicksFollowASort) {
  AddRows({"b", "d", "a", "c"});
  list_->EnableCheckBoxes(true);
  list_->SelectRow(0);
  list_->SelectRow(2, true);
  list_->GetGridWindow()->SetFocus();
  ASSERT_TRUE(PumpUntil([&] { return list_->GetGridWindow()->HasFocus(); }));
  input_.Char(' ');
  EXPECT_TRUE(PumpUntil([&] { return list_->CheckedRows() == std::vector<int>{0, 2}; }));
  ClickHeader(0);  // a..d: "a" was row 2, "b" row 0
  EXPECT_TRUE(PumpUntil([&] { return Column("name")[0] == "a"; }));
  EXPECT_EQ(list_->CheckedRows(), (std::vector<int>{0, 1}));
  // Without boxes Space leaves the ticks.
  list_->EnableCheckBoxes(false);
  list_->SelectRow(3);
  input_.Char(' ');
  PumpFor(milliseconds(100));
  EXPECT_EQ(list_->CheckedRows(), (std::vector<int>{0, 1}));
  // The grid's own Space may have changed the selection: select again.
  list_->EnableCheckBoxes(true);
  list_->SelectRow(3);
  input_.Char(' ');
  EXPECT_TRUE(PumpUntil([&] {
    return list_->CheckedRows() == std::vector<int>{0, 1, 3};
  })) << testing::PrintToString(list_->CheckedRows());
}

TEST_F(ListCtrlExTest, UnknownColumnShowsBothBoxesAfterTheCall) {
  AddRows({"a"});
  const std::string first = "fail to find col 'nope' in list ctrl 'module select'";
  const std::string second = "fail to find col 'nope' in list 'module select'";
  struct Case {
    const char *what;
    std::function<bool(CListCtrlEx &)> call;  // true when the call's result is the failure's
    std::vector<std::string> boxes;
  };
  const Case cases[] = {
      {"SetCellText",
       [](CListCtrlEx &l) { return !l.SetCellText(0, "nope", "x"); },
       {first, second}},
      {"GetCellText",
       [](CListCtrlEx &l) { return l.GetCellText(0, "nope").empty(); },
       {first, second}},
      {"FindRow", [](CListCtrlEx &l) { return l.FindRow("nope", "a") == -1; }, {first, second}},
      {"InsertRowText",
       [](CListCtrlEx &l) { return l.InsertRowText(0, "nope", "x") == -1 && l.RowCount() == 1; },
       {first}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    services_.boxes.clear();
    EXPECT_TRUE(c.call(*list_));
    EXPECT_TRUE(services_.boxes.empty());  // nothing inside the call
    EXPECT_TRUE(PumpUntil([&] { return services_.boxes.size() == c.boxes.size(); }));
    PumpFor(milliseconds(30));
    std::vector<std::string> texts;
    for (const auto &box : services_.boxes) texts.push_back(box.text);
    EXPECT_EQ(texts, c.boxes);
  }
}

// A box stays the only one open: a list call made while it shows waits with
// its own boxes until it closes.
TEST_F(ListCtrlExTest, BoxesShowOneAtATime) {
  class NestingServices : public testsupport::RecordingUiServices {
   public:
    ui_logic::BoxAnswer MessageBox(const std::string &text, const std::string &caption,
                                   ui_logic::BoxButtons buttons, ui_logic::BoxIcon icon) override {
      ++depth;
      max_depth = std::max(max_depth, depth);
      if (list && boxes.empty()) {
        list->FindColumn("other");
        PumpFor(milliseconds(50));  // a nested loop, as a modal box runs
      }
      const auto answer = RecordingUiServices::MessageBox(text, caption, buttons, icon);
      --depth;
      return answer;
    }
    CListCtrlEx *list = nullptr;
    int depth = 0;
    int max_depth = 0;
  } services;
  services.list =
      new CListCtrlEx(frame_.panel(), wxID_ANY, &services, &hub_);  // owned by the panel
  // Gone before the services it holds, whatever the checks find.
  struct Destroyer {
    wxWindow *window;
    ~Destroyer() { window->Destroy(); }
  } destroyer{services.list};
  services.list->SetListName("second");
  services.list->FindColumn("nope");
  ASSERT_TRUE(PumpUntil([&] { return services.boxes.size() == 2; }));
  EXPECT_EQ(services.max_depth, 1);
  EXPECT_EQ(services.boxes[0].text, "fail to find col 'nope' in list ctrl 'second'");
  EXPECT_EQ(services.boxes[1].text, "fail to find col 'other' in list ctrl 'second'");
}

TEST_F(ListCtrlExTest, NonUtf8CellShowsEscapedAndKeepsItsBytes) {
  const std::string gb2312 = "\xC4\xE3\xBA\xC3";
  AddRows({"b", gb2312, "a"});
  EXPECT_EQ(list_->GetCellValue(1, 0), "\\xC4\\xE3\\xBA\\xC3");
  EXPECT_EQ(list_->GetCellText(1, "name"), gb2312);
  EXPECT_EQ(list_->FindRow("name", gb2312), 1);
  ClickHeader(0);
  EXPECT_TRUE(PumpUntil([&] { return list_->FindRow("name", gb2312) == 2; }));
  EXPECT_EQ(Column("name"), (std::vector<std::string>{"a", "b", gb2312}));
}

TEST_F(ListCtrlExTest, ProportionalWidthsFollowTheSize) {
  list_->SetAutoRange(true);
  for (const int width : {400, 260, 330}) {
    SCOPED_TRACE(width);
    list_->SetSize(wxSize(width, 300));
    // rates: name 2, size 1, note 1 (the last column takes the rest, less 4)
    EXPECT_TRUE(PumpUntil([&] { return list_->GetColSize(0) == width * 2 / 4; }));
    EXPECT_EQ(list_->GetColSize(1), width / 4);
    EXPECT_EQ(list_->GetColSize(2), width - width * 2 / 4 - width / 4 - 4);
  }
  // A fixed column keeps its width; the others share the rest.
  list_->SetColSize(1, 50);
  list_->FixColumn(1);
  EXPECT_FALSE(list_->CanDragColSize(1));
  list_->SetSize(wxSize(300, 300));
  EXPECT_TRUE(PumpUntil([&] { return list_->GetColSize(0) == 300 * 2 / 3; }));
  EXPECT_EQ(list_->GetColSize(1), 50);
  EXPECT_EQ(list_->GetColSize(2), 300 - 300 * 2 / 3 - 4);
}

TEST_F(ListCtrlExTest, AllRatesZeroLeaveTheWidths) {
  list_->Destroy();
  list_ = new CListCtrlEx(frame_.panel(), wxID_ANY, &services_, &hub_, wxPoint(10, 10),
                          wxSize(400, 300));  // owned by the panel
  const ListColumn columns[] = {MakeColumn(0, "name", 0, 0), MakeColumn(1, "size", 0, 0)};
  list_->SetColumns(columns, 2);
  list_->SetAutoRange(true);
  list_->SetSize(wxSize(250, 300));
  PumpFor(milliseconds(100));
  EXPECT_EQ(list_->GetColSize(0), 110);
  EXPECT_EQ(list_->GetColSize(1), 110);
}

TEST_F(ListCtrlExTest, HoverOverCellTextReportsItAndInputWithdrawsIt) {
  AddRows({"a", "hover me"});
  struct Call {
    int phase;
    int row;
    int column;
    std::string text;
  };
  std::vector<Call> calls;
  list_->SetPopTipHook(
      [&](int phase, CListCtrlEx &, int row, int column, const std::string &text, const wxRect &) {
        calls.push_back({phase, row, column, text});
        return 1;
      });
  // Beside the text (the right half of a left-aligned cell) nothing shows.
  const wxRect cell = list_->GetCellRect(1, 0);
  wxWindow *cells = list_->GetGridWindow();
  input_.MouseMove(cells->ClientToScreen(wxPoint(cell.GetRight() - 3, cell.y + cell.height / 2)));
  PumpFor(milliseconds(50));
  input_.MouseMove(cells->ClientToScreen(wxPoint(cell.GetRight() - 2, cell.y + cell.height / 2)));
  PumpFor(milliseconds(800));
  EXPECT_TRUE(calls.empty());
  input_.MouseMove(cells->ClientToScreen(wxPoint(cell.x + 6, cell.y + cell.height / 2)));
  ASSERT_TRUE(PumpUntil([&] { return !calls.empty(); }));
  EXPECT_EQ(calls[0].phase, 0);
  EXPECT_EQ(calls[0].row, 1);
  EXPECT_EQ(calls[0].column, 0);
  EXPECT_EQ(calls[0].text, "hover me");
  input_.MouseClick();
  ASSERT_TRUE(PumpUntil([&] { return calls.size() >= 2; }));
  EXPECT_EQ(calls[1].phase, 1);
}

}  // namespace
}  // namespace list_ctrl_ex_test
