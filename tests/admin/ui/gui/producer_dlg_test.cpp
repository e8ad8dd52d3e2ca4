// The main window in this process over the real producer machine (the built
// libsv.so), a stand-in server seeded with an account and three projects,
// a scripted user port answering on the GUI thread and recorded boxes.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/event_hub.h"
#include "admin/producer_main.h"
#include "common/bizfa_base.h"
#include "admin_standin.h"
#include "devserver_process.h"
#include "dialog_input.h"
#include "gui/gui_harness.h"
#include "machine_lock_holder.h"
#include "main_window_fixture.h"
#include "recording_ui_services.h"
#include "scripted_user_port.h"
#include "temp_dir.h"
#include "ui/list_ctrl_ex.h"
#include "ui/producer_dlg.h"
#include "ui_logic/menu_ids.h"

namespace producer_dlg_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Answers on the GUI thread as the scripted port does and notes whether
// every question arrived on it.
class GuiThreadAnswerer : public testsupport::ScriptedUserPort {
 public:
  LoginAnswer AskLogin(const QZLoginList &saved) override {
    if (!wxThread::IsMain()) off_gui_thread_ = true;
    return ScriptedUserPort::AskLogin(saved);
  }
  bool off_gui_thread() const { return off_gui_thread_; }

 private:
  std::atomic<bool> off_gui_thread_{false};
};

class ProducerDlgTest : public guitest::MainWindowTest {
 protected:
  IAdminUserPort *Answerer() override { return &answerer_; }

  LoginAnswer Account(const std::string &password) const {
    LoginAnswer answer;
    answer.kind = LoginAnswer::kLogin;
    answer.login = login_;
    answer.password = password;
    return answer;
  }

  void Click(wxWindow *control) {
    wxCommandEvent click(wxEVT_BUTTON, control->GetId());
    click.SetEventObject(control);
    control->GetEventHandler()->ProcessEvent(click);
  }

  void LogIn() {
    answerer_.QueueLogin(Account(password_));
    Click(window_->login_button());
    ASSERT_TRUE(WaitForTitle(LoggedInTitle())) << Title();
    ASSERT_TRUE(guitest::PumpUntil([&] { return window_->project_list()->RowCount() == 3; }));
  }

  // The pointer over the project list's row and a double click.
  void DoubleClickRow(int row) {
    CListCtrlEx *list = window_->project_list();
    wxRect cell = list->CellToRect(row, 0);
    cell.SetPosition(list->CalcScrolledPosition(cell.GetPosition()));
    window_->Raise();
    input_.MouseMove(
        list->GetGridWindow()->ClientToScreen(cell.GetPosition() + cell.GetSize() / 2));
    guitest::PumpFor(50ms);
    input_.MouseDblClick();
  }

  // A right click on the row, then the menu's item chosen as a keyboard
  // user does once the menu shows: `downs` times Down, then Enter.
  void ChooseFromRowMenu(int row, int downs) {
    CListCtrlEx *list = window_->project_list();
    wxRect cell = list->CellToRect(row, 0);
    cell.SetPosition(list->CalcScrolledPosition(cell.GetPosition()));
    EXPECT_TRUE(guitest::ChooseFromPopup(
        input_, *window_,
        list->GetGridWindow()->ClientToScreen(cell.GetPosition() + cell.GetSize() / 2), downs));
  }

  GuiThreadAnswerer answerer_;
};

TEST_F(ProducerDlgTest, StartsLoggedOutThenLogsInAndOutFromTheLoginButton) {
  StartLoggedOut();
  EXPECT_TRUE(window_->startup_thread_started());
  ASSERT_GE(window_->log_list()->RowCount(), 1);
  EXPECT_EQ(LogTexts().back(), "program init successfully");
  EXPECT_EQ(window_->login_button()->GetLabel().utf8_str().data(), std::string("登录/注册"));
  EXPECT_EQ(answerer_.login_calls(), 0);
  // The fixed captions are the layout's, whatever the process's locale.
  for (auto [id, label] : {std::pair{ui_logic::kProjectButton, "项目管理"},
                           std::pair{ui_logic::kUpdateButton, "升级管理"},
                           std::pair{ui_logic::kStatisticsButton, "数据统计"},
                           std::pair{ui_logic::kHomeLink, "Tovix主页"},
                           std::pair{ui_logic::kTutorialLink, "使用手册"}})
    EXPECT_EQ(wxWindow::FindWindowById(id, window_)->GetLabel().utf8_str().data(),
              std::string(label));
  EXPECT_EQ(window_->GetTitle(), wxString::FromUTF8(LoggedOutTitle()));

  LogIn();
  EXPECT_FALSE(answerer_.off_gui_thread()) << "a question was answered off the GUI thread";
  EXPECT_EQ(window_->login_button()->GetLabel().utf8_str().data(), std::string("退出账户"));
  // Newest first.
  const std::vector<std::string> texts = LogTexts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "feature update");
  EXPECT_EQ(texts[1], "login successfully");
  EXPECT_EQ(texts[2], "start login...");
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(window_->log_list()->model().CellText(row, 0).size(), 8u) << "HH:MM:SS";
    EXPECT_EQ(window_->log_list()->model().CellText(row, 1), "");
  }

  // The projects in the server's order, "open to" coloured by kind.
  CListCtrlEx *list = window_->project_list();
  struct Expected {
    const char *project, *version, *open_to;
    ui_logic::Rgb back;
  };
  const Expected expected[] = {{"alpha", "1.0", "all", {0, 255, 0}},
                               {"beta", "2.0", "none", {255, 0, 0}},
                               {"gamma", "3.0", "7|9", {255, 255, 0}}};
  const int open_to = list->FindColumn("open to");
  ASSERT_GE(open_to, 0);
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(expected[row].project);
    EXPECT_EQ(list->GetCellText(row, "project"), expected[row].project);
    EXPECT_EQ(list->GetCellText(row, "version"), expected[row].version);
    EXPECT_EQ(list->GetCellText(row, "open to"), expected[row].open_to);
    EXPECT_EQ(list->model().ColorsAt(row, open_to).back, expected[row].back);
  }
  EXPECT_EQ(list->GetCellText(0, "update times"), "4");

  Click(window_->login_button());
  ASSERT_TRUE(WaitForTitle(LoggedOutTitle()));
  EXPECT_EQ(window_->project_list()->RowCount(), 0);
  EXPECT_EQ(window_->login_button()->GetLabel().utf8_str().data(), std::string("重新登录"));
  EXPECT_EQ(LogTexts().front(), "log out");
  EXPECT_TRUE(services_.boxes.empty());
}

TEST_F(ProducerDlgTest, AFailedLoginLeavesAFailRowAndTheWindowLoggedOut) {
  StartLoggedOut();
  answerer_.QueueLogin(Account("wrong"));
  Click(window_->login_button());
  ASSERT_TRUE(guitest::PumpUntil(
      [&] {
        return window_->log_list()->RowCount() > 0 &&
               window_->log_list()->model().CellText(0, 1) == "FAIL";
      },
      30s));
  EXPECT_EQ(LogTexts().front().rfind("login failed [", 0), 0u) << LogTexts().front();
  EXPECT_EQ(Title(), LoggedOutTitle());
  EXPECT_FALSE(window_->machine()->IsLoggedIn());
}

// Add, update and delete from the main window reach the machine: the port is
// asked for the creation and the selection, the update dialog opens over the
// selected row, and a deletion confirmed in the box reaches the stand-in,
// after which the list follows it; cancelled, nothing is posted.
TEST_F(ProducerDlgTest, ProjectOperationsReachTheMachine) {
  StartLoggedOut();
  EXPECT_FALSE(wxWindow::FindWindowById(ui_logic::kProjectButton, window_)->IsEnabled());
  EXPECT_FALSE(wxWindow::FindWindowById(ui_logic::kUpdateButton, window_)->IsEnabled());
  LogIn();
  EXPECT_TRUE(wxWindow::FindWindowById(ui_logic::kProjectButton, window_)->IsEnabled());
  EXPECT_TRUE(wxWindow::FindWindowById(ui_logic::kUpdateButton, window_)->IsEnabled());
  ASSERT_EQ(Node(), producer::kNodeIdle);
  const auto id = [](int command) { return *ui_logic::MenuWxId(ui_logic::kProjectMenu, command); };

  // Add: the creation question, cancelled by the script.
  Click(wxWindow::FindWindowById(ui_logic::kProjectButton, window_));
  ASSERT_EQ(answerer_.create_asks().size(), 1u);
  EXPECT_STREQ(answerer_.create_asks()[0].project, "");

  // Update without a row: the selection question over the listed names.
  window_->project_list()->ClearSelection();
  answerer_.QueueSelectProject(std::string("alpha"));
  Click(wxWindow::FindWindowById(ui_logic::kUpdateButton, window_));
  const auto selects = answerer_.select_asks();
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_EQ(selects[0].projects, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  ASSERT_EQ(answerer_.opened_projects().size(), 1u);
  EXPECT_STREQ(answerer_.opened_projects()[0].project, "alpha");

  // Update from the menu over a row: that project, nothing asked.
  window_->project_list()->SelectRow(1);
  std::unique_ptr<wxMenu> menu = window_->MakeProjectMenu();
  EXPECT_TRUE(menu->IsEnabled(id(ui_logic::kMenuUpdate)));
  EXPECT_TRUE(menu->IsEnabled(id(ui_logic::kMenuDelete)));
  window_->RunMenuItem(id(ui_logic::kMenuUpdate));
  EXPECT_EQ(answerer_.select_asks().size(), 1u);
  ASSERT_EQ(answerer_.opened_projects().size(), 2u);
  EXPECT_STREQ(answerer_.opened_projects()[1].project, "beta");

  // Delete: Cancel in the box posts nothing; OK reaches the stand-in.
  const std::vector<std::string> before = PostedClasses();
  services_.answers.push_back(ui_logic::BoxAnswer::kCancel);
  window_->RunMenuItem(id(ui_logic::kMenuDelete));
  ASSERT_EQ(services_.boxes.size(), 1u);
  EXPECT_NE(services_.boxes[0].text.find("beta"), std::string::npos) << services_.boxes[0].text;
  EXPECT_EQ(PostedClasses(), before);
  services_.answers.push_back(ui_logic::BoxAnswer::kOk);
  window_->RunMenuItem(id(ui_logic::kMenuDelete));
  EXPECT_EQ(services_.boxes.size(), 2u);
  const std::vector<std::string> after = PostedClasses();
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after[before.size()], "qzDeleteProject");
  EXPECT_EQ(after.back(), "qzQueryFeatureUpdate");
  ASSERT_TRUE(guitest::PumpUntil([&] { return window_->project_list()->RowCount() == 2; }));
  EXPECT_EQ(window_->project_list()->GetCellText(1, "project"), "gamma");
  EXPECT_EQ(Node(), producer::kNodeIdle);
  EXPECT_EQ(Title(), LoggedInTitle());
}

// The same commands with real input: the two buttons, a double click on a
// row, and the row's context menu chosen from the keyboard.
TEST_F(ProducerDlgTest, ProjectCommandsFromThePointerAndKeyboardReachTheMachine) {
  StartLoggedOut();
  LogIn();
  ASSERT_EQ(Node(), producer::kNodeIdle);

  // Add: the creation question (cancelled by the script).
  ClickOn(wxWindow::FindWindowById(ui_logic::kProjectButton, window_));
  ASSERT_TRUE(guitest::PumpUntil([&] { return answerer_.create_asks().size() == 1; }));

  // Update without a row: the selection question, then that project opened.
  window_->project_list()->ClearSelection();
  answerer_.QueueSelectProject(std::string("gamma"));
  ClickOn(wxWindow::FindWindowById(ui_logic::kUpdateButton, window_));
  ASSERT_TRUE(guitest::PumpUntil([&] { return answerer_.opened_projects().size() == 1; }));
  ASSERT_EQ(answerer_.select_asks().size(), 1u);
  EXPECT_EQ(answerer_.select_asks()[0].projects,
            (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_STREQ(answerer_.opened_projects()[0].project, "gamma");

  // A double click on beta's row opens beta, nothing asked.
  DoubleClickRow(1);
  ASSERT_TRUE(guitest::PumpUntil([&] { return answerer_.opened_projects().size() == 2; }));
  EXPECT_STREQ(answerer_.opened_projects()[1].project, "beta");
  EXPECT_EQ(answerer_.select_asks().size(), 1u);

  // Delete from beta's menu (its fourth item): Cancel in the box posts
  // nothing; OK reaches the stand-in and the list follows it.
  const std::vector<std::string> before = PostedClasses();
  services_.answers.push_back(ui_logic::BoxAnswer::kCancel);
  ChooseFromRowMenu(1, 4);
  ASSERT_EQ(services_.boxes.size(), 1u);
  EXPECT_NE(services_.boxes[0].text.find("beta"), std::string::npos) << services_.boxes[0].text;
  EXPECT_EQ(services_.boxes[0].buttons, ui_logic::BoxButtons::kOkCancel);
  EXPECT_EQ(PostedClasses(), before);
  EXPECT_EQ(window_->project_list()->RowCount(), 3);

  services_.answers.push_back(ui_logic::BoxAnswer::kOk);
  ChooseFromRowMenu(1, 4);
  ASSERT_EQ(services_.boxes.size(), 2u);
  ASSERT_TRUE(guitest::PumpUntil([&] { return window_->project_list()->RowCount() == 2; }));
  const std::vector<std::string> after = PostedClasses();
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after[before.size()], "qzDeleteProject");
  EXPECT_EQ(after.back(), "qzQueryFeatureUpdate");
  EXPECT_EQ(window_->project_list()->GetCellText(0, "project"), "alpha");
  EXPECT_EQ(window_->project_list()->GetCellText(1, "project"), "gamma");
  EXPECT_EQ(answerer_.create_asks().size(), 1u);
  EXPECT_EQ(answerer_.opened_projects().size(), 2u);
  EXPECT_EQ(Node(), producer::kNodeIdle);
  ExpectNoSecrets({password_}, {"server.db"});
}

// The About entry: last in the project list's menu, after a separator (the
// window has no system menu here), chosen from the keyboard over a row. The
// About box shows its caption, its two lines and its button, and its OK
// closes it; nothing reaches the machine.
TEST_F(ProducerDlgTest, TheAboutEntryOfTheProjectMenuShowsTheAboutBox) {
  StartLoggedOut();
  LogIn();
  window_->project_list()->SelectRow(0);
  const std::unique_ptr<wxMenu> menu = window_->MakeProjectMenu();
  ASSERT_EQ(menu->GetMenuItemCount(), 6u);
  EXPECT_TRUE(menu->FindItemByPosition(4)->IsSeparator());
  const wxMenuItem *entry = menu->FindItemByPosition(5);
  EXPECT_EQ(entry->GetId(), wxID_ABOUT);
  EXPECT_EQ(entry->GetItemLabel().utf8_string(), ui::kAboutEntryText);
  EXPECT_TRUE(entry->IsEnabled());

  const std::vector<std::string> posted = PostedClasses();
  std::string caption;
  std::vector<std::string> lines;
  std::string button;
  guitest::WhenDialogOpens about(100, [&](wxDialog &dialog) {
    caption = dialog.GetTitle().utf8_string();
    for (wxWindow *child : dialog.GetChildren()) {
      if (auto *text = dynamic_cast<wxStaticText *>(child))
        lines.push_back(text->GetLabel().utf8_string());
    }
    if (auto *ok = guitest::Child<wxButton>(&dialog, wxID_OK))
      button = ok->GetLabel().utf8_string();
    guitest::Press(&dialog, wxID_OK);
  });
  ChooseFromRowMenu(0, 5);
  ASSERT_TRUE(about.ran()) << "no About box";
  EXPECT_EQ(caption, "关于 wmq producer");
  EXPECT_EQ(lines, (std::vector<std::string>{"wmq producer 1.0 版", "Tovix Admin"}));
  EXPECT_EQ(button, "确定");
  EXPECT_EQ(guitest::ModalDialog(100), nullptr);
  ASSERT_TRUE(window_);
  EXPECT_TRUE(window_->IsShown());
  EXPECT_EQ(PostedClasses(), posted);
  EXPECT_TRUE(services_.boxes.empty());
  EXPECT_EQ(answerer_.create_asks().size(), 0u);
  EXPECT_EQ(answerer_.opened_projects().size(), 0u);
  EXPECT_EQ(Node(), producer::kNodeIdle);
}

TEST_F(ProducerDlgTest, TheLinksOpenTheHomeAndTutorialPages) {
  StartLoggedOut();
  window_->Raise();
  guitest::PumpFor(100ms);
  wxUIActionSimulator input;
  for (int id : {ui_logic::kHomeLink, ui_logic::kTutorialLink}) {
    wxWindow *link = wxWindow::FindWindowById(id, window_);
    ASSERT_NE(link, nullptr);
    input.MouseMove(link->GetScreenRect().GetPosition() + link->GetSize() / 2);
    guitest::PumpFor(50ms);
    input.MouseClick();
    const size_t opened = id == ui_logic::kHomeLink ? 1 : 2;
    EXPECT_TRUE(guitest::PumpUntil([&] { return services_.opened.size() == opened; })) << id;
  }
  const std::string home = "http://127.0.0.1:" + std::to_string(server_->http_port) + "/";
  EXPECT_EQ(services_.opened, (std::vector<std::string>{home, home + "gljs.html"}));
}

// The log list takes one selected row, by Ctrl+A or a Ctrl click alike; the
// project list takes several.
TEST_F(ProducerDlgTest, TheLogListTakesOneSelectedRowAndTheProjectListSeveral) {
  StartLoggedOut();
  LogIn();
  CListCtrlEx *log = window_->log_list();
  ASSERT_GE(log->RowCount(), 3);
  const auto selected = [](CListCtrlEx *list) { return list->GetSelectedRows().size(); };
  for (CListCtrlEx *list : {log, window_->project_list()}) {
    list->GetGridWindow()->SetFocus();
    ASSERT_TRUE(guitest::PumpUntil([&] { return list->GetGridWindow()->HasFocus(); }));
    input_.Char('a', wxMOD_CONTROL);
    guitest::PumpFor(100ms);
  }
  EXPECT_EQ(selected(log), 1u);
  EXPECT_EQ(selected(window_->project_list()), 3u);

  const auto cell_on_screen = [&](int row) {
    wxRect cell = log->CellToRect(row, 2);
    cell.SetPosition(log->CalcScrolledPosition(cell.GetPosition()));
    return log->GetGridWindow()->ClientToScreen(cell.GetPosition() + cell.GetSize() / 2);
  };
  window_->Raise();
  input_.MouseMove(cell_on_screen(0));
  guitest::PumpFor(30ms);
  input_.MouseClick();
  input_.MouseMove(cell_on_screen(2));
  guitest::PumpFor(30ms);
  input_.KeyDown(WXK_CONTROL);
  input_.MouseClick();
  input_.KeyUp(WXK_CONTROL);
  EXPECT_TRUE(guitest::PumpUntil([&] { return log->IsInSelection(2, 0); }));
  EXPECT_EQ(selected(log), 1u);
}

TEST_F(ProducerDlgTest, EscapeAndEnterLeaveTheWindowOpen) {
  StartLoggedOut();
  window_->Raise();
  window_->project_list()->GetGridWindow()->SetFocus();
  guitest::PumpFor(100ms);
  wxUIActionSimulator input;
  input.Char(WXK_ESCAPE);
  input.Char(WXK_RETURN);
  guitest::PumpFor(300ms);
  ASSERT_TRUE(window_);
  EXPECT_FALSE(window_->ended());
  EXPECT_TRUE(window_->IsShown());
}

TEST_F(ProducerDlgTest, ACloseDuringASubmitIsVetoedAndTheCloseAfterItEndsTheMachine) {
  StartLoggedOut();
  LogIn();
  CEventHub::Instance().PostCode(EVT_SUBMIT_START);
  ASSERT_TRUE(guitest::PumpUntil([&] { return !window_->state().close_enabled; }));
  window_->RequestClose();
  guitest::PumpFor(100ms);
  ASSERT_TRUE(window_);
  EXPECT_FALSE(window_->ended());

  CEventHub::Instance().PostCode(EVT_SUBMIT_DONE);
  ASSERT_TRUE(guitest::PumpUntil([&] { return window_->state().close_enabled; }));
  window_->RequestClose();
  EXPECT_TRUE(guitest::PumpUntil([&] { return !window_; }));
}

TEST_F(ProducerDlgTest, AQuestionWaitingForTheGuiThreadGetsTheClosingAnswerWhenTheWindowCloses) {
  // A saved automatic login, written by the display-free driver, that the
  // next server refuses: the start-up thread then asks for a login.
  StartServer();
  ASSERT_NO_FATAL_FAILURE(SaveAutomaticLogin());
  server_.reset();
  server_ = std::make_unique<testsupport::DevServer>();
  ASSERT_TRUE(server_->Start({"--db", "server2.db", "--account", login_ + ":other"}));
  WriteConfig(server_->http_port);

  ASSERT_TRUE(OpenWindow());
  // The GUI thread does not answer but closes the window: the queued calls
  // wait while the timer still starts the start-up thread.
  wxTheApp->SuspendProcessingOfPendingEvents();
  ASSERT_TRUE(guitest::PumpUntil([&] { return window_->startup_thread_started(); }));
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (window_->bridge().waiting_count() == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(window_->bridge().waiting_count(), 1);
  window_->RequestClose();
  EXPECT_TRUE(window_ == nullptr || window_->ended());
  wxTheApp->ResumeProcessingOfPendingEvents();
  EXPECT_TRUE(guitest::PumpUntil([&] { return !window_; }));
  EXPECT_EQ(answerer_.login_calls(), 0) << "the queued question ran after the close";
}

TEST_F(ProducerDlgTest, TheLoginButtonIsRefusedWhileAnotherThreadHoldsTheMachine) {
  StartLoggedOut();
  {
    const testsupport::MachineLockHolder held(window_->machine()->MachineLock());
    answerer_.QueueLogin(Account(password_));
    Click(window_->login_button());  // returns at once: the machine is busy
  }
  guitest::PumpFor(200ms);
  EXPECT_EQ(answerer_.login_calls(), 0) << "the busy machine asked";
  EXPECT_EQ(Node(), producer::kNodeLoggedOut);
  EXPECT_EQ(Title(), LoggedOutTitle());
}

TEST_F(ProducerDlgTest, StartFailuresShowTheirBoxAndEndTheMachine) {
  // No framework library in the folder given.
  EXPECT_FALSE(OpenWindow(dir()));
  ASSERT_EQ(services_.boxes.size(), 1u);
  // The loader's error number, or -1 when it gave none.
  EXPECT_EQ(
      services_.boxes[0].text.rfind("faile to load '" + dir() + "/libsv.so', error code = ", 0), 0u)
      << services_.boxes[0].text;

  // A GUI file without the log list's layout.
  services_.boxes.clear();
  StartServer();
  std::ifstream in("config/gui_default.xml");
  std::string gui((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name = gui.find("<name>main log</name>");
  ASSERT_NE(name, std::string::npos);
  gui.replace(name, 21, "<name>other log</name>");
  std::ofstream("config/gui_default.xml", std::ios::trunc) << gui;
  EXPECT_FALSE(OpenWindow());
  ASSERT_EQ(services_.boxes.size(), 1u);
  EXPECT_EQ(services_.boxes[0].text, "fail to find list layout 'main log'");
}

}  // namespace
}  // namespace producer_dlg_test
