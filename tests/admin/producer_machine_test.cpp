// The producer machine on the libsv.so root in a temporary working folder:
// start-up steps 1-10 with good and bad files, event 3 (the login list, the
// start notice, the introduction and its retries), illegal and busy events,
// and the orderly end at each node the machine rests at.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/text_cut.h"
#include "admin/tovix_host.h"
#include "common/easy_sqlite.h"
#include "loopback_bind.h"
#include "md_packages/qz_database.h"
#include "producer_support.h"

namespace producer_machine_test {
namespace {

using testsupport::ProducerMachineTest;

bool IsFolder(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int ModeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

using Clock = std::chrono::steady_clock;

// A small HTTP server in the envelope form. Each introduction (head and
// Content-Length body read whole) gets the next scripted answer, the last one
// repeating: a qzIntroduceResp with that srv_ret, or kNoAnswer (the
// connection closed without a byte); it notes when each arrived. A login gets
// a token, a project query and a log-out an empty success.
class StandInServer {
 public:
  static constexpr int kNoAnswer = -1;

  StandInServer(IEasyXML &xml, std::vector<int> answers) : xml_(xml), answers_(std::move(answers)) {
    listen_fd_ = testsupport::BindLoopback(&port_);
    if (listen_fd_ >= 0 && listen(listen_fd_, 8) == 0 && pipe(stop_) == 0) {
      thread_ = std::thread([this] { Run(); });
    }
  }
  ~StandInServer() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listen_fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  std::string Url(const char *path = "/introduce") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Clock::time_point> Arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  size_t Count() const { return arrivals_size(); }
  // The command lines of the other requests, in order.
  std::vector<std::string> Others() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return others_;
  }
  // The body of the first introduction.
  std::string FirstBody() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_body_;
  }

 private:
  // False when stopped.
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN);
  }
  void Run() {
    for (size_t n = 0;; ++n) {
      if (!WaitReadable(listen_fd_)) return;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      if (!ReadRequest(fd, request)) {
        close(fd);
        return;
      }
      const std::string body = request.substr(request.find("\r\n\r\n") + 4);
      const std::string command = body.substr(0, body.find("\r\n"));
      if (command.find("\"qzIntroduce\"") != std::string::npos) {
        const size_t index = arrivals_size();
        const int answer = answers_[std::min(index, answers_.size() - 1)];
        {
          std::lock_guard<std::mutex> lock(mutex_);
          arrivals_.push_back(Clock::now());
          if (index == 0) first_body_ = body;
        }
        if (answer != kNoAnswer) {
          qzIntroduceResp resp{};
          resp.srv_ret = static_cast<IntroduceResult>(answer);
          Answer(fd, resp);
        }
      } else {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          others_.push_back(command);
        }
        if (command.find("\"qzLogin\"") != std::string::npos) {
          qzLoginResp resp{};
          resp.user_id = 7;
          snprintf(resp.sid, sizeof resp.sid, "%s", "token-7");
          Answer(fd, resp);
        } else if (command.find("\"qzQueryFeatureUpdate\"") != std::string::npos) {
          Answer(fd, qzQueryFeatureUpdateResp{});
        } else if (command.find("\"qzLogOut\"") != std::string::npos) {
          Answer(fd, qzLogOutResp{});
        }
      }
      close(fd);
    }
  }
  size_t arrivals_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_.size();
  }
  bool ReadRequest(int fd, std::string &request) {
    size_t head_end = std::string::npos;
    size_t length = 0;
    char buffer[4096];
    while (head_end == std::string::npos || request.size() < head_end + 4 + length) {
      if (!WaitReadable(fd)) return false;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      request.append(buffer, static_cast<size_t>(n));
      if (head_end == std::string::npos &&
          (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = request.find("Content-Length:");
        if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 15));
      }
    }
    return true;
  }
  template <class T>
  void Answer(int fd, const T &resp) {
    int length = 0;
    char *xml = xml_.ToText(&md::class_of<T>(), &resp, false, &length);
    const std::string body = "response = \"" + std::string(md::class_of<T>().name) +
                             "\" content = \"xml\"\r\n" +
                             std::string(xml ? xml : "", xml ? length : 0);
    if (xml) xml_.FreeText(xml);
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  IEasyXML &xml_;
  const std::vector<int> answers_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
  std::vector<std::string> others_;
  std::string first_body_;
  std::thread thread_;
};

// ---- Start-up steps 1-10 ------------------------------------------------------------

using ProducerStartup = ProducerMachineTest;

TEST_F(ProducerStartup, ValidFilesReachNode25) {
  CBizProducerMain &machine = StartMachine();
  EXPECT_EQ(Node(), producer::kNodeInitialized);
  EXPECT_TRUE(machine.IsInitOk());
  EXPECT_TRUE(IsFolder("users"));
  EXPECT_TRUE(IsFolder("log/admin"));
  // The user index store holds its table.
  CEasySqlite store(root_);
  ASSERT_TRUE(store.Open(producer::kUserIndexStore, false, true, false));
  EXPECT_TRUE(store.IsTableExist("tb_user_idx"));
  // The run context points at this machine.
  EXPECT_EQ(g_ProducerMain, &machine);
  EXPECT_EQ(g_AdminConfig, machine.Config());
  EXPECT_EQ(g_TovixHost, &machine.TovixHost());
  EXPECT_EQ(g_EventHub, &CEventHub::Instance());
  ASSERT_NE(machine.Config(), nullptr);
  EXPECT_STREQ(machine.Config()->project, config_.project);
  // Columns renumbered by their place in their list.
  for (const char *name : {"main project", "main log"}) {
    const QZListCtrl *list = machine.FindListCtrl(name);
    ASSERT_NE(list, nullptr) << name;
    ASSERT_EQ(list->vec_col.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list->vec_col[i].index, i) << name;
  }
  EXPECT_EQ(machine.FindListCtrl("data common"), nullptr);
}

// The program's own service library registers its own copies of the packages
// with a root of its own: the descriptors the machine registered keep the
// libsv.so root in their slot, and that root still finds them.
TEST_F(ProducerStartup, TheOwnLibrarysStartLeavesThePackagesOnTheProgramsRoot) {
  config_.b_enable_tovix = true;
  WriteFiles();
  CBizProducerMain &machine = MakeMachine();
  std::string folder = TOVIX_LIB_PATH;
  machine.TovixHost().SetLibraryFolder(folder.erase(folder.rfind('/')));
  ASSERT_EQ(setenv("TOVIX_KVL_SERVER", "127.0.0.1:1", 1), 0);  // nobody listens there
  machine.Start();
  ASSERT_TRUE(machine.IsInitOk());
  EXPECT_TRUE(machine.TovixHost().IsStarted());
  for (const md::md_package *package : {&qz_admin::package(), &qz_protocol::package(),
                                        &gui_src::package(), &qz_database::package()}) {
    EXPECT_EQ(*package->slot, root_) << package->name;
    EXPECT_EQ(root_->GetMetaDataManager()->FindPackage(package->name), package) << package->name;
  }
  CleanTovixModule(machine.TovixHost());
  EXPECT_FALSE(machine.TovixHost().IsInit());
}

TEST_F(ProducerStartup, TheDefaultGuiFileStandsInForAMissingUsersOne) {
  ASSERT_TRUE(WriteRecord(producer::kRootConfigPath, config_));
  ASSERT_TRUE(WriteRecord(testsupport::kDefaultGuiPath, SampleGui("default list")));
  CBizProducerMain &machine = MakeMachine();
  machine.Start();
  EXPECT_EQ(Node(), producer::kNodeInitialized);
  EXPECT_NE(machine.FindListCtrl("default list"), nullptr);
  EXPECT_EQ(machine.FindListCtrl("main project"), nullptr);
}

// Each bad start stops at node 4 with init_ok false; ShutDownProgram then
// leads to node 10 and Stop to the end.
TEST_F(ProducerStartup, EachBadStartStopsAtNode4) {
  struct Case {
    const char *name;
    std::function<void(QZAdminConfig &)> change;  // on a valid configuration
    bool write_config = true;
    bool config_as_other_type = false;
    bool write_gui = true;
  };
  const Case cases[] = {
      {"missing configuration", nullptr, false},
      {"another root type", nullptr, true, true},
      {"empty version", [](QZAdminConfig &c) { c.version[0] = '\0'; }},
      {"empty url_qz_website", [](QZAdminConfig &c) { c.url_qz_website.clear(); }},
      {"empty url_qz_api", [](QZAdminConfig &c) { c.url_qz_api.clear(); }},
      {"empty xml_user", [](QZAdminConfig &c) { c.xml_user.clear(); }},
      {"no GUI file", nullptr, true, false, false},
      {"a folder that cannot be made",
       [](QZAdminConfig &c) { c.vec_mk_dir = {"./config/qz_admin_root.xml/x"}; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(producer::kRootConfigPath);
    unlink(testsupport::kUsersGuiPath);
    QZAdminConfig config = DefaultConfig();
    // A name of its own: the single-instance lock of an earlier case is held.
    const std::string project = std::string(config.project) + "-" + c.name;
    CopyCutChars(config.project, project);
    if (c.change) c.change(config);
    if (c.config_as_other_type) {
      ASSERT_TRUE(WriteRecord(producer::kRootConfigPath, SampleGui()));
    } else if (c.write_config) {
      ASSERT_TRUE(WriteRecord(producer::kRootConfigPath, config));
    }
    if (c.write_gui) {
      ASSERT_TRUE(WriteRecord(testsupport::kUsersGuiPath, SampleGui()));
    }
    CBizProducerMain &machine = MakeMachine();
    machine.Start();
    EXPECT_EQ(Node(), producer::kNodeShutDown);
    EXPECT_FALSE(machine.IsInitOk());
    EXPECT_TRUE(machine.ShutDownProgram());
    EXPECT_EQ(Node(), producer::kNodeClosed);
    machine.Stop();
    EXPECT_EQ(Node(), producer::kNodeEnd);
  }
}

// Another process holds the project's single-instance lock.
TEST_F(ProducerStartup, ASecondInstanceStopsAtNode4) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    const char ok = CheckSingleInstance(config_.project, nullptr) ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  CBizProducerMain &machine = StartMachine();
  EXPECT_EQ(Node(), producer::kNodeShutDown);
  EXPECT_FALSE(machine.IsInitOk());
  close(release[1]);
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);
}

// ---- Event 3 --------------------------------------------------------------------

class ProducerInitialize : public ProducerMachineTest {
 protected:
  // Starts at node 25 with the introduction going to a server answering as
  // given.
  CBizProducerMain &StartWith(std::vector<int> answers, int retry_pause_ms = 50) {
    server_ = std::make_unique<StandInServer>(*xml_, std::move(answers));
    config_.url_introduce = server_->Url();
    config_.url_qz_api = server_->Url("/api");
    CBizProducerMain &machine = StartMachine(retry_pause_ms);
    EXPECT_EQ(Node(), producer::kNodeInitialized);
    return machine;
  }
  std::unique_ptr<StandInServer> server_;
};

// Missing, unreadable and valid login lists, under a umask that would widen
// or narrow the mode; the list and a kept bad file end with mode 0600.
TEST_F(ProducerInitialize, TheLoginListIsWrittenOrKept) {
  struct Case {
    const char *name;
    const char *content;  // null: no file; "": a valid list with one row
    int mode;
    bool kept_bad;
  };
  const Case cases[] = {
      {"missing", nullptr, 0, false},
      {"corrupt", "<QZLoginList><vec_list><broken", 0644, true},
      {"other type", "<?xml version=\"1.0\"?>\r\n<QZGui></QZGui>\r\n", 0600, true},
      {"valid, wide mode", "", 0666, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(testsupport::kLoginListPath);
    unlink((std::string(testsupport::kLoginListPath) + ".bad").c_str());
    // An older kept file is replaced.
    ASSERT_TRUE(WriteRecord((std::string(testsupport::kLoginListPath) + ".bad").c_str(), QZGui{}));
    QZLoginList valid{};
    snprintf(valid.last_login, sizeof valid.last_login, "%s", "alice");
    if (c.content && !*c.content) {
      ASSERT_TRUE(WriteRecord(testsupport::kLoginListPath, valid));
    } else if (c.content) {
      FILE *file = fopen(testsupport::kLoginListPath, "w");
      ASSERT_NE(file, nullptr);
      fputs(c.content, file);
      fclose(file);
    }
    if (c.content) {
      ASSERT_EQ(chmod(testsupport::kLoginListPath, c.mode), 0);
    }
    config_.project[0] = '\0';
    const std::string project = DefaultConfig().project + std::string("-") + c.name;
    CopyCutChars(config_.project, project);
    const mode_t old_umask = umask(0);
    CBizProducerMain &machine = StartWith({0});
    machine.InitializeBiz();
    umask(old_umask);
    EXPECT_EQ(ModeOf(testsupport::kLoginListPath), 0600);
    CEasyConfig<QZLoginList> list("QZLoginList", xml_.get(), root_);
    ASSERT_TRUE(list.LoadFile(testsupport::kLoginListPath));
    EXPECT_STREQ(list.GetRecord().last_login, c.content && !*c.content ? "alice" : "");
    const std::string bad = std::string(testsupport::kLoginListPath) + ".bad";
    if (c.kept_bad) {
      EXPECT_EQ(testsupport::ReadFile(bad), c.content);
      EXPECT_EQ(ModeOf(bad), 0600);
    } else {
      // The older kept file stays as it was.
      EXPECT_NE(testsupport::ReadFile(bad).find("QZGui"), std::string::npos);
    }
    machine_.reset();
  }
}

TEST_F(ProducerInitialize, InitOkIsPostedBeforeTheFirstIntroduction) {
  std::atomic<int> requests_at_init_ok{-1};
  StandInServer *server = nullptr;
  hub().SetTarget([&] {
    if (requests_at_init_ok.load() < 0)
      requests_at_init_ok.store(static_cast<int>(server->Count()));
  });
  CBizProducerMain &machine = StartWith({0});
  server = server_.get();
  machine.InitializeBiz();
  hub().SetTarget(nullptr);
  EXPECT_EQ(requests_at_init_ok.load(), 0);
  EXPECT_EQ(server_->Count(), 1u);
  hub().Dispatch();
  ASSERT_FALSE(listener_.codes().empty());
  EXPECT_EQ(listener_.codes().front(), EVT_INIT_OK);
  // The request carries the configuration and the machine's identity.
  const std::string body = server_->FirstBody();
  EXPECT_EQ(body.rfind("command = \"qzIntroduce\"", 0), 0u) << body;
  for (const std::string &part : {std::string(config_.project), std::string(config_.version),
                                  AdminMachineText(), std::string("<supports>*</supports>")}) {
    EXPECT_NE(body.find(part), std::string::npos) << part << " in " << body;
  }
}

// Refusals and failed requests are repeated after the pause; the answers
// that let the program on go on at once. Every road ends logged out at
// node 46 (no automatic login is saved).
TEST_F(ProducerInitialize, IntroductionsAreRepeatedUntilAccepted) {
  constexpr int kPauseMs = 150;
  struct Case {
    const char *name;
    std::vector<int> answers;
    size_t requests;
  };
  const Case cases[] = {
      {"refuse, refuse, accept", {QZE_ITR_FORBID, QZE_ITR_FORBID, QZE_ITR_OK}, 3},
      {"refuse, no answer, accept", {QZE_ITR_FORBID, StandInServer::kNoAnswer, QZE_ITR_OK}, 3},
      {"unknown value, accept", {7, QZE_ITR_OK}, 2},
      {"delay", {QZE_ITR_DELAY}, 1},
      {"assign", {QZE_ITR_ASSIGN}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = DefaultConfig().project + std::string("-") + c.name;
    CopyCutChars(config_.project, project);
    // Delay and assign must not wait: a pause would outlast the harness.
    const int pause = c.requests > 1 ? kPauseMs : 600000;
    CBizProducerMain &machine = StartWith(c.answers, pause);
    machine.InitializeBiz();
    EXPECT_EQ(Node(), producer::kNodeLoggedOut);
    const std::vector<Clock::time_point> arrivals = server_->Arrivals();
    ASSERT_EQ(arrivals.size(), c.requests);
    for (size_t i = 1; i < arrivals.size(); ++i) {
      EXPECT_GE(arrivals[i] - arrivals[i - 1], std::chrono::milliseconds(kPauseMs)) << i;
    }
    EXPECT_EQ(static_cast<int>(machine.Session().introduce.srv_ret), c.answers.back());
    machine_.reset();
    server_.reset();
  }
}

// The framework's stop ends the start-up thread's run at its pause.
TEST_F(ProducerInitialize, AStopDuringTheRetriesEndsInitializeBiz) {
  CBizProducerMain &machine = StartWith({QZE_ITR_FORBID}, 600000);
  std::thread startup([&] { machine.InitializeBiz(); });
  while (server_->Count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  RequestProgramStop(root_->GetQuickAccess());
  startup.join();
  EXPECT_EQ(Node(), 40);
  EXPECT_EQ(server_->Count(), 1u);
}

// ---- Illegal and busy events -------------------------------------------------------

using ProducerEvents = ProducerInitialize;

TEST_F(ProducerEvents, IllegalEventsChangeNothing) {
  CBizProducerMain &machine = StartWith({QZE_ITR_OK});
  // Node 25 takes only initialize_biz.
  EXPECT_FALSE(machine.GuiCmdLogin());
  EXPECT_EQ(machine.LogOut(), 0);
  EXPECT_TRUE(machine.ShutDownProgram());
  EXPECT_EQ(Node(), producer::kNodeInitialized);
  EXPECT_TRUE(machine.IsInitOk());
  EXPECT_EQ(server_->Count(), 0u);
  machine.InitializeBiz();
  ASSERT_EQ(Node(), producer::kNodeLoggedOut);
  // Node 46 takes only gui_cmd_login.
  EXPECT_FALSE(machine.InitializeBiz());
  EXPECT_EQ(machine.LogOut(), 0);
  EXPECT_TRUE(machine.ShutDownProgram());
  EXPECT_EQ(Node(), producer::kNodeLoggedOut);
  EXPECT_EQ(server_->Count(), 1u);
  EXPECT_EQ(port_.login_calls(), 0);
}

// While a run waits on the port, the GUI thread's operations return busy at
// once and post nothing.
TEST_F(ProducerEvents, GuiOperationsAreBusyWhileARunWaitsOnThePort) {
  CBizProducerMain &machine = StartWith({QZE_ITR_OK});
  machine.InitializeBiz();
  ASSERT_EQ(Node(), producer::kNodeLoggedOut);
  port_.CloseLatch();
  std::thread login([&] { machine.GuiCmdLogin(); });
  ASSERT_TRUE(port_.WaitForCalls(1));
  EXPECT_FALSE(machine.GuiCmdLogin());
  EXPECT_EQ(machine.LogOut(), QZE_DUPLICATE_OPERATION);
  EXPECT_FALSE(machine.ShutDownProgram());
  EXPECT_EQ(port_.login_calls(), 1);
  port_.OpenLatch();
  login.join();
  // The cancelled dialog leaves the machine logged out; nothing else ran.
  EXPECT_EQ(Node(), producer::kNodeLoggedOut);
  EXPECT_EQ(port_.login_calls(), 1);
}

// ---- The orderly end -------------------------------------------------------------

// The service library's exports, counted.
struct LibraryCalls {
  static inline std::atomic<int> init{0}, cleanup{0}, start{0}, stop{0}, rmt_log{0};
  static void Reset() {
    for (std::atomic<int> *n : {&init, &cleanup, &start, &stop, &rmt_log}) n->store(0);
  }
  static TovixExports Table() {
    TovixExports table;
    table.init = []() -> int { return ++init, QZE_OK; };
    table.cleanup = []() -> int { return ++cleanup, QZE_OK; };
    table.start = [](const tvx_start_param *) -> int { return ++start, QZE_OK; };
    table.stop = []() -> int { return ++stop, QZE_OK; };
    table.rmt_log = [](const char *, const char *, const char *) -> int {
      return ++rmt_log, QZE_OK;
    };
    return table;
  }
};

// One rule per node: at node 4 the library is stopped and cleaned up; at 25
// and 46 no edge leads there, so the machine is only destroyed and the
// library stays started (its unload hands over).
TEST_F(ProducerInitialize, TheOrderlyEndAtEachRestingNode) {
  struct Case {
    const char *name;
    bool write_gui;
    bool initialize;
    bool login;
    int node;
    int stops;
  };
  const Case cases[] = {
      {"node 4", false, false, false, producer::kNodeShutDown, 1},
      {"node 25", true, false, false, producer::kNodeInitialized, 0},
      {"node 46", true, true, false, producer::kNodeLoggedOut, 0},
      // Logged in: the log-out, with the stop requested, leads to node 4.
      {"node 64", true, true, true, producer::kNodeIdle, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LibraryCalls::Reset();
    unlink(testsupport::kUsersGuiPath);
    const std::string project = DefaultConfig().project + std::string("-") + c.name;
    CopyCutChars(config_.project, project);
    config_.b_enable_tovix = true;
    server_ = std::make_unique<StandInServer>(*xml_, std::vector<int>{QZE_ITR_OK});
    config_.url_introduce = server_->Url();
    config_.url_qz_api = server_->Url("/api");
    ASSERT_TRUE(WriteRecord(producer::kRootConfigPath, config_));
    if (c.write_gui) {
      ASSERT_TRUE(WriteRecord(testsupport::kUsersGuiPath, SampleGui()));
    }
    CBizProducerMain &machine = MakeMachine();
    machine.TovixHost().SetExports(LibraryCalls::Table());
    machine.Start();
    if (c.initialize) machine.InitializeBiz();
    if (c.login) {
      LoginAnswer answer;
      answer.kind = LoginAnswer::kLogin;
      answer.login = "alice";
      answer.password = "secret";
      port_.QueueLogin(answer);
      machine.GuiCmdLogin();
    }
    ASSERT_EQ(Node(), c.node);
    EXPECT_EQ(LibraryCalls::start.load(), 1);
    EndProducerMachine(machine_.release());
    EXPECT_EQ(LibraryCalls::stop.load(), c.stops);
    EXPECT_EQ(LibraryCalls::cleanup.load(), c.stops);
    EXPECT_EQ(g_ProducerMain, nullptr);
    if (c.login) {
      // The log-out reached the server before the library was stopped.
      const std::vector<std::string> requests = server_->Others();
      ASSERT_FALSE(requests.empty());
      EXPECT_NE(requests.back().find("\"qzLogOut\""), std::string::npos) << requests.back();
    }
    ClearStop();
  }
}

}  // namespace
}  // namespace producer_machine_test
