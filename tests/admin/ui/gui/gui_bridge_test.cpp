// The GUI-thread bridge, the user port's window side and the hub notifier:
// questions asked on workers are answered on the GUI thread, a close
// releases every waiting worker, and hub posts are dispatched on the GUI
// thread only while the notifier is installed.
#include <gtest/gtest.h>
#include <wx/thread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/event_hub.h"
#include "error_lines_log.h"
#include "gui/gui_harness.h"
#include "recording_ui_services.h"
#include "scripted_user_port.h"
#include "ui/close_signals.h"
#include "ui/gui_bridge.h"
#include "ui/gui_user_port.h"
#include "ui/hub_notifier.h"

namespace gui_bridge_test {
namespace {

using namespace std::chrono_literals;

// Value-initialising the notice leaves every pointer null and every count zero, which the empty
// copy at the end of the file relies on; copying at most size minus one characters keeps the last
// byte zero, so the version stays terminated even when the text is too long.
tvx_new_version MakeNotice(const char *version) {
  tvx_new_version notice{};
  std::strncpy(notice.version, version, sizeof notice.version - 1);
  return notice;
}

// Waits, without handling GUI events, until pred holds; false after 10 s.
bool WaitWithoutPumping(const std::function<bool()> &pred) {
  // The deadline is taken on the steady clock, so a change of the wall clock can neither shorten
  // nor stretch the 10 s.
  const auto end = std::chrono::steady_clock::now() + 10s;
  // No event loop runs in this loop, so anything the bridge has queued for the GUI thread stays
  // queued; the tests use this to hold workers parked in the bridge.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The 1 ms sleep keeps the wait from spinning a core; pred is read while other threads write,
    // so what it checks must be atomic or locked.
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An answerer that notes the thread of each question.
class ThreadNotingPort : public IAdminUserPort {
 public:
  // Each answer notes its calling thread first, so a test can check on which thread the bridge ran
  // the question.
  LoginAnswer AskLogin(const QZLoginList &) override {
    Note();
    LoginAnswer answer;
    answer.kind = LoginAnswer::kLogin;
    answer.login = "ann";
    return answer;
  }
  int AskNewVersion(const tvx_new_version &notice) override {
    Note();
    // Only a version starting with '2' gives 1, so MakeNotice("2.0") answering 1 shows the notice
    // text crossed the bridge intact rather than a default coming back.
    return notice.version[0] == '2' ? 1 : 0;
  }
  int AskUpdateReady() override {
    Note();
    return 0;
  }
  std::optional<qzCreateProject> AskCreateProject(const qzCreateProject &entries) override {
    Note();
    return entries;
  }
  std::optional<std::string> AskSelectProject(const std::vector<std::string> &,
                                              const std::string &cur_project) override {
    Note();
    return cur_project;
  }
  void OpenProjectUpdate(const QZProject &) override { Note(); }
  PortAnswer ShowMessage(const std::string &, const std::string &, PortButtons) override {
    Note();
    return PortAnswer::kYes;
  }
  // A copy is returned under the lock, so the caller can compare it while workers may still be
  // adding.
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  // Questions can arrive from any thread, so every record goes through the mutex.
  void Note() {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
  }
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

// --- the bridge

TEST(GuiBridgeTest, WorkerQuestionsRunOnTheGuiThread) {
  ui::GuiBridge bridge;
  ThreadNotingPort answerer;
  ui::GuiUserPort port(bridge, answerer);
  std::atomic<bool> done{false};
  LoginAnswer login;
  int new_version = -1;
  int update_ready = -1;
  // Each of the three questions blocks the worker until it has been answered, so they reach the
  // answerer one after another.
  std::thread worker([&] {
    login = port.AskLogin(QZLoginList{});
    new_version = port.AskNewVersion(MakeNotice("2.0"));
    update_ready = port.AskUpdateReady();
    done = true;
  });
  // Pumping events on this thread, the GUI thread, is what lets the queued questions run; without
  // it the worker would never get its answers.
  EXPECT_TRUE(guitest::PumpUntil([&] { return done.load(); }));
  worker.join();

  EXPECT_EQ(login.kind, LoginAnswer::kLogin);
  EXPECT_EQ(login.login, "ann");
  EXPECT_EQ(new_version, 1);
  EXPECT_EQ(update_ready, 0);
  // The test body runs on the GUI thread, so all three questions are expected to have been
  // answered on this very thread.
  const std::vector<std::thread::id> expected(3, std::this_thread::get_id());
  EXPECT_EQ(answerer.threads(), expected);
}

TEST(GuiBridgeTest, QuestionOnTheGuiThreadRunsInline) {
  ui::GuiBridge bridge;
  ThreadNotingPort answerer;
  ui::GuiUserPort port(bridge, answerer);
  // No event is handled in between: the answer can only come from a direct
  // call.
  EXPECT_EQ(port.AskNewVersion(MakeNotice("2.0")), 1);
  EXPECT_EQ(port.AskUpdateReady(), 0);
  EXPECT_EQ(answerer.threads().size(), 2u);
  // A result of 5 shows fn ran on the main thread; -1 is the fallback the bridge returns when it
  // cannot run fn.
  std::function<int()> fn = [] { return wxThread::IsMain() ? 5 : 6; };
  EXPECT_EQ(bridge.RunOnGui(fn, -1), 5);
}

TEST(GuiBridgeTest, CloseReleasesWaitingWorkersWithTheClosingAnswers) {
  ui::GuiBridge bridge;
  testsupport::ScriptedUserPort answerer;
  LoginAnswer login_script;
  login_script.kind = LoginAnswer::kLogin;
  // The script is queued, yet the test expects the answerer never to be asked; it only keeps a
  // call from failing for lack of an answer.
  answerer.QueueLogin(login_script);
  answerer.SetUpdateReadyAnswer(0);
  answerer.SetNewVersionAnswer(1);
  ui::GuiUserPort port(bridge, answerer);

  // launch::async puts each question on its own thread, so three workers wait at once.
  auto login = std::async(std::launch::async, [&] { return port.AskLogin(QZLoginList{}); });
  auto new_version =
      std::async(std::launch::async, [&] { return port.AskNewVersion(MakeNotice("2.0")); });
  auto update_ready = std::async(std::launch::async, [&] { return port.AskUpdateReady(); });
  // The GUI thread handles nothing meanwhile, so all three stay queued.
  ASSERT_TRUE(WaitWithoutPumping([&] { return bridge.waiting_count() == 3; }));
  // Close gives each waiting question its closing answer instead of the answerer's: cancel for the
  // login, 0 for the new version, 1 for update ready, where the script would have given 0, so the
  // 1 cannot come from the script.
  bridge.Close();

  EXPECT_EQ(login.get().kind, LoginAnswer::kCancel);
  EXPECT_EQ(new_version.get(), 0);
  EXPECT_EQ(update_ready.get(), 1);
  EXPECT_EQ(bridge.waiting_count(), 0);
  // The questions queued before the close never reach the answerer.
  guitest::PumpFor(100ms);
  EXPECT_EQ(answerer.calls(), 0);
}

// The project questions reach the GUI thread's answerer with copies of what
// the worker handed in, and bring its answers back.
TEST(GuiBridgeTest, ProjectQuestionsRunOnTheGuiThread) {
  ui::GuiBridge bridge;
  testsupport::ScriptedUserPort answerer;
  // Zero-initialising before strcpy leaves every other field empty and terminated, so only the
  // fields set here carry data.
  qzCreateProject request{};
  std::strcpy(request.project, "alpha");
  answerer.QueueCreateProject(request);
  answerer.QueueSelectProject(std::string("beta"));
  answerer.QueueMessageAnswer(PortAnswer::kNo);
  ui::GuiUserPort port(bridge, answerer);
  std::atomic<bool> done{false};
  std::optional<qzCreateProject> created;
  std::optional<std::string> selected;
  PortAnswer pressed = PortAnswer::kOk;
  std::thread worker([&] {
    // The entries live only on the worker's stack; the answerer's record of "linux" must therefore
    // be a copy made on the way over.
    qzCreateProject entries{};
    std::strcpy(entries.platform, "linux");
    created = port.AskCreateProject(entries);
    selected = port.AskSelectProject({"alpha", "beta"}, "alpha");
    QZProject project{};
    std::strcpy(project.project, "beta");
    port.OpenProjectUpdate(project);
    // pressed starts as kOk and the script answers kNo, so kNo can only be the answerer's reply
    // carried back.
    pressed = port.ShowMessage("text", "caption", PortButtons::kYesNo);
    done = true;
  });
  EXPECT_TRUE(guitest::PumpUntil([&] { return done.load(); }));
  worker.join();

  ASSERT_TRUE(created.has_value());
  EXPECT_STREQ(created->project, "alpha");
  EXPECT_EQ(selected, std::optional<std::string>("beta"));
  EXPECT_EQ(pressed, PortAnswer::kNo);
  // These checks read what the answerer itself received, showing the arguments of every question
  // reached it unchanged.
  ASSERT_EQ(answerer.create_asks().size(), 1u);
  EXPECT_STREQ(answerer.create_asks()[0].platform, "linux");
  ASSERT_EQ(answerer.select_asks().size(), 1u);
  EXPECT_EQ(answerer.select_asks()[0].projects, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(answerer.select_asks()[0].cur_project, "alpha");
  ASSERT_EQ(answerer.opened_projects().size(), 1u);
  EXPECT_STREQ(answerer.opened_projects()[0].project, "beta");
  ASSERT_EQ(answerer.messages().size(), 1u);
  EXPECT_EQ(answerer.messages()[0].text, "text");
  EXPECT_EQ(answerer.messages()[0].caption, "caption");
  EXPECT_EQ(answerer.messages()[0].buttons, PortButtons::kYesNo);
}

TEST(GuiBridgeTest, CloseGivesTheProjectQuestionsTheirClosingAnswers) {
  ui::GuiBridge bridge;
  testsupport::ScriptedUserPort answerer;
  answerer.QueueCreateProject(qzCreateProject{});
  answerer.QueueSelectProject(std::string("alpha"));
  ui::GuiUserPort port(bridge, answerer);

  auto created = std::async(std::launch::async, [&] { return port.AskCreateProject({}); });
  auto selected =
      std::async(std::launch::async, [&] { return port.AskSelectProject({"alpha"}, "alpha"); });
  auto pressed = std::async(std::launch::async,
                            [&] { return port.ShowMessage("t", "c", PortButtons::kOkCancel); });
  // OpenProjectUpdate returns nothing; get below only shows that the close released it.
  auto opened = std::async(std::launch::async, [&] { port.OpenProjectUpdate(QZProject{}); });
  ASSERT_TRUE(WaitWithoutPumping([&] { return bridge.waiting_count() == 4; }));
  bridge.Close();

  // The closing answers here are empty optionals for the create and select questions and kCancel
  // for the message.
  EXPECT_FALSE(created.get().has_value());
  EXPECT_FALSE(selected.get().has_value());
  EXPECT_EQ(pressed.get(), PortAnswer::kCancel);
  opened.get();
  guitest::PumpFor(100ms);
  EXPECT_EQ(answerer.calls(), 0);
}

TEST(GuiBridgeTest, CloseWhileTheGuiThreadAnswersReleasesTheWorkerFirst) {
  ui::GuiBridge bridge;
  std::atomic<bool> worker_returned{false};
  bool returned_before_answer_ended = false;
  // The answer itself calls Close on the GUI thread, as a close request handled inside a dialog's
  // own event loop would.
  std::function<int()> ask = [&] {
    // As a close request handled inside a dialog's own event loop.
    bridge.Close();
    // This blocks the GUI thread inside the answer; it succeeds only if Close already released the
    // worker without waiting for ask to return.
    returned_before_answer_ended = WaitWithoutPumping([&] { return worker_returned.load(); });
    return 7;
  };
  int answer = 0;
  std::thread worker([&] {
    // The worker is expected to get the fallback -1, never ask's 7, because it was released before
    // the answer ended.
    answer = bridge.RunOnGui(ask, -1);
    worker_returned = true;
  });
  EXPECT_TRUE(guitest::PumpUntil([&] { return worker_returned.load(); }));
  worker.join();
  EXPECT_TRUE(returned_before_answer_ended);
  EXPECT_EQ(answer, -1);
}

TEST(GuiBridgeTest, AfterTheCloseQuestionsAnswerAtOnce) {
  ui::GuiBridge bridge;
  testsupport::ScriptedUserPort answerer;
  answerer.SetUpdateReadyAnswer(0);
  ui::GuiUserPort port(bridge, answerer);
  bridge.Close();
  EXPECT_TRUE(bridge.closing());

  // On the GUI thread, and on a worker with no event handled meanwhile.
  EXPECT_EQ(port.AskUpdateReady(), 1);
  EXPECT_EQ(port.AskLogin(QZLoginList{}).kind, LoginAnswer::kCancel);
  auto from_worker =
      std::async(std::launch::async, [&] { return port.AskNewVersion(MakeNotice("2.0")); });
  // The 10 s bound keeps the test from hanging; ready shows the question did not wait for a GUI
  // thread that is not pumping.
  ASSERT_EQ(from_worker.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(from_worker.get(), 0);
  EXPECT_EQ(answerer.calls(), 0);
}

TEST(GuiBridgeTest, NewVersionCopyOutlivesTheLibrarysData) {
  std::vector<tvx_module_item> modules(2);
  std::strcpy(modules[0].module, "a.so");
  std::strcpy(modules[1].module, "b.so");
  std::string features = "faster";
  // The bind data is not terminated; version_bind_size alone gives its length, hence memcmp with 3
  // below.
  std::vector<char> bind = {'x', 'y', 'z'};
  tvx_new_version notice = MakeNotice("3.1");
  notice.modules = modules.data();
  notice.module_count = 2;
  notice.feature_list = features.data();
  notice.version_bind = bind.data();
  notice.version_bind_size = 3;

  const ui::NewVersionCopy copy(notice);
  // The library frees its data once the asking call returns.
  std::memset(modules.data(), 0, modules.size() * sizeof modules[0]);
  features.assign(features.size(), '#');
  bind.assign(bind.size(), 0);

  const tvx_new_version &kept = copy.notice();
  EXPECT_STREQ(kept.version, "3.1");
  ASSERT_EQ(kept.module_count, 2);
  EXPECT_STREQ(kept.modules[0].module, "a.so");
  EXPECT_STREQ(kept.modules[1].module, "b.so");
  EXPECT_STREQ(kept.feature_list, "faster");
  ASSERT_EQ(kept.version_bind_size, 3);
  EXPECT_EQ(std::memcmp(kept.version_bind, "xyz", 3), 0);

  // With null pointers in the notice, the copy is expected to keep them null rather than point at
  // empty buffers.
  const ui::NewVersionCopy empty(MakeNotice("3.2"));
  EXPECT_EQ(empty.notice().modules, nullptr);
  EXPECT_EQ(empty.notice().feature_list, nullptr);
  EXPECT_EQ(empty.notice().version_bind, nullptr);
}

// --- the hub notifier

class CodeRecorder : public CEventListener {
 public:
  // Events may arrive on any thread, so counting is locked, and calls off the main thread are
  // counted for the tests to check.
  void OnEvent(int code, const md::md_class *, const void *) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[code];
    ++total_;
    if (!wxThread::IsMain()) ++off_gui_thread_;
  }
  int total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
  }
  std::map<int, int> counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  int off_gui_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return off_gui_thread_;
  }

 private:
  std::mutex mutex_;
  std::map<int, int> counts_;
  int total_ = 0;
  int off_gui_thread_ = 0;
};

class HubNotifierTest : public testing::Test {
 protected:
  // Codes 1 to 8 are registered; every code posted in these tests, 1 to 6, falls inside that
  // range.
  void SetUp() override { hub_.RegisterRange(&recorder_, 1, 8); }
  // recorder_ is declared after hub_ and is destroyed first, so it is taken out of the hub here
  // before either goes away.
  void TearDown() override { hub_.UnregisterAll(&recorder_); }

  CEventHub hub_;
  CodeRecorder recorder_;
};

TEST_F(HubNotifierTest, PostsFromSeveralThreadsAreEachDeliveredOnceOnTheGuiThread) {
  ui::HubNotifier notifier(hub_);
  ASSERT_TRUE(notifier.Install());
  constexpr int kThreads = 6;
  constexpr int kPosts = 50;
  std::vector<std::thread> posters;
  // Thread t posts code t fifty times, so each code should be counted 50 times and the total reach
  // 6 × 50 = 300.
  for (int t = 1; t <= kThreads; ++t)
    posters.emplace_back([this, t] {
      for (int i = 0; i < kPosts; ++i) hub_.PostCode(t);
    });
  EXPECT_TRUE(guitest::PumpUntil([&] { return recorder_.total() == kThreads * kPosts; }, 10s));
  for (std::thread &poster : posters) poster.join();
  guitest::PumpFor(50ms);  // the last events' handlers dispatch nothing more

  std::map<int, int> expected;
  for (int t = 1; t <= kThreads; ++t) expected[t] = kPosts;
  EXPECT_EQ(recorder_.counts(), expected);
  EXPECT_EQ(recorder_.off_gui_thread(), 0);
  // An empty hub after the pump shows every post was taken out of the queue, none left behind.
  EXPECT_EQ(hub_.QueuedCount(), 0u);
}

TEST_F(HubNotifierTest, NothingIsDispatchedAfterTheClear) {
  ui::HubNotifier notifier(hub_);
  ASSERT_TRUE(notifier.Install());
  hub_.PostCode(1);
  ASSERT_TRUE(guitest::PumpUntil([&] { return recorder_.total() == 1; }));

  // One post whose event is already queued when the clear comes, and one
  // after it.
  std::thread([this] { hub_.PostCode(2); }).join();
  // Code 2's event is already queued and code 3 is posted after the clear; neither is dispatched,
  // so the total stays 1 and both remain in the hub.
  notifier.Clear();
  std::thread([this] { hub_.PostCode(3); }).join();
  guitest::PumpFor(100ms);
  EXPECT_EQ(recorder_.total(), 1);
  EXPECT_EQ(hub_.QueuedCount(), 2u);  // kept in the hub

  // Installed again, the next post delivers what waited, in order.
  ASSERT_TRUE(notifier.Install());
  // After the second install a single post brings out codes 2 and 3 as well, each once, ending at
  // four calls.
  hub_.PostCode(4);
  EXPECT_TRUE(guitest::PumpUntil([&] { return recorder_.total() == 4; }));
  const std::map<int, int> expected = {{1, 1}, {2, 1}, {3, 1}, {4, 1}};
  EXPECT_EQ(recorder_.counts(), expected);
}

// --- the program's answerer

TEST(DialogUserPortTest, UpdateReadyBoxAnswers) {
  struct Case {
    ui_logic::BoxAnswer box;
    int expected;
  };
  // An OK box should answer 0 and a Cancel box 1.
  for (const Case &c : {Case{ui_logic::BoxAnswer::kOk, 0}, Case{ui_logic::BoxAnswer::kCancel, 1}}) {
    testsupport::RecordingUiServices services;
    services.answers.push_back(c.box);
    ui::DialogUserPort port(services, nullptr);
    EXPECT_EQ(port.AskUpdateReady(), c.expected);
    ASSERT_EQ(services.boxes.size(), 1u);
    // The fixed text and caption are compared exactly as the port is expected to pass them to the
    // box.
    EXPECT_EQ(services.boxes[0].text, "软件更新已就绪，请关闭程序，执行更新");
    EXPECT_EQ(services.boxes[0].caption, "通知");
    EXPECT_EQ(services.boxes[0].buttons, ui_logic::BoxButtons::kOkCancel);
  }
}

using testsupport::ErrorLines;

TEST(DialogUserPortTest, MessagesAreBoxesOfTheServices) {
  struct Case {
    PortButtons buttons;
    ui_logic::BoxButtons box_buttons;
    ui_logic::BoxAnswer box;
    PortAnswer expected;
  };
  // Each button set maps to the box buttons of the same name, and each case scripts a different
  // answer, so a swapped mapping in either direction would fail.
  const Case cases[] = {
      {PortButtons::kOk, ui_logic::BoxButtons::kOk, ui_logic::BoxAnswer::kOk, PortAnswer::kOk},
      {PortButtons::kOkCancel, ui_logic::BoxButtons::kOkCancel, ui_logic::BoxAnswer::kCancel,
       PortAnswer::kCancel},
      {PortButtons::kYesNo, ui_logic::BoxButtons::kYesNo, ui_logic::BoxAnswer::kYes,
       PortAnswer::kYes},
      {PortButtons::kYesNoCancel, ui_logic::BoxButtons::kYesNoCancel, ui_logic::BoxAnswer::kNo,
       PortAnswer::kNo},
  };
  for (const Case &c : cases) {
    testsupport::RecordingUiServices services;
    services.answers.push_back(c.box);
    ui::DialogUserPort port(services, nullptr);
    EXPECT_EQ(port.ShowMessage("项目名不能为空", "提示", c.buttons), c.expected);
    ASSERT_EQ(services.boxes.size(), 1u);
    EXPECT_EQ(services.boxes[0].text, "项目名不能为空");
    EXPECT_EQ(services.boxes[0].caption, "提示");
    EXPECT_EQ(services.boxes[0].buttons, c.box_buttons);
  }
}

// With no update dialog built, opening a project writes exactly one error line naming the project
// in quotes and calls no service.
TEST(DialogUserPortTest, UpdateDialogNotBuiltOpensNothingAndWritesOneErrorLine) {
  testsupport::RecordingUiServices services;
  ErrorLines log;
  ui::DialogUserPort port(services, &log);
  QZProject project{};
  std::strcpy(project.project, "alpha");
  port.OpenProjectUpdate(project);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("'alpha'"), std::string::npos) << log.lines[0];
  EXPECT_TRUE(services.calls.empty());
}

// Without the machine's log the error line goes to standard error.
TEST(DialogUserPortTest, ErrorLineWithoutALogGoesToStandardError) {
  testsupport::RecordingUiServices services;
  ui::DialogUserPort port(services, nullptr);
  QZProject project{};
  std::strcpy(project.project, "alpha");
  testing::internal::CaptureStderr();
  port.OpenProjectUpdate(project);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("'alpha'"), std::string::npos) << lines;
  // The first newline being the last character means exactly one line was written, ending in a
  // newline.
  EXPECT_EQ(lines.find('\n'), lines.size() - 1) << lines;
}

// --- the close signals

TEST(CloseSignalsTest, SigtermAndSigintRequestTheCloseOnTheGuiThread) {
  int requests = 0;
  bool off_gui_thread = false;
  // The callback counts requests and notes whether any ran off the main thread.
  ASSERT_TRUE(ui::CloseOnSignals([&] {
    ++requests;
    if (!wxThread::IsMain()) off_gui_thread = true;
  }));
  // raise delivers the signal to this process; the request arrives only through pumping, which is
  // how the test sees it reach the GUI thread.
  std::raise(SIGTERM);
  EXPECT_TRUE(guitest::PumpUntil([&] { return requests == 1; }));
  std::raise(SIGINT);
  EXPECT_TRUE(guitest::PumpUntil([&] { return requests == 2; }));
  EXPECT_FALSE(off_gui_thread);
  // Called again with nullptr before requests and off_gui_thread go out of scope, since the
  // callback captures them by reference.
  ASSERT_TRUE(ui::CloseOnSignals(nullptr));
}

}  // namespace
}  // namespace gui_bridge_test
