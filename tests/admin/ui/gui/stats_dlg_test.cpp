// The statistics dialog over the real producer machine, logged in by the
// main window's own start-up run against the stand-in server as a process.
// What a request posts is heard on the hub by a listener registered before
// the dialog (so it runs before the dialog at each code); the rows come from
// the stand-in's tables, some written straight into its SQLite file.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/notebook.h>
#include <wx/stattext.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/easy_sqlite.h"
#include "common/md_text.h"
#include "dialog_input.h"
#include "hold_post.h"
#include "main_window_fixture.h"
#include "md_packages/qz_database.h"
#include "ui/shown_text.h"
#include "ui/stats_dlg.h"
#include "ui_logic/display_text.h"
#include "ui_logic/item_style.h"
#include "ui_logic/main_view.h"
#include "ui_logic/stats_pages.h"

namespace stats_dlg_test {
namespace {

using namespace std::chrono_literals;
using guitest::PumpFor;
using guitest::PumpUntil;

// What the hub delivered from code 16 to 31, with the request button's state
// and a watched list's rows (cells joined) as the dialog left them before
// this listener ran.
class CodeRecorder : public CEventListener {
 public:
  struct Heard {
    int code;
    bool button_enabled;
    int err_code;  // the qzErr's code the code carried, 0 without one
    std::vector<std::string> rows;
  };
  CodeRecorder() { CEventHub::Instance().RegisterRange(this, EVT_DATA_REFRESH_START, 31); }
  ~CodeRecorder() override { CEventHub::Instance().UnregisterAll(this); }
  CodeRecorder(const CodeRecorder &) = delete;
  CodeRecorder &operator=(const CodeRecorder &) = delete;

  void OnEvent(int code, const md::md_class *cls, const void *record) override {
    const bool enabled = button_ && button_->IsEnabled();
    int err = 0;
    if (cls == &md::class_of<qzErr>() && record) err = static_cast<const qzErr *>(record)->code;
    std::vector<std::string> rows;
    for (int row = 0; list_ && row < list_->RowCount(); ++row) {
      std::string cells;
      for (int column = 0; column < list_->model().ColumnCount(); ++column)
        cells += list_->model().CellText(row, column) + "|";
      rows.push_back(cells);
    }
    heard.push_back({code, enabled, err, std::move(rows)});
  }
  std::vector<int> Codes() const {
    std::vector<int> codes;
    for (const Heard &h : heard) codes.push_back(h.code);
    return codes;
  }
  void Watch(wxButton *button) { button_ = button; }
  void WatchList(CListCtrlEx *list) { list_ = list; }
  // The codes 17 heard.
  size_t Ends() const {
    return std::count_if(heard.begin(), heard.end(),
                         [](const Heard &h) { return h.code == EVT_DATA_REFRESH_DONE; });
  }

  std::vector<Heard> heard;

 private:
  wxButton *button_ = nullptr;
  CListCtrlEx *list_ = nullptr;
};

class StatsDlgTest : public guitest::MainWindowTest {
 protected:
  void TearDown() override {
    if (dialog_) dialog_->Destroy();
    PumpUntil([&] { return !dialog_; });
    MainWindowTest::TearDown();
  }

  // The stand-in with the account and its projects, logged in by the saved
  // automatic login; more: further stand-in switches.
  void StartLoggedIn(const std::vector<std::string> &more = {}) {
    std::vector<std::string> seeds = {
        "--account", login_ + ":" + password_, "--project", login_ + ":alpha:1.0",
        "--project", login_ + ":Beta-two:2.0", "--project", login_ + ":beta:3.0"};
    seeds.insert(seeds.end(), more.begin(), more.end());
    StartServerWith(seeds);
    ASSERT_NO_FATAL_FAILURE(SaveAutomaticLogin());
    ASSERT_TRUE(OpenWindow());
    ASSERT_TRUE(WaitForTitle(LoggedInTitle())) << Title();
  }

  void OpenDialog(const std::string &current,
                  const std::vector<std::string> &names = {"alpha", "Beta-two", "beta"}) {
    CloseDialog();
    dialog_ =
        new ui::CStatisticsDlg(current, names, window_.get(), *window_->machine(), &services_);
    recorder_.Watch(dialog_->request_button());
    dialog_->Show();
    PumpFor(50ms);
  }

  void CloseDialog() {
    recorder_.Watch(nullptr);
    recorder_.WatchList(nullptr);
    if (dialog_) dialog_->Destroy();
    PumpUntil([&] { return !dialog_; });
  }

  // A request on tab, waited for until its code 17 was heard.
  void Request(int tab) {
    recorder_.heard.clear();
    dialog_->notebook()->SetSelection(tab);
    dialog_->OnRequest();
    ASSERT_TRUE(PumpUntil(
        [&] {
          const std::vector<int> codes = recorder_.Codes();
          return !codes.empty() && codes.back() == EVT_DATA_REFRESH_DONE;
        },
        60s));
  }

  // The project's id in the stand-in's tables.
  static int ProjectId(CEasySqlite &store, const std::string &project) {
    int count = 0;
    tb_qz_project key{};
    std::snprintf(key.project, sizeof key.project, "%s", project.c_str());
    const SqlBind bind{md::find_fld(&md::class_of<tb_qz_project>(), "project"), key.project};
    md::md_object *rows = store.Select(&count, "tb_qz_project", &md::class_of<tb_qz_project>(),
                                       nullptr, "`project` = ?", {&bind, 1});
    const int id = count > 0 ? static_cast<const tb_qz_project *>(rows[0].obj)->id : 0;
    md::release_objects(rows, count);
    return id;
  }

  // Feature rows written into the stand-in's file for project, in id order
  // from first_id.
  void WriteFeatures(const std::string &project, const std::vector<std::string> &features,
                     int first_id = 5000000) {
    CEasySqlite store(nullptr);
    ASSERT_TRUE(store.Open("server.db", false, false, false));
    const int prj_id = ProjectId(store, project);
    ASSERT_NE(prj_id, 0);
    std::vector<tb_qz_feature_point> rows(features.size());
    for (size_t i = 0; i < features.size(); ++i) {
      rows[i].id = first_id + static_cast<int>(i);
      rows[i].prj_id = prj_id;
      rows[i].prg_id = 77;
      rows[i].t_happen = 1700000000 + static_cast<int>(i);
      rows[i].feature = features[i];
    }
    ASSERT_TRUE(store.Exec("BEGIN"));
    ASSERT_EQ(store.Insert("tb_qz_feature_point", &md::class_of<tb_qz_feature_point>(), rows.data(),
                           static_cast<int>(rows.size())),
              static_cast<int>(rows.size()));
    ASSERT_TRUE(store.Exec("COMMIT"));
  }

  std::string Label(wxStaticText *text) const { return text->GetLabel().utf8_string(); }

  void LateAnswerIntoTheNextDialog(bool request_at_once);
  static size_t PostedFeatureRequests() {
    const std::vector<std::string> posted = PostedClasses();
    return std::count(posted.begin(), posted.end(), "qzReqFeaturePoint");
  }

  CodeRecorder recorder_;  // registered before any dialog
  wxWeakRef<ui::CStatisticsDlg> dialog_;
};

TEST_F(StatsDlgTest, StatisticsButtonOpensTheDialogThroughTheServices) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  ASSERT_TRUE(PumpUntil([&] { return window_->project_list()->RowCount() == 3; }, 30s));
  ClickOn(wxWindow::FindWindowById(ui_logic::kStatisticsButton, window_));
  ASSERT_TRUE(PumpUntil([&] { return !services_.statistics.empty(); }, 10s));
  const auto &shown = services_.statistics.front();
  EXPECT_EQ(shown.machine, window_->machine());
  EXPECT_EQ(shown.parent, static_cast<wxWindow *>(window_.get()));
  EXPECT_EQ(shown.names.size(), 3u);
}

// An exact name first ("beta" behind "Beta-two"), then the first name it
// begins, letters without case; item 0 when none.
TEST_F(StatsDlgTest, OpensWithItsControlsAndPreselectsAnExactNameThenByPrefix) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  // current project -> the item preselected
  const struct {
    const char *current;
    int selected;
  } cases[] = {{"alpha", 0}, {"BETA", 1}, {"beta", 2},  {"Beta-two", 1},
               {"bet", 1},   {"AL", 0},   {"gamma", 0}, {"", 0}};
  for (const auto &c : cases) {
    OpenDialog(c.current);
    EXPECT_EQ(dialog_->project_combo()->GetSelection(), c.selected) << c.current;
  }
  EXPECT_EQ(dialog_->GetId(), ui::kStatsDialogId);
  EXPECT_EQ(dialog_->GetTitle().utf8_string(), ui::kStatsCaption);
  EXPECT_FALSE(dialog_->export_button()->IsShown());
  std::vector<std::string> tabs;
  for (size_t i = 0; i < dialog_->notebook()->GetPageCount(); ++i)
    tabs.push_back(dialog_->notebook()->GetPageText(i).utf8_string());
  EXPECT_EQ(tabs,
            (std::vector<std::string>{"基本", "客户", "在线", "运行历史", "特性数据", "远程日志"}));
  const ui_logic::ItemStyle *style =
      ui_logic::CItemStyleTable::Get().Find(reinterpret_cast<uintptr_t>(dialog_->notebook()), 0);
  ASSERT_NE(style, nullptr);
  EXPECT_EQ(style->background, 15u);
  // The crash page is there for the hub but never a window.
  ui::CStatsPage *crash = dialog_->page(137);
  ASSERT_NE(crash, nullptr);
  EXPECT_EQ(crash->list(), nullptr);
  EXPECT_EQ(crash->GetHandle(), nullptr);
}

TEST_F(StatsDlgTest, SwitchingTabsShowsExactlyOnePage) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  OpenDialog("alpha");
  for (int tab : {0, 5, 1, 4, 2, 3}) {
    dialog_->notebook()->SetSelection(tab);
    const int expected = ui_logic::PageOfTab(tab);
    ASSERT_TRUE(PumpUntil([&] {
      std::vector<int> shown;
      for (ui::CStatsPage *page : dialog_->pages())
        if (page->list() && page->IsShownOnScreen()) shown.push_back(page->kind().dialog_id);
      return shown == std::vector<int>{expected};
    })) << "tab "
        << tab;
  }
}

TEST_F(StatsDlgTest, ARequestPostsItsTabsCodesInOrderWithTheButtonDisabled) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  OpenDialog("alpha");
  for (int tab = 0; tab < 6; ++tab) {
    ASSERT_NO_FATAL_FAILURE(Request(tab));
    EXPECT_EQ(recorder_.Codes(), ui_logic::PlanForTab(tab).Codes()) << "tab " << tab;
    for (const CodeRecorder::Heard &h : recorder_.heard) {
      EXPECT_FALSE(h.button_enabled) << "tab " << tab << " code " << h.code;
      EXPECT_EQ(h.err_code, 0) << "tab " << tab << " code " << h.code;
    }
    EXPECT_TRUE(dialog_->request_button()->IsEnabled());
    EXPECT_EQ(Label(dialog_->status_text()), "");
  }
  // The summary names the project the combo chose.
  const CListCtrlEx *common = dialog_->page(132)->list();
  ASSERT_GT(common->RowCount(), 0);
  EXPECT_EQ(common->model().CellText(0, 3), "alpha");
}

TEST_F(StatsDlgTest, TwoQuickClicksMakeOneRequest) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  OpenDialog("beta");
  dialog_->notebook()->SetSelection(2);
  wxButton *button = dialog_->request_button();
  dialog_->Raise();
  input_.MouseMove(button->GetScreenRect().GetPosition() + button->GetSize() / 2);
  PumpFor(50ms);
  input_.MouseClick();
  input_.MouseClick();
  ASSERT_TRUE(PumpUntil([&] { return recorder_.Codes().size() >= 4; }, 60s));
  // Room for a second request, had the second click made one.
  PumpFor(300ms);
  EXPECT_EQ(recorder_.Codes(), ui_logic::PlanForTab(2).Codes());
  std::vector<std::string> asked;
  for (const std::string &cls : PostedClasses())
    if (cls == "qzReqOnlineAcc") asked.push_back(cls);
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(StatsDlgTest, AnEmptyAnswerLeavesAnEmptyEnabledListAndCountsZero) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  OpenDialog("alpha");
  ui::CStatsPage *accounts = dialog_->page(133);
  EXPECT_EQ(Label(accounts->text_line()), "请刷新获取所有账户数据");
  ASSERT_NO_FATAL_FAILURE(Request(1));
  EXPECT_EQ(accounts->list()->RowCount(), 0);
  EXPECT_TRUE(accounts->list()->IsEnabled());
  EXPECT_EQ(Label(accounts->text_line()), ui_logic::AccountCountText(0));
  EXPECT_EQ(Label(dialog_->status_text()), "");
}

TEST_F(StatsDlgTest, ARefusedRequestShowsNoRowsAndTheFailure) {
  // The second feature request is refused.
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn({"--on", "qzReqFeaturePoint=errcode@2"}));
  ASSERT_NO_FATAL_FAILURE(WriteFeatures("alpha", {"first", "second"}));
  OpenDialog("alpha");
  CListCtrlEx *list = dialog_->page(136)->list();
  ASSERT_NO_FATAL_FAILURE(Request(4));
  ASSERT_EQ(list->RowCount(), 2);

  // Another project, refused: alpha's rows must not show as its own.
  dialog_->project_combo()->SetSelection(2);
  ASSERT_NO_FATAL_FAILURE(Request(4));
  EXPECT_EQ(list->RowCount(), 0);
  EXPECT_TRUE(list->IsEnabled());
  ASSERT_EQ(recorder_.Codes(), ui_logic::PlanForTab(4).Codes());
  const int code = recorder_.heard[2].err_code;
  EXPECT_EQ(code, QZE_DATABASE_ERROR);
  const std::string failure = ui_logic::StatsFailureText(ui_logic::StatsFailure(code));
  EXPECT_EQ(Label(dialog_->status_text()), failure);
  EXPECT_NE(failure.find(std::to_string(code)), std::string::npos);
  // The main window's log marks the done code failed (code 17 came after it,
  // so its row is the second from the top).
  ASSERT_TRUE(PumpUntil([&] { return window_->log_list()->RowCount() > 1; }));
  EXPECT_EQ(window_->log_list()->model().CellText(1, 1), ui_logic::kFailMark);
  EXPECT_EQ(LogTexts()[1], "request feature done [" + failure + "]");
  EXPECT_EQ(window_->log_list()->model().CellText(0, 1), "");

  // The next request clears the failure.
  dialog_->project_combo()->SetSelection(0);
  ASSERT_NO_FATAL_FAILURE(Request(4));
  EXPECT_EQ(list->RowCount(), 2);
  EXPECT_EQ(Label(dialog_->status_text()), "");
}

// The request thread held in the hub's target right after it posted its
// end: the end, delivered, enables the button, and a click then starts the
// next request at once, which waits for the ended thread instead of refusing
// it. Nothing of the first request reaches the dialog once the second
// started: the button stays disabled until the second one's end.
TEST_F(StatsDlgTest, AClickTheEndEnabledStartsTheNextRequestWhileTheLastOnePostsItsEnd) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  OpenDialog("beta");
  constexpr int kOnlineTab = 2;
  const std::vector<int> codes = ui_logic::PlanForTab(kOnlineTab).Codes();
  // From here the test delivers the hub's events itself.
  guitest::HoldWorkersPost hold(static_cast<int>(codes.size()));
  hold.Arm();
  recorder_.heard.clear();
  dialog_->notebook()->SetSelection(kOnlineTab);
  dialog_->OnRequest();
  ASSERT_TRUE(hold.WaitHeld()) << "the request did not post its end";
  CEventHub::Instance().Dispatch();
  ASSERT_EQ(recorder_.Codes(), codes);
  ASSERT_TRUE(dialog_->request_button()->IsEnabled());

  recorder_.heard.clear();
  hold.ReleaseOnceTheGuiThreadWaits();
  guitest::Press(dialog_, ui::kStatsRequestButton);
  ASSERT_EQ(Label(dialog_->status_text()), "");
  EXPECT_FALSE(dialog_->request_button()->IsEnabled());
  ASSERT_TRUE(PumpUntil(
      [&] {
        CEventHub::Instance().Dispatch();
        return recorder_.Ends() > 0;
      },
      60s));
  EXPECT_EQ(recorder_.Codes(), codes);
  for (const CodeRecorder::Heard &h : recorder_.heard)
    EXPECT_FALSE(h.button_enabled) << "code " << h.code;
  EXPECT_TRUE(dialog_->request_button()->IsEnabled());
  const std::vector<std::string> posted = PostedClasses();
  EXPECT_EQ(std::count(posted.begin(), posted.end(), "qzReqOnlineAcc"), 2);
}

TEST_F(StatsDlgTest, ManyFeatureRowsFillInOrderAndScroll) {
  constexpr int kRows = 100000;
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  std::vector<std::string> features;
  for (int i = 0; i < kRows; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "f-%05d", i);
    features.push_back(text);
  }
  ASSERT_NO_FATAL_FAILURE(WriteFeatures("alpha", features));
  OpenDialog("alpha");
  ASSERT_NO_FATAL_FAILURE(Request(4));
  CListCtrlEx *list = dialog_->page(136)->list();
  ASSERT_EQ(list->RowCount(), kRows);
  for (int row : {0, kRows / 2, kRows - 1})
    EXPECT_EQ(list->GetCellText(row, "feature"), features[static_cast<size_t>(row)]);
  list->MakeCellVisible(kRows - 1, 0);
  ASSERT_TRUE(PumpUntil([&] { return list->IsVisible(kRows - 1, 0, false); }));
  EXPECT_FALSE(list->IsVisible(0, 0, false));
}

// The main window closed while a request waits on a stand-in that holds it
// unanswered: the close joins the request, so the request has posted its
// last code before the window goes, and nothing of it runs afterwards.
TEST_F(StatsDlgTest, TheMainWindowsCloseJoinsARunningRequest) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn({"--on", "qzReqCommon=silence"}));
  OpenDialog("alpha");
  recorder_.heard.clear();
  dialog_->notebook()->SetSelection(0);
  dialog_->OnRequest();
  ASSERT_TRUE(PumpUntil(
      [&] {
        const std::vector<std::string> posted = PostedClasses();
        return std::find(posted.begin(), posted.end(), "qzReqCommon") != posted.end();
      },
      30s));
  PumpFor(100ms);
  // Still running: its start heard, its end not.
  EXPECT_EQ(recorder_.Codes(), (std::vector<int>{EVT_DATA_REFRESH_START, EVT_REQ_COMMON_START}));

  window_->RequestClose();
  ASSERT_TRUE(PumpUntil([&] { return !window_; }, 60s));
  // The dialog went with its window: the recorder no longer looks at it.
  recorder_.Watch(nullptr);
  // What the request posted is delivered now; its end must be there already.
  CEventHub::Instance().Dispatch();
  ASSERT_EQ(recorder_.Codes(), ui_logic::PlanForTab(0).Codes());
  EXPECT_NE(recorder_.heard[2].err_code, 0) << "the cut call gave no failure";
  PumpFor(300ms);
  CEventHub::Instance().Dispatch();
  EXPECT_EQ(recorder_.Codes(), ui_logic::PlanForTab(0).Codes());
  EXPECT_EQ(CEventHub::Instance().QueuedCount(), 0u);
}

// A request still running when its dialog closed answers late, into the
// dialog opened next for another project: that dialog shows none of the late
// rows, whether they are delivered on their own or as its own request
// starts; its own request then shows its project's rows alone.
void StatsDlgTest::LateAnswerIntoTheNextDialog(bool request_at_once) {
  // Every feature answer waits for a signal when the next dialog requests
  // at once: the late end is then delivered while the block still holds
  // the late rows.
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn(
      {"--on", request_at_once ? "qzReqFeaturePoint=late" : "qzReqFeaturePoint=late@1"}));
  ASSERT_NO_FATAL_FAILURE(WriteFeatures("alpha", {"alpha-1", "alpha-2"}, 5000000));
  ASSERT_NO_FATAL_FAILURE(WriteFeatures("beta", {"beta-1"}, 6000000));
  OpenDialog("alpha");
  recorder_.heard.clear();
  dialog_->notebook()->SetSelection(4);
  dialog_->OnRequest();
  ASSERT_TRUE(PumpUntil([&] { return PostedFeatureRequests() == 1; }, 30s));
  // Its start reached this dialog; its end is held by the stand-in.
  CEventHub::Instance().Dispatch();
  ASSERT_EQ(recorder_.Codes(), (std::vector<int>{EVT_DATA_REFRESH_START, EVT_REQ_FEATURE_START}));
  ASSERT_EQ(recorder_.Ends(), 0u);
  CloseDialog();

  OpenDialog("beta");
  dialog_->project_combo()->SetSelection(2);  // beta
  dialog_->notebook()->SetSelection(4);
  CListCtrlEx *list = dialog_->page(136)->list();
  recorder_.WatchList(list);
  ASSERT_TRUE(server_->Signal(SIGUSR1));
  if (request_at_once) {
    // The late request ended; its codes wait in the hub.
    ui::JoinStatsRequest();
    dialog_->OnRequest();
    ASSERT_TRUE(PumpUntil([&] { return PostedFeatureRequests() == 2; }, 30s));
    CEventHub::Instance().Dispatch();
    EXPECT_EQ(list->RowCount(), 0) << "the late rows, as the new request waits";
    ASSERT_TRUE(server_->Signal(SIGUSR1));
    ASSERT_TRUE(PumpUntil([&] { return recorder_.Ends() == 2; }, 60s));
  } else {
    ASSERT_TRUE(PumpUntil([&] { return recorder_.Ends() == 1; }, 60s));
    PumpFor(100ms);
    EXPECT_EQ(list->RowCount(), 0);
    EXPECT_TRUE(list->IsEnabled());
    EXPECT_EQ(Label(dialog_->status_text()), "");
    ASSERT_NO_FATAL_FAILURE(Request(4));
  }
  for (const CodeRecorder::Heard &h : recorder_.heard) {
    for (const std::string &row : h.rows) {
      EXPECT_EQ(row.find("alpha"), std::string::npos) << "at code " << h.code;
    }
  }
  ASSERT_EQ(list->RowCount(), 1);
  EXPECT_EQ(list->GetCellText(0, "feature"), "beta-1");
  EXPECT_TRUE(list->IsEnabled());
  EXPECT_EQ(Label(dialog_->status_text()), "");
}

TEST_F(StatsDlgTest, ALateAnswerFillsNoLaterDialog) {
  LateAnswerIntoTheNextDialog(false);
}

TEST_F(StatsDlgTest, ALateEndDeliveredAsTheNextDialogRequestsFillsNothingOfIt) {
  LateAnswerIntoTheNextDialog(true);
}

// A GUI file without a page's layout: one box names it when the dialog
// opens, the page lists under the fallback's columns, and filling it queues
// no box per cell.
TEST_F(StatsDlgTest, APageWithoutItsLayoutListsUnderTheFallback) {
  {
    std::ifstream in("config/gui_default.xml");
    std::string gui((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = "<name>data feature</name>";
    const size_t at = gui.find(name);
    ASSERT_NE(at, std::string::npos);
    gui.replace(at, name.size(), "<name>other feature</name>");
    std::ofstream("config/gui_default.xml", std::ios::trunc) << gui;
  }
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  ASSERT_NO_FATAL_FAILURE(WriteFeatures("alpha", {"first", "second"}));
  services_.boxes.clear();
  OpenDialog("alpha");
  ASSERT_EQ(services_.boxes.size(), 1u);
  EXPECT_EQ(services_.boxes[0].text, "fail to find list layout 'data feature'");
  CListCtrlEx *list = dialog_->page(136)->list();
  std::vector<std::string> captions;
  for (int column = 0; column < list->GetNumberCols(); ++column)
    captions.push_back(list->model().HeaderCaption(column));
  EXPECT_EQ(captions, ui_logic::StatsPageColumns(136));
  ASSERT_NO_FATAL_FAILURE(Request(4));
  PumpFor(200ms);  // room for boxes queued after the fill
  ASSERT_EQ(list->RowCount(), 2);
  EXPECT_EQ(list->GetCellText(1, "feature"), "second");
  EXPECT_EQ(list->GetCellText(0, "program"), "77");
  EXPECT_EQ(services_.boxes.size(), 1u);
}

TEST_F(StatsDlgTest, TextThatIsNotUtf8ShowsEscaped) {
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  const std::string raw = "odd \xff\xfe bytes";
  ASSERT_NO_FATAL_FAILURE(WriteFeatures("alpha", {raw}));
  OpenDialog("alpha");
  ASSERT_NO_FATAL_FAILURE(Request(4));
  CListCtrlEx *list = dialog_->page(136)->list();
  ASSERT_EQ(list->RowCount(), 1);
  const int column = list->FindColumn("feature");
  ASSERT_GE(column, 0);
  const std::string shown = list->GetTable()->GetValue(0, column).utf8_string();
  EXPECT_EQ(shown, ui_logic::DisplayText(raw));
  EXPECT_NE(shown.find("\\x"), std::string::npos) << shown;
}

}  // namespace
}  // namespace stats_dlg_test
