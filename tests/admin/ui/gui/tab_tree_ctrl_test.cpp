// The painted tab strip and the styled tree on the test display.
#include <gtest/gtest.h>
#include <wx/bookctrl.h>
#include <wx/image.h>
#include <wx/uiaction.h>

#include <chrono>
#include <vector>

#include "gui/gui_harness.h"
#include "ui/gdi_cache.h"
#include "ui/tab_ctrl_ex.h"
#include "ui/tree_ctrl_ex.h"

namespace tab_tree_ctrl_test {
namespace {

using guitest::PixelAt;
using guitest::PumpFor;
using guitest::PumpUntil;
using std::chrono::milliseconds;
using ui_logic::CItemStyleTable;

const wxColour kPanelColour(200, 220, 240);  // the harness's panel
const wxColour kBlack(0, 0, 0);

bool Shows(wxWindow *window, const wxPoint &at, const wxColour &colour) {
  return PumpUntil([&] { return PixelAt(window, at.x, at.y) == colour; });
}

std::string Seen(wxWindow *window, const wxPoint &at) {
  return PixelAt(window, at.x, at.y).GetAsString(wxC2S_HTML_SYNTAX).utf8_string();
}

class TabCtrlExTest : public testing::Test {
 protected:
  void SetUp() override {
    tabs_ = new CTabCtrlEx(frame_.panel(), 1201, wxPoint(10, 10), wxSize(260, 90));  // panel owns
    tabs_->AddTab("first");
    tabs_->AddTab("second");
    frame_.panel()->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxBookCtrlEvent &event) {
      parent_heard_.push_back(event.GetSelection());
    });
    input_.MouseMove(frame_.frame()->GetScreenPosition() + wxPoint(300, 190));
    PumpFor(milliseconds(50));
  }

  ui_logic::TabRect Tab(int index) const { return tabs_->TabRects().at(index); }
  // A point inside a tab, clear of its text and outline.
  wxPoint FillPoint(int index) const { return wxPoint(Tab(index).left + 3, Tab(index).top + 3); }

  void ClickTab(int index) {
    const ui_logic::TabRect tab = Tab(index);
    input_.MouseMove(
        tabs_->ClientToScreen(wxPoint((tab.left + tab.right) / 2, (tab.top + tab.bottom) / 2)));
    PumpFor(milliseconds(50));
    input_.MouseClick();
  }

  guitest::TestFrame frame_{wxSize(320, 200)};
  CTabCtrlEx *tabs_ = nullptr;
  wxUIActionSimulator input_;
  std::vector<int> parent_heard_;
};

TEST_F(TabCtrlExTest, FillsAndOutlineOfTheSelectedTab) {
  const wxColour light = ui::ColourFromRef(0xF9DAC3);
  const wxColour dark = ui::ColourFromRef(0xE3AE8C);
  const ui_logic::TabRect first = Tab(0);
  const ui_logic::TabRect second = Tab(1);
  const int width = tabs_->GetClientSize().x;
  const int mid_y = (first.top + first.bottom) / 2;
  const struct {
    const char *where;
    wxPoint at;
    wxColour colour;
  } points[] = {
      {"selected tab", FillPoint(0), light},
      {"other tab", FillPoint(1), dark},
      {"selected left edge", wxPoint(first.left, mid_y), kBlack},
      {"selected top edge", wxPoint((first.left + first.right) / 2, first.top), kBlack},
      {"selected right edge", wxPoint(first.right - 1, mid_y), kBlack},
      {"selected tab open at the bottom", wxPoint(first.left + 3, first.bottom - 1), light},
      {"bottom line under the other tab", wxPoint(second.left + 3, first.bottom - 1), kBlack},
      {"bottom line to the right edge", wxPoint(width - 1, first.bottom - 1), kBlack},
      {"other tab has no top line", wxPoint(second.left + 3, second.top), dark},
      {"page area", wxPoint(width / 2, 70), kPanelColour},
      {"above the tabs", wxPoint(3, 0), kPanelColour},
  };
  for (const auto &p : points) {
    SCOPED_TRACE(p.where);
    EXPECT_TRUE(Shows(tabs_, p.at, p.colour)) << Seen(tabs_, p.at);
  }
}

TEST_F(TabCtrlExTest, TableBackgroundFillsTheRest) {
  CItemStyleTable::Get().SetBackground(reinterpret_cast<uintptr_t>(tabs_), 0, 0x00FF00);
  tabs_->Refresh();
  const wxColour green(0, 255, 0);
  EXPECT_TRUE(Shows(tabs_, wxPoint(tabs_->GetClientSize().x / 2, 70), green));
  EXPECT_TRUE(Shows(tabs_, wxPoint(3, 0), green));
  EXPECT_TRUE(Shows(tabs_, FillPoint(0), ui::ColourFromRef(0xF9DAC3)));
}

TEST_F(TabCtrlExTest, ClickSelectsAndTheHookHandlesTheChange) {
  int hook_calls = 0;
  int selection_in_hook = -1;
  tabs_->SetSelChangeHook([&](CTabCtrlEx &tabs) {
    ++hook_calls;
    selection_in_hook = tabs.GetSelection();
  });
  ClickTab(1);
  EXPECT_TRUE(PumpUntil([&] { return tabs_->GetSelection() == 1; }));
  PumpFor(milliseconds(200));
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(selection_in_hook, 1);
  EXPECT_TRUE(parent_heard_.empty());
  EXPECT_TRUE(Shows(tabs_, FillPoint(1), ui::ColourFromRef(0xF9DAC3)));
  EXPECT_TRUE(Shows(tabs_, FillPoint(0), ui::ColourFromRef(0xE3AE8C)));
  // The selected tab again changes nothing.
  ClickTab(1);
  PumpFor(milliseconds(200));
  EXPECT_EQ(hook_calls, 1);
}

TEST_F(TabCtrlExTest, WithoutAHookTheParentHearsTheChange) {
  ClickTab(1);
  EXPECT_TRUE(PumpUntil([&] { return !parent_heard_.empty(); }));
  PumpFor(milliseconds(200));
  EXPECT_EQ(parent_heard_, std::vector<int>{1});
  EXPECT_EQ(tabs_->GetSelection(), 1);
}

TEST_F(TabCtrlExTest, EntriesGoWithTheControl) {
  const uintptr_t key = reinterpret_cast<uintptr_t>(tabs_);
  CItemStyleTable::Get().SetBackground(key, 0, 15);
  tabs_->Destroy();
  tabs_ = nullptr;
  EXPECT_EQ(CItemStyleTable::Get().Find(key, 0), nullptr);
}

class TreeCtrlExTest : public testing::Test {
 protected:
  void SetUp() override {
    const wxSize size(150, 160);
    tree_ = new CTreeCtrlEx(frame_.panel(), 1202, wxPoint(5, 5), size,
                            wxTR_HIDE_ROOT | wxTR_NO_LINES | wxTR_NO_BUTTONS);  // panel owns
    // The same tree as the toolkit paints it, on the same background.
    plain_ = new wxTreeCtrl(frame_.panel(), wxID_ANY, wxPoint(165, 5), size,
                            wxTR_HIDE_ROOT | wxTR_NO_LINES | wxTR_NO_BUTTONS);
    plain_->SetBackgroundColour(ui::ColourFromRef(CTreeCtrlEx::kBackground));
    for (wxTreeCtrl *tree : {static_cast<wxTreeCtrl *>(tree_), plain_}) {
      const wxTreeItemId root = tree->AddRoot("root");
      for (const char *text : {"  styled  ", "  plain  ", "  last  "}) tree->AppendItem(root, text);
    }
    styled_ = Child(tree_, 0);
    input_.MouseMove(frame_.frame()->GetScreenPosition() + wxPoint(300, 190));
    PumpFor(milliseconds(50));
  }

  static wxTreeItemId Child(wxTreeCtrl *tree, int index) {
    wxTreeItemIdValue cookie;
    wxTreeItemId item = tree->GetFirstChild(tree->GetRootItem(), cookie);
    while (index-- > 0) item = tree->GetNextChild(tree->GetRootItem(), cookie);
    return item;
  }
  static wxRect Label(wxTreeCtrl *tree, const wxTreeItemId &item) {
    wxRect rect;
    tree->GetBoundingRect(item, rect, true);
    return rect;
  }

  guitest::TestFrame frame_{wxSize(320, 200)};
  CTreeCtrlEx *tree_ = nullptr;
  wxTreeCtrl *plain_ = nullptr;
  wxTreeItemId styled_;
  wxUIActionSimulator input_;
};

TEST_F(TreeCtrlExTest, BackgroundAndItemsAfterAStyledOneLookPlain) {
  tree_->SetItemStyleBackground(styled_, 0x0000FF);
  tree_->SetItemStyleTextColour(styled_, 0xFFFFFF);
  const wxColour own = ui::ColourFromRef(CTreeCtrlEx::kBackground);
  EXPECT_TRUE(Shows(tree_, wxPoint(140, 150), own)) << Seen(tree_, wxPoint(140, 150));
  const wxRect styled = Label(tree_, styled_);
  EXPECT_TRUE(Shows(tree_, styled.GetTopLeft() + wxPoint(1, 1), wxColour(255, 0, 0)))
      << Seen(tree_, styled.GetTopLeft() + wxPoint(1, 1));
  // The next item shows the tree's own background, and every pixel of its row
  // and the last one's is what the plain tree shows.
  const wxRect next = Label(tree_, Child(tree_, 1));
  EXPECT_TRUE(Shows(tree_, next.GetTopLeft() + wxPoint(1, 1), own))
      << Seen(tree_, next.GetTopLeft() + wxPoint(1, 1));
  wxImage ours;
  wxImage plain;
  ASSERT_TRUE(guitest::GrabClient(tree_, &ours));
  ASSERT_TRUE(guitest::GrabClient(plain_, &plain));
  const wxRect last = Label(tree_, Child(tree_, 2));
  ASSERT_EQ(Label(plain_, Child(plain_, 1)), next);
  int differing = 0;
  for (int y = next.y; y < last.GetBottom() + 1; ++y) {
    for (int x = 0; x < ours.GetWidth(); ++x) {
      if (ours.GetRed(x, y) != plain.GetRed(x, y) || ours.GetGreen(x, y) != plain.GetGreen(x, y) ||
          ours.GetBlue(x, y) != plain.GetBlue(x, y))
        ++differing;
    }
  }
  EXPECT_EQ(differing, 0);
}

TEST_F(TreeCtrlExTest, TableEntriesReachTheItems) {
  tree_->SetItemStyleFont(styled_, "宋体", -20);
  tree_->SetItemStyleTextColour(styled_, 0x00FF00);
  // The font comes from the shared cache.
  EXPECT_EQ(tree_->GetItemFont(styled_).GetRefData(), ui::GetCachedFont("宋体", -20).GetRefData());
  EXPECT_EQ(tree_->GetItemTextColour(styled_), wxColour(0, 255, 0));
  EXPECT_FALSE(tree_->GetItemBackgroundColour(styled_).IsOk());
  // Written into the table directly, shown by ApplyItemStyles; an entry that
  // is gone takes its look with it.
  const wxTreeItemId last = Child(tree_, 2);
  CItemStyleTable::Get().SetBackground(tree_->WindowKey(), CTreeCtrlEx::KeyOf(last), 0xFF0000);
  CItemStyleTable::Get().Remove(tree_->WindowKey(), CTreeCtrlEx::KeyOf(styled_));
  tree_->ApplyItemStyles();
  EXPECT_EQ(tree_->GetItemBackgroundColour(last), wxColour(0, 0, 255));
  EXPECT_FALSE(tree_->GetItemTextColour(styled_).IsOk());
  EXPECT_FALSE(tree_->GetItemFont(styled_).IsOk());
}

TEST_F(TreeCtrlExTest, DeletedItemsAndTheTreeTakeTheirEntries) {
  const wxTreeItemId last = Child(tree_, 2);
  tree_->SetItemStyleBackground(last, 0xFF0000);
  tree_->SetItemStyleCursor(styled_, 32649);
  const uintptr_t window = tree_->WindowKey();
  const uintptr_t last_key = CTreeCtrlEx::KeyOf(last);
  tree_->Delete(last);
  EXPECT_EQ(CItemStyleTable::Get().Find(window, last_key), nullptr);
  EXPECT_NE(CItemStyleTable::Get().Find(window, CTreeCtrlEx::KeyOf(styled_)), nullptr);
  tree_->Destroy();
  tree_ = nullptr;
  for (const ui_logic::ItemStyle &entry : CItemStyleTable::Get().entries())
    EXPECT_NE(entry.window, window);
}

TEST_F(TreeCtrlExTest, CursorOfTheEntryOverItsLabelOnly) {
  tree_->SetItemStyleCursor(styled_, 32649);  // the hand
  const struct {
    const char *where;
    wxPoint at;
    int cursor_id;
  } moves[] = {
      {"styled label", Label(tree_, styled_).GetTopLeft() + wxPoint(4, 4), 32649},
      {"plain label", Label(tree_, Child(tree_, 1)).GetTopLeft() + wxPoint(4, 4), 0x7F00},
      {"styled label again", Label(tree_, styled_).GetTopLeft() + wxPoint(4, 4), 32649},
      {"below the items", wxPoint(20, 150), 0x7F00},
  };
  for (const auto &move : moves) {
    SCOPED_TRACE(move.where);
    input_.MouseMove(tree_->ClientToScreen(move.at));
    EXPECT_TRUE(PumpUntil([&] { return tree_->cursor_id() == move.cursor_id; }))
        << tree_->cursor_id();
    EXPECT_TRUE(tree_->GetCursor().IsOk());
  }
}

TEST(TreeCursorTest, SystemCursorsAsStockCursors) {
  using ui_logic::StockCursor;
  const struct {
    StockCursor cursor;
    wxStockCursor wx;
  } cases[] = {{StockCursor::kArrow, wxCURSOR_ARROW},
               {StockCursor::kIBeam, wxCURSOR_IBEAM},
               {StockCursor::kWait, wxCURSOR_WAIT},
               {StockCursor::kCross, wxCURSOR_CROSS},
               {StockCursor::kUpArrow, wxCURSOR_ARROW},
               {StockCursor::kSizeAll, wxCURSOR_SIZING},
               {StockCursor::kSizeNwse, wxCURSOR_SIZENWSE},
               {StockCursor::kSizeNesw, wxCURSOR_SIZENESW},
               {StockCursor::kSizeWe, wxCURSOR_SIZEWE},
               {StockCursor::kSizeNs, wxCURSOR_SIZENS},
               {StockCursor::kNo, wxCURSOR_NO_ENTRY},
               {StockCursor::kHand, wxCURSOR_HAND},
               {StockCursor::kAppStarting, wxCURSOR_ARROWWAIT},
               {StockCursor::kHelp, wxCURSOR_QUESTION_ARROW}};
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.cursor));
    EXPECT_EQ(ui::WxCursorOf(c.cursor), c.wx);
  }
}

}  // namespace
}  // namespace tab_tree_ctrl_test
