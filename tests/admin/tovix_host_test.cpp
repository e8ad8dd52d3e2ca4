// The administration program as a host of its own service library: the
// start and stop steps over a recording export table, loading the library
// (missing, broken, lacking an export, the real one), the start record, and
// the host callback's events.
#include "admin/tovix_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "admin/user_port.h"
#include "common/bizfa_base.h"
#include "common/machine_id.h"
#include "strova/root.h"
#include "temp_dir.h"

namespace tovix_host_test {
namespace {

// The fixed time held in TestOwner's clock cell; kClockText is the same moment in the form the
// remote log line should carry.
constexpr time_t kClockNow = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr const char *kClockText = "2023-11-14 22:13:20";

// ---- A recording export table ----------------------------------------------

struct Recorder {
  // Each export appends its own name here, in call order. The *_code fields are what each export
  // returns.
  std::vector<std::string> calls;
  int init_code = QZE_OK;
  int start_code = QZE_OK;
  int stop_code = QZE_OK;
  int cleanup_code = QZE_OK;
  tvx_start_param param{};
  std::string type, keyword, text;
  const CTovixHost *host = nullptr;  // whose flags the exports look at
  // These hold the host's flag as seen from inside stop and cleanup. They start true, so a false
  // reading proves the host lowered the flag before the call.
  bool started_in_stop = true;
  bool inited_in_cleanup = true;
};

// The export lambdas capture nothing, so they reach the recorder through this global; each test
// resets it.
Recorder g_rec;

// Builds a table in which every entry records its name in g_rec.calls and answers with the code
// set in g_rec.
TovixExports RecordingExports() {
  TovixExports table;
  table.init = [] {
    g_rec.calls.push_back("init");
    return g_rec.init_code;
  };
  table.cleanup = [] {
    g_rec.calls.push_back("cleanup");
    if (g_rec.host) g_rec.inited_in_cleanup = g_rec.host->IsInit();
    return g_rec.cleanup_code;
  };
  table.start = [](const tvx_start_param *param) {
    g_rec.calls.push_back("start");
    // The start record is copied whole so a test can compare it byte for byte with
    // MakeTovixStartParam's result.
    memcpy(&g_rec.param, param, sizeof *param);
    return g_rec.start_code;
  };
  table.stop = [] {
    g_rec.calls.push_back("stop");
    if (g_rec.host) g_rec.started_in_stop = g_rec.host->IsStarted();
    return g_rec.stop_code;
  };
  // Keeps the three texts so the remote log checks can read them afterwards.
  table.rmt_log = [](const char *type, const char *keyword, const char *text) -> int {
    g_rec.calls.push_back("rmt_log");
    g_rec.type = type;
    g_rec.keyword = keyword;
    g_rec.text = text;
    return QZE_DATABASE_ERROR;  // not looked at
  };
  return table;
}

// ---- The program's side: a user port, an owner, a machine log --------------

class TestPort : public IAdminUserPort {
 public:
  // Only the new-version and update-ready calls are counted; the other calls give fixed empty
  // answers.
  LoginAnswer AskLogin(const QZLoginList &) override { return {}; }
  // Records the project of each notice and answers with new_version_answer, which the callback
  // passes back as its own result.
  int AskNewVersion(const tvx_new_version &notice) override {
    asked_projects.push_back(notice.project);
    return new_version_answer;
  }
  // The callback returns this answer when a port exists; without a port it returns 1 instead.
  int AskUpdateReady() override {
    ++ready_asks;
    return ready_answer;
  }
  std::optional<qzCreateProject> AskCreateProject(const qzCreateProject &) override {
    return std::nullopt;
  }
  std::optional<std::string> AskSelectProject(const std::vector<std::string> &,
                                              const std::string &) override {
    return std::nullopt;
  }
  void OpenProjectUpdate(const QZProject &) override {}
  PortAnswer ShowMessage(const std::string &, const std::string &, PortButtons) override {
    return PortAnswer::kCancel;
  }

  int new_version_answer = 1;
  int ready_answer = 0;
  std::vector<std::string> asked_projects;
  int ready_asks = 0;
};

// The owner is not the first base, so a start record that carried the
// object's address rather than the owner interface's would miss.
struct OtherBase {
  virtual ~OtherBase() = default;
  // Gives the first base data of its own, so the ITovixHostOwner part of TestOwner lies past it.
  int filler = 7;
};

// Hands the host a port and a quick-access table. The table's clock cell and run state live in the
// owner, so event tests can read any stop the callback requests.
class TestOwner : public OtherBase, public ITovixHostOwner {
 public:
  explicit TestOwner(IAdminUserPort *port) : port_(port) {
    // The table points into this object, so the owner must outlive any callback that is given its
    // address.
    quick_.p_now = &now_;
    quick_.p_run_state = &run_;
  }
  IAdminUserPort *GetUserPort() override { return port_; }
  StrovaQuickAccess *GetQuickAccess() override { return &quick_; }

  // Clears the clock pointer, so code under test must fall back to the system time.
  void DropClock() { quick_.p_now = nullptr; }
  const StrovaRunState &run() const { return run_; }

 private:
  IAdminUserPort *port_;
  // now_ starts at kClockNow; every stop time and the remote log's time text are checked against
  // it.
  StrovaTimeCell now_{kClockNow};
  StrovaRunState run_;
  StrovaQuickAccess quick_{};
};

// A machine whose log lines are kept ("err " marks an error line).
class LogMachine : public CBizFASaveAct {
 public:
  // Collects each formatted log line, with error lines marked. Destroy, OnBizMsg and GetAutomaton
  // are stubs.
  LogMachine() : CBizFASaveAct("TovixHostTestLog", nullptr, 0) {}
  void LogInfo(const char *fmt, ...) override {
    va_list args;
    va_start(args, fmt);
    lines.push_back(Format(fmt, args));
    va_end(args);
  }
  void LogError(const char *fmt, ...) override {
    va_list args;
    va_start(args, fmt);
    lines.push_back("err " + Format(fmt, args));
    va_end(args);
  }
  int Destroy() override { return 0; }
  bool OnBizMsg(IBizFAMachine *, int, void *, int) override { return false; }
  IBizFAAutomaton *GetAutomaton() override { return nullptr; }

  std::vector<std::string> lines;

 private:
  // vsnprintf cuts lines at 511 bytes. The attribute lets the compiler check the format strings
  // passed to LogInfo and LogError.
  static std::string Format(const char *fmt, va_list args) __attribute__((format(printf, 1, 0))) {
    char text[512];
    vsnprintf(text, sizeof text, fmt, args);
    return text;
  }
};

// A zeroed configuration with login, project and version filled and the library switched on;
// snprintf cuts each text to its field and ends it with a zero.
QZAdminConfig EnabledConfig() {
  QZAdminConfig config{};
  snprintf(config.master_login, sizeof config.master_login, "%s", "master");
  snprintf(config.project, sizeof config.project, "%s", "tovix admin");
  snprintf(config.version, sizeof config.version, "%s", "1.0.3");
  config.b_enable_tovix = true;
  return config;
}

// Each test gets a fresh recorder tied to host_, and host_ uses the recording table in place of a
// loaded library.
class TovixHostTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    g_rec = Recorder{};
    g_rec.host = &host_;
    host_.SetExports(RecordingExports());
  }
  // Clears the pointer so no later export call reads a destroyed host.
  void TearDown() override { g_rec.host = nullptr; }

  CTovixHost host_;
};

// ---- Start and clean-up over the recording table ----------------------------

struct FlowCase {
  const char *name;
  bool enabled;
  int init_code;
  int start_code;
  bool with_log;
  bool started;
  std::vector<std::string> calls;        // after StartTovixModule
  std::vector<std::string> lines;        // its log lines
  std::vector<std::string> clean_calls;  // after CleanTovixModule, twice
};

// Each row runs a fresh host through StartTovixModule and two CleanTovixModule calls. With the
// library off nothing is called, and a failed init leaves nothing to clean. A failed start still
// needs cleanup, and a full start sends one remote log and later needs stop, then cleanup.
TEST_F(TovixHostTest, StartAndCleanCallOnlyWhatTheFlagsSay) {
  // A started module logs these four lines in this order; a null log machine gets none.
  const std::vector<std::string> kStartedLines = {"m_tovix.Start...", "m_tovix.Start!!!",
                                                  "m_tovix.RmtLog...", "m_tovix.RmtLog..."};
  const FlowCase cases[] = {
      {"library off", false, QZE_OK, QZE_OK, true, true, {}, {}, {}},
      {"init fails",
       true,
       QZE_NETWORK_PROBLEM,
       QZE_OK,
       true,
       false,
       {"init"},
       {"err m_tovix.Init failed: 8"},
       {"init"}},
      {"start fails",
       true,
       QZE_OK,
       QZE_INVALID_PARAMTER,
       true,
       false,
       {"init", "start"},
       {"m_tovix.Start..."},
       {"init", "start", "cleanup"}},
      {"started",
       true,
       QZE_OK,
       QZE_OK,
       true,
       true,
       {"init", "start", "rmt_log"},
       kStartedLines,
       {"init", "start", "rmt_log", "stop", "cleanup"}},
      {"started without a log",
       true,
       QZE_OK,
       QZE_OK,
       false,
       true,
       {"init", "start", "rmt_log"},
       {},
       {"init", "start", "rmt_log", "stop", "cleanup"}},
  };
  for (const FlowCase &c : cases) {
    SCOPED_TRACE(c.name);
    CTovixHost host;
    // The recorder is reset and pointed at this row's host, replacing the fixture's host.
    g_rec = Recorder{};
    g_rec.host = &host;
    g_rec.init_code = c.init_code;
    g_rec.start_code = c.start_code;
    host.SetExports(RecordingExports());
    TestPort port;
    TestOwner owner(&port);
    LogMachine log;
    QZAdminConfig config = EnabledConfig();
    // Only the switch changes per row; the text fields stay filled.
    config.b_enable_tovix = c.enabled;

    // The log machine is passed only when the row asks for one, which also checks that a null log
    // is accepted.
    EXPECT_EQ(StartTovixModule(host, config, &owner, c.with_log ? &log : nullptr), c.started);
    EXPECT_EQ(g_rec.calls, c.calls);
    EXPECT_EQ(log.lines, c.lines);
    // Clean-up calls are appended after the start calls, so clean_calls holds the whole sequence.
    CleanTovixModule(host);
    EXPECT_EQ(g_rec.calls, c.clean_calls);
    // Both flags are down now: a second clean-up calls nothing.
    CleanTovixModule(host);
    EXPECT_EQ(g_rec.calls, c.clean_calls);
    EXPECT_FALSE(host.IsInit());
    EXPECT_FALSE(host.IsStarted());
  }
}

// A successful start raises both flags and hands the library the same record MakeTovixStartParam
// builds. It then sends one remote log whose time text comes from the owner's clock cell.
TEST_F(TovixHostTest, StartHandsOverTheRecordAndLogsRemotelyWithTheClock) {
  TestPort port;
  TestOwner owner(&port);
  const QZAdminConfig config = EnabledConfig();
  ASSERT_TRUE(StartTovixModule(host_, config, &owner, nullptr));
  EXPECT_TRUE(host_.IsInit());
  EXPECT_TRUE(host_.IsStarted());
  const tvx_start_param expected = MakeTovixStartParam(config, &owner);
  // Compared as raw bytes, so any change the start step makes to the record after building it
  // would show.
  EXPECT_EQ(memcmp(&g_rec.param, &expected, sizeof expected), 0);
  EXPECT_EQ(g_rec.type, "type");
  EXPECT_EQ(g_rec.keyword, "key");
  EXPECT_EQ(g_rec.text, std::string("log body, time at: ") + kClockText);
}

// With the clock cell cleared, the logged time must fall between two system readings taken around
// the start; strptime and timegm read it back as UTC.
TEST_F(TovixHostTest, RemoteLogTakesTheSystemTimeWithoutTheFrameworkClock) {
  TestPort port;
  TestOwner owner(&port);
  owner.DropClock();
  const time_t before = time(nullptr);
  ASSERT_TRUE(StartTovixModule(host_, EnabledConfig(), &owner, nullptr));
  const time_t after = time(nullptr);
  struct tm utc {};
  const char *end = strptime(g_rec.text.c_str(), "log body, time at: %Y-%m-%d %H:%M:%S", &utc);
  ASSERT_NE(end, nullptr) << g_rec.text;
  // Nothing may follow the time in the text.
  EXPECT_EQ(*end, '\0');
  const time_t logged = timegm(&utc);
  EXPECT_GE(logged, before);
  EXPECT_LE(logged, after);
}

// Even when the export fails, Stop and Cleanup lower their flag before calling it, as the export
// observes, and pass the export's code back unchanged.
TEST_F(TovixHostTest, StopAndCleanupLowerTheirFlagBeforeTheCallWhateverItGives) {
  g_rec.stop_code = QZE_INTERNAL_ERROR;
  g_rec.cleanup_code = QZE_INTERNAL_ERROR;
  ASSERT_EQ(host_.Init(), QZE_OK);
  ASSERT_EQ(host_.Start(&g_rec.param), QZE_OK);
  ASSERT_TRUE(host_.IsInit());
  ASSERT_TRUE(host_.IsStarted());
  EXPECT_EQ(host_.Stop(), QZE_INTERNAL_ERROR);
  EXPECT_FALSE(g_rec.started_in_stop);
  EXPECT_FALSE(host_.IsStarted());
  EXPECT_EQ(host_.Cleanup(), QZE_INTERNAL_ERROR);
  EXPECT_FALSE(g_rec.inited_in_cleanup);
  EXPECT_FALSE(host_.IsInit());
}

// One empty entry makes Init fail with QZE_NO_FILE before any export runs, and the load error
// names the absent export.
TEST_F(TovixHostTest, ATableWithAHoleIsRefusedWhole) {
  TovixExports table = RecordingExports();
  table.rmt_log = nullptr;
  host_.SetExports(table);
  EXPECT_EQ(host_.Init(), QZE_NO_FILE);
  EXPECT_NE(host_.LoadError().find("tvx_rmt_log"), std::string::npos) << host_.LoadError();
  EXPECT_TRUE(g_rec.calls.empty());
  EXPECT_FALSE(host_.IsInit());
}

// With no table and no library, each export call returns QZE_NOT_INIT and both flags stay down.
TEST(TovixHostNothingLoaded, ExportCallsSayNotInitialised) {
  CTovixHost host;
  tvx_start_param param{};
  EXPECT_EQ(host.Start(&param), QZE_NOT_INIT);
  EXPECT_EQ(host.RmtLog("type", "key", "text"), QZE_NOT_INIT);
  EXPECT_EQ(host.Stop(), QZE_NOT_INIT);
  EXPECT_EQ(host.Cleanup(), QZE_NOT_INIT);
  EXPECT_FALSE(host.IsStarted());
  EXPECT_FALSE(host.IsInit());
}

// ---- Loading the library ------------------------------------------------------

std::string ProgramFolder() {
  // The running test's own folder, read through /proc/self/exe; the host looks there when no
  // folder is set.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

class TovixLoadTest : public testsupport::TempDirTest {};

// Each row expects Init to fail with QZE_NO_FILE and a load error that starts with the tried path
// and ": ".
TEST_F(TovixLoadTest, AMissingOrBrokenLibraryFailsInitNamingThePath) {
  // Not a shared object at all.
  const std::string broken = dir() + "/broken";
  std::filesystem::create_directory(broken);
  std::ofstream(broken + "/libtovix.so") << "not a library\n";
  const struct {
    const char *name;
    bool set_folder;
    std::string folder;
    std::string path;
  } cases[] = {
      {"empty folder", true, dir(), dir() + "/libtovix.so"},
      {"trailing separator", true, dir() + "/", dir() + "/libtovix.so"},
      {"program's folder", false, "", ProgramFolder() + "/libtovix.so"},
      {"not a library", true, broken, broken + "/libtovix.so"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CTovixHost host;
    // Leaving the folder unset makes the host look next to the program.
    if (c.set_folder) host.SetLibraryFolder(c.folder);
    EXPECT_EQ(host.Init(), QZE_NO_FILE);
    // rfind from position 0 checks that the error begins with the path.
    EXPECT_EQ(host.LoadError().rfind(c.path + ": ", 0), 0u) << host.LoadError();
    EXPECT_GT(host.LoadError().size(), c.path.size() + 2);  // dlerror's text follows
    EXPECT_FALSE(host.IsInit());
  }
}

// This library has no tvx_rmt_log. Init must fail naming the path and that export, without ever
// calling the library's init.
TEST_F(TovixLoadTest, ALibraryLackingAnExportIsRefusedBeforeAnyCall) {
  const std::string path = dir() + "/libtovix.so";
  std::filesystem::copy_file(PARTIAL_TOVIX_PATH, path);
  CTovixHost host;
  host.SetLibraryFolder(dir());
  EXPECT_EQ(host.Init(), QZE_NO_FILE);
  EXPECT_EQ(host.LoadError().rfind(path + ": ", 0), 0u) << host.LoadError();
  EXPECT_NE(host.LoadError().find("tvx_rmt_log"), std::string::npos) << host.LoadError();
  EXPECT_FALSE(host.IsInit());
  // Still loaded (never closed), and its tvx_init never ran.
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  // partial_tovix_init_calls reports how many times the library's init ran.
  auto init_calls = reinterpret_cast<int (*)()>(dlsym(library, "partial_tovix_init_calls"));
  ASSERT_NE(init_calls, nullptr);
  EXPECT_EQ(init_calls(), 0);
  dlclose(library);  // only the reference RTLD_NOLOAD took
}

// A complete library copied into the folder initialises with an empty load error, and Cleanup
// lowers the init flag.
TEST_F(TovixLoadTest, TheRealLibraryLoadsFromTheFolderAndInitialises) {
  std::filesystem::copy_file(TOVIX_LIB_PATH, dir() + "/libtovix.so");
  CTovixHost host;
  host.SetLibraryFolder(dir());
  ASSERT_EQ(host.Init(), QZE_OK) << host.LoadError();
  EXPECT_TRUE(host.LoadError().empty());
  EXPECT_TRUE(host.IsInit());
  EXPECT_EQ(host.Cleanup(), QZE_OK);
  EXPECT_FALSE(host.IsInit());
}

// ---- The start record ---------------------------------------------------------

// Every byte after the text's end is zero: the record was zero-filled.
template <size_t N>
bool ZeroAfterText(const char (&field)[N]) {
  // strnlen stops at N when there is no terminator, so a field filled to the end passes with
  // nothing to check.
  for (size_t i = strnlen(field, N); i < N; ++i) {
    if (field[i] != '\0') return false;
  }
  return true;
}

// Fields at full width must arrive whole and zero-filled. The multibyte texts check that a full
// field is not cut inside a character.
TEST(TovixStartRecordTest, FilledFromTheConfigurationAndTheMachine) {
  TestPort port;
  TestOwner owner(&port);
  QZAdminConfig config{};
  config.b_enable_tovix = true;
  // Fields at their full width: 31 ASCII bytes, 63 bytes of three-byte
  // characters, a version of 31 bytes with a two-byte character at the end.
  const std::string login(31, 'm');
  std::string project;
  // 21 characters of three bytes each give 63 bytes.
  for (int i = 0; i < 21; ++i) project += "项";
  // 29 one-byte digits plus one two-byte character give 31 bytes.
  const std::string version = std::string(29, '1') + "é";
  snprintf(config.master_login, sizeof config.master_login, "%s", login.c_str());
  snprintf(config.project, sizeof config.project, "%s", project.c_str());
  snprintf(config.version, sizeof config.version, "%s", version.c_str());

  const tvx_start_param param = MakeTovixStartParam(config, &owner);
  EXPECT_EQ(std::string(param.login), login);
  EXPECT_EQ(std::string(param.project), project);
  EXPECT_EQ(std::string(param.version), version);
  EXPECT_TRUE(ZeroAfterText(param.login));
  EXPECT_TRUE(ZeroAfterText(param.project));
  EXPECT_TRUE(ZeroAfterText(param.version));
  EXPECT_TRUE(ZeroAfterText(param.iden_prog));
  EXPECT_EQ(param.reserved, 0xffff);
  EXPECT_EQ(param.callback, &OnTovixMessage);
  // user_data must be the ITovixHostOwner part of the owner, the pointer later handed to the
  // callback. With OtherBase first, it differs from the object's address.
  EXPECT_EQ(param.user_data, static_cast<ITovixHostOwner *>(&owner));
  EXPECT_NE(param.user_data, static_cast<void *>(&owner));  // the interface, not the object

  // The machine text, cut to 63 bytes without ending inside a character.
  const std::string machine = AdminMachineText();
  const std::string iden = param.iden_prog;
  ASSERT_FALSE(iden.empty());
  // iden_prog must be a prefix of the machine text.
  EXPECT_EQ(machine.rfind(iden, 0), 0u);
  EXPECT_LE(iden.size(), 63u);
  if (iden.size() < machine.size()) {
    // When cut, the next byte of the machine text must not be a UTF-8 continuation byte
    // (10xxxxxx), so the cut falls on a character boundary.
    EXPECT_NE(static_cast<unsigned char>(machine[iden.size()]) & 0xC0, 0x80) << machine;
  }
}

// The machine text is the system name, the computer name and the install date joined by '-'. At
// least 11 bytes are needed for the ten-character date and the dash before it.
TEST(TovixStartRecordTest, MachineTextJoinsSystemComputerAndInstallDate) {
  const std::string text = AdminMachineText();
  const std::string expected =
      GetOsName() + "-" + GetComputerNameText() + "-" + DateToText(GetInstallDate());
  EXPECT_EQ(text, expected);
  // The date ends the text as YYYY-MM-DD.
  ASSERT_GE(text.size(), 11u);
  struct tm date {};
  const char *end = strptime(text.c_str() + text.size() - 10, "%Y-%m-%d", &date);
  ASSERT_NE(end, nullptr) << text;
  EXPECT_EQ(*end, '\0');
}

// ---- The host callback --------------------------------------------------------

// Standard output sent to a file while it lives.
class StdoutCapture {
 public:
  // Flushes pending output first so it stays out of the file, keeps a duplicate of the real
  // stdout, then points descriptor 1 at the file.
  explicit StdoutCapture(const std::string &path) : path_(path) {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDOUT_FILENO);
    // The file stays open through descriptor 1 after its own descriptor is closed.
    close(fd);
  }
  ~StdoutCapture() { Restore(); }
  // Ends the capture and gives what was written.
  std::string Text() {
    // Restoring first flushes the captured output into the file, so the read sees all of it.
    Restore();
    return testsupport::ReadFile(path_);
  }

 private:
  void Restore() {
    // saved_ of -1 marks a capture that has already ended, so Text and the destructor never
    // restore twice.
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// Which fixture object, if any, is passed as the event's data.
enum class Data { kNull, kText, kError, kNotice };

// One event row: the printed line, the callback's result, whether a stop is requested, and how
// often each port method is asked.
struct EventCase {
  int event;
  Data data;
  const char *line;  // on stdout
  int result;
  bool stop;             // the program's stop requested
  int new_version_asks;  // port calls
  int ready_asks;
};

class TovixEventTest : public testsupport::TempDirTest {
 protected:
  // Maps a Data value to the fixture's text, error record or notice, or to null.
  void *DataOf(Data data) {
    switch (data) {
      case Data::kNull:
        return nullptr;
      case Data::kText:
        return text_;
      case Data::kError:
        return &error_;
      case Data::kNotice:
        return &notice_;
    }
    return nullptr;
  }

  // Runs each case with a fresh owner; user_data comes from the start record
  // as the library hands it back.
  void Run(const EventCase &c, bool with_port) {
    SCOPED_TRACE(testing::Message() << "event " << c.event << " data " << static_cast<int>(c.data)
                                    << (with_port ? " with port" : " without port"));
    TestPort port;
    TestOwner owner(with_port ? &port : nullptr);
    const tvx_start_param param = MakeTovixStartParam(EnabledConfig(), &owner);
    StdoutCapture capture(dir() + "/stdout.txt");
    // Calls the callback as the library would, with the record's callback and user_data.
    const int result = param.callback(c.event, DataOf(c.data), param.user_data);
    EXPECT_EQ(capture.Text(), c.line);
    EXPECT_EQ(result, c.result);
    // A stop request sets the flag and takes the owner's clock, kClockNow, as the stop time;
    // otherwise both keep their initial values.
    EXPECT_EQ(owner.run().stop_flag.load(), c.stop ? STROVA_STOP_REQUESTED : STROVA_RUNNING);
    EXPECT_EQ(owner.run().t_stop.load(), c.stop ? kClockNow : 0);
    EXPECT_EQ(static_cast<int>(port.asked_projects.size()), c.new_version_asks);
    for (const std::string &project : port.asked_projects) EXPECT_EQ(project, "demo");
    EXPECT_EQ(port.ready_asks, c.ready_asks);
  }

  // The error record and the notice are filled here because their fields are char arrays.
  void SetUp() override {
    error_.code = QZE_NO_CONNECTION;
    snprintf(error_.text, sizeof error_.text, "%s", "QZE_NO_CONNECTION");
    snprintf(notice_.project, sizeof notice_.project, "%s", "demo");
    snprintf(notice_.version, sizeof notice_.version, "%s", "2.0");
  }

  char text_[8] = "v 2.0";
  tvx_error_info error_{};
  tvx_new_version notice_{};
};

// Errors and plain notices print "NAME: text" or "NAME: no data". New-version and update-ready
// events go to the port and return its answer without printing. Close and the remote command and
// variable events print and also request a stop. The bare numbers do nothing and return 0.
TEST_F(TovixEventTest, EachEventPrintsAsksOrStopsAsItsRowSays) {
  const EventCase cases[] = {
      {QZ_MSG_ERROR, Data::kError, "QZ_MSG_ERROR: QZE_NO_CONNECTION\n", 0, false, 0, 0},
      {QZ_MSG_ERROR, Data::kNull, "QZ_MSG_ERROR: no data\n", 0, false, 0, 0},
      {QZ_MSG_VER_OK, Data::kText, "QZ_MSG_VER_OK: v 2.0\n", 0, false, 0, 0},
      {QZ_MSG_VER_OK, Data::kNull, "QZ_MSG_VER_OK: no data\n", 0, false, 0, 0},
      {QZ_MSG_NEW_VERSION, Data::kNotice, "", 1, false, 1, 0},  // the port's answer
      {QZ_MSG_VER_DISABLE, Data::kText, "QZ_MSG_VER_DISABLE: v 2.0\n", 0, false, 0, 0},
      {QZ_MSG_VER_DISABLE, Data::kNull, "QZ_MSG_VER_DISABLE: no data\n", 0, false, 0, 0},
      {QZ_MSG_UDP_PROGRESS, Data::kNull, "QZ_MSG_UDP_PROGRESS: no data\n", 0, false, 0, 0},
      {QZ_MSG_UDP_READY, Data::kNull, "", 0, false, 0, 1},  // the port's answer
      {QZ_MSG_TELL_CLOSE, Data::kNull, "QZ_MSG_TELL_CLOSE: no data\n", 0, true, 0, 0},
      {QZ_MSG_REMOTE_CMD, Data::kText, "QZ_MSG_REMOTE_CMD: v 2.0\n", 0, true, 0, 0},
      {QZ_MSG_REMOTE_CMD, Data::kNull, "QZ_MSG_REMOTE_CMD: no data\n", 0, true, 0, 0},
      {QZ_MSG_REMOTE_VAR, Data::kText, "QZ_MSG_REMOTE_VAR: v 2.0\n", 0, true, 0, 0},
      {QZ_MSG_REMOTE_VAR, Data::kNull, "QZ_MSG_REMOTE_VAR: no data\n", 0, true, 0, 0},
      {63, Data::kText, "", 0, false, 0, 0},
      {73, Data::kText, "", 0, false, 0, 0},
      {-1, Data::kNull, "", 0, false, 0, 0},
  };
  for (const EventCase &c : cases) Run(c, true);
}

// With no port, a new version returns 0 and a ready update returns 1, both without printing, while
// a close request still stops the program.
TEST_F(TovixEventTest, WithoutAPortANewVersionIsAcceptedAndAReadyUpdateRefused) {
  const EventCase cases[] = {
      {QZ_MSG_NEW_VERSION, Data::kNotice, "", 0, false, 0, 0},
      {QZ_MSG_UDP_READY, Data::kNull, "", 1, false, 0, 0},
      {QZ_MSG_TELL_CLOSE, Data::kNull, "QZ_MSG_TELL_CLOSE: no data\n", 0, true, 0, 0},
  };
  for (const EventCase &c : cases) Run(c, false);
}

// A null user_data gives the same answers as having no port. Close and the remote events still
// print, but there is no run state for them to stop.
TEST_F(TovixEventTest, ANullOwnerHasNoPortAndNoStopToRequest) {
  const struct {
    int event;
    void *data;
    const char *line;
    int result;
  } cases[] = {
      {QZ_MSG_NEW_VERSION, &notice_, "", 0},
      {QZ_MSG_UDP_READY, nullptr, "", 1},
      {QZ_MSG_TELL_CLOSE, nullptr, "QZ_MSG_TELL_CLOSE: no data\n", 0},
      {QZ_MSG_REMOTE_VAR, text_, "QZ_MSG_REMOTE_VAR: v 2.0\n", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.event);
    StdoutCapture capture(dir() + "/stdout.txt");
    EXPECT_EQ(OnTovixMessage(c.event, c.data, nullptr), c.result);
    EXPECT_EQ(capture.Text(), c.line);
  }
}

// The error record's text is printed up to its field's end even without a
// terminator.
TEST_F(TovixEventTest, AnErrorTextFillingItsFieldStopsAtTheField) {
  // Fills the text field with no terminating zero.
  memset(error_.text, 'x', sizeof error_.text);
  StdoutCapture capture(dir() + "/stdout.txt");
  EXPECT_EQ(OnTovixMessage(QZ_MSG_ERROR, &error_, nullptr), 0);
  EXPECT_EQ(capture.Text(), "QZ_MSG_ERROR: " + std::string(sizeof error_.text, 'x') + "\n");
}

// The library's thread stays in the callback until the user has answered.
class LatchPort : public TestPort {
 public:
  // entered tells the test that AskNewVersion is running; the call then blocks until the test sets
  // answer.
  int AskNewVersion(const tvx_new_version &notice) override {
    entered.set_value(notice.project);
    return answer.get_future().get();
  }
  std::promise<std::string> entered;
  std::promise<int> answer;
};

TEST_F(TovixEventTest, NewVersionReturnsOnlyAfterThePortAnswers) {
  LatchPort port;
  TestOwner owner(&port);
  const tvx_start_param param = MakeTovixStartParam(EnabledConfig(), &owner);
  std::future<std::string> entered = port.entered.get_future();
  std::atomic<bool> returned{false};
  int result = -1;
  // The callback runs on its own thread, standing in for the library's thread.
  std::thread library([&] {
    result = param.callback(QZ_MSG_NEW_VERSION, &notice_, param.user_data);
    returned = true;
  });
  // Waits until the port is inside the call.
  EXPECT_EQ(entered.get(), "demo");
  // The port holds its answer: the callback cannot have returned.
  EXPECT_FALSE(returned.load());
  // Releasing the answer lets the callback return it.
  port.answer.set_value(1);
  library.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(result, 1);
}

// RequestProgramStop sets the stop flag and takes the stop time from the clock cell, or from the
// system time when there is no cell.
TEST(TovixStopRequestTest, SetsTheFlagAndTheStopTime) {
  StrovaRunState run;
  StrovaTimeCell now{kClockNow};
  StrovaQuickAccess quick{};
  quick.p_run_state = &run;
  quick.p_now = &now;
  RequestProgramStop(&quick);
  EXPECT_EQ(run.stop_flag.load(), STROVA_STOP_REQUESTED);
  EXPECT_EQ(run.t_stop.load(), kClockNow);

  // Without the clock's cell: the system's time.
  StrovaRunState run2;
  quick.p_run_state = &run2;
  quick.p_now = nullptr;
  const time_t before = time(nullptr);
  RequestProgramStop(&quick);
  EXPECT_EQ(run2.stop_flag.load(), STROVA_STOP_REQUESTED);
  EXPECT_GE(run2.t_stop.load(), before);
  EXPECT_LE(run2.t_stop.load(), time(nullptr));

  // Nothing to stop: no table, or a table without a run state.
  RequestProgramStop(nullptr);
  // Neither call may crash, and there is no state left to check afterwards.
  quick.p_run_state = nullptr;
  RequestProgramStop(&quick);
}

}  // namespace
}  // namespace tovix_host_test
