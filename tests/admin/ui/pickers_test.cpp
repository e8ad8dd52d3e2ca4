// The pickers' own logic over scripted pickers: the filter the toolkit gets,
// the paths and folder the callers get, cancelled pickers, and the folder
// picker's remembered start folder.
#include "ui_logic/pickers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_ui_services.h"

namespace pickers_test {
namespace {

using ui_logic::FilePickResult;

TEST(PickerPatternTest, OnlyWholeStarDotStarPatternsWiden) {
  struct Case {
    const char *pattern;
    const char *shown;
  };
  // Only a pattern that is exactly "*.*" between ";" separators widens to "*". "a*.*" stays as it
  // is, an empty pattern stays empty, and a trailing ";" is kept.
  for (const Case &c :
       {Case{"*.*", "*"}, Case{"*", "*"}, Case{"*.dll", "*.dll"}, Case{"*.txt;*.*", "*.txt;*"},
        Case{"a*.*", "a*.*"}, Case{"", ""}, Case{"*.*;", "*;"}}) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(ui_logic::PickerPattern(c.pattern), c.shown);
  }
}

TEST(SelectFilesTest, ChosenFilesAndTheirFolderReachTheCaller) {
  // The answers queued on the recording services stand for what the user picks, and each pick the
  // code asks for is recorded for checking.
  testsupport::RecordingUiServices services;
  services.file_answers.push_back(FilePickResult{{"/p/a.dll", "/p/b.dll", "/p/c.dll"}, "/p"});
  // The output starts non-empty to show that it is replaced, not appended to.
  std::vector<std::string> out{"left over"};
  std::string last_folder;
  // The two true flags ask for an open picker that allows several files.
  ui_logic::SelectFiles(services, out, true, true, "All File", "*.*", "/start", last_folder);
  EXPECT_EQ(out, (std::vector<std::string>{"/p/a.dll", "/p/b.dll", "/p/c.dll"}));
  EXPECT_EQ(last_folder, "/p");
  ASSERT_EQ(services.file_picks.size(), 1u);
  const ui_logic::FilePick &pick = services.file_picks[0];
  EXPECT_TRUE(pick.open);
  EXPECT_TRUE(pick.multi);
  // The title is set by SelectFiles itself, not passed in.
  EXPECT_EQ(pick.title, "Please select file:");
  EXPECT_EQ(pick.filter_name, "All File");
  // The "*.*" pattern reaches the toolkit widened to "*".
  EXPECT_EQ(pick.filter_pattern, "*");
  EXPECT_EQ(pick.initial_folder, "/start");
}

TEST(SelectFilesTest, ASingleFilePickerGivesOnePathAtMost) {
  testsupport::RecordingUiServices services;
  services.file_answers.push_back(FilePickResult{{"/p/a", "/p/b"}, "/p"});
  std::vector<std::string> out;
  std::string last_folder;
  ui_logic::SelectFiles(services, out, false, false, "All File", "*", "", last_folder);
  // A single-file save picker: of the two answered paths, only the first reaches the caller.
  EXPECT_EQ(out, (std::vector<std::string>{"/p/a"}));
  ASSERT_EQ(services.file_picks.size(), 1u);
  EXPECT_FALSE(services.file_picks[0].open);
  EXPECT_FALSE(services.file_picks[0].multi);
}

TEST(SelectFilesTest, ACancelledPickerEmptiesTheOutputAndReportsTheCurrentFolder) {
  testsupport::RecordingUiServices services;  // no answer queued: cancelled
  std::vector<std::string> out{"/old/a"};
  std::string last_folder = "/old";
  ui_logic::SelectFiles(services, out, true, true, "All File", "*.*", "/start", last_folder);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(last_folder.empty());
  // On cancel the folder reported is the current folder, not the earlier "/old".
  EXPECT_EQ(last_folder, ui_logic::CurrentFolder());
}

TEST(SelectFolderTest, OpensAtTheStartFolderAndRemembersIt) {
  testsupport::RecordingUiServices services;
  services.folder_answers.push_back("/chosen");
  EXPECT_EQ(ui_logic::SelectFolder(services, "/from/here"), "/chosen");
  // g_LastFolder remembers the start folder passed in, not the folder chosen.
  EXPECT_EQ(ui_logic::g_LastFolder, "/from/here");
  // Cancelled: empty, and the start is still remembered.
  EXPECT_EQ(ui_logic::SelectFolder(services, "/second"), "");
  EXPECT_EQ(ui_logic::g_LastFolder, "/second");
  ASSERT_EQ(services.folder_picks.size(), 2u);
  EXPECT_EQ(services.folder_picks[0].start, "/from/here");
  // The folder picker's title is set by SelectFolder itself.
  EXPECT_EQ(services.folder_picks[0].title, "请选择目录");
  EXPECT_EQ(services.folder_picks[1].start, "/second");
}

}  // namespace
}  // namespace pickers_test
