// The real live update machine in the test's process: the process's root
// with the record packages, the prototype XML object, the internal database
// written through DBManager, and a machine whose clean_up calls an ending
// hook in place of ending the process. The machine records the ids it runs
// and the lines of its own log.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/text_cut.h"
#include "common/ipc_channel.h"
#include "datamodel/db_manager.h"
#include "devserver_process.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "scripted_steps.h"
#include "strova/metadata.h"
#include "strova/root.h"
#include "temp_dir.h"
#include "updater/live_updater.h"
#include "vercheck_support.h"

namespace machine_test {

class CTracedLiveUpdater : public CBizLiveUpdater {
 public:
  using CBizLiveUpdater::CBizLiveUpdater;

  void Trace(int code, int a, intptr_t b) override {
    if (code == BIZ_FA_TRACE_CALL) {
      std::lock_guard<std::mutex> hold(mutex_);
      ran_.push_back(a);
    }
    CBizLiveUpdater::Trace(code, a, b);
  }
  void OnLog(const char *text) override {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(std::move(line));
  }

  std::string RanNames() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string names;
    for (int id : ran_) {
      if (!names.empty()) names += ' ';
      names += BizFAStateName(&live_update::Desc(), id);
    }
    return names;
  }
  // True when a line of the own log holds text.
  bool Logged(const std::string &text) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string &line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string AllLines() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string all;
    for (const std::string &line : lines_) all += line + "\n";
    return all;
  }

  std::vector<int> endings;  // the exit codes clean_up handed the hook

 private:
  std::mutex mutex_;
  std::vector<int> ran_;
  std::vector<std::string> lines_;
};

// The ids every run starts with, up to a given database's host row.
inline const std::string kChainToRow =
    "biz_fa_start init_program op_true regsiter_metadata op_true get_start_param op_true "
    "chk_start_param op_true open_internal_db op_true accept_host_prg chk_run_mode";

class LiveUpdaterTest : public testsupport::TempDirTest {
 protected:
  LiveUpdaterTest() : root_(*vercheck_test::Root()) {
    InitBizFA(&root_);
    IEasyXML *raw = nullptr;
    if (NewEasyXML(&root_, &raw)) xml_.reset(raw);
  }

  std::string DbPath() const { return dir() + "/internal.qz"; }
  // A name of this test alone, for IPC objects and instance locks (the
  // machine holds its instance lock for the rest of the process).
  std::string UniqueName(const char *what) const {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    const size_t hash =
        std::hash<std::string>()(std::string(info->test_suite_name()) + "." + info->name());
    return std::string("tvx-lu-") + what + "-" + std::to_string(getpid()) + "-" +
           std::to_string(hash);
  }

  // The host's identity, the same in both records.
  template <class R>
  static void SetIdentity(R *record) {
    CopyCut(record->login, "alice");
    CopyCut(record->project, "demo");
    CopyCut(record->version, "1.0");
    CopyCut(record->iden_prog, "iden-1");
  }

  // Update-mode records that pass every check, with names of this test.
  QZUpdateStart GoodStart() const {
    QZUpdateStart start{};
    SetIdentity(&start);
    snprintf(start.ipc_srv, sizeof start.ipc_srv, "%s", UniqueName("ipc").c_str());
    start.ipc_mem_size = 0x100000;
    snprintf(start.instance_mutex, sizeof start.instance_mutex, "%s", UniqueName("inst").c_str());
    start.mode = UDP_MODE_UPDATE;
    return start;
  }
  QZHostProgram GoodHost() const {
    QZHostProgram host{};
    SetIdentity(&host);
    snprintf(host.work_dir, sizeof host.work_dir, "%s", dir().c_str());
    snprintf(host.path_host_bin, sizeof host.path_host_bin, "%s/sample_host", dir().c_str());
    snprintf(host.dir_host_bin, sizeof host.dir_host_bin, "%s/", dir().c_str());
    host.path_abs_cur_tovix_dll = dir() + "/libtovix.so";
    host.host_process_id = static_cast<uint32_t>(getpid());
    snprintf(host.host_process_name, sizeof host.host_process_name, "sample_host");
    host.sleep_sec_conn = 1;
    snprintf(host.md5_last_tovix_md5, sizeof host.md5_last_tovix_md5,
             "0123456789ABCDEF0123456789ABCDEF");
    host.ipc_timeout_sec = 1;
    // Nobody listens on port 1.
    snprintf(host.srv_kvl_address, sizeof host.srv_kvl_address, "127.0.0.1:1");
    host.url_download_frag = "http://127.0.0.1:1/frag";
    return host;
  }

  struct HostRow {
    HostPrgStatus status;
    QZUpdateStart start;
    QZHostProgram host;
  };
  // The internal database as the service library leaves it; the row ids.
  std::vector<int32_t> WriteDatabase(const std::vector<HostRow> &rows) {
    std::vector<int32_t> ids;
    DBManager db(&root_, xml_->Clone());
    EXPECT_TRUE(db.Open(false, DbPath().c_str())) << db.GetLastError();
    for (const HostRow &row : rows) {
      const int32_t id = db.AddHostProgram(static_cast<uint32_t>(getpid()), row.status);
      EXPECT_NE(id, 0);
      EXPECT_TRUE(db.AddStartParam(id, &row.start));
      EXPECT_TRUE(db.AddHostParam(id, &row.host));
      ids.push_back(id);
    }
    EXPECT_TRUE(db.Close());
    return ids;
  }

  // One statement on the database file, outside the managers.
  void ExecSql(const std::string &sql) {
    sqlite3 *handle = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &handle), SQLITE_OK);
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(handle);
  }
  // "id:status" of every host row, by id (the status as its item's name).
  std::string HostStatuses() {
    sqlite3 *handle = nullptr;
    std::string out;
    if (sqlite3_open_v2(DbPath().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(handle);
      return "unreadable";
    }
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT id, status FROM tb_host_program ORDER BY id", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        if (!out.empty()) out += ' ';
        const unsigned char *status = sqlite3_column_text(stmt, 1);
        out += std::to_string(sqlite3_column_int(stmt, 0)) + ":" +
               (status ? reinterpret_cast<const char *>(status) : "");
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return out;
  }

  std::unique_ptr<CTracedLiveUpdater> MakeMachine(std::vector<std::string> argv,
                                                  ILiveUpdateSteps *steps) {
    auto machine = std::make_unique<CTracedLiveUpdater>(&root_, xml_.get(), std::move(argv), steps);
    CTracedLiveUpdater *raw = machine.get();
    machine->SetEndingHook([raw](int code) { raw->endings.push_back(code); });
    machine->SetKvlTimeoutMs(1000);
    return machine;
  }
  std::vector<std::string> ArgvWithDb() const { return {dir() + "/QzUpdater", DbPath()}; }

  IStrovaRoot &root_;
  std::unique_ptr<IEasyXML> xml_;
  update_runner::ScriptedSteps steps_;
};

// The host's side of the notices: the service library's IPC server, answering
// each QZIpcMsg as the test says (an empty answer: no reply).
class NoticeServer {
 public:
  using Answer = std::function<std::string(const QZIpcMsg &)>;

  NoticeServer(IStrovaRoot *root, IEasyXML *xml, const std::string &name, Answer answer)
      : root_(root), xml_(xml), answer_(std::move(answer)) {
    ok_ = server_.CreateServer(name.c_str(), &NoticeServer::Handle, 0x100000, this);
    if (ok_) thread_ = std::thread([this] { server_.RunServer(); });
  }
  ~NoticeServer() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
    server_.Close();
  }
  bool ok() const { return ok_; }

  // An answer giving every notice the reply msg (0: no reply at all).
  static Answer Replying(IEasyXML *xml, int msg) {
    return [xml, msg](const QZIpcMsg &notice) -> std::string {
      if (msg == 0) return "";
      QZIpcMsg reply{};
      reply.id = notice.id;
      reply.msg = static_cast<IpcMsgId>(msg);
      CEasyKvl writer(xml);
      const char *text = writer.Encode({&md::class_of<QZIpcMsg>(), &reply});
      return text ? text : "";
    };
  }
  std::vector<QZIpcMsg> Received() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }

 private:
  static char *Handle(const char *text, int length, int *reply_length, void *user) {
    auto *self = static_cast<NoticeServer *>(user);
    std::string buffer(text, static_cast<size_t>(length));
    QZIpcMsg msg{};
    CEasyKvl reader(self->xml_);
    md::md_object rec;
    md::md_object_guard release(&rec);
    reader.Decode(&rec, self->root_, buffer.data(), length);
    if (rec.cls == &md::class_of<QZIpcMsg>() && rec.obj) msg = *static_cast<QZIpcMsg *>(rec.obj);
    {
      std::lock_guard<std::mutex> hold(self->mutex_);
      self->received_.push_back(msg);
    }
    const std::string reply = self->answer_(msg);
    if (reply.empty()) return nullptr;
    char *out = static_cast<char *>(malloc(reply.size() + 1));
    memcpy(out, reply.c_str(), reply.size() + 1);
    *reply_length = static_cast<int>(reply.size());
    return out;
  }

  IStrovaRoot *root_;
  IEasyXML *xml_;
  Answer answer_;
  CEasyIpc server_;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<QZIpcMsg> received_;
};

// Starts the stand-in in a folder of its own: the logs this process holds
// open in the test's folder are not its to write.
inline bool StartStandIn(testsupport::DevServer &server, const std::vector<std::string> &args) {
  const std::string here = std::filesystem::current_path().string();
  if (mkdir("standin", 0755) != 0 || chdir("standin") != 0) return false;
  const bool started = server.Start(args);
  return chdir(here.c_str()) == 0 && started;
}

}  // namespace machine_test
