// The HTML view as a child of a dialog on the test display.
#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/html/htmlcell.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "gui/gui_harness.h"
#include "temp_dir.h"
#include "ui/html_ctrl_ex.h"

namespace html_ctrl_ex_test {
namespace {

using guitest::PixelAt;
using guitest::PumpFor;
using guitest::PumpUntil;
using std::chrono::milliseconds;

// Warnings and errors the toolkit logged (each would open a message box in
// the program).
class RecordingLog : public wxLog {
 public:
  // Kept in arrival order as UTF-8, so a failing test can print them.
  std::vector<std::string> complaints;

 protected:
  void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &) override {
    // wx levels grow less severe as the value rises, so this keeps fatal errors, errors and
    // warnings and drops info and debug messages.
    if (level <= wxLOG_Warning) complaints.push_back(msg.utf8_string());
  }
};

void WriteFile(const std::string &path, const std::string &bytes) {
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before the view loads it. Binary mode keeps the bytes unchanged.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Compared before and after an action, this shows that no top window was opened or left behind.
std::set<wxWindow *> TopWindows() {
  std::set<wxWindow *> windows;
  for (wxWindow *window : wxTopLevelWindows) windows.insert(window);
  return windows;
}

// A dialog (not modal) holding one view that fills it.
struct HtmlDialog {
  HtmlDialog() : dialog(nullptr, wxID_ANY, "html view", wxPoint(60, 60), wxSize(420, 300)) {
    view = new CHtmlCtrlEx(&dialog, 1300);  // owned by the dialog
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(view, 1, wxEXPAND);
    dialog.SetSizer(sizer);  // the dialog owns the sizer
    dialog.Layout();
    dialog.Show();
    // The constructor returns once the dialog is mapped, so pixel reads after it see a painted
    // window.
    PumpUntil([&] { return dialog.IsShownOnScreen(); });
  }
  wxDialog dialog;
  CHtmlCtrlEx *view = nullptr;
};

class HtmlCtrlExTest : public testing::Test {
 protected:
  // SetActiveTarget hands back the previous target. TearDown restores it before log_ is destroyed,
  // so wx never keeps a pointer to a dead log.
  void SetUp() override { previous_log_ = wxLog::SetActiveTarget(&log_); }
  void TearDown() override { wxLog::SetActiveTarget(previous_log_); }

  std::string Path(const std::string &name) const { return temp_.path() + "/" + name; }
  std::string Text() const { return html_.view->ToText().utf8_string(); }

  testsupport::TempDir temp_;
  RecordingLog log_;
  wxLog *previous_log_ = nullptr;
  HtmlDialog html_;
  wxUIActionSimulator input_;
};

TEST_F(HtmlCtrlExTest, SetPageShowsTextsAndBackground) {
  ASSERT_TRUE(html_.view->SetPage(wxString::FromUTF8(
      "<html><body bgcolor=\"#30A050\"><h1>Statistics</h1><p>中文页面 测试</p></body></html>")));
  EXPECT_NE(Text().find("Statistics"), std::string::npos) << Text();
  EXPECT_NE(Text().find("中文页面 测试"), std::string::npos) << Text();
  const wxSize size = html_.view->GetClientSize();
  // Painting happens later, so the check pumps until it holds. The point is 20 pixels in from the
  // bottom-right corner, below the text, where only the body colour shows.
  EXPECT_TRUE(PumpUntil([&] {
    return PixelAt(html_.view, size.x - 20, size.y - 20) == wxColour(0x30, 0xA0, 0x50);
  })) << PixelAt(html_.view, size.x - 20, size.y - 20).GetAsString().utf8_string();
}

TEST_F(HtmlCtrlExTest, PageFilesAreUtf8UnlessTheyDeclareACharset) {
  // The odd page's literal is split after \xFF because C++ would otherwise read the following "b"
  // as part of the hex escape.
  const struct {
    const char *name;
    std::string bytes;
    std::string shown;
  } pages[] = {
      {"plain.html", "<html><body><p>说明 of the build</p></body></html>", "说明 of the build"},
      {"declared.html",
       "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">"
       "</head><body><p>\xD6\xD0\xCE\xC4 page</p></body></html>",
       "中文 page"},
      {"odd.html",
       "<html><body><p>a\xFF"
       "b</p></body></html>",
       "a\\xFFb"},
  };
  for (const auto &page : pages) {
    SCOPED_TRACE(page.name);
    WriteFile(Path(page.name), page.bytes);
    ASSERT_TRUE(html_.view->LoadPage(wxString::FromUTF8(Path(page.name))));
    EXPECT_NE(Text().find(page.shown), std::string::npos) << Text();
  }
  // None of the three pages, including the one with a stray byte, may make the toolkit log a
  // warning or error.
  EXPECT_TRUE(log_.complaints.empty());
}

TEST_F(HtmlCtrlExTest, RelativeLinkOpensTheSecondPageInPlace) {
  WriteFile(Path("first.html"),
            "<html><body><p><a href=\"second.html\"><font size=\"7\">NEXT PAGE</font></a></p>"
            "</body></html>");
  WriteFile(Path("second.html"), "<html><body><p>第二页 reached</p></body></html>");
  ASSERT_TRUE(html_.view->LoadPage(wxString::FromUTF8(Path("first.html"))));
  PumpFor(milliseconds(100));
  // The link's first word, where the layout put it.
  const wxHtmlCell *root = html_.view->GetInternalRepresentation();
  ASSERT_NE(root, nullptr);
  // (-1, -1) means no linked cell was found.
  wxPoint target(-1, -1);
  for (wxHtmlTerminalCellsInterator cell(root->GetFirstTerminal(), root->GetLastTerminal()); cell;
       ++cell) {
    if (cell->GetLink()) {
      // Cell positions are in document coordinates. The centre of the first linked cell lies in
      // the large size-7 text.
      target = cell->GetAbsPos() + wxPoint(cell->GetWidth() / 2, cell->GetHeight() / 2);
      break;
    }
  }
  ASSERT_NE(target, wxPoint(-1, -1));
  const std::set<wxWindow *> windows_before = TopWindows();
  // Document coordinates go to the view's client area through its scroll position, then to the
  // screen.
  input_.MouseMove(html_.view->ClientToScreen(html_.view->CalcScrolledPosition(target)));
  // The pause lets the view see the pointer over the link before the press.
  PumpFor(milliseconds(50));
  input_.MouseClick();
  EXPECT_TRUE(PumpUntil([&] { return Text().find("第二页 reached") != std::string::npos; }))
      << Text();
  EXPECT_TRUE(html_.dialog.IsShown());
  // Opening in place means the dialog stays shown and no top window is added.
  EXPECT_EQ(TopWindows(), windows_before);
  EXPECT_TRUE(html_.view->GetOpenedPage().EndsWith("second.html"));
  EXPECT_EQ(wxWindow::FindFocus(), html_.view);
}

TEST_F(HtmlCtrlExTest, PagesThatCannotBeOpenedLeaveTheShownOne) {
  WriteFile(Path("shown.html"), "<html><body><p>kept page</p></body></html>");
  ASSERT_TRUE(html_.view->LoadPage(wxString::FromUTF8(Path("shown.html"))));
  const std::string shown = Text();
  ASSERT_NE(shown.find("kept page"), std::string::npos) << shown;
  const std::set<wxWindow *> windows_before = TopWindows();
  // The locations are an absolute missing file, a bare relative name, and an http and an ftp
  // address on loopback port 9.
  const std::string locations[] = {Path("missing.html"), "missing-too.html",
                                   "http://127.0.0.1:9/remote.html", "ftp://127.0.0.1:9/x.html"};
  for (const std::string &location : locations) {
    SCOPED_TRACE(location);
    EXPECT_FALSE(html_.view->LoadPage(wxString::FromUTF8(location)));
    // Gives any late effect of the failed load time to show before the text is compared.
    PumpFor(milliseconds(50));
    EXPECT_EQ(Text(), shown);
  }
  EXPECT_TRUE(log_.complaints.empty()) << log_.complaints.front();
  EXPECT_EQ(TopWindows(), windows_before);
}

TEST(HtmlCtrlExTeardownTest, DialogsTakeTheirViewsWithThem) {
  const std::set<wxWindow *> windows_before = TopWindows();
  for (int i = 0; i < 50; ++i) {
    // Each pass builds a dialog and destroys it at the end of the scope. The view and sizer go
    // with it as the dialog's child and sizer.
    HtmlDialog html;
    html.view->SetPage(wxString::FromUTF8("<html><body><h2>页</h2><p>view</p></body></html>"));
    PumpFor(milliseconds(5));
  }
  // Lets pending events of the closed dialogs run before the windows are compared.
  PumpFor(milliseconds(50));
  // Nothing outlives its dialog; the sanitizer tree's leak check sees the rest.
  EXPECT_EQ(TopWindows(), windows_before);
}

}  // namespace
}  // namespace html_ctrl_ex_test
