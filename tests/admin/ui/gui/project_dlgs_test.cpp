// The project creation (104) and selection (141) dialogs in modal runs asked
// through the port: their controls, what they preselect, what the port
// returns, the folder picker (scripted; a cancelled one empties the folder),
// cancel (events sent directly), and Enter and Escape through the input
// simulator.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/text_cut.h"
#include "dialog_input.h"
#include "gui/gui_harness.h"
#include "recording_ui_services.h"
#include "temp_dir.h"
#include "ui/create_project_dlg.h"
#include "ui/gui_user_port.h"
#include "ui/select_project_dlg.h"
#include "ui_logic/display_text.h"
#include "ui_logic/pickers.h"

namespace project_dlgs_test {
namespace {

using guitest::Child;
using guitest::ModalDialog;
using guitest::Press;

// Looks the edit up among the dialog's children; when no text control has that id it returns the
// marker "<no edit>", so a missing control fails the comparison instead of dereferencing null.
std::string Text(wxWindow *dialog, int id) {
  auto *edit = Child<wxTextCtrl>(dialog, id);
  return edit ? edit->GetValue().utf8_string() : "<no edit>";
}

// Items come back in index order, so a comparison also checks the order of the list.
std::vector<std::string> Items(wxChoice *list) {
  std::vector<std::string> items;
  for (unsigned i = 0; i < list->GetCount(); ++i) items.push_back(list->GetString(i).utf8_string());
  return items;
}

// Only direct children are walked, in child order, so labels nested inside other windows are not
// gathered and the expected vectors follow creation order.
std::vector<std::string> StaticTexts(wxWindow *dialog) {
  std::vector<std::string> labels;
  for (wxWindow *child : dialog->GetChildren())
    if (dynamic_cast<wxStaticText *>(child)) labels.push_back(child->GetLabel().utf8_string());
  return labels;
}

// The ASSERT leaves only this helper, not the calling test, and the id is streamed into each
// failure so the failing button can be told apart.
void ExpectButton(wxDialog &dialog, int id, const char *label) {
  wxWindow *button = wxWindow::FindWindowById(id, &dialog);
  ASSERT_NE(dynamic_cast<wxButton *>(button), nullptr) << id;
  EXPECT_EQ(button->GetLabel().utf8_string(), label) << id;
}

// Value-initialised, so every field not set here starts zero or empty; the comment has no control
// in the dialog and shows whether untouched fields survive the round trip.
qzCreateProject Entries(const char *platform, int type) {
  qzCreateProject entries{};
  CopyCut(entries.project, "demo");
  CopyCut(entries.prj_local_dir, "/home/p/demo");
  CopyCut(entries.platform, platform);
  CopyCut(entries.comment, "kept");
  entries.type = type;
  return entries;
}

// Each test queues its checks with WhenOpen and only then calls the port, whose modal run blocks
// until the dialog closes; the port shares services_, so tests script folder answers beforehand
// and read the recorded picks afterwards.
class ProjectDlgsTest : public testing::Test {
 protected:
  // Runs inside within the modal run of the dialog with that id, once open.
  static void WhenOpen(int id, std::function<void(wxDialog &)> inside) {
    // CallAfter defers the lambda to the event loop, which first runs inside the modal loop the
    // port starts next; queued after the port call, it would never run while the dialog is open.
    wxTheApp->CallAfter([id, inside] {
      wxDialog *dialog = ModalDialog(id);
      ASSERT_NE(dialog, nullptr);  // the harness ends the run then
      inside(*dialog);
    });
  }

  std::optional<qzCreateProject> Create(const qzCreateProject &entries,
                                        std::function<void(wxDialog &)> inside) {
    // Queue first, then block: the port call returns only once the dialog has been closed by the
    // queued code.
    WhenOpen(ui::kCreateProjectDialogId, std::move(inside));
    return port_.AskCreateProject(entries);
  }

  std::optional<std::string> Select(const std::vector<std::string> &projects,
                                    const std::string &preselect,
                                    std::function<void(wxDialog &)> inside) {
    WhenOpen(ui::kSelectProjectDialogId, std::move(inside));
    return port_.AskSelectProject(projects, preselect);
  }

  testsupport::RecordingUiServices services_;
  // Declared after services_, so services_ is already constructed when the port takes it.
  ui::DialogUserPort port_{services_, nullptr};
  wxUIActionSimulator input_;
};

TEST_F(ProjectDlgsTest, CreationDialogHasItsControlsAndDefaultButton) {
  // Built directly rather than run modally, so only the layout is checked and nothing is returned.
  ui::CCreateProjectDlg dialog(Entries("", 0), nullptr, services_);
  EXPECT_EQ(dialog.GetId(), 104);
  EXPECT_EQ(dialog.GetTitle().utf8_string(), "项目创建");
  EXPECT_EQ(StaticTexts(&dialog),
            (std::vector<std::string>{"项目名:", "本地镜像目录：", "类型：", "平台："}));
  EXPECT_NE(Child<wxTextCtrl>(&dialog, 1002), nullptr);
  EXPECT_NE(Child<wxTextCtrl>(&dialog, 1005), nullptr);
  auto *type = Child<wxChoice>(&dialog, 1006);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(Items(type), (std::vector<std::string>{"客户端应用程序", "服务器端程序"}));
  auto *platform = Child<wxChoice>(&dialog, 1004);
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(Items(platform), (std::vector<std::string>{"Windows", "Android", "Iphone", "其它"}));
  ExpectButton(dialog, 1023, "浏览");
  ExpectButton(dialog, wxID_OK, "创建");
  ExpectButton(dialog, wxID_CANCEL, "取消");
  EXPECT_EQ(dialog.GetDefaultItem(), wxWindow::FindWindowById(wxID_OK, &dialog));
}

TEST_F(ProjectDlgsTest, CreationDialogOpensOverTheEntriesAndOkReturnsTheEditedCopy) {
  // Traced: platform "android" preselects item 1, "Android"; the edits then choose item 3 and type
  // item 0, so OK returns "其它" and 0, keeps the untouched folder, and carries the comment back
  // unchanged.
  const auto answer = Create(Entries("android", 1), [](wxDialog &dialog) {
    EXPECT_EQ(Text(&dialog, 1002), "demo");
    EXPECT_EQ(Text(&dialog, 1005), "/home/p/demo");
    EXPECT_EQ(Child<wxChoice>(&dialog, 1004)->GetSelection(), 1);  // case folded
    EXPECT_EQ(Child<wxChoice>(&dialog, 1006)->GetSelection(), 1);
    Child<wxTextCtrl>(&dialog, 1002)->SetValue(wxString::FromUTF8("新项目"));
    Child<wxChoice>(&dialog, 1004)->SetSelection(3);
    Child<wxChoice>(&dialog, 1006)->SetSelection(0);
    Press(&dialog, wxID_OK);
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_STREQ(answer->project, "新项目");
  EXPECT_STREQ(answer->prj_local_dir, "/home/p/demo");
  EXPECT_STREQ(answer->platform, "其它");
  EXPECT_EQ(answer->type, 0);
  EXPECT_STREQ(answer->comment, "kept");
}

// "Linux" matches none of the four items, so nothing is selected and OK writes an empty platform
// rather than a default.
TEST_F(ProjectDlgsTest, UnknownPlatformSelectsNoneAndOkSendsItEmpty) {
  const auto answer = Create(Entries("Linux", 0), [](wxDialog &dialog) {
    EXPECT_EQ(Child<wxChoice>(&dialog, 1004)->GetSelection(), wxNOT_FOUND);
    Press(&dialog, wxID_OK);
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_STREQ(answer->platform, "");
}

TEST_F(ProjectDlgsTest, BrowseWritesThePickedFolderAndACancelledPickerEmptiesIt) {
  // The scripted services hand out queued folder answers one per pick; with the queue empty, the
  // second pick counts as cancelled.
  services_.folder_answers.push_back("/srv/chosen");
  const auto answer = Create(Entries("", 0), [](wxDialog &dialog) {
    Press(&dialog, 1023);
    EXPECT_EQ(Text(&dialog, 1005), "/srv/chosen");
    Press(&dialog, 1023);  // nothing queued: cancelled
    EXPECT_EQ(Text(&dialog, 1005), "");
    Press(&dialog, wxID_OK);
  });
  ASSERT_EQ(services_.folder_picks.size(), 2u);
  // Only the first pick's start and title are checked; it starts at the current folder, not at the
  // entries' "/home/p/demo".
  EXPECT_EQ(services_.folder_picks[0].start, ui_logic::CurrentFolder());
  EXPECT_EQ(services_.folder_picks[0].title, "请选择目录");
  ASSERT_TRUE(answer.has_value());
  EXPECT_STREQ(answer->prj_local_dir, "");  // the dialog checks nothing
}

// A folder whose name holds the byte 0xFF shows escaped. Unless the text is
// edited, OK gives back the folder's own bytes, whether the dialog opened
// over it or the picker chose it; an edited text is the user's.
TEST_F(ProjectDlgsTest, AFolderNamedInOtherBytesComesBackAsItsOwnBytes) {
  const testsupport::TempDir temp;
  // The byte 0xFF is not valid UTF-8, so the name cannot be shown as it stands.
  const std::string folder = temp.path() + "/mirror-\xFF";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string shown = ui_logic::DisplayText(folder);
  // Guards the premise: if DisplayText left this name unchanged, the test could not tell shown
  // text from the folder's own bytes.
  ASSERT_NE(shown, folder);
  qzCreateProject over_it = Entries("", 0);
  CopyCut(over_it.prj_local_dir, folder);

  const auto opened = Create(over_it, [&](wxDialog &dialog) {
    EXPECT_EQ(Text(&dialog, 1005), shown);
    Press(&dialog, wxID_OK);
  });
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->prj_local_dir), folder);
  // The returned bytes must still name the directory that was really created.
  EXPECT_TRUE(std::filesystem::is_directory(opened->prj_local_dir));

  // Queued for the Browse press in the next run, so the picker returns the same odd-byte folder.
  services_.folder_answers.push_back(folder);
  const auto picked = Create(Entries("", 0), [&](wxDialog &dialog) {
    Press(&dialog, 1023);
    EXPECT_EQ(Text(&dialog, 1005), shown);
    Press(&dialog, wxID_OK);
  });
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(std::string(picked->prj_local_dir), folder);

  // Appending to the edit makes the text the user's, so OK returns the escaped shown form plus
  // "-2", not the folder's bytes.
  const auto edited = Create(over_it, [&](wxDialog &dialog) {
    Child<wxTextCtrl>(&dialog, 1005)->AppendText("-2");
    Press(&dialog, wxID_OK);
  });
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(std::string(edited->prj_local_dir), shown + "-2");
}

TEST_F(ProjectDlgsTest, CancelGivesNoRequest) {
  const auto answer = Create(Entries("", 0), [](wxDialog &dialog) {
    // The edit is made only so that a cancel can be seen to discard it.
    Child<wxTextCtrl>(&dialog, 1002)->SetValue("changed");
    Press(&dialog, wxID_CANCEL);
  });
  EXPECT_FALSE(answer.has_value());
}

// In the name edit and in a drop-down list alike.
TEST_F(ProjectDlgsTest, EnterAcceptsTheCreationDialog) {
  // Runs once with focus in the name edit (1002) and once in the platform choice (1004);
  // SCOPED_TRACE tags each failure with the focused id.
  for (int focus : {1002, 1004}) {
    SCOPED_TRACE(focus);
    const auto answer = Create(Entries("", 0), [this, focus](wxDialog &dialog) {
      ASSERT_TRUE(guitest::FocusForKeys(input_, dialog, Child<wxWindow>(&dialog, focus)));
      input_.Char(WXK_RETURN);
    });
    ASSERT_TRUE(answer.has_value());
    EXPECT_STREQ(answer->project, "demo");
    // With an empty platform the answer carries "Windows", item 0, unlike the unknown name in the
    // earlier test, which comes back empty.
    EXPECT_STREQ(answer->platform, "Windows");
  }
}

TEST_F(ProjectDlgsTest, SelectionDialogHasItsControlsAndDefaultButton) {
  // Built directly with an empty preselect; only the controls and the default button are
  // inspected.
  ui::CSelectProjectDlg dialog({"alpha", "beta"}, "", nullptr);
  EXPECT_EQ(dialog.GetId(), 141);
  EXPECT_EQ(dialog.GetTitle().utf8_string(), "选择项目");
  EXPECT_EQ(StaticTexts(&dialog), (std::vector<std::string>{"项目:"}));
  auto *list = Child<wxChoice>(&dialog, 1064);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"alpha", "beta"}));
  ExpectButton(dialog, wxID_OK, "继续 >>");
  EXPECT_EQ(dialog.GetDefaultItem(), wxWindow::FindWindowById(wxID_OK, &dialog));
}

// The just-created "app" behind "app-beta" is the one preselected and
// opened; a name not among the projects selects none and OK opens nothing.
TEST_F(ProjectDlgsTest, SelectionPreselectsAndOkReturnsTheSelectedName) {
  // Order matters: "app-beta" comes first and begins with "app", yet the exact "app" wins with
  // item 1. "" takes item 0, and "TO" picks item 2, "tools", by prefix without case. "zzz" selects
  // nothing.
  const std::vector<std::string> projects = {"app-beta", "app", "tools"};
  struct Case {
    const char *preselect;
    int item;
    const char *chosen;
  };
  for (const Case &c : {Case{"app", 1, "app"}, Case{"", 0, "app-beta"}, Case{"TO", 2, "tools"},
                        Case{"zzz", wxNOT_FOUND, ""}}) {
    SCOPED_TRACE(c.preselect);
    const auto answer = Select(projects, c.preselect, [&](wxDialog &dialog) {
      EXPECT_EQ(Child<wxChoice>(&dialog, 1064)->GetSelection(), c.item);
      Press(&dialog, wxID_OK);
    });
    // Even with nothing selected, OK yields a value, the empty string, which is distinct from a
    // cancel.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.chosen);
  }
}

TEST_F(ProjectDlgsTest, EnterAcceptsAndEscapeCancelsTheSelectionDialog) {
  // Enter on the focused list accepts the preselected "beta"; the second run presses Escape on the
  // same list and must give no answer.
  const auto accepted = Select({"alpha", "beta"}, "beta", [this](wxDialog &dialog) {
    ASSERT_TRUE(guitest::FocusForKeys(input_, dialog, Child<wxWindow>(&dialog, 1064)));
    input_.Char(WXK_RETURN);
  });
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted, "beta");
  const auto cancelled = Select({"alpha", "beta"}, "beta", [this](wxDialog &dialog) {
    ASSERT_TRUE(guitest::FocusForKeys(input_, dialog, Child<wxWindow>(&dialog, 1064)));
    input_.Char(WXK_ESCAPE);
  });
  EXPECT_FALSE(cancelled.has_value());
}

}  // namespace
}  // namespace project_dlgs_test
