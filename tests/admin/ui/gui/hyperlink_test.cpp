// The link control under real pointer input on the test display.
#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/settings.h>
#include <wx/uiaction.h>

#include <chrono>
#include <string>
#include <vector>

#include "gui/gui_harness.h"
#include "recording_ui_services.h"
#include "ui/gdi_cache.h"
#include "ui/hyperlink.h"

namespace hyperlink_test {
namespace {

using guitest::PixelAt;
using guitest::PumpFor;
using guitest::PumpUntil;
using std::chrono::milliseconds;

// The id given to the link. Notifications to the panel must carry it.
constexpr int kLinkId = 1075;
const wxColour kPanelColour(200, 220, 240);  // the harness's panel

class HyperLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    link_ = new CHyperLink(frame_.panel(), kLinkId, "open the site", &services_,
                           wxPoint(30, 40));  // owned by the panel
    frame_.panel()->Bind(wxEVT_BUTTON, [this](wxCommandEvent &event) {
      ids_.push_back(event.GetId());
      // Records how many addresses had been opened when the parent's handler ran. 1 shows the
      // address was opened first.
      opened_before_handler_ = services_.opened.size();
    });
    // The pointer starts away from the link.
    input_.MouseMove(frame_.frame()->GetScreenPosition() + wxPoint(300, 190));
    PumpFor(milliseconds(50));
  }

  // Screen top-left corner plus half the size.
  wxPoint LinkCentre() const { return link_->GetScreenRect().GetPosition() + link_->GetSize() / 2; }
  // 80 and 60 pixels beyond the bottom-right corner, outside the link.
  wxPoint AwayFromLink() const { return link_->GetScreenRect().GetBottomRight() + wxPoint(80, 60); }

  // The underline row, one pixel into the text.
  wxColour UnderlineColour() const {
    const ui_logic::LinkLayout layout = link_->ComputeLayout();
    return PixelAt(link_, layout.text_x + 1, layout.underline_y[0]);
  }
  bool UnderlineShows(const wxColour &colour) const {
    // Repaints are asynchronous, so this pumps until the colour shows. It returns false if the
    // colour never appears.
    return PumpUntil([&] { return UnderlineColour() == colour; });
  }

  guitest::TestFrame frame_;
  testsupport::RecordingUiServices services_;
  CHyperLink *link_ = nullptr;
  wxUIActionSimulator input_;
  std::vector<int> ids_;
  size_t opened_before_handler_ = 0;
};

TEST_F(HyperLinkTest, ClickRunsTheParentsHandlerOnceAfterOpeningTheAddress) {
  link_->SetAddress("http://127.0.0.1:9/site");
  input_.MouseMove(LinkCentre());
  PumpFor(milliseconds(50));
  input_.MouseClick();
  EXPECT_TRUE(PumpUntil([&] { return !ids_.empty(); }));
  // Extra time for a second, duplicate notification to arrive before the exact list is checked.
  PumpFor(milliseconds(200));
  EXPECT_EQ(ids_, std::vector<int>{kLinkId});
  EXPECT_EQ(services_.opened, std::vector<std::string>{"http://127.0.0.1:9/site"});
  EXPECT_EQ(opened_before_handler_, 1u);
}

TEST_F(HyperLinkTest, ClickWithoutAddressOnlyNotifies) {
  input_.MouseMove(LinkCentre());
  PumpFor(milliseconds(50));
  input_.MouseClick();
  EXPECT_TRUE(PumpUntil([&] { return !ids_.empty(); }));
  // No service call of any kind, not just no address opened.
  EXPECT_TRUE(services_.calls.empty());
}

TEST_F(HyperLinkTest, PressMoveOffReleaseSendsNothing) {
  link_->SetAddress("http://127.0.0.1:9/site");
  input_.MouseMove(LinkCentre());
  PumpFor(milliseconds(50));
  input_.MouseDown();
  // Waiting for kPressed makes sure the press reached the link before the pointer leaves.
  EXPECT_TRUE(PumpUntil([&] { return link_->state() == ui_logic::LinkState::kPressed; }));
  input_.MouseMove(AwayFromLink());
  PumpFor(milliseconds(100));
  input_.MouseUp();
  PumpFor(milliseconds(400));
  EXPECT_TRUE(ids_.empty());
  EXPECT_TRUE(services_.calls.empty());
  EXPECT_EQ(link_->state(), ui_logic::LinkState::kNormal);
  // Releasing off the link must also drop the mouse capture taken on the press.
  EXPECT_FALSE(link_->HasCapture());
}

TEST_F(HyperLinkTest, DisabledLinkDrawsInTheShadowColourAndSendsNothing) {
  link_->Enable(false);
  const wxColour shadow = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW);
  // A disabled link draws its underline row in the system's button-shadow colour.
  EXPECT_TRUE(UnderlineShows(shadow)) << UnderlineColour().GetAsString().utf8_string();
  input_.MouseMove(LinkCentre());
  PumpFor(milliseconds(50));
  input_.MouseClick();
  PumpFor(milliseconds(300));
  EXPECT_TRUE(ids_.empty());
  // The click left the state at kDisabled and sent no notification.
  EXPECT_EQ(link_->state(), ui_logic::LinkState::kDisabled);
}

TEST_F(HyperLinkTest, BackgroundIsTheParentsColour) {
  EXPECT_TRUE(PumpUntil([&] { return PixelAt(link_, 0, 0) == kPanelColour; }));
}

TEST_F(HyperLinkTest, UnderlineRowFollowsTheState) {
  // Normal: drawn, but in the background colour.
  EXPECT_TRUE(UnderlineShows(kPanelColour)) << UnderlineColour().GetAsString().utf8_string();
  input_.MouseMove(LinkCentre());
  // Moving onto the link changes the row from the background colour to the hover colour, given as
  // a COLORREF value.
  EXPECT_TRUE(UnderlineShows(ui::ColourFromRef(0x0000FF)))  // hover: red
      << UnderlineColour().GetAsString().utf8_string();
  input_.MouseDown();
  EXPECT_TRUE(UnderlineShows(ui::ColourFromRef(0xE100C8)))  // pressed
      << UnderlineColour().GetAsString().utf8_string();
  input_.MouseUp();
  // Waits for the click to be handled before the pointer moves off.
  PumpUntil([&] { return !ids_.empty(); });
  input_.MouseMove(AwayFromLink());
  // Back to normal, the row takes the background colour again. With SetUnderlineAlways it shows
  // the normal link colour instead.
  EXPECT_TRUE(UnderlineShows(kPanelColour)) << UnderlineColour().GetAsString().utf8_string();
  link_->SetUnderlineAlways(true);
  EXPECT_TRUE(UnderlineShows(ui::ColourFromRef(0xFF0000)))  // normal colour: blue
      << UnderlineColour().GetAsString().utf8_string();
}

TEST_F(HyperLinkTest, NewTextChangesTheWidthAtOnce) {
  const wxPoint corner = link_->GetPosition();
  const int width = link_->GetSize().x;
  link_->SetLabel("open the site of the producer, which is a longer text");
  // The size changes inside SetLabel, with no pumping, and matches ComputeLayout while the
  // top-left corner stays put.
  EXPECT_GT(link_->GetSize().x, width);
  EXPECT_EQ(link_->GetSize().x, link_->ComputeLayout().width);
  EXPECT_EQ(link_->GetPosition(), corner);
  link_->SetLabel("x");
  EXPECT_LT(link_->GetSize().x, width);
  EXPECT_EQ(link_->GetSize(), wxSize(link_->ComputeLayout().width, link_->ComputeLayout().height));
}

// A size set from outside is mended after the next paint, never during it.
TEST_F(HyperLinkTest, PaintFindingAStaleSizeSetsItAfterwards) {
  const wxSize fitted = link_->GetSize();
  // 40 pixels wider and 9 taller than the layout asks for. The following paint must restore the
  // fitted size.
  link_->SetSize(wxSize(fitted.x + 40, fitted.y + 9));
  link_->Refresh();
  EXPECT_TRUE(PumpUntil([&] { return link_->GetSize() == fitted; }));
}

// A solid square icon of one colour, fully opaque.
wxBitmap SolidIcon(const wxColour &colour) {
  wxImage image(8, 8);
  image.SetRGB(wxRect(0, 0, 8, 8), colour.Red(), colour.Green(), colour.Blue());
  // Adds an alpha channel so every pixel is opaque.
  image.InitAlpha();
  return wxBitmap(image);
}

TEST_F(HyperLinkTest, IconTakesRoomAndGreysWhenDisabled) {
  const int width = link_->GetSize().x;
  link_->SetIcon(ui_logic::LinkState::kNormal, SolidIcon(wxColour(30, 60, 90)));
  // The 8-pixel icon adds its width plus 3 more to the link's width.
  EXPECT_EQ(link_->GetSize().x, width + 8 + 3);
  const ui_logic::LinkLayout layout = link_->ComputeLayout();
  ASSERT_TRUE(layout.icon_left);
  // 4 is half the icon's width, so this is the icon's centre, at the link's mid-height.
  const wxPoint icon_middle(layout.icon_left_x + 4, link_->GetSize().y / 2);
  EXPECT_TRUE(PumpUntil(
      [&] { return PixelAt(link_, icon_middle.x, icon_middle.y) == wxColour(30, 60, 90); }));
  // Disabled without its own icon: a grey copy only when asked for.
  link_->Enable(false);
  // Disabled with no icon of its own for that state, the link drops the icon and its room.
  EXPECT_EQ(link_->GetSize().x, width);
  link_->SetIconOptions(ui_logic::kDefaultIconFlags, false, true);
  // The third option asks for a grey copy of the normal icon, which takes the room back.
  EXPECT_EQ(link_->GetSize().x, width + 8 + 3);
  EXPECT_TRUE(PumpUntil(
      [&] { return PixelAt(link_, icon_middle.x, icon_middle.y) == wxColour(60, 60, 60); }));
}

TEST_F(HyperLinkTest, DefaultFontAndColours) {
  const ui_logic::LinkLayout layout = link_->ComputeLayout();
  // "Arial" 14 pixels, or whatever fontconfig gives for it: one line's box
  // stays near the asked height.
  EXPECT_GE(layout.height, 14);
  // 14 is the requested pixel height. The 40 upper bound leaves room for whatever font fontconfig
  // substitutes.
  EXPECT_LE(layout.height, 40);
  EXPECT_EQ(link_->BackgroundColour(), kPanelColour);
  EXPECT_TRUE(UnderlineShows(kPanelColour));
}

}  // namespace
}  // namespace hyperlink_test
