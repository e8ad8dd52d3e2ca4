// The GUI harness itself: what it promises the window tests.
#include <dlfcn.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/log.h>

#include <string>

#include "gui/gui_harness.h"
#include "temp_dir.h"

namespace harness_test {
namespace {

// wxFAIL_MSG raises a wx assertion. EXPECT_NONFATAL_FAILURE passes only if the harness turns it
// into exactly one nonfatal gtest failure whose message contains "harness check".
TEST(GuiHarnessTest, WxAssertionFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(wxFAIL_MSG("harness check"), "harness check");
}

TEST(GuiHarnessTest, GtkCriticalFailsTheTest) {
  using ShowFn = void (*)(void *);
  // The GTK function is looked up at run time in the already loaded libraries. It is static
  // because gtest-spi's checked statement cannot use local non-static variables.
  static ShowFn show = reinterpret_cast<ShowFn>(dlsym(RTLD_DEFAULT, "gtk_widget_show"));
  ASSERT_NE(show, nullptr);
  // A null widget makes GTK log a critical message naming the GTK_IS_WIDGET check, and the harness
  // must report that as a failure.
  EXPECT_NONFATAL_FAILURE(show(nullptr), "GTK_IS_WIDGET");
}

TEST(GuiHarnessTest, ModalDialogLeftOpenIsEndedAndFailsTheTest) {
  // Static for the same gtest-spi reason as above. The harness has to end the modal loop itself,
  // otherwise ShowModal would never return.
  static int answer = 0;
  EXPECT_NONFATAL_FAILURE(
      {
        wxDialog dialog(nullptr, wxID_ANY, "forgotten question");
        answer = dialog.ShowModal();
      },
      "forgotten question");
  // The forgotten dialog is ended as if cancelled.
  EXPECT_EQ(answer, wxID_CANCEL);
}

TEST(GuiHarnessTest, SnapWritesWhatTheScreenShows) {
  testsupport::TempDir temp;
  guitest::TestFrame frame;
  const std::string path = temp.path() + "/snap.png";
  ASSERT_TRUE(guitest::Snap(frame.panel(), path));
  wxImage image;
  ASSERT_TRUE(image.LoadFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG));
  // The PNG holds exactly the panel's client area.
  EXPECT_EQ(image.GetSize(), frame.panel()->GetClientSize());
  // The middle of the bare panel shows its background, so that pixel checks the saved colours.
  const wxPoint middle(image.GetWidth() / 2, image.GetHeight() / 2);
  EXPECT_EQ(wxColour(image.GetRed(middle.x, middle.y), image.GetGreen(middle.x, middle.y),
                     image.GetBlue(middle.x, middle.y)),
            frame.panel()->GetBackgroundColour());
}

TEST(GuiHarnessTest, WaitForWindowFindsATitledTopWindow) {
  guitest::TestFrame frame;
  frame.frame()->SetLabel("harness window 7f3a");
  EXPECT_NE(guitest::WaitForWindow("harness window 7f3a"), 0ul);
  // With a 50 ms limit, a title no window has gives 0 once the time is up.
  EXPECT_EQ(guitest::WaitForWindow("no such window 7f3a", std::chrono::milliseconds(50)), 0ul);
}

}  // namespace
}  // namespace harness_test
