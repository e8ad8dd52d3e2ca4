// The project update dialog over the main window's real producer machine,
// logged in to a stand-in server process, boxes, pickers and addresses
// recorded through the services: the module selection over a project
// without modules, marks staying on their rows through deletes, the close
// question, the list's popup, the links, and a submit through the worker
// that succeeds and one that fails.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/event_hub.h"
#include "admin/producer_main.h"
#include "admin/version_job.h"
#include "dialog_input.h"
#include "gui/gui_harness.h"
#include "hold_post.h"
#include "main_window_fixture.h"
#include "scripted_user_port.h"
#include "ui/gui_user_port.h"
#include "ui/list_ctrl_ex.h"
#include "ui/module_select_dlg.h"
#include "ui/update_dlg.h"
#include "ui_logic/menu_ids.h"
#include "ui_logic/module_compare.h"
#include "ui_logic/module_select.h"
#include "ui_logic/submit_flow.h"

namespace update_dlg_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using guitest::HoldWorkersPost;
using guitest::PixelAt;
using guitest::PumpUntil;
using ui_logic::BoxAnswer;
using ui_logic::ModuleMark;

void WriteFile(const std::string &path, const std::string &bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Md5Of(const std::string &path) {
  return producer::ModuleOfFile(path, "m", "m").md5;
}

// The last progress record the hub carried.
class LastProgress : public CEventListener {
 public:
  LastProgress() { CEventHub::Instance().Register(this, {EVT_SUBMIT_PROGRESS}); }
  ~LastProgress() override { CEventHub::Instance().UnregisterAll(this); }
  void OnEvent(int, const md::md_class *cls, const void *record) override {
    if (cls != &md::class_of<msgPrgPtNofity>() || !record) return;
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = *static_cast<const msgPrgPtNofity *>(record);
  }
  msgPrgPtNofity last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  msgPrgPtNofity last_{};
};

class UpdateDlgTest : public guitest::MainWindowTest {
 protected:
  IAdminUserPort *Answerer() override { return &answerer_; }

  void TearDown() override {
    // A dialog still open goes without its close question.
    for (wxWindow *window : wxTopLevelWindows)
      if (auto *dialog = dynamic_cast<ui::CProjectUpdateDlg *>(window)) dialog->Destroy();
    guitest::PumpFor(50ms);
    MainWindowTest::TearDown();
  }

  // Logged in over the stand-in with project alpha (its server modules the
  // files of "server", none when it is empty) and the service library's
  // digest list naming the local "core.so".
  void LogIn(std::vector<std::string> more = {}) {
    WriteFile(folder_ + "/core.so", "the service library");
    std::vector<std::string> seeds = {
        "--account",    login_ + ":" + password_,
        "--project",    login_ + ":alpha:1.0",
        "--tovix-hist", "0000|" + Md5Of(folder_ + "/core.so") + "|1111"};
    if (fs::exists("server")) {
      seeds.push_back("--project-modules");
      seeds.push_back("alpha=" + dir() + "/server");
    }
    seeds.insert(seeds.end(), more.begin(), more.end());
    StartServerWith(seeds);
    ASSERT_TRUE(OpenWindow());
    ASSERT_TRUE(PumpUntil([&] { return Node() == producer::kNodeLoggedOut; }, 30s));
    LoginAnswer answer;
    answer.kind = LoginAnswer::kLogin;
    answer.login = login_;
    answer.password = password_;
    answerer_.QueueLogin(answer);
    wxCommandEvent click(wxEVT_BUTTON, window_->login_button()->GetId());
    click.SetEventObject(window_->login_button());
    window_->login_button()->GetEventHandler()->ProcessEvent(click);
    ASSERT_TRUE(WaitForTitle(LoggedInTitle())) << Title();
  }

  // alpha as the machine holds it, its local folder ours, its rows the
  // given module names under that folder.
  QZProject Alpha(const std::vector<std::string> &names = {}) {
    std::optional<QZProject> found = window_->machine()->FindProject("alpha");
    EXPECT_TRUE(found.has_value());
    QZProject project = found.value_or(QZProject{});
    project.prj_local_dir = folder_;
    project.vec_module.clear();
    for (const std::string &name : names) {
      QZModule module{};
      snprintf(module.module, sizeof module.module, "%s", name.c_str());
      module.path_local = folder_ + "/" + name;
      module.path_from_ver_dir = name;
      project.vec_module.push_back(module);
    }
    return project;
  }

  // A dialog as the program opens it: modeless over the main window, shown.
  ui::CProjectUpdateDlg *Open(const QZProject &project) {
    auto *dialog = new ui::CProjectUpdateDlg(project, window_, *window_->machine(), services_,
                                             window_->bridge());
    dialog->Show();
    dialog_ = dialog;
    return dialog;
  }

  std::vector<std::string> Column(const char *name) const {
    std::vector<std::string> texts;
    for (int row = 0; row < dialog_->list()->RowCount(); ++row)
      texts.push_back(dialog_->list()->GetCellText(row, name));
    return texts;
  }

  // The status cell's background as the screen shows it, inside its borders.
  wxColour StatusBack(int row) const {
    CListCtrlEx *list = dialog_->list();
    const wxRect cell = list->GetCellRect(row, list->FindColumn(ui::kStatusColumn));
    return PixelAt(list->GetGridWindow(), cell.x + 3, cell.y + 3);
  }

  static wxColour BackOf(ModuleMark mark) {
    const ui_logic::Rgb rgb = ui_logic::MarkBackColor(mark).value();
    return wxColour(rgb.red, rgb.green, rgb.blue);
  }

  const std::string folder_ = dir() + "/prj";
  testsupport::ScriptedUserPort answerer_;
  wxWeakRef<ui::CProjectUpdateDlg> dialog_;
};

// The program's answerer opens the dialog over the main window; a project
// without modules has its folder mapped once the dialog is on screen, the
// selection modal over it, and the ticked files become rows.
TEST_F(UpdateDlgTest, AProjectWithoutModulesOpensTheSelectionOverTheShownDialog) {
  LogIn();
  WriteFile(folder_ + "/bin/app", "app");
  ui::DialogUserPort port(services_, nullptr);
  port.SetUpdateContext(window_->machine(), window_, &window_->bridge());
  port.OpenProjectUpdate(Alpha());
  ui::CProjectUpdateDlg *dialog = nullptr;
  for (wxWindow *window : wxTopLevelWindows)
    if (auto *found = dynamic_cast<ui::CProjectUpdateDlg *>(window)) dialog = found;
  ASSERT_NE(dialog, nullptr);
  dialog_ = dialog;
  EXPECT_TRUE(dialog->IsShown());
  EXPECT_FALSE(dialog->IsModal());
  EXPECT_EQ(dialog->GetParent(), window_);
  EXPECT_EQ(dialog->GetTitle().utf8_string(), "项目更新 -- 【alpha】");

  bool selected = false;
  guitest::InsideModal(ui::kModuleSelectDialogId, [&](wxDialog &select) {
    selected = true;
    EXPECT_EQ(select.GetParent(), dialog);
    EXPECT_TRUE(dialog->IsShown());
    auto &module_select = dynamic_cast<ui::CModuleSelectDlg &>(select);
    EXPECT_EQ(module_select.root(), folder_ + "/");
    guitest::Press(&select, ui::kRefreshButton);
    module_select.list()->CheckAll(true);
    guitest::Press(&select, wxID_OK);
  });
  ASSERT_TRUE(PumpUntil([&] { return selected && dialog_ && dialog_->list()->RowCount() == 2; }));
  EXPECT_EQ(Column(ui_logic::kModuleColumn), (std::vector<std::string>{"bin/app", "core.so"}));
  EXPECT_EQ(Column(ui::kLocalPathColumn),
            (std::vector<std::string>{folder_ + "/bin/app", folder_ + "/core.so"}));
  EXPECT_TRUE(dialog_->not_submitted());
}

// Step 1 marks each row in its own colours; deleting rows 1 and 3 of five
// keeps the others' marks (texts and pixels) on their rows.
TEST_F(UpdateDlgTest, DeletingRowsOneAndThreeKeepsTheOtherMarksOnTheirRows) {
  WriteFile("server/a.txt", "server a");
  WriteFile("server/b.txt", "same b");
  WriteFile("server/gone.txt", "gone");
  LogIn();
  WriteFile(folder_ + "/a.txt", "local a");
  WriteFile(folder_ + "/b.txt", "same b");
  WriteFile(folder_ + "/new.txt", "new");
  ui::CProjectUpdateDlg *dialog = Open(Alpha({"b.txt", "a.txt", "new.txt", "core.so", "gone.txt"}));
  guitest::Press(dialog, ui::kUpdateCompareButton);
  EXPECT_TRUE(services_.boxes.empty());
  EXPECT_EQ(Column(ui::kStatusColumn),
            (std::vector<std::string>{"", "更新", "新增", "", "本地缺失"}));

  CListCtrlEx *list = dialog->list();
  list->ClearSelection();
  list->SelectRow(1, true);
  list->SelectRow(3, true);
  dialog->RunMenuItem(
      *ui_logic::MenuWxId(ui_logic::kModuleOperationMenu, ui_logic::kMenuDeleteRows));
  EXPECT_EQ(Column(ui_logic::kModuleColumn),
            (std::vector<std::string>{"b.txt", "new.txt", "gone.txt"}));
  EXPECT_EQ(Column(ui::kStatusColumn), (std::vector<std::string>{"", "新增", "本地缺失"}));
  EXPECT_TRUE(dialog->not_submitted());
  list->ClearSelection();
  EXPECT_TRUE(PumpUntil([&] { return StatusBack(1) == BackOf(ModuleMark::kNew); }))
      << StatusBack(1).GetAsString().utf8_string();
  EXPECT_TRUE(PumpUntil([&] { return StatusBack(2) == BackOf(ModuleMark::kMissing); }))
      << StatusBack(2).GetAsString().utf8_string();
  for (ModuleMark mark : {ModuleMark::kNew, ModuleMark::kUpdate, ModuleMark::kMissing})
    EXPECT_NE(StatusBack(0), BackOf(mark));
}

// Once the program's close began (the bridge the windows share closed), the
// machine may end at any moment: no entry of the module menu runs and no
// folder is mapped. Nothing is asked of the user, and the rows stay.
TEST_F(UpdateDlgTest, NoMenuEntryRunsOnceTheCloseBegan) {
  LogIn();
  WriteFile(folder_ + "/x.dat", "x");
  ui::CProjectUpdateDlg *dialog = Open(Alpha({"core.so"}));
  dialog->list()->SelectRow(0);
  window_->bridge().Close();
  for (int command :
       {ui_logic::kMenuImportFiles, ui_logic::kMenuImportFolder, ui_logic::kMenuDeleteRows})
    dialog->RunMenuItem(*ui_logic::MenuWxId(ui_logic::kModuleOperationMenu, command));
  dialog->MapFolder(folder_);
  EXPECT_TRUE(services_.file_picks.empty());
  EXPECT_TRUE(services_.folder_picks.empty());
  EXPECT_TRUE(services_.boxes.empty());
  EXPECT_EQ(Column(ui_logic::kModuleColumn), (std::vector<std::string>{"core.so"}));
  EXPECT_FALSE(dialog->not_submitted());
}

// Rows imported by the file picker change the list: closing asks, No keeps
// the dialog and the rows, Yes closes it. The picker's folder is saved.
TEST_F(UpdateDlgTest, ClosingWithUnsubmittedRowsAsksAndNoKeepsTheDialog) {
  LogIn();
  WriteFile(folder_ + "/x.dat", "x");
  WriteFile(dir() + "/elsewhere/y.dat", "y");
  ui::CProjectUpdateDlg *dialog = Open(Alpha({"core.so"}));
  EXPECT_FALSE(dialog->not_submitted());

  services_.file_answers.push_back({{dir() + "/elsewhere/y.dat", folder_ + "/x.dat"}, ""});
  dialog->RunMenuItem(
      *ui_logic::MenuWxId(ui_logic::kModuleOperationMenu, ui_logic::kMenuImportFiles));
  ASSERT_EQ(services_.file_picks.size(), 1u);
  EXPECT_TRUE(services_.file_picks[0].multi);
  EXPECT_EQ(Column(ui_logic::kModuleColumn),
            (std::vector<std::string>{"core.so", "y.dat", "x.dat"}));
  EXPECT_EQ(Column(ui::kRelativePathColumn),
            (std::vector<std::string>{"core.so", "ewhere/y.dat", "x.dat"}));
  EXPECT_EQ(window_->machine()->GetUpdateDialogData().dir_folder_sel, dir() + "/elsewhere");
  EXPECT_TRUE(dialog->not_submitted());

  // Escape closes as the close box does: the question, and No keeps all.
  services_.answers.push_back(BoxAnswer::kNo);
  wxKeyEvent escape(wxEVT_CHAR_HOOK);
  escape.m_keyCode = WXK_ESCAPE;
  escape.SetEventObject(dialog);
  dialog->GetEventHandler()->ProcessEvent(escape);
  guitest::PumpFor(50ms);
  ASSERT_TRUE(dialog_);
  ASSERT_EQ(services_.boxes.size(), 1u);
  EXPECT_EQ(services_.boxes[0].text, "操作未提交到服务器，是否放弃本次更新？");
  EXPECT_EQ(services_.boxes[0].caption, "提交警告");
  EXPECT_EQ(services_.boxes[0].buttons, ui_logic::BoxButtons::kYesNo);
  EXPECT_EQ(dialog_->list()->RowCount(), 3);

  services_.answers.push_back(BoxAnswer::kYes);
  dialog->Close();
  EXPECT_TRUE(PumpUntil([&] { return !dialog_; }));
  EXPECT_EQ(services_.boxes.size(), 2u);
}

// The right click shows menu 131 with "删除" greyed while no row is
// selected; on a row it deletes that row.
TEST_F(UpdateDlgTest, TheRightClickPopupGreysDeleteWithoutASelection) {
  LogIn();
  ui::CProjectUpdateDlg *dialog = Open(Alpha({"core.so", "a.txt", "b.txt"}));
  CListCtrlEx *list = dialog->list();
  list->ClearSelection();
  const int delete_id =
      *ui_logic::MenuWxId(ui_logic::kModuleOperationMenu, ui_logic::kMenuDeleteRows);

  // Over the column header, nothing selected: the menu as shown, then closed.
  std::optional<bool> delete_enabled;
  std::vector<std::string> items;
  wxTimer escape;
  escape.Bind(wxEVT_TIMER, [&](wxTimerEvent &) { input_.Char(WXK_ESCAPE); });
  const auto opened = [&](wxMenuEvent &event) {
    event.Skip();
    if (!event.IsPopup() || !event.GetMenu() || delete_enabled) return;
    for (wxMenuItem *item : event.GetMenu()->GetMenuItems())
      items.push_back(item->GetItemLabelText().utf8_string());
    delete_enabled = event.GetMenu()->IsEnabled(delete_id);
    escape.StartOnce(100);
  };
  dialog->Bind(wxEVT_MENU_OPEN, opened);
  dialog->Raise();
  const wxRect header = list->GetGridColLabelWindow()->GetScreenRect();
  input_.MouseMove(header.GetPosition() + wxPoint(10, header.height / 2));
  guitest::PumpFor(50ms);
  input_.MouseClick(wxMOUSE_BTN_RIGHT);
  ASSERT_TRUE(PumpUntil([&] { return delete_enabled && !escape.IsRunning(); }, 10s));
  guitest::PumpFor(100ms);
  dialog->Unbind(wxEVT_MENU_OPEN, opened);
  EXPECT_EQ(items, (std::vector<std::string>{"导入文件", "导入文件夹", "删除"}));
  EXPECT_FALSE(*delete_enabled);
  EXPECT_EQ(list->RowCount(), 3);

  // With row 1 selected, "删除" (the third item) deletes it.
  list->SelectRow(1);
  const wxRect cell = list->GetCellRect(1, 0);
  EXPECT_TRUE(guitest::ChooseFromPopup(
      input_, *dialog,
      list->GetGridWindow()->ClientToScreen(cell.GetPosition() + cell.GetSize() / 2), 3));
  EXPECT_TRUE(PumpUntil([&] { return list->RowCount() == 2; }));
  EXPECT_EQ(Column(ui_logic::kModuleColumn), (std::vector<std::string>{"core.so", "b.txt"}));
}

// Link 1059 opens the project folder, 1060 the help page beside the home
// page, both through the services.
TEST_F(UpdateDlgTest, TheLinksOpenTheProjectFolderAndTheHelpPage) {
  LogIn();
  ui::CProjectUpdateDlg *dialog = Open(Alpha({"core.so"}));
  guitest::Press(dialog, ui::kUpdateFolderLink);
  guitest::Press(dialog, ui::kUpdateHelpLink);
  const std::string home = window_->machine()->Config()->url_qz_website;
  EXPECT_EQ(services_.opened, (std::vector<std::string>{folder_, home + "gljs.html"}));
  EXPECT_FALSE(wxWindow::FindWindowById(ui::kUpdateMapWholeLink, dialog)->IsShown());
  EXPECT_FALSE(wxWindow::FindWindowById(ui::kUpdateMapChangedLink, dialog)->IsShown());
}

// Records, when the submit's start reaches it (after the dialogs, which
// registered first), whether each dialog was enabled.
class EnabledAtStart : public CEventListener {
 public:
  explicit EnabledAtStart(std::vector<wxWindow *> dialogs) : dialogs_(std::move(dialogs)) {
    CEventHub::Instance().Register(this, {EVT_SUBMIT_START});
  }
  ~EnabledAtStart() override { CEventHub::Instance().UnregisterAll(this); }
  void OnEvent(int, const md::md_class *, const void *) override {
    for (wxWindow *dialog : dialogs_) enabled.push_back(dialog->IsEnabled());
  }
  std::vector<bool> enabled;

 private:
  std::vector<wxWindow *> dialogs_;
};

// Step 2 through the worker: the bar at its end, the success text, the
// stand-in holding the modules; the copy now names the new version and
// closing asks nothing. A second dialog's step 2 meanwhile shows the busy
// box; it is disabled with the first and shows none of its progress.
TEST_F(UpdateDlgTest, ASubmitThroughTheWorkerReachesTheStandIn) {
  LogIn();
  WriteFile(folder_ + "/a.txt", "module a");
  ui::CProjectUpdateDlg *dialog = Open(Alpha({"core.so", "a.txt"}));
  wxWeakRef<ui::CProjectUpdateDlg> other(new ui::CProjectUpdateDlg(
      Alpha({"core.so"}), window_, *window_->machine(), services_, window_->bridge()));
  other->Show();
  EnabledAtStart at_start({dialog, other.get()});
  auto *version = guitest::Child<wxTextCtrl>(dialog, ui::kUpdateVersionEdit);
  version->ChangeValue("2.5");
  guitest::Child<wxTextCtrl>(dialog, ui::kUpdateFeatureEdit)->ChangeValue("better");
  guitest::Press(dialog, ui::kUpdateSubmitButton);
  EXPECT_TRUE(services_.boxes.empty()) << services_.boxes[0].text;
  // The worker's start is not dispatched yet: the other dialog is still
  // enabled and its step 2 is refused.
  guitest::Child<wxTextCtrl>(other.get(), ui::kUpdateVersionEdit)->ChangeValue("9.9");
  guitest::Press(other.get(), ui::kUpdateSubmitButton);
  ASSERT_EQ(services_.boxes.size(), 1u);
  EXPECT_EQ(services_.boxes[0].text, ui_logic::kBusySubmitText);
  services_.boxes.clear();
  ASSERT_TRUE(PumpUntil([&] { return !ui_logic::SubmitFlow::Submitting(); }, 60s));
  EXPECT_EQ(at_start.enabled, (std::vector<bool>{false, false}));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->IsEnabled());
  EXPECT_EQ(other->progress_label()->GetLabel().utf8_string(), "上传进度");
  EXPECT_EQ(other->gauge()->GetValue(), 0);
  EXPECT_STREQ(other->project().version, "1.0");

  EXPECT_TRUE(dialog->IsEnabled());
  EXPECT_FALSE(dialog->not_submitted());
  EXPECT_GT(dialog->gauge()->GetRange(), 0);
  EXPECT_EQ(dialog->gauge()->GetValue(), dialog->gauge()->GetRange());
  EXPECT_EQ(dialog->progress_label()->GetLabel().utf8_string(),
            "项目 - 'alpha', 版本 - '2.5' 提交成功!!");
  EXPECT_STREQ(dialog->project().version, "2.5");
  EXPECT_EQ(dialog->project().feature_list, "better");

  std::optional<QZProject> server = window_->machine()->FindProject("alpha");
  ASSERT_TRUE(server.has_value());
  EXPECT_STREQ(server->version, "2.5");
  std::map<std::string, std::string> modules;
  for (const QZModule &module : server->vec_module) modules[module.module] = module.md5;
  EXPECT_EQ(modules,
            (std::map<std::string, std::string>{{"a.txt", Md5Of(folder_ + "/a.txt")},
                                                {"core.so", Md5Of(folder_ + "/core.so")}}));

  // Step 3 now names the version just submitted.
  services_.grant_answers.push_back(std::string(".+"));
  guitest::Press(dialog, ui::kUpdateGrantButton);
  ASSERT_EQ(services_.grants.size(), 1u);
  EXPECT_STREQ(services_.grants[0].project.version, "2.5");
  EXPECT_EQ(dialog->project().reg_open_to, ".+");

  dialog->Close();
  EXPECT_TRUE(PumpUntil([&] { return !dialog_; }));
  EXPECT_TRUE(services_.boxes.empty());
}

// A submit the server refuses mid-upload: the label stays at the failed
// step, the bar short of its end, the dialog enabled and its rows still
// unsubmitted, so closing asks.
TEST_F(UpdateDlgTest, AFailingSubmitStaysAtItsStepAndClosingAsks) {
  LogIn({"--on", "qzUploadFrag=errcode"});
  LastProgress progress;
  WriteFile(folder_ + "/a.txt", "module a");
  ui::CProjectUpdateDlg *dialog = Open(Alpha({"core.so"}));
  services_.file_answers.push_back({{folder_ + "/a.txt"}, ""});
  dialog->RunMenuItem(
      *ui_logic::MenuWxId(ui_logic::kModuleOperationMenu, ui_logic::kMenuImportFiles));
  ASSERT_EQ(Column(ui::kRelativePathColumn), (std::vector<std::string>{"core.so", "a.txt"}));
  ASSERT_TRUE(dialog->not_submitted());

  guitest::Child<wxTextCtrl>(dialog, ui::kUpdateVersionEdit)->ChangeValue("3.0");
  guitest::Press(dialog, ui::kUpdateSubmitButton);
  ASSERT_TRUE(PumpUntil([&] { return !ui_logic::SubmitFlow::Submitting(); }, 60s));

  EXPECT_TRUE(dialog->IsEnabled());
  EXPECT_TRUE(dialog->not_submitted());
  const std::string last = progress.last().msg;
  EXPECT_EQ(dialog->progress_label()->GetLabel().utf8_string(), last);
  EXPECT_EQ(last.find("提交成功"), std::string::npos) << last;
  EXPECT_LT(dialog->gauge()->GetValue(), dialog->gauge()->GetRange());
  EXPECT_STREQ(dialog->project().version, "1.0");
  EXPECT_STREQ(window_->machine()->FindProject("alpha")->version, "1.0");

  services_.answers.push_back(BoxAnswer::kNo);
  dialog->Close();
  guitest::PumpFor(50ms);
  ASSERT_TRUE(dialog_);
  ASSERT_FALSE(services_.boxes.empty());
  EXPECT_EQ(services_.boxes.back().caption, "提交警告");
}

}  // namespace

namespace {

// Step 1's boxes: a project no longer in the list is named and nothing is
// marked; an unreadable row (a folder in the file's place) is named and left
// unmarked while the others are marked; with no difference, the no-difference box.
TEST_F(UpdateDlgTest, StepOneNamesAGoneProjectUnreadableRowsOrNoDifference) {
  WriteFile("server/same.txt", "same");
  LogIn();
  WriteFile(folder_ + "/same.txt", "same");
  WriteFile(folder_ + "/new.txt", "new");
  fs::create_directories(folder_ + "/dir.bin");
  struct Case {
    const char *project;
    std::vector<std::string> rows;
    std::string box;
    std::vector<std::string> marks;
  } cases[] = {
      {"gone", {"new.txt"}, "项目【gone】已不在项目列表中(可能已被删除), 无法对比。", {""}},
      {"alpha",
       {"dir.bin", "new.txt"},
       "1 个模块的本地文件无法读取(未标记):\ndir.bin",
       {"", "新增"}},
      {"alpha", {"same.txt", "core.so"}, "当前版本和线上版本没有任何差异!", {"", ""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.project);
    QZProject project = Alpha(c.rows);
    snprintf(project.project, sizeof project.project, "%s", c.project);
    ui::CProjectUpdateDlg *dialog = Open(project);
    services_.boxes.clear();
    guitest::Press(dialog, ui::kUpdateCompareButton);
    ASSERT_EQ(services_.boxes.size(), 1u);
    EXPECT_EQ(services_.boxes[0].text, c.box);
    EXPECT_EQ(Column(ui::kStatusColumn), c.marks);
    EXPECT_FALSE(dialog->not_submitted());
    dialog->Destroy();
    ASSERT_TRUE(PumpUntil([&] { return !dialog_; }));
  }
}

// The bound file comes from the picker and its folder is saved; step 3
// runs over the copy, under the dialog, and after a grant the copy holds
// the granted pattern; a cancelled grant changes nothing.
TEST_F(UpdateDlgTest, TheBoundFileAndTheGrantWorkOnTheCopy) {
  LogIn();
  WriteFile(dir() + "/data/bound.bin", "bound");
  ui::CProjectUpdateDlg *dialog = Open(Alpha({"core.so"}));
  services_.file_answers.push_back({{dir() + "/data/bound.bin"}, dir() + "/data"});
  guitest::Press(dialog, ui::kUpdateBoundFileButton);
  ASSERT_EQ(services_.file_picks.size(), 1u);
  EXPECT_FALSE(services_.file_picks[0].multi);
  EXPECT_EQ(services_.file_picks[0].filter_pattern, "*");
  EXPECT_EQ(dialog->bound_file(), dir() + "/data/bound.bin");
  EXPECT_EQ(guitest::Child<wxTextCtrl>(dialog, ui::kUpdateBoundFileEdit)->GetValue().utf8_string(),
            dir() + "/data/bound.bin");
  EXPECT_EQ(window_->machine()->GetUpdateDialogData().dir_folder_sel, dir() + "/data");

  services_.grant_answers.push_back(std::nullopt);
  services_.grant_answers.push_back(std::string("7|9"));
  const std::string before = dialog->project().reg_open_to;
  guitest::Press(dialog, ui::kUpdateGrantButton);
  EXPECT_EQ(dialog->project().reg_open_to, before);
  guitest::Press(dialog, ui::kUpdateGrantButton);
  EXPECT_EQ(dialog->project().reg_open_to, "7|9");
  ASSERT_EQ(services_.grants.size(), 2u);
  EXPECT_EQ(services_.grants[1].parent, dialog);
  EXPECT_STREQ(services_.grants[1].project.project, "alpha");
  EXPECT_EQ(services_.grants[1].machine, window_->machine());
}

// Whether a file was opened since the watch began (inotify sees every open,
// from any process).
class OpenWatch {
 public:
  explicit OpenWatch(const std::string &path)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watch_(fd_ >= 0 ? inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS) : -1) {}
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool watching() const { return watch_ >= 0; }
  bool Opened() const {
    alignas(inotify_event) char events[4096];
    return read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_;
  int watch_;
};

// The server's answer names a folder outside the producer's for each project
// (/etc, and one beside ours holding a file we watch) and a module in it. The
// projects are new to this computer: their rows have no local path, the
// folder link and the mapping open nothing of the server's folder, step 1
// marks the rows missing, and the watched file is never opened.
TEST_F(UpdateDlgTest, AServerNamedFolderIsNeitherListedNorHashedNorRead) {
  const std::string outside = dir() + "/outside";
  WriteFile(outside + "/secret.bin", "not for the server");
  WriteFile(outside + "/other.bin", "nor this");
  const std::string answer = dir() + "/features-answer.txt";
  std::ofstream(answer, std::ios::binary)
      << "response = \"qzQueryFeatureUpdateResp\" content = \"xml\" charset = \"utf-8\"\r\n"
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
         "<qzQueryFeatureUpdateResp max_fsize_bind_ver = \"1048576\">\r\n"
         "\t<vec_project id = \"51\" project = \"etc-app\" version = \"1.0\" "
         "prj_local_dir = \"/etc\">\r\n"
         "\t\t<vec_module id = \"61\" module = \"passwd\" path_local = \"/etc/passwd\" "
         "path_from_ver_dir = \"passwd\" md5 = \"00000000000000000000000000000000\" />\r\n"
         "\t</vec_project>\r\n"
         "\t<vec_project id = \"52\" project = \"outside-app\" version = \"1.0\" "
         "prj_local_dir = \"" +
             outside +
             "\">\r\n"
             "\t\t<vec_module id = \"62\" module = \"secret.bin\" path_local = \"" +
             outside +
             "/secret.bin\" path_from_ver_dir = \"secret.bin\" "
             "md5 = \"00000000000000000000000000000000\" />\r\n"
             "\t</vec_project>\r\n"
             "\t<err code = \"0\" />\r\n"
             "</qzQueryFeatureUpdateResp>\r\n";
  LogIn({"--answer-file", "qzQueryFeatureUpdate=" + answer});
  const OpenWatch secret(outside + "/secret.bin");
  ASSERT_TRUE(secret.watching());

  struct Case {
    const char *project;
    std::string server_folder;
    const char *module;
  } const cases[] = {{"etc-app", "/etc", "passwd"}, {"outside-app", outside, "secret.bin"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.project);
    const std::optional<QZProject> project = window_->machine()->FindProject(c.project);
    ASSERT_TRUE(project.has_value()) << "the answer was not taken";
    ASSERT_EQ(project->vec_module.size(), 1u);
    ui::CProjectUpdateDlg *dialog = Open(*project);
    EXPECT_EQ(Column(ui_logic::kModuleColumn), std::vector<std::string>{c.module});
    EXPECT_EQ(Column(ui::kLocalPathColumn), std::vector<std::string>{""});

    services_.opened.clear();
    guitest::Press(dialog, ui::kUpdateFolderLink);
    EXPECT_EQ(services_.opened, std::vector<std::string>{""});

    bool selected = false;
    guitest::InsideModal(ui::kModuleSelectDialogId, [&](wxDialog &select) {
      selected = true;
      auto &module_select = dynamic_cast<ui::CModuleSelectDlg &>(select);
      EXPECT_EQ(module_select.root(), "");
      guitest::Press(&select, ui::kRefreshButton);
      EXPECT_EQ(module_select.list()->RowCount(), 0);
      guitest::Press(&select, wxID_OK);
    });
    guitest::Press(dialog, ui::kUpdateMapChangedLink);
    EXPECT_TRUE(selected);
    EXPECT_EQ(dialog->list()->RowCount(), 1);

    services_.boxes.clear();
    guitest::Press(dialog, ui::kUpdateCompareButton);
    EXPECT_EQ(Column(ui::kStatusColumn), std::vector<std::string>{"本地缺失"});
    dialog->Destroy();
    ASSERT_TRUE(PumpUntil([&] { return !dialog_; }));
  }
  EXPECT_FALSE(secret.Opened()) << "a file in the server's folder was opened";
}

}  // namespace

namespace {

// Enter on a focused push button presses that button and keeps the dialog,
// with real key presses; Enter in the version edit, where no push button has
// the focus, closes as the close box does (nothing changed: nothing asked).
TEST_F(UpdateDlgTest, EnterPressesTheFocusedButtonAndElsewhereCloses) {
  LogIn();
  ui::CProjectUpdateDlg *dialog = Open(Alpha({"core.so"}));
  struct Case {
    int button;
    std::function<bool()> pressed;
  };
  const Case cases[] = {
      // The only row is the service library's: no difference, the box says so.
      {ui::kUpdateCompareButton, [&] { return services_.boxes.size() == 1; }},
      {ui::kUpdateGrantButton, [&] { return services_.grants.size() == 1; }},
      {ui::kUpdateBoundFileButton, [&] { return services_.file_picks.size() == 1; }},
  };
  for (const Case &entry : cases) {
    SCOPED_TRACE(entry.button);
    ASSERT_TRUE(guitest::FocusForKeys(input_, *dialog, dialog->button(entry.button)));
    input_.Char(WXK_RETURN);
    EXPECT_TRUE(PumpUntil(entry.pressed));
    guitest::PumpFor(50ms);
    ASSERT_TRUE(dialog_) << "Enter closed the dialog";
  }
  ASSERT_EQ(services_.boxes.size(), 1u);
  EXPECT_EQ(services_.boxes[0].text, "当前版本和线上版本没有任何差异!");

  ASSERT_TRUE(guitest::FocusForKeys(input_, *dialog,
                                    guitest::Child<wxTextCtrl>(dialog, ui::kUpdateVersionEdit)));
  input_.Char(WXK_RETURN);
  EXPECT_TRUE(PumpUntil([&] { return !dialog_; }));
  EXPECT_EQ(services_.boxes.size(), 1u);
}

// Counts the submit's end as the hub delivers it.
class SubmitDone : public CEventListener {
 public:
  SubmitDone() { CEventHub::Instance().Register(this, {EVT_SUBMIT_DONE}); }
  ~SubmitDone() override { CEventHub::Instance().UnregisterAll(this); }
  void OnEvent(int, const md::md_class *, const void *) override { ++count; }
  int count = 0;
};

// The submit and then the close in one GUI turn: the worker has posted its
// start, which the window has not taken, when the close comes. The close
// goes on and ends the window and the machine at once; the worker, let go
// only then, never calls the machine (the sanitizer tree would report the
// freed machine). It still ends (its done code comes), and nothing of it
// reached the stand-in.
TEST_F(UpdateDlgTest, ACloseInTheSubmitsTurnEndsTheWindowAndTheWorkerLeavesTheMachineAlone) {
  LogIn();
  ui::CProjectUpdateDlg *dialog = Open(Alpha({"core.so"}));
  guitest::Child<wxTextCtrl>(dialog, ui::kUpdateVersionEdit)->ChangeValue("2.0");
  SubmitDone done;
  const std::vector<std::string> before = PostedClasses();
  // The submit's worker, stopped right after it posted its start, before it
  // goes near the machine.
  HoldWorkersPost hold;
  hold.Arm();

  guitest::Press(dialog, ui::kUpdateSubmitButton);
  ASSERT_TRUE(ui_logic::SubmitFlow::Submitting()) << "the submit did not start";
  // No event is handled in between: the window has not seen the start.
  ASSERT_TRUE(hold.WaitHeld()) << "the worker posted nothing";
  window_->RequestClose();
  EXPECT_TRUE(!window_ || window_->ended()) << "the close did not go on";
  ASSERT_TRUE(PumpUntil([&] { return !window_; }));
  hold.Release();

  // With the window gone the test delivers the hub's events itself.
  ASSERT_TRUE(PumpUntil(
      [&] {
        CEventHub::Instance().Dispatch();
        return done.count == 1;
      },
      30s));
  // The close's log-out went out, and nothing of the submit.
  std::vector<std::string> expected = before;
  expected.push_back("qzLogOut");
  EXPECT_EQ(PostedClasses(), expected);
}

}  // namespace
}  // namespace update_dlg_test
