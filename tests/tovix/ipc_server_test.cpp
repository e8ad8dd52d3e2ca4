// The service library's IPC server: the request handler run directly (ids,
// events and replies, texts that are no request, the version notice the host
// sees), then the server over a real channel with a client in this process:
// serving, stopping from outside and from inside a host callback.
#include "ipc_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "console_capture.h"
#include "md_packages/qz_updater.h"
#include "platform/shared_memory.h"
#include "service_imp_test_util.h"
#include "strova/log.h"
#include "temp_dir.h"
#include "wait.h"

namespace ipc_server_test {
namespace {

using servicetest::FromKvl;

// One module entry as the host saw it, copied out of a tvx_module_item. In the cases b_update is 0
// for modules from the record's new list and 1 for those from its update list. The defaulted
// equality lets a whole Notice be compared field by field.
struct Module {
  std::string module;
  std::string path;
  int file_size = 0;
  int b_update = 0;
  bool operator==(const Module &) const = default;
};

// A deep copy of what the host saw of a version notice.
struct Notice {
  std::string project;
  std::string version;
  // Each _null flag records whether the pointer the host got was null, kept apart from the copied
  // value so an empty list or text is told from a missing one. The defaults (all null, all empty)
  // are the expected value of the cases whose param gives a zeroed notice.
  bool modules_null = true;
  std::vector<Module> modules;
  bool feature_null = true;
  std::string feature;
  bool bind_null = true;
  // Raw bytes of version_bind, zeros included, so a vector rather than a string read up to a
  // terminator.
  std::vector<char> bind;
  bool operator==(const Notice &) const = default;
};

// Googletest prints a Notice with this when a comparison fails; it shows counts and flags, not the
// bind bytes, so kBind's zero and high byte never reach the output.
void PrintTo(const Notice &n, std::ostream *out) {
  *out << "{" << n.project << ", " << n.version << ", modules " << n.modules.size()
       << (n.modules_null ? " (null)" : "") << ", feature '" << n.feature << "'"
       << (n.feature_null ? " (null)" : "") << ", bind " << n.bind.size()
       << (n.bind_null ? " (null)" : "") << "}";
}

// One call of the host callback: its event number, whether data was null, and the notice copied
// out of data (filled only for QZ_MSG_NEW_VERSION with data).
struct Event {
  int event = 0;
  bool data_null = true;
  Notice notice;
};

// A host callback that records each event and answers as told.
struct Recorder {
  // Copies everything out of data during the call, so the test compares values, not pointers the
  // handler passed. The copy is made before the lock; only the push is guarded.
  static int Callback(int event, void *data, void *user_data) {
    auto *self = static_cast<Recorder *>(user_data);
    Event seen{event, data == nullptr, {}};
    // A version notice with null data is recorded with data_null true and a default notice.
    if (event == QZ_MSG_NEW_VERSION && data) {
      const auto *version = static_cast<const tvx_new_version *>(data);
      Notice &n = seen.notice;
      n.project = version->project;
      n.version = version->version;
      n.modules_null = version->modules == nullptr;
      for (int i = 0; i < version->module_count; ++i) {
        const tvx_module_item &item = version->modules[i];
        n.modules.push_back({item.module, item.path_in_target, item.file_size, item.b_update});
      }
      n.feature_null = version->feature_list == nullptr;
      // A null feature_list leaves feature empty; feature_null tells that apart from an empty
      // text.
      if (version->feature_list) n.feature = version->feature_list;
      n.bind_null = version->version_bind == nullptr;
      const char *bytes = static_cast<const char *>(version->version_bind);
      // The length comes from version_bind_size, so zero bytes inside the bind survive the copy.
      if (bytes) n.bind.assign(bytes, bytes + version->version_bind_size);
    }
    // In the channel tests the callback runs on the server's thread while the test thread reads
    // Events, hence the mutex.
    std::lock_guard<std::mutex> hold(self->mutex);
    self->events.push_back(seen);
    return self->answer;
  }

  // Returns a copy taken under the lock, so callers iterate without holding it.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> hold(mutex);
    return events;
  }

  std::mutex mutex;
  std::vector<Event> events;
  // What the callback returns. In the cases 0 accepts and any nonzero value (1 or -1) rejects a
  // new version, an update or closing the host.
  int answer = 0;
};

// A request as the text the handler takes: its KVL line without the final LF.
std::string KvlText(const QZIpcMsg &msg) {
  std::string line = servicetest::KvlLine(msg);
  // The check keeps an empty line empty instead of calling pop_back on it.
  if (!line.empty()) line.pop_back();  // the LF a server line ends with
  return line;
}

// The id is cast to IpcMsgId so cases can send numbers past the last id, such as 11 and 1000.
QZIpcMsg Msg(int32_t id, int32_t msg, const std::string &param = {}) {
  QZIpcMsg request{};
  request.id = id;
  request.msg = static_cast<IpcMsgId>(msg);
  request.param = param;
  return request;
}

// Serialises feature with the given xml and keeps exactly len bytes; a null result gives an empty
// string, which the handler then gets as an empty param.
std::string XmlOf(const QZVerionFeature &feature) {
  const std::unique_ptr<IEasyXML> xml = servicetest::NewXml();
  int len = 0;
  char *text = xml->ToText(&md::class_of<QZVerionFeature>(), &feature, false, &len);
  std::string out = text ? std::string(text, static_cast<size_t>(len)) : std::string();
  if (text) xml->FreeText(text);
  return out;
}

// snprintf cuts the name to the module buffer and ends it with a zero; the path is assigned whole,
// so any cutting seen by the host is the handler's (300 'p's come back as 255).
rscModule ModuleRecord(const std::string &name, const std::string &path, int file_size) {
  rscModule module{};
  snprintf(module.module, sizeof module.module, "%s", name.c_str());
  module.path_in_target = path;
  module.file_size = file_size;
  return module;
}

// The library's log, and the handler's state over it.
class IpcServerTest : public testsupport::TempDirTest {
 protected:
  // Opens a fresh log for the handler under the test's temp dir and hands it to service::SetLog;
  // SetUp stops at the ASSERT when no log could be opened.
  void SetUp() override {
    // The factory keeps a log per file stem for the process's life, so each
    // test takes a stem of its own.
    static int logs_opened = 0;
    // The static counter runs across all tests of the process, so stems go qz_dll_1, qz_dll_2 and
    // so on, never repeating.
    log_path_ = dir() + "/qz_dll_" + std::to_string(++logs_opened) + ".log";
    ILogFactory *logs = servicetest::Root()->GetLogFactory();
    IEasyLog *log = logs ? logs->OpenLog(log_path_.c_str(), 2) : nullptr;
    ASSERT_NE(log, nullptr);
    service::SetLog(log);
  }
  // Unsets the log set in SetUp before the temp dir goes.
  void TearDown() override { service::SetLog(nullptr); }

  // The lines logged that hold part (the mapped file's tail is zeros).
  size_t LogLinesWith(const std::string &part) {
    // find returns npos when the text holds no zero, and substr(0, npos) then keeps all of it.
    const std::string text = testsupport::ReadFile(log_path_);
    std::istringstream lines(text.substr(0, text.find('\0')));
    size_t n = 0;
    // Counts lines holding part anywhere; callers end their parts with "\r" so one name cannot
    // also match a longer name that starts with it.
    for (std::string line; std::getline(lines, line);) {
      if (line.find(part) != std::string::npos) ++n;
    }
    return n;
  }

  // Counts each failed check the handler reports; the int it passes is not looked at.
  CQZIpcServer::FailedCheckSink Sink() {
    return [this](int) { ++failed_checks_; };
  }

  // A handler state over the root, the test's xml, the counting sink and recorder_ as user data;
  // with with_callback false the callback is null and every request is confirmed.
  std::unique_ptr<CQZIpcServer::HandlerState> State(bool with_callback) {
    return std::make_unique<CQZIpcServer::HandlerState>(
        servicetest::Root(), xml_.get(), Sink(), with_callback ? &Recorder::Callback : nullptr,
        &recorder_);
  }

  // The handler run directly; the decoded reply, false when there is none.
  bool Handle(CQZIpcServer::HandlerState &state, const std::string &text, QZIpcMsg *reply) {
    // Starts at -1 so the test sees the handler set it, to 0 when there is no reply.
    int reply_length = -1;
    char *raw =
        CQZIpcServer::OnIpcMsg(text.data(), static_cast<int>(text.size()), &reply_length, &state);
    if (!raw) {
      EXPECT_EQ(reply_length, 0);
      return false;
    }
    // The reply is read as a C string and its length must equal reported reply_length, so it holds
    // no zero before its end.
    const std::string line(raw);
    // Released only after the copy above, through the IPC class's own free.
    CEasyIpc::FreeMessage(raw);
    EXPECT_EQ(reply_length, static_cast<int>(line.size()));
    EXPECT_TRUE(FromKvl(line, reply)) << line;
    return true;
  }

  // xml_ and recorder_ are handed by pointer to each state and server a test makes; those live in
  // the test body and end before these members.
  std::string log_path_;
  std::unique_ptr<IEasyXML> xml_ = servicetest::NewXml();
  Recorder recorder_;
  // Atomic because the sink can be called on the server's thread while the test reads it.
  std::atomic<int> failed_checks_{0};
};

// ---- Requests by id -------------------------------------------------------

struct MsgCase {
  const char *name;
  int32_t msg;
  int answer;  // the callback's
  int event;   // raised with a callback; 0: none
  const char *log_name;
  IpcMsgId reply;  // with a callback
  const char *text;
  // Whether the handler reports exactly one failed check: the cases set it for ids 8 and 9
  // (replies sent as requests) and for ids above 10.
  bool failed_check;
};

// Googletest shows the case by name only.
void PrintTo(const MsgCase &c, std::ostream *out) {
  *out << c.name;
}

class IpcMsgTest : public IpcServerTest,
                   public testing::WithParamInterface<std::tuple<MsgCase, bool>> {};

// Each case runs with and without a callback; the id is 700 plus the message, e.g. 700 for start
// and 1700 for far_above, and must come back in the reply.
TEST_P(IpcMsgTest, AnswersEachId) {
  const auto &[c, with_callback] = GetParam();
  // Set before the state is made and the request handled, so the callback returns it.
  recorder_.answer = c.answer;
  auto state = State(with_callback);
  const int32_t id = 700 + c.msg;
  QZIpcMsg reply{};
  ASSERT_TRUE(Handle(*state, KvlText(Msg(id, c.msg)), &reply));

  EXPECT_EQ(reply.id, id);
  if (with_callback) {
    EXPECT_EQ(reply.msg, c.reply);
    EXPECT_EQ(reply.param, c.text);
  } else {
    // Without a callback every request is confirmed.
    EXPECT_EQ(reply.msg, IPC_MSG_RET_CONFIRM);
    EXPECT_EQ(reply.param, "ok");
  }
  const std::vector<Event> events = recorder_.Events();
  if (with_callback && c.event) {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, c.event);
    // Only the version notice carries data.
    EXPECT_EQ(events[0].data_null, c.event != QZ_MSG_NEW_VERSION);
  } else {
    EXPECT_TRUE(events.empty());
  }
  // Exactly one or none, so a check reported twice also fails.
  EXPECT_EQ(failed_checks_.load(), c.failed_check ? 1 : 0);
  // Each id gives one "on ipc msg" line naming it, "UNKNOW" for 11 and 1000, and even those log no
  // ERROR line.
  EXPECT_EQ(LogLinesWith(std::string("\ton ipc msg: ") + c.log_name + "\r"), 1u);
  EXPECT_EQ(LogLinesWith("\tERROR\t"), 0u);
}

// Ids 0 to 10 and two beyond. Ids without an accept/reject pair are confirmed with "ok" whatever
// the answer; each accepted/rejected pair shows answer 0 confirming and nonzero rejecting with a
// fixed text.
const MsgCase kMsgCases[] = {
    {"start", 0, 1, 0, "IPC_MSG_START", IPC_MSG_RET_CONFIRM, "ok", false},
    // The answer to 65 and 68 is not used.
    {"ver_latest", 1, 1, QZ_MSG_VER_OK, "IPC_MSG_VER_LATEST", IPC_MSG_RET_CONFIRM, "ok", false},
    {"ver_chk_error", 2, 1, 0, "IPC_MSG_VER_CHK_ERROR", IPC_MSG_RET_CONFIRM, "ok", false},
    {"new_version_accepted", 3, 0, QZ_MSG_NEW_VERSION, "IPC_MSG_NEW_VERSION", IPC_MSG_RET_CONFIRM,
     "ok", false},
    {"new_version_rejected", 3, 1, QZ_MSG_NEW_VERSION, "IPC_MSG_NEW_VERSION", IPC_MSG_RET_REJECT,
     "user reject new version", false},
    {"download_notify", 4, 1, QZ_MSG_UDP_PROGRESS, "IPC_MSG_DOWNLOAD_NOTIFY", IPC_MSG_RET_CONFIRM,
     "ok", false},
    {"update_ready_accepted", 5, 0, QZ_MSG_UDP_READY, "IPC_MSG_UPDATE_READY", IPC_MSG_RET_CONFIRM,
     "ok", false},
    {"update_ready_rejected", 5, 1, QZ_MSG_UDP_READY, "IPC_MSG_UPDATE_READY", IPC_MSG_RET_REJECT,
     "user reject to update", false},
    {"close_host_accepted", 6, 0, QZ_MSG_TELL_CLOSE, "IPC_MSG_CLOSE_HOST", IPC_MSG_RET_CONFIRM,
     "ok", false},
    // Any nonzero answer rejects.
    {"close_host_rejected", 6, -1, QZ_MSG_TELL_CLOSE, "IPC_MSG_CLOSE_HOST", IPC_MSG_RET_REJECT,
     "user reject to close host program", false},
    {"udpe_log", 7, 1, 0, "IPC_MSG_UDPE_LOG", IPC_MSG_RET_CONFIRM, "ok", false},
    {"ret_confirm", 8, 1, 0, "IPC_MSG_RET_CONFIRM", IPC_MSG_RET_CONFIRM, "ok", true},
    {"ret_reject", 9, 1, 0, "IPC_MSG_RET_REJECT", IPC_MSG_RET_CONFIRM, "ok", true},
    {"stop", 10, 1, 0, "IPC_MSG_STOP", IPC_MSG_RET_CONFIRM, "ok", false},
    {"above_stop", 11, 1, 0, "UNKNOW", IPC_MSG_RET_CONFIRM, "ok", true},
    {"far_above", 1000, 1, 0, "UNKNOW", IPC_MSG_RET_CONFIRM, "ok", true},
};

// 16 cases times two gives 32 tests, named like start_callback or far_above_no_callback.
INSTANTIATE_TEST_SUITE_P(Ids, IpcMsgTest,
                         testing::Combine(testing::ValuesIn(kMsgCases), testing::Bool()),
                         [](const testing::TestParamInfo<IpcMsgTest::ParamType> &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_callback" : "_no_callback");
                         });

// ---- Texts that are no QZIpcMsg ----------------------------------------------

struct NotMsgCase {
  const char *name;
  std::string (*text)();  // made in the test: records need the root
};

void PrintTo(const NotMsgCase &c, std::ostream *out) {
  *out << c.name;
}

class NotIpcMsgTest : public IpcServerTest, public testing::WithParamInterface<NotMsgCase> {};

// A text that is no QZIpcMsg gets no reply, raises no event, reports no failed check and logs one
// ERROR line quoting the text as sent, in place of the "on ipc msg" line.
TEST_P(NotIpcMsgTest, GetsNoReplyAndOneErrorLine) {
  auto state = State(true);
  // Made once and used both as the request and inside the expected log line; for the empty case
  // that line is "unknow QzUpdater call ''".
  const std::string text = GetParam().text();
  QZIpcMsg reply{};
  EXPECT_FALSE(Handle(*state, text, &reply));
  EXPECT_TRUE(recorder_.Events().empty());
  EXPECT_EQ(failed_checks_.load(), 0);
  EXPECT_EQ(LogLinesWith("\tERROR\t"), 1u);
  EXPECT_EQ(LogLinesWith("\tERROR\tunknow QzUpdater call '" + text + "'\r"), 1u);
  EXPECT_EQ(LogLinesWith("on ipc msg"), 0u);
}

// Four texts: not KVL at all, empty, KVL naming a class that does not exist, and a valid KVL line
// of another record class.
INSTANTIATE_TEST_SUITE_P(
    Texts, NotIpcMsgTest,
    testing::Values(NotMsgCase{"garbage", [] { return std::string("not a kvl line at all"); }},
                    NotMsgCase{"empty", [] { return std::string(); }},
                    NotMsgCase{"unknown_class",
                               [] { return std::string("class=NoSuchRecord, id=1, msg=1"); }},
                    NotMsgCase{"other_class",
                               [] {
                                 // A real QZHostModMD5 line minus its LF: it decodes as KVL but is
                                 // not a QZIpcMsg.
                                 QZHostModMD5 other{};
                                 snprintf(other.module, sizeof other.module, "%s", "a.so");
                                 std::string line = servicetest::KvlLine(other);
                                 line.pop_back();
                                 return line;
                               }}),
    [](const testing::TestParamInfo<NotMsgCase> &info) { return std::string(info.param.name); });

// With a null state even a valid start request gets no reply, and the length is set to 0.
TEST_F(IpcServerTest, NoStateGivesNoReply) {
  int reply_length = -1;
  const std::string text = KvlText(Msg(1, IPC_MSG_START));
  EXPECT_EQ(
      CQZIpcServer::OnIpcMsg(text.data(), static_cast<int>(text.size()), &reply_length, nullptr),
      nullptr);
  EXPECT_EQ(reply_length, 0);
}

// ---- The version notice ------------------------------------------------------

struct NoticeCase {
  // param builds the request's param text; expected is what the host must see.
  const char *name;
  std::string (*param)();
  Notice expected;
};

void PrintTo(const NoticeCase &c, std::ostream *out) {
  *out << c.name;
}

class NewVersionTest : public IpcServerTest, public testing::WithParamInterface<NoticeCase> {};

// Every notice, parsable or not, raises QZ_MSG_NEW_VERSION with non-null data; the recorder's
// default answer 0 makes each reply a confirm.
TEST_P(NewVersionTest, HostSeesTheNotice) {
  auto state = State(true);
  QZIpcMsg reply{};
  ASSERT_TRUE(Handle(*state, KvlText(Msg(5, IPC_MSG_NEW_VERSION, GetParam().param())), &reply));
  EXPECT_EQ(reply.id, 5);
  EXPECT_EQ(reply.msg, IPC_MSG_RET_CONFIRM);
  const std::vector<Event> events = recorder_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, QZ_MSG_NEW_VERSION);
  ASSERT_FALSE(events[0].data_null);
  EXPECT_EQ(events[0].notice, GetParam().expected);
}

// snprintf cuts project and version to their buffers; the feature list is assigned whole.
QZVerionFeature Feature(const char *project, const char *version, const char *features) {
  QZVerionFeature feature{};
  snprintf(feature.project, sizeof feature.project, "%s", project);
  snprintf(feature.version, sizeof feature.version, "%s", version);
  feature.feature_list = features;
  return feature;
}

// Longer than the 255 characters of a path the host gets, per cut_to_widths.
const std::string kLongPath(300, 'p');
// 127 characters, expected back whole by cut_to_widths.
const std::string kFullModule(127, 'm');
// A zero that would end a C string copy, a high byte, a line feed and a backslash, all expected
// back byte for byte.
const std::vector<char> kBind = {'\0', 'a', '\xff', '\n', '\\'};

INSTANTIATE_TEST_SUITE_P(
    Notices, NewVersionTest,
    testing::Values(
        // New modules first, whatever the record holds first.
        NoticeCase{
            "new_then_changed",
            [] {
              // The record lists the changed c.so before the new a.so and b.so; the host gets a, b
              // (b_update 0) then c (b_update 1).
              QZVerionFeature feature = Feature("demo", "2.0", "faster start");
              feature.vec_mod_update = {ModuleRecord("c.so", "lib/c.so", 30)};
              feature.vec_mod_new = {ModuleRecord("a.so", "lib/a.so", 10),
                                     ModuleRecord("b.so", "b.so", 20)};
              return XmlOf(feature);
            },
            {"demo",
             "2.0",
             false,
             {{"a.so", "lib/a.so", 10, 0}, {"b.so", "b.so", 20, 0}, {"c.so", "lib/c.so", 30, 1}},
             false,
             "faster start",
             true,
             {}}},
        NoticeCase{"cut_to_widths",
                   [] {
                     // One changed module whose path is cut to 255 while its 127-character name is
                     // kept.
                     QZVerionFeature feature = Feature("demo", "2.0", "f");
                     feature.vec_mod_update = {ModuleRecord(kFullModule, kLongPath, 1)};
                     return XmlOf(feature);
                   },
                   {"demo",
                    "2.0",
                    false,
                    {{kFullModule, kLongPath.substr(0, 255), 1, 1}},
                    false,
                    "f",
                    true,
                    {}}},
        NoticeCase{"empty_texts_and_no_modules",
                   [] { return XmlOf(Feature("demo", "2.0", "")); },
                   {"demo", "2.0", true, {}, true, "", true, {}}},
        NoticeCase{"bind_bytes",
                   [] {
                     // As in the case before, an empty feature text and no modules reach the host
                     // as nulls; the bind alone arrives non-null.
                     QZVerionFeature feature = Feature("demo", "2.0", "");
                     feature.vec_version_bind = kBind;
                     return XmlOf(feature);
                   },
                   {"demo", "2.0", true, {}, true, "", false, kBind}},
        // A notice that does not parse still asks the host, zeroed.
        NoticeCase{"unparsable", [] { return std::string("<QZVerionFeature project=\"x"); }, {}},
        NoticeCase{"empty_param", [] { return std::string(); }, {}},
        NoticeCase{"other_class",
                   [] {
                     // Well-formed XML of another record class, which the host gets as a zeroed
                     // notice like the unparsable text.
                     const QZHostModMD5 other{};
                     const std::unique_ptr<IEasyXML> xml = servicetest::NewXml();
                     int len = 0;
                     char *text = xml->ToText(&md::class_of<QZHostModMD5>(), &other, false, &len);
                     // Read as a C string here, unlike XmlOf, which keeps len bytes.
                     std::string out(text ? text : "");
                     if (text) xml->FreeText(text);
                     return out;
                   },
                   {}}),
    [](const testing::TestParamInfo<NoticeCase> &info) { return std::string(info.param.name); });

// ---- Through the channel -----------------------------------------------------

// Test processes run side by side, so every endpoint name carries the pid.
std::string Endpoint() {
  return "ipc-srv-test-" + std::to_string(getpid());
}

// Maps the area name through plat::IpcObjectName, drops its first character and looks for that
// file under /dev/shm, where Linux shows POSIX shared memory objects.
bool AreaExists(const std::string &area) {
  struct stat st;
  const std::string file = "/dev/shm/" + plat::IpcObjectName(area.c_str()).substr(1);
  return stat(file.c_str(), &st) == 0;
}

// Whether the server's own area (client-N) exists.
bool ServerAreaExists(const std::string &name) {
  return AreaExists("client-" + name);
}

// Whether a thread of this process carries the server thread's name.
bool ServerThreadAlive() {
  // The error_code overload makes an unreadable task folder give false instead of throwing. Linux
  // thread names hold at most 15 characters, and "__Thread_IpcSrv" is exactly 15.
  std::error_code error;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "__Thread_IpcSrv") return true;
  }
  return false;
}

class IpcServerChannelTest : public IpcServerTest {
 protected:
  // The callback is not given here; each test passes its own, or none, to Create.
  std::unique_ptr<CQZIpcServer> NewServer() {
    return std::make_unique<CQZIpcServer>(servicetest::Root(), xml_.get(), Sink());
  }

  // One request over the channel; false when no reply came in time.
  static bool Exchange(CEasyIpc &client, const QZIpcMsg &request, QZIpcMsg *reply,
                       int timeout_sec = 10) {
    // Waits up to timeout_sec for the reply and copies exactly length bytes; false when nothing
    // came or the text does not decode.
    int length = 0;
    char *raw = client.Request(KvlText(request).c_str(), &length, timeout_sec);
    if (!raw) return false;
    const std::string line(raw, static_cast<size_t>(length));
    CEasyIpc::FreeMessage(raw);
    return FromKvl(line, reply);
  }

  const std::string name_ = Endpoint();
};

// With answer 1, VER_LATEST is still confirmed while CLOSE_HOST is rejected; both events arrive in
// order and Stop removes the server's area.
TEST_F(IpcServerChannelTest, ServesRequestsOfAClient) {
  std::unique_ptr<CQZIpcServer> server = NewServer();
  recorder_.answer = 1;
  // 0x100000 is 1 MiB, the same size the client uses.
  ASSERT_TRUE(server->Create(name_.c_str(), 0x100000, &Recorder::Callback, &recorder_));
  EXPECT_TRUE(server->Running());
  // Polled rather than checked once, as the thread's name is only seen through /proc.
  EXPECT_TRUE(testsupport::WaitUntil(ServerThreadAlive));
  CEasyIpc client;
  ASSERT_TRUE(client.CreateClient(name_.c_str(), 0x100000));
  QZIpcMsg reply{};
  ASSERT_TRUE(Exchange(client, Msg(7, IPC_MSG_VER_LATEST), &reply));
  EXPECT_EQ(reply.id, 7);
  EXPECT_EQ(reply.msg, IPC_MSG_RET_CONFIRM);
  EXPECT_EQ(reply.param, "ok");
  // The loop goes on after a reply.
  ASSERT_TRUE(Exchange(client, Msg(8, IPC_MSG_CLOSE_HOST), &reply));
  EXPECT_EQ(reply.id, 8);
  EXPECT_EQ(reply.msg, IPC_MSG_RET_REJECT);
  EXPECT_EQ(reply.param, "user reject to close host program");
  const std::vector<Event> events = recorder_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, QZ_MSG_VER_OK);
  EXPECT_EQ(events[1].event, QZ_MSG_TELL_CLOSE);
  server->Stop();
  EXPECT_FALSE(ServerAreaExists(name_));
}

struct CreateCase {
  const char *name;
  std::string endpoint;  // "<pid>" is replaced by the test's endpoint
  int64_t size;
  bool created;
  // Whether Create logs exactly one WARNING line.
  bool warning;
};

void PrintTo(const CreateCase &c, std::ostream *out) {
  *out << c.name;
}

class IpcServerCreateTest : public IpcServerChannelTest,
                            public testing::WithParamInterface<CreateCase> {};

// With a valid name every size creates a server; 0, -5 and 2^40 (past the 16 MiB cap) log one
// warning, while 1 MiB and exactly 16 MiB log none. An empty or 200-character name creates
// nothing, and the area check under the test's own name confirms no area was left.
TEST_P(IpcServerCreateTest, CreatesOrLeavesNothingRunning) {
  const CreateCase &c = GetParam();
  const std::string endpoint = c.endpoint == "<pid>" ? name_ : c.endpoint;
  std::unique_ptr<CQZIpcServer> server = NewServer();
  EXPECT_EQ(server->Create(endpoint.c_str(), c.size, nullptr, nullptr), c.created);
  EXPECT_EQ(server->Running(), c.created);
  EXPECT_EQ(ServerAreaExists(name_), c.created);
  EXPECT_EQ(LogLinesWith("\tWARNING\t"), c.warning ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, IpcServerCreateTest,
    testing::Values(CreateCase{"reader_view", "<pid>", 0x100000, true, false},
                    CreateCase{"cap", "<pid>", 16 * 0x100000, true, false},
                    CreateCase{"zero", "<pid>", 0, true, true},
                    CreateCase{"negative", "<pid>", -5, true, true},
                    CreateCase{"above_cap", "<pid>", int64_t{1} << 40, true, true},
                    CreateCase{"empty_name", "", 0x100000, false, false},
                    CreateCase{"name_too_long", std::string(200, 'n'), 0x100000, false, false}),
    [](const testing::TestParamInfo<CreateCase> &info) { return std::string(info.param.name); });

// A null name is refused and leaves nothing running.
TEST_F(IpcServerChannelTest, NullNameIsRefused) {
  std::unique_ptr<CQZIpcServer> server = NewServer();
  EXPECT_FALSE(server->Create(nullptr, 0x100000, nullptr, nullptr));
  EXPECT_FALSE(server->Running());
}

// A second Create on a running server returns false and makes no area for the other name; the
// first keeps serving with its own callback, as the recorded event shows.
TEST_F(IpcServerChannelTest, SecondCreateKeepsTheFirstServer) {
  std::unique_ptr<CQZIpcServer> server = NewServer();
  ASSERT_TRUE(server->Create(name_.c_str(), 0x100000, &Recorder::Callback, &recorder_));
  EXPECT_FALSE(server->Create((name_ + "-other").c_str(), 0x100000, nullptr, nullptr));
  EXPECT_FALSE(ServerAreaExists(name_ + "-other"));
  CEasyIpc client;
  ASSERT_TRUE(client.CreateClient(name_.c_str(), 0x100000));
  QZIpcMsg reply{};
  ASSERT_TRUE(Exchange(client, Msg(3, IPC_MSG_DOWNLOAD_NOTIFY), &reply));
  EXPECT_EQ(reply.id, 3);
  ASSERT_EQ(recorder_.Events().size(), 1u);
}

// Stop while the thread waits (still for the client's area, or for the next
// request), then a later request gets no reply and a new server serves again.
class IpcServerStopTest : public IpcServerChannelTest, public testing::WithParamInterface<bool> {};

// Runs with the client made before Stop (the thread waits for requests) or after it (the thread
// still waits for the client's area).
TEST_P(IpcServerStopTest, StopsPromptlyAndServesNoMore) {
  const bool client_first = GetParam();
  std::unique_ptr<CQZIpcServer> server = NewServer();
  ASSERT_TRUE(server->Create(name_.c_str(), 0x100000, nullptr, nullptr));
  CEasyIpc client;
  QZIpcMsg reply{};
  if (client_first) {
    ASSERT_TRUE(client.CreateClient(name_.c_str(), 0x100000));
    ASSERT_TRUE(Exchange(client, Msg(1, IPC_MSG_START), &reply));
  }
  // Measures Stop alone, so a thread that only ends after a long wait fails the bound.
  const auto before = std::chrono::steady_clock::now();
  server->Stop();
  // The waits are steps of a fraction of a second; the bound is generous.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_FALSE(server->Running());
  EXPECT_FALSE(ServerThreadAlive());
  EXPECT_FALSE(ServerAreaExists(name_));
  server->Stop();  // idempotent

  // A client made after Stop can still attach, but its request gets no reply.
  if (!client_first) {
    ASSERT_TRUE(client.CreateClient(name_.c_str(), 0x100000));
  }
  // A 2 s timeout keeps the failing exchange short.
  EXPECT_FALSE(Exchange(client, Msg(2, IPC_MSG_START), &reply, 2));

  // The same object makes a fresh server under the same name.
  ASSERT_TRUE(server->Create(name_.c_str(), 0x100000, nullptr, nullptr));
  CEasyIpc fresh;
  ASSERT_TRUE(fresh.CreateClient(name_.c_str(), 0x100000));
  ASSERT_TRUE(Exchange(fresh, Msg(3, IPC_MSG_STOP), &reply));
  EXPECT_EQ(reply.id, 3);
}

// Named for_requests or for_client after where the thread waits when Stop comes.
INSTANTIATE_TEST_SUITE_P(Waits, IpcServerStopTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "for_requests" : "for_client");
                         });

// A request still pending in "srv-N" when a new server starts under N (its
// requester met an earlier server that stopped before answering) is never
// answered: the host is not asked, and a fresh requester's request gets its
// own reply, not the earlier one's.
TEST_F(IpcServerChannelTest, NewServerNeverAnswersAnEarlierRequest) {
  // The server's request area for this name, written to directly as an earlier requester would
  // have.
  const std::string area = "srv-" + name_;
  CEasyIpcWriter earlier;
  ASSERT_TRUE(earlier.Create(area.c_str(), 0x100000));
  // The Post's console output is captured and dropped.
  testsupport::CaptureConsole();
  ASSERT_TRUE(earlier.Post(KvlText(Msg(2, IPC_MSG_CLOSE_HOST)).c_str(), 1));
  testsupport::CapturedConsole();
  plat::NamedSemaphore pending;
  // Opens the semaphore that goes with the area, to watch its pending count.
  ASSERT_TRUE(pending.Open(("semaphore-" + area).c_str()));

  std::unique_ptr<CQZIpcServer> server = NewServer();
  ASSERT_TRUE(server->Create(name_.c_str(), 0x100000, &Recorder::Callback, &recorder_));
  // The earlier area is either no longer reachable or its request was taken.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !AreaExists(area) || pending.Value() == 0; }));
  CEasyIpc fresh;
  ASSERT_TRUE(fresh.CreateClient(name_.c_str(), 0x100000));
  QZIpcMsg reply{};
  // The fresh request gets a reply with its own id 3, and the only event is its VER_OK: the
  // earlier CLOSE_HOST never reached the host.
  ASSERT_TRUE(Exchange(fresh, Msg(3, IPC_MSG_VER_LATEST), &reply));
  EXPECT_EQ(reply.id, 3);
  EXPECT_EQ(reply.msg, IPC_MSG_RET_CONFIRM);
  const std::vector<Event> events = recorder_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, QZ_MSG_VER_OK);
  EXPECT_EQ(pending.Value(), 1);
}

// A host callback that stops the server or destroys its owner, as a host
// calling tvx_cleanup from inside the callback does.
struct Owner {
  // Counts the event, then, on the server's own thread, either destroys the server or stops it;
  // TELL_CLOSE returns 1, so that request is rejected.
  static int Callback(int event, void *, void *user_data) {
    auto *self = static_cast<Owner *>(user_data);
    self->events.fetch_add(1);
    if (self->destroy) {
      self->server.reset();
    } else {
      self->server->Stop();
    }
    return event == QZ_MSG_TELL_CLOSE ? 1 : 0;
  }

  std::unique_ptr<CQZIpcServer> server;
  bool destroy = false;
  // Atomic because the callback writes it on the server's thread while the test thread reads it.
  std::atomic<int> events{0};
};

class IpcServerStopInCallbackTest : public IpcServerChannelTest,
                                    public testing::WithParamInterface<bool> {};

// Runs with the callback stopping the server or destroying it; either way the request in hand is
// answered and then the thread ends.
TEST_P(IpcServerStopInCallbackTest, RepliesThenEnds) {
  Owner owner;
  owner.destroy = GetParam();
  owner.server = NewServer();
  ASSERT_TRUE(owner.server->Create(name_.c_str(), 0x100000, &Owner::Callback, &owner));
  CEasyIpc client;
  ASSERT_TRUE(client.CreateClient(name_.c_str(), 0x100000));
  QZIpcMsg reply{};
  // The request in hand still gets its reply.
  ASSERT_TRUE(Exchange(client, Msg(6, IPC_MSG_CLOSE_HOST), &reply));
  EXPECT_EQ(reply.id, 6);
  EXPECT_EQ(reply.msg, IPC_MSG_RET_REJECT);
  EXPECT_EQ(owner.events.load(), 1);
  // The thread then ends and closes the channel on its own.
  EXPECT_TRUE(testsupport::WaitUntil([] { return !ServerThreadAlive(); }));
  EXPECT_FALSE(ServerAreaExists(name_));
  // Only when not destroyed: after reset the pointer is null and Running cannot be called.
  if (!owner.destroy) {
    EXPECT_FALSE(owner.server->Running());
  }
  // A later request gets no reply within 2 s and raises no second event.
  EXPECT_FALSE(Exchange(client, Msg(7, IPC_MSG_CLOSE_HOST), &reply, 2));
  EXPECT_EQ(owner.events.load(), 1);
}

// Named destroys_owner or stops_server after what the callback does.
INSTANTIATE_TEST_SUITE_P(Callbacks, IpcServerStopInCallbackTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "destroys_owner" : "stops_server");
                         });

}  // namespace
}  // namespace ipc_server_test
