// The buffered paint context and the drawing-object caches on a real display.
#include <gtest/gtest.h>
#include <wx/window.h>

#include <functional>
#include <string>

#include "gui/gui_harness.h"
#include "ui/gdi_cache.h"
#include "ui/hyper_buffer_dc.h"

namespace paint_test {
namespace {

using guitest::PixelAt;
using guitest::PumpUntil;

// A window that paints through CHyperBufferDC with the given painter.
class PaintedWindow : public wxWindow {
 public:
  PaintedWindow(wxWindow *parent, const wxSize &size, std::function<void(CHyperBufferDC &)> paint)
      : wxWindow(parent, wxID_ANY, wxPoint(10, 10), size), paint_(std::move(paint)) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, [this](wxPaintEvent &) {
      CHyperBufferDC dc(this);
      paint_(dc);
      ++paints;
    });
  }
  int paints = 0;

 private:
  std::function<void(CHyperBufferDC &)> paint_;
};

bool Shows(wxWindow *window, int x, int y, const wxColour &colour) {
  return PumpUntil([&] { return PixelAt(window, x, y) == colour; });
}

// Fills the buffer, runs between, then draws a red 10x10 square at corner.
void FillThenRedSquare(
    CHyperBufferDC &dc, uint32_t fill, const wxPoint &corner,
    const std::function<void()> &between = [] {}) {
  dc.SetBackground(ui::GetCachedBrush(fill));
  dc.Clear();
  between();
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(ui::GetCachedBrush(0x0000FF));
  dc.DrawRectangle(wxRect(corner, wxSize(10, 10)));
}

class BufferedPaintTest : public testing::Test {
 protected:
  guitest::TestFrame frame_;
};

TEST_F(BufferedPaintTest, WindowShowsWhatWasDrawnIntoTheBuffer) {
  auto *window = new PaintedWindow(frame_.panel(), wxSize(60, 40), [](CHyperBufferDC &dc) {
    FillThenRedSquare(dc, 0x00FF00, wxPoint(5, 5));  // on green
  });                                                // owned by the panel
  window->Refresh();
  EXPECT_TRUE(Shows(window, 10, 10, wxColour(255, 0, 0)));
  EXPECT_TRUE(Shows(window, 40, 30, wxColour(0, 255, 0)));
  EXPECT_TRUE(Shows(window, 59, 39, wxColour(0, 255, 0)));
  EXPECT_GE(window->paints, 1);
}

TEST_F(BufferedPaintTest, SetBoundsRectKeepsWhatWasDrawnBefore) {
  wxRect area_after;
  auto *window = new PaintedWindow(frame_.panel(), wxSize(60, 40), [&](CHyperBufferDC &dc) {
    // On blue; the new bounds are smaller than the area in height: it stays.
    FillThenRedSquare(dc, 0xFF0000, wxPoint(20, 20), [&] {
      dc.SetBoundsRect(wxRect(0, 0, 80, 20));
      area_after = dc.area();
    });
  });  // owned by the panel
  window->Refresh();
  EXPECT_TRUE(Shows(window, 25, 25, wxColour(255, 0, 0)));
  // Drawn before the bitmap was replaced, and still there after.
  EXPECT_TRUE(Shows(window, 5, 5, wxColour(0, 0, 255)));
  EXPECT_TRUE(Shows(window, 55, 35, wxColour(0, 0, 255)));
  EXPECT_EQ(area_after, wxRect(0, 0, 80, 40));
}

TEST(GdiCacheTest, SameAttributesGiveTheSameObject) {
  const std::string long_face(40, 'Q');
  EXPECT_EQ(ui::GetCachedBrush(0x123456).GetRefData(), ui::GetCachedBrush(0x123456).GetRefData());
  EXPECT_NE(ui::GetCachedBrush(0x123456).GetRefData(), ui::GetCachedBrush(0x123457).GetRefData());
  EXPECT_EQ(ui::GetCachedFont(long_face.c_str(), -12).GetRefData(),
            ui::GetCachedFont(long_face.c_str(), -12).GetRefData());
  EXPECT_EQ(ui::GetCachedPen(0x10, 2, 1).GetRefData(), ui::GetCachedPen(0x10, 2, 1).GetRefData());
  EXPECT_NE(ui::GetCachedPen(0x10, 2, 1).GetRefData(), ui::GetCachedPen(0x10, 2, 2).GetRefData());
}

TEST(GdiCacheTest, ObjectsHaveTheAskedAttributes) {
  const wxBrush brush = ui::GetCachedBrush(0x00C0FF);  // COLORREF: red FF, green C0
  EXPECT_EQ(brush.GetColour(), wxColour(0xFF, 0xC0, 0x00));
  // LOGFONT heights: negative is the character height; both give pixels.
  EXPECT_EQ(ui::GetCachedFont("Arial", -13).GetPixelSize().y, 13);
  EXPECT_EQ(ui::GetCachedFont("宋体", 16).GetFaceName(), wxString::FromUTF8("宋体"));
  const wxPen pen = ui::GetCachedPen(0xFF0000, 3, 2);
  EXPECT_EQ(pen.GetColour(), wxColour(0, 0, 0xFF));
  EXPECT_EQ(pen.GetWidth(), 3);
  EXPECT_EQ(pen.GetStyle(), wxPENSTYLE_DOT);
}

TEST(GdiCacheTest, Win32PenStyles) {
  const struct {
    int win32;
    wxPenStyle wx;
  } cases[] = {{0, wxPENSTYLE_SOLID},    {1, wxPENSTYLE_LONG_DASH}, {2, wxPENSTYLE_DOT},
               {3, wxPENSTYLE_DOT_DASH}, {4, wxPENSTYLE_DOT_DASH},  {5, wxPENSTYLE_TRANSPARENT},
               {6, wxPENSTYLE_SOLID},    {7, wxPENSTYLE_SOLID},     {-1, wxPENSTYLE_SOLID}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.win32);
    EXPECT_EQ(ui::PenStyleFromWin32(c.win32), c.wx);
  }
}

}  // namespace
}  // namespace paint_test
