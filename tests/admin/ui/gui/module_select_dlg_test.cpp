// The module selection dialog on the test display: a scan over a folder with
// entries no scan can read, names that are not UTF-8 shown escaped and given
// back raw, OK before a scan, and the tick menu from a right click chosen
// with keys.
#include "ui/module_select_dlg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/menu.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "admin/event_hub.h"
#include "common/text_cut.h"
#include "dialog_input.h"
#include "gui/gui_harness.h"
#include "recording_ui_services.h"
#include "temp_dir.h"
#include "ui/gui_bridge.h"
#include "ui/list_ctrl_ex.h"
#include "ui_logic/menu_ids.h"

namespace module_select_dlg_test {
namespace {

using namespace std::chrono_literals;
using guitest::Child;
using guitest::PumpFor;
using guitest::PumpUntil;
using Names = std::vector<std::string>;

// The shipped layout's one column.
QZListCtrl ModuleLayout() {
  QZListCtrl layout;
  CopyCut(layout.name, "module select");
  layout.b_auto_sort = true;
  layout.b_auto_range = true;
  layout.height = 22;
  ListColumn column;
  CopyCut(column.name, "module");
  CopyCut(column.caption, "module");
  column.width = 100;
  column.width_rate = 10;
  layout.vec_col.push_back(column);
  return layout;
}

// A button pressed as its click would.
void Press(wxDialog &dialog, int id) {
  auto *button = Child<wxButton>(&dialog, id);
  ASSERT_NE(button, nullptr) << id;
  wxCommandEvent event(wxEVT_BUTTON, id);
  event.SetEventObject(button);
  button->ProcessWindowEvent(event);
}

Names Rows(CListCtrlEx &list) {
  Names names;
  for (int row = 0; row < list.RowCount(); ++row) names.push_back(list.GetCellText(row, "module"));
  return names;
}

// Folder "app": files, a link to one, a folder with a file, and entries a
// scan cannot take even as root: a FIFO, a dangling link, a link to itself
// and a link to its own folder (a loop if it were entered).
class ModuleSelectDlgTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    app_ = dir() + "/app";
    for (const char *name : {"a.dll", "b.txt", "n\xFF.dll", "sub/c.dll"}) {
      const std::filesystem::path path = app_ + "/" + name;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "x";
    }
    ASSERT_EQ(mkfifo((app_ + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink("nowhere", (app_ + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("self", (app_ + "/self").c_str()), 0);
    ASSERT_EQ(symlink(".", (app_ + "/loop").c_str()), 0);
    ASSERT_EQ(symlink("a.dll", (app_ + "/link.dll").c_str()), 0);
  }

  // Runs the dialog modally with `steps` done inside its run; steps end it.
  static bool RunWith(ui::CModuleSelectDlg &dialog, const std::function<void()> &steps) {
    dialog.CallAfter(steps);
    return dialog.Run();
  }

  // Right-clicks the row and chooses the menu's item number `item` (from 1)
  // with the keyboard.
  void ChooseFromMenu(ui::CModuleSelectDlg &dialog, int row, int item) {
    CListCtrlEx *list = dialog.list();
    const wxRect cell = list->GetCellRect(row, 0);
    EXPECT_TRUE(guitest::ChooseFromPopup(
        input_, dialog,
        list->GetGridWindow()->ClientToScreen(cell.GetPosition() + cell.GetSize() / 2), item));
  }

  std::string app_;
  QZListCtrl layout_ = ModuleLayout();
  testsupport::RecordingUiServices services_;
  CEventHub hub_;
  ui::GuiBridge bridge_;
  wxUIActionSimulator input_;
};

TEST_F(ModuleSelectDlgTest, ScanEndsAndAnOddNameShowsEscapedAndComesBackRaw) {
  ui::CModuleSelectDlg dialog(app_, nullptr, &layout_, services_, bridge_, &hub_);
  EXPECT_EQ(dialog.root(), app_ + "/");
  const bool ok = RunWith(dialog, [&] {
    CListCtrlEx &list = *dialog.list();
    EXPECT_TRUE(list.HasCheckBoxes());
    EXPECT_EQ(list.RowCount(), 0);  // nothing until the refresh
    EXPECT_EQ(Child<wxTextCtrl>(&dialog, ui::kSuffixFilterEdit)->GetValue(), "*");
    EXPECT_TRUE(Child<wxCheckBox>(&dialog, ui::kSubFoldersBox)->GetValue());
    Press(dialog, ui::kRefreshButton);
    EXPECT_EQ(Rows(list), (Names{"a.dll", "b.txt", "link.dll", "n\xFF.dll", "sub/c.dll"}));
    EXPECT_TRUE(list.CheckedRows().empty());
    const int odd = list.FindRow("module", "n\xFF.dll");
    ASSERT_EQ(odd, 3);
    EXPECT_EQ(list.GetCellValue(odd, 0), "n\\xFF.dll");
    list.SetChecked(odd, true);
    list.SetChecked(0, true);
    Press(dialog, wxID_OK);
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(dialog.chosen(), (Names{"a.dll", "n\xFF.dll"}));
  EXPECT_TRUE(services_.boxes.empty());
}

TEST_F(ModuleSelectDlgTest, OkBeforeARefreshReturnsNothing) {
  ui::CModuleSelectDlg dialog(app_ + "/", nullptr, &layout_, services_, bridge_, &hub_);
  EXPECT_EQ(dialog.root(), app_ + "/");
  EXPECT_TRUE(RunWith(dialog, [&] { Press(dialog, wxID_OK); }));
  EXPECT_TRUE(dialog.chosen().empty());
}

// Sub-folders off and a mask: the root's own matching files only; a second
// refresh replaces the rows and their ticks.
TEST_F(ModuleSelectDlgTest, RefreshFollowsTheBoxAndTheMask) {
  ui::CModuleSelectDlg dialog(app_, nullptr, &layout_, services_, bridge_, &hub_);
  const bool ok = RunWith(dialog, [&] {
    CListCtrlEx &list = *dialog.list();
    Press(dialog, ui::kRefreshButton);
    list.CheckAll(true);
    Child<wxCheckBox>(&dialog, ui::kSubFoldersBox)->SetValue(false);
    Child<wxTextCtrl>(&dialog, ui::kSuffixFilterEdit)->ChangeValue("*.dll");
    Press(dialog, ui::kRefreshButton);
    EXPECT_EQ(Rows(list), (Names{"a.dll", "link.dll", "n\xFF.dll"}));
    EXPECT_TRUE(list.CheckedRows().empty());
    Press(dialog, wxID_OK);
  });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(dialog.chosen().empty());
}

// Without the layout in the GUI file: a box, and the dialog still works.
TEST_F(ModuleSelectDlgTest, MissingLayoutShowsABoxAndStillLists) {
  ui::CModuleSelectDlg dialog(app_, nullptr, nullptr, services_, bridge_, &hub_);
  ASSERT_EQ(services_.boxes.size(), 1u);
  EXPECT_NE(services_.boxes[0].text.find("module select"), std::string::npos);
  const bool ok = RunWith(dialog, [&] {
    Child<wxCheckBox>(&dialog, ui::kSubFoldersBox)->SetValue(false);
    Press(dialog, ui::kRefreshButton);
    dialog.list()->SetChecked(1, true);
    Press(dialog, wxID_OK);
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(dialog.chosen(), (Names{"b.txt"}));
}

// The tick menu from a right click on a row, its items chosen with keys.
TEST_F(ModuleSelectDlgTest, RightClickMenuTicksAllNoneAndInverts) {
  ui::CModuleSelectDlg dialog(app_, nullptr, &layout_, services_, bridge_, &hub_);
  dialog.Show();
  PumpFor(100ms);
  CListCtrlEx &list = *dialog.list();
  Press(dialog, ui::kRefreshButton);
  ASSERT_EQ(list.RowCount(), 5);
  ChooseFromMenu(dialog, 1, 1);  // 全选
  EXPECT_EQ(list.CheckedRows(), (std::vector<int>{0, 1, 2, 3, 4}));
  ChooseFromMenu(dialog, 2, 2);  // 不选
  EXPECT_TRUE(list.CheckedRows().empty());
  list.SetChecked(1, true);
  list.SetChecked(4, true);
  ChooseFromMenu(dialog, 0, 3);  // 反选
  EXPECT_EQ(list.CheckedRows(), (std::vector<int>{0, 2, 3}));
  dialog.Hide();
}

// Once the program's close began (the bridge the windows share closed), no
// entry of the menu runs.
TEST_F(ModuleSelectDlgTest, NoMenuEntryRunsOnceTheCloseBegan) {
  ui::CModuleSelectDlg dialog(app_, nullptr, &layout_, services_, bridge_, &hub_);
  CListCtrlEx &list = *dialog.list();
  Press(dialog, ui::kRefreshButton);
  ASSERT_EQ(list.RowCount(), 5);
  bridge_.Close();
  for (int command : {ui_logic::kMenuTickAll, ui_logic::kMenuTickInvert}) {
    dialog.RunMenuItem(*ui_logic::MenuWxId(ui_logic::kModuleSelectMenu, command));
    EXPECT_TRUE(list.CheckedRows().empty()) << command;
  }
}

}  // namespace
}  // namespace module_select_dlg_test
