/*
 * Implements the service object and the process-wide helpers it uses. Start checks and copies the
 * host's parameters, opens the database and launches a worker thread. The worker connects to the
 * server, retrying every kRetrySeconds until it gets an answer or a refusal, then refreshes the
 * updater executable, runs the registration chain and loops sending queued kvl records and pings.
 * Report calls such as SetSuggest encode a record on the caller's thread, commit it through the
 * group-commit queue writer and wake the worker. lock_ guards start_param_, conn_, updater_path_
 * and instance_name_; work_mutex_ and work_cv_ carry the wake and stop signals to the worker.
 */
#include "service_imp.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/text_cut.h"
#include "common/easy_http.h"
#include "common/guid_md5_base64.h"
#include "common/paths.h"
#include "datamodel/db_manager.h"
#include "easy_kvl.h"
#include "common/process.h"
#include "ipc_server.h"
#include "library_entry.h"
#include "common/machine_id.h"
#include "platform/thread.h"
#include "strova/easy_xml.h"
#include "strova/lock_factory.h"
#include "strova/log.h"
#include "strova/root.h"

namespace service {
namespace {

// Read and written without a mutex; while it is null, every logging helper here does nothing.
std::atomic<IEasyLog *> g_log{nullptr};

// The mutex and both folder strings below are made with new and never deleted, so they stay usable
// at unload while the library's threads may still run.
std::mutex &FolderMutex() {
  static std::mutex *const mutex = new std::mutex;
  return *mutex;
}

std::string &DatabaseFolder() {
  static std::string *const folder = new std::string;
  return *folder;
}

// Empty means the host folder is the directory of the host's executable.
std::string &HostFolderSetting() {
  static std::string *const folder = new std::string;
  return *folder;
}

}  // namespace

// Made once by the thread-safe static initialisation. When __strova_create fails, the result is
// null, and every later call returns that null without trying again.
IStrovaRoot *Root() {
  static IStrovaRoot *const root = [] {
    IStrovaRoot *made = nullptr;
    return __strova_create(&made, "strova.xml") ? made : nullptr;
  }();
  return root;
}

IEasyLog *Log() {
  return g_log.load();
}

void SetLog(IEasyLog *log) {
  g_log.store(log);
}

// dladdr on the address of this function finds the shared object that contains it, which is this
// library. The result is empty when that cannot be resolved.
std::string LibraryFile() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void *>(&LibraryFile), &info) || !info.dli_fname) return {};
  return GetFullPath(info.dli_fname);
}

// The folder is copied under the mutex and the path is built without it. With no folder set, the
// database goes under the library's own directory, in tvx/internal.qz. Start treats an empty
// result as a database error.
std::string DatabasePath() {
  std::string folder;
  {
    std::lock_guard<std::mutex> hold(FolderMutex());
    folder = DatabaseFolder();
  }
  if (folder.empty()) folder = GetFileDir(LibraryFile());
  return GetFullPath(CombinePath(folder, "tvx/internal.qz"));
}

void SetDatabaseFolder(const std::string &folder) {
  std::lock_guard<std::mutex> hold(FolderMutex());
  DatabaseFolder() = folder;
}

std::string HostFile() {
  return GetProgramFile();
}

// A folder set by the host wins over the directory of the executable.
std::string HostFolder() {
  {
    std::lock_guard<std::mutex> hold(FolderMutex());
    if (!HostFolderSetting().empty()) return GetFullPath(HostFolderSetting() + "/");
  }
  return GetFileDir(HostFile());
}

void SetHostFolder(const std::string &folder) {
  std::lock_guard<std::mutex> hold(FolderMutex());
  HostFolderSetting() = folder;
}

// Used where no database is open yet, so the failure reaches only the library's log.
void LogFailAt(int line) {
  if (IEasyLog *log = Log())
    log->WriteFormatTagged("ERROR", "fail at '%s' - %d", CQZServiceImp::kSourceName, line);
}

}  // namespace service

namespace {

// Texts from the host: null counts as empty.
const char *OrEmpty(const char *text) {
  return text ? text : "";
}

// Forces the last byte to NUL, so a fixed-size array copied raw from the host is a string even
// when the host filled every byte.
template <size_t N>
void Terminate(char (&field)[N]) {
  field[N - 1] = '\0';
}

// Only for log lines: any other value logs as "UNKNOW".
const char *RespName(int resp) {
  switch (resp) {
    case CQZServiceImp::SRV_RESP_RETRY:
      return "SRV_RESP_RETRY";
    case CQZServiceImp::SRV_RESP_OK:
      return "SRV_RESP_OK";
    case CQZServiceImp::SRV_RESP_FORBID:
      return "SRV_RESP_FORBID";
  }
  return "UNKNOW";
}

}  // namespace

// The session shares lock_, the process-wide life-cycle counter and stop_conn_ with this object.
// The queue writer's commit goes to db_. lock_registered_ records whether the factory took the
// lock, so that the destructor unregisters only then. The constructor marks the process state as
// having a live service.
CQZServiceImp::CQZServiceImp(IStrovaRoot *root, IEasyXML *xml)
    : root_(root),
      xml_(xml),
      session_(root, lock_, service::Log(), service::LifeCycle(), stop_conn_),
      queue_writer_([this](std::span<const KvlCmdText> rows) {
        // db_ is set before the worker starts and before Started() is true.
        return db_ && db_->AddKvlCmds(rows);
      }) {
  ILockFactory *locks = root_ ? root_->GetLockFactory() : nullptr;
  lock_registered_ = locks && locks->RegisterLock(lock_.Ref(), "CQZServiceImp", 5);
  session_.SetFailedCheckSink([this](const char *, int line) { FailedCheck(line); });
  session_.SetCancel(&cancel_);
  service::WithState([](service::ProcessState &state) { state.service_alive = true; });
}

// Joining from the worker itself cannot work, so in that case the thread is detached. Otherwise a
// running worker is stopped and joined before the IPC server is dropped. The worker holds a
// shared_ptr to this object, so the object normally dies on another thread only after the worker
// has ended.
CQZServiceImp::~CQZServiceImp() {
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      // The last owner let go inside the worker (a host callback cleaning
      // up): nothing touches the object after this.
      worker_.detach();
    } else {
      if (worker_running_.load()) Stop();
      worker_.join();
    }
  }
  ipc_server_.reset();
  service::WithState([](service::ProcessState &state) { state.service_alive = false; });
  if (lock_registered_) {
    if (ILockFactory *locks = root_->GetLockFactory()) locks->UnregisterLock(lock_.Key());
  }
}

// A null tag writes an untagged line. The va_list is started only once a log exists.
void CQZServiceImp::LogLine(const char *tag, const char *fmt, ...) {
  IEasyLog *log = service::Log();
  if (!log) return;
  va_list args;
  va_start(args, fmt);
  if (tag) {
    log->WriteFormatTaggedV(tag, fmt, args);
  } else {
    log->WriteFormatV(fmt, args);
  }
  va_end(args);
}

// Does nothing until Start has set db_.
void CQZServiceImp::FailedCheck(int line) {
  if (db_) db_->LogSrcError(kSourceName, line);
}

// Prefers the root's shared clock cell; falls back to time() when there is no root or no cell.
time_t CQZServiceImp::Now() {
  const StrovaTimeCell *now = root_ ? root_->GetNowCell() : nullptr;
  return now ? now->load() : time(nullptr);
}

// The whole of Start runs under lock_. Once a Start has succeeded, later calls return
// QZE_DUPLICATE_CALl. A Start that failed leaves started_ false, so the host may call it again.
int CQZServiceImp::Start(const tvx_start_param *param) {
  plat::CsGuard guard(lock_, -1);
  if (started_.load()) return QZE_DUPLICATE_CALl;
  if (!param || !param->login[0] || !param->project[0] || !param->version[0]) {
    service::LogFailAt(__LINE__);
    return QZE_INVALID_PARAMTER;
  }
  memcpy(&start_param_, param, sizeof start_param_);
  Terminate(start_param_.login);
  Terminate(start_param_.project);
  Terminate(start_param_.version);
  Terminate(start_param_.iden_prog);
  // A host that gives no program identity gets the machine id instead.
  if (!start_param_.iden_prog[0]) CopyCut(start_param_.iden_prog, MakeMachineId().c_str());

  // The DBManager works on its own clone of the library's XML object. The clone is deleted here
  // only when the DBManager could not be made.
  IEasyXML *clone = xml_ ? xml_->Clone() : nullptr;
  if (!clone) {
    service::LogFailAt(__LINE__);
    return QZE_INTERNAL_ERROR;
  }
  std::shared_ptr<DBManager> db;
  try {
    db = std::make_shared<DBManager>(root_, clone);
  } catch (const std::bad_alloc &) {
    delete clone;
    service::LogFailAt(__LINE__);
    return QZE_INTERNAL_ERROR;
  }
  db->EnableChecks(true);
  const std::string path = service::DatabasePath();
  // snprintf cuts long names to the buffer. For example, login "ann" and project "demo" give
  // "updater-ann-demo", the name IsNeedStartUpdater looks for.
  char instance[160];
  snprintf(instance, sizeof instance, "updater-%s-%s", start_param_.login, start_param_.project);
  instance_name_ = instance;
  service::WithState([&](service::ProcessState &state) {
    // Kept for the process from here on, even when this Start fails: the
    // hand-over at unload judges what it finds.
    state.db = db;
    state.database_path = path;
    state.instance_name = instance_name_;
    state.version = start_param_.version;
    // A Stop of an earlier service in this process says nothing of this one.
    state.stopped_normally = false;
  });
  if (path.empty() || !MakeFileDirs(path) || !db->Open(false, path.c_str()) ||
      !db->SetLoginInfo(start_param_.login, start_param_.project, start_param_.version,
                        start_param_.iden_prog)) {
    service::LogFailAt(__LINE__);
    return QZE_DATABASE_ERROR;
  }
  // db_ is set only after the database has opened, so report calls made before that fail with
  // QZE_DATABASE_ERROR in the queue writer's commit.
  db_ = db;
  session_.SetStartTexts(
      {start_param_.login, start_param_.project, start_param_.version, start_param_.iden_prog});

  // These flags are reset before the thread exists, so a stop left over from an earlier run cannot
  // end the new worker. worker_running_ is already true when Stop starts polling it.
  stop_.store(false);
  cancel_.Reset();
  worker_running_.store(true);
  try {
    // The lambda owns a shared_ptr to this object, so the object outlives its worker. This
    // requires the service to be owned by a shared_ptr.
    worker_ = std::thread([self = shared_from_this()] { self->Work(); });
  } catch (const std::exception &) {
    worker_running_.store(false);
    service::LogFailAt(__LINE__);
    return QZE_INTERNAL_ERROR;
  }
  started_.store(true);
  return QZE_OK;
}

// cancel_ is shared with the session and the HTTP download, so a blocking exchange ends at once.
// Notifying under work_mutex_ means a waiter between its predicate check and its wait cannot miss
// the stop.
void CQZServiceImp::RequestStop() {
  stop_.store(true);
  cancel_.Set();
  std::lock_guard<std::mutex> hold(work_mutex_);
  work_cv_.notify_all();
}

// Called on the worker itself, Stop only requests the stop, since waiting there would never end.
int CQZServiceImp::Stop() {
  // The database has a lock of its own; the object's lock is not held while
  // Stop waits, since the worker needs it to finish its step.
  if (db_) db_->WriteLogF(LOG_ERROR, "%s", "shutdown");
  RequestStop();
  if (std::this_thread::get_id() == worker_.get_id()) return QZE_OK;
  // Stop polls every 50 ms with no upper bound. After each run of about 101 polls, roughly five
  // seconds, it logs the timeout and keeps waiting.
  for (int polls = 0; worker_running_.load(); ++polls) {
    if (polls == 101) {
      if (db_) db_->WriteLogF(LOG_ERROR, "%s", "wait tovix work thread timeout");
      polls = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  service::WithState([](service::ProcessState &state) { state.stopped_normally = true; });
  return QZE_OK;
}

int CQZServiceImp::GetLastSrvError() {
  return last_srv_error_.load();
}

// Adds a database failed check for the record, on top of what PostKvlCmd already did.
template <class R>
int CQZServiceImp::Queue(R &record) {
  const int result = PostKvlCmd(&md::class_of<R>(), &record);
  if (result == QZE_DATABASE_ERROR) FailedCheck(__LINE__);
  return result;
}

namespace {

// Escaping only lengthens a text, so texts longer than the limit on their own
// are refused before anything is copied or written.
bool Oversized(std::initializer_list<size_t> lengths) {
  // Compares each length with what the limit leaves, instead of summing first, so huge lengths
  // cannot overflow. With lengths kMaxRecordBytes-10 and 20, the second exceeds the 10 left over
  // and the record is refused.
  size_t total = 0;
  for (size_t length : lengths) {
    if (length > CQZServiceImp::kMaxRecordBytes - total) return true;
    total += length;
  }
  return false;
}

size_t LengthOf(const char *text) {
  return text ? strlen(text) : 0;
}

// A text given with its length: a NUL inside it would end the field text
// that the kvl line is written from, so the bytes after it would be lost.
bool BadCountedText(const char *text, int len) {
  // A null text is accepted only with length 0; OrEmpty then makes it an empty string.
  if (len < 0 || (!text && len > 0)) return true;
  return len > 0 && memchr(text, '\0', static_cast<size_t>(len)) != nullptr;
}

}  // namespace

int CQZServiceImp::SetSuggest(const char *suggest, int len) {
  if (BadCountedText(suggest, len)) return QZE_INVALID_PARAMTER;
  // The cast is exact here, because BadCountedText has already refused negative lengths.
  if (Oversized({static_cast<size_t>(len)})) return QZE_INVALID_PARAMTER;
  kvSuggest record{};
  try {
    record.t_create = static_cast<int32_t>(Now());
    record.suggest.assign(OrEmpty(suggest), len);
  } catch (const std::bad_alloc &) {
    return QZE_INTERNAL_ERROR;
  }
  return Queue(record);
}

int CQZServiceImp::SetBugReport(const char *bug_rpt, int len) {
  if (BadCountedText(bug_rpt, len)) return QZE_INVALID_PARAMTER;
  if (Oversized({static_cast<size_t>(len)})) return QZE_INVALID_PARAMTER;
  kvBugReport record{};
  try {
    record.t_create = static_cast<int32_t>(Now());
    record.bug_rpt.assign(OrEmpty(bug_rpt), len);
  } catch (const std::bad_alloc &) {
    return QZE_INTERNAL_ERROR;
  }
  return Queue(record);
}

int CQZServiceImp::FeaturePoint(const char *feature, const char *comment) {
  if (Oversized({LengthOf(feature), LengthOf(comment)})) return QZE_INVALID_PARAMTER;
  kvFeaturePoint record{};
  record.t_happen = static_cast<int32_t>(Now());
  record.feature = OrEmpty(feature);
  record.comment = OrEmpty(comment);
  return Queue(record);
}

int CQZServiceImp::CodePoint(const char *source, int line) {
  if (Oversized({LengthOf(source)})) return QZE_INVALID_PARAMTER;
  kvCodePoint record{};
  record.t_create = static_cast<int32_t>(Now());
  record.source = OrEmpty(source);
  record.line = line;
  return Queue(record);
}

int CQZServiceImp::DebugPoint(const char *debug_info) {
  if (Oversized({LengthOf(debug_info)})) return QZE_INVALID_PARAMTER;
  kvDebugPoint record{};
  record.t_create = static_cast<int32_t>(Now());
  record.debug_info = OrEmpty(debug_info);
  return Queue(record);
}

int CQZServiceImp::RmtLog(const char *type, const char *keyword, const char *text) {
  if (Oversized({LengthOf(text)})) return QZE_INVALID_PARAMTER;
  kvRmtLog record{};
  record.t_log = static_cast<int32_t>(Now());
  // type and keyword are cut to the fixed fields by CopyCut, so only text counts toward the size
  // limit.
  CopyCut(record.type, type);
  CopyCut(record.keyword, keyword);
  record.text = OrEmpty(text);
  return Queue(record);
}

// Returns QZE_DATABASE_ERROR when there is no XML object, when encoding fails or when the commit
// fails. It returns QZE_INVALID_PARAMTER when the encoded line exceeds kMaxRecordBytes.
int CQZServiceImp::PostKvlCmd(const md::md_class *cls, const void *record) {
  int result = QZE_DATABASE_ERROR;
  std::string text;
  if (xml_) {
    // Written on the calling thread with no lock held: a large record costs
    // its own caller only.
    CEasyKvl writer(xml_);
    const char *encoded = writer.Encode({cls, const_cast<void *>(record)});
    const size_t length = encoded ? static_cast<size_t>(writer.GetTextLen()) : 0;
    if (length > kMaxRecordBytes) {
      result = QZE_INVALID_PARAMTER;
      LogLine("ERROR", "record refused: its kvl line of %zu bytes is over %zu", length,
              kMaxRecordBytes);
    } else if (encoded) {
      try {
        text.assign(encoded, length);
        result = QZE_OK;
      } catch (const std::bad_alloc &) {
      }
    }
  }
  if (result == QZE_OK) {
    // 0 until the host is registered.
    const int32_t host_row =
        service::WithState([](service::ProcessState &state) { return state.host_row_id; });
    // Blocks until the group commit that holds this row has ended; the row carries the host's
    // registration id, or 0.
    if (!queue_writer_.Append(host_row, std::move(text))) result = QZE_DATABASE_ERROR;
  }
  // A failed write wakes the worker too: it tries the queue again later.
  Wake();
  return result;
}

// Several reports made before the worker looks cost a single notify. WaitWork clears the flag when
// it reads it.
void CQZServiceImp::Wake() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(work_mutex_);
    // Already signalled, the worker has yet to look: waking it again costs
    // the host's thread and tells it nothing.
    wake = !work_signalled_;
    work_signalled_ = true;
  }
  if (wake) work_cv_.notify_all();
}

namespace {

// The session fields every client report carries.
template <class R>
bool StampReport(void *record, const md::md_class *cls, const kvTovixConnectResp &conn,
                 const tvx_start_param &start) {
  if (cls != &md::class_of<R>()) return false;
  R *report = static_cast<R *>(record);
  report->sid = conn.sid;
  report->prj_id = conn.prj_id;
  CopyCut(report->version, start.version);
  return true;
}

}  // namespace

// Stamps each record class with the fields the server expects, taken from the connect answer and
// the start parameters. An unknown class is recorded as a failed check and gives false.
bool CQZServiceImp::FillKvlHeader(const md::md_class *cls, void *record) {
  plat::CsGuard guard(lock_, -1);
  if (cls == &md::class_of<kvProgBehavior>()) {
    auto *behavior = static_cast<kvProgBehavior *>(record);
    behavior->sid = conn_.sid;
    behavior->prj_id = conn_.prj_id;
    CopyCut(behavior->version, start_param_.version);
    behavior->qz_life_cycle = service::LifeCycle().load();
    return true;
  }
  if (cls == &md::class_of<kvCoreModLog>()) {
    auto *log = static_cast<kvCoreModLog *>(record);
    log->ver_num = 1;
    CopyCut(log->ver_txt, "0.01 Build 20131106");
    log->login = conn_.login_id;
    log->prj_id = conn_.prj_id;
    log->prg_id = conn_.prg_id;
    return true;
  }
  if (cls == &md::class_of<kvPing>()) {
    static_cast<kvPing *>(record)->sid = conn_.sid;
    return true;
  }
  if (StampReport<kvSuggest>(record, cls, conn_, start_param_) ||
      StampReport<kvBugReport>(record, cls, conn_, start_param_) ||
      StampReport<kvFeaturePoint>(record, cls, conn_, start_param_) ||
      StampReport<kvCodePoint>(record, cls, conn_, start_param_) ||
      StampReport<kvDebugPoint>(record, cls, conn_, start_param_) ||
      StampReport<kvRmtLog>(record, cls, conn_, start_param_)) {
    return true;
  }
  FailedCheck(__LINE__);
  service::LogFailAt(__LINE__);
  return false;
}

// A header that cannot be filled is logged, but the record is sent anyway. meanwhile runs while
// the answer is awaited. Any answer with a class and an object counts as success; otherwise
// last_srv_error_ becomes QZE_BAD_RESPONSE. lock_ is held for the whole exchange.
bool CQZServiceImp::SendKvlCmd(const md::md_class *cls, void *record,
                               const std::function<void()> &meanwhile) {
  plat::CsGuard guard(lock_, -1);
  if (!FillKvlHeader(cls, record)) service::LogFailAt(__LINE__);
  md::md_object answer = session_.RequestServer(cls, record, meanwhile);
  md::md_object_guard release(&answer);
  if (answer.cls && answer.obj) return true;
  last_srv_error_.store(QZE_BAD_RESPONSE);
  return false;
}

// Any failure to connect or to send the request is a retry, never a refusal.
int CQZServiceImp::InitTovixConnection() {
  plat::CsGuard guard(lock_, -1);
  if (session_.ConnectKvlServer() && session_.SendConnectRequest()) return ApplyConnectResp();
  return SRV_RESP_RETRY;
}

// A nonzero error code in the answer, or stop_conn_, gives SRV_RESP_FORBID, which ends the
// worker's connect loop for good. The intervals are raised to at least 1 and 30 seconds before
// anything uses them.
int CQZServiceImp::ApplyConnectResp() {
  kvProgBehavior start{};
  std::string srv_net_kvl;
  {
    plat::CsGuard guard(lock_, -1);
    conn_ = session_.ConnectAnswer();
    last_srv_error_.store(conn_.err.code);
    if (conn_.err.code != 0 || stop_conn_.load()) return SRV_RESP_FORBID;
    if (conn_.login_id <= 0) FailedCheck(__LINE__);
    if (conn_.prj_id <= 0) FailedCheck(__LINE__);
    if (conn_.prg_id <= 0) FailedCheck(__LINE__);
    if (conn_.sleep_sec_conn < 1) conn_.sleep_sec_conn = 1;
    if (conn_.max_block_sec < 30) conn_.max_block_sec = 30;
    updater_path_ = ConfinedUpdaterPath(service::HostFolder(), conn_.path_rlt_update_exe.c_str());
    const time_t attach_time = service::WithState([&](service::ProcessState &state) {
      state.login_id = conn_.login_id;
      state.prj_id = conn_.prj_id;
      state.prg_id = conn_.prg_id;
      state.updater_path = updater_path_;
      return state.attach_time;
    });
    start.sid = conn_.sid;
    start.login_id = conn_.login_id;
    start.prj_id = conn_.prj_id;
    CopyCut(start.version, start_param_.version);
    start.prg_id = conn_.prg_id;
    start.qz_life_cycle = service::LifeCycle().load();
    // The start behavior carries the library's load time when it is known, rather than the time of
    // the connection.
    start.t_happen = static_cast<int32_t>(attach_time ? attach_time : Now());
    start.behavior = BHV_START;
    srv_net_kvl = conn_.srv_addr_kvl_updater;
  }
  // Written with the lock let go: nobody waits for these commits.
  if (PostKvlCmd(&md::class_of<kvProgBehavior>(), &start) != QZE_OK) FailedCheck(__LINE__);
  if (!db_->SetLoginIds(start.login_id, start.prj_id, start.prg_id) ||
      !db_->SetSrvNetKvl(srv_net_kvl.c_str()) || !db_->SetSrvHttpCgi("")) {
    FailedCheck(__LINE__);
  }
  return SRV_RESP_OK;
}

// Backslashes become slashes first; for example, "bin\\QzUpdater" becomes "bin/QzUpdater", joined
// to the host folder. A path that is empty falls back to kUpdaterName. A path with an empty part,
// such as "tools/" or "a//b", also falls back, and so does one that IsPathConfined rejects; both
// of these cases are logged.
std::string CQZServiceImp::ConfinedUpdaterPath(const std::string &host_folder,
                                               const char *relative_path) {
  std::string relative = OrEmpty(relative_path);
  for (char &c : relative) {
    if (c == '\\') c = '/';
  }
  if (relative.empty()) return CombinePath(host_folder, kUpdaterName);
  const bool empty_part = relative.find("//") != std::string::npos || relative.back() == '/';
  if (!empty_part && IsPathConfined(host_folder, relative)) {
    // Empty when the joined path is too long to be used.
    std::string path = CombinePath(host_folder, relative);
    if (!path.empty()) return path;
  }
  if (IEasyLog *log = service::Log()) {
    log->WriteFormatTagged("ERROR", "updater path refused: '%s'", OrEmpty(relative_path));
  }
  return CombinePath(host_folder, kUpdaterName);
}

std::string CQZServiceImp::UpdaterPath() {
  plat::CsGuard guard(lock_, -1);
  return updater_path_;
}

namespace {

// The new updater beside the old one, renamed over it only when the written
// file has the expected MD5; the old file is never written in place.
bool ReplaceUpdater(const std::string &path, const std::vector<char> &body, const char *md5) {
  // The permission bits of the old file are kept, or 0755 when there is none. The temporary file
  // is flushed, synced and closed before its hash is taken from disk. rename then replaces the old
  // file in one step. On any failure the temporary file is removed, and the old file is left as it
  // was.
  struct stat old {};
  const mode_t mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
  const std::string temp = path + ".download";
  FILE *file = fopen(temp.c_str(), "wb");
  if (!file) return false;
  bool ok = fwrite(body.data(), 1, body.size(), file) == body.size() && fflush(file) == 0 &&
            fsync(fileno(file)) == 0 && fchmod(fileno(file), mode) == 0;
  ok = fclose(file) == 0 && ok;
  char written[CEasyMD5::kTextSize] = {};
  ok = ok && CEasyMD5::HashFile(temp, written) && strcmp(written, md5) == 0 &&
       rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace

// Returns true when the server does not allow the update, when the file already has the server's
// MD5, or when the server names no MD5. False comes only from a failed download or a body with the
// wrong MD5, and the worker then retries after kRetrySeconds. A failed replacement is logged and
// still returns true.
bool CQZServiceImp::CheckAndUpdateQzUpdaterExe() {
  std::string path;
  std::string md5;
  std::string url;
  {
    plat::CsGuard guard(lock_, -1);
    if (!(conn_.allow_mode & ALLOW_UDP_UPDATE_EXE)) return true;
    path = updater_path_;
    md5 = conn_.md5_update_exe;
    url = conn_.url_file_update_exe;
  }
  char current[CEasyMD5::kTextSize] = {};
  // A missing updater file fails HashFile and so leads to a download.
  if (CEasyMD5::HashFile(path, current) && md5 == current) {
    LogLine(nullptr, "%s", "the QzUpdater is last version");
    return true;
  }
  if (md5.empty()) {
    LogLine(nullptr, "%s", "the server doesn't have QzUpdater, the md5 is empty");
    return true;
  }
  LogLine(nullptr, "new QzUpdater is release, trying to download, new md5 '%s'...", md5.c_str());
  std::vector<char> body;
  CEasyHttp http(root_);
  // A stop ends the download at once; a peer sending without end is cut off.
  http.SetCancel(&cancel_);
  http.SetMaxBodySize(kMaxUpdaterBytes);
  if (!http.Get(url.c_str(), body) || body.empty()) {
    LogLine("WARNING", "fail to download QzUpdater from url: %s", url.c_str());
    return false;
  }
  if (!CEasyMD5::Check(body.data(), static_cast<int64_t>(body.size()), md5.c_str())) {
    LogLine("ERROR", "QzUpdater md5 mismatch from url: %s", url.c_str());
    return false;
  }
  if (ReplaceUpdater(path, body, md5.c_str())) {
    LogLine(nullptr, "%s", "succeed to download and replace QzUpdater");
  } else {
    LogLine("WARNING", "%s", "fail to replace QzUpdater file");
  }
  return true;
}

bool CQZServiceImp::IsSrvAllowUpdate() {
  plat::CsGuard guard(lock_, -1);
  return (conn_.allow_mode & ALLOW_UDP_HOST_PROGRAM) != 0;
}

// The row id links the two parameter records to this process's attach row; 0 means the row could
// not be added. Copies go into the process state so that the hand-over at unload can use them
// without this object.
bool CQZServiceImp::RegisterHostProgram() {
  const int32_t id = db_->AddHostProgram(static_cast<uint32_t>(getpid()), ST_PRG_ATTACH);
  if (id == 0) return false;
  QZUpdateStart start{};
  QZHostProgram host{};
  {
    plat::CsGuard guard(lock_, -1);
    CopyCut(start.login, start_param_.login);
    CopyCut(start.project, start_param_.project);
    CopyCut(start.version, start_param_.version);
    CopyCut(start.iden_prog, start_param_.iden_prog);
    CopyCut(start.ipc_srv, conn_.ipc_tovix_srv);
    start.ipc_mem_size = conn_.ipc_mem_size;
    CopyCut(start.instance_mutex, instance_name_.c_str());
    start.mode = UDP_MODE_UPDATE;
    FillHostProgram(&host);
  }
  service::WithState([&](service::ProcessState &state) {
    state.host_row_id = id;
    state.update_start = start;
    state.host_program = host;
  });
  // Both writes count: the updater needs both records.
  const bool start_written = db_->AddStartParam(id, &start);
  return db_->AddHostParam(id, &host) && start_written;
}

// A failed getcwd leaves the work folder empty. The IPC timeout is raised to at least 30 seconds.
void CQZServiceImp::FillHostProgram(QZHostProgram *host) {
  plat::CsGuard guard(lock_, -1);
  CopyCut(host->login, start_param_.login);
  CopyCut(host->project, start_param_.project);
  CopyCut(host->version, start_param_.version);
  CopyCut(host->iden_prog, start_param_.iden_prog);
  host->tovix_ver_num = 1;
  char work_dir[sizeof host->work_dir] = {};
  if (!getcwd(work_dir, sizeof work_dir)) work_dir[0] = '\0';
  CopyCut(host->work_dir, work_dir);
  const std::string host_file = service::HostFile();
  CopyCut(host->path_host_bin, host_file.c_str());
  CopyCut(host->dir_host_bin, service::HostFolder().c_str());
  host->path_abs_cur_tovix_dll = service::LibraryFile();
  host->host_process_id = static_cast<uint32_t>(getpid());
  CopyCut(host->host_process_name, GetFileName(host_file.c_str()).c_str());
  host->sleep_sec_conn = conn_.sleep_sec_conn;
  host->max_block_sec = conn_.max_block_sec;
  CopyCut(host->md5_last_tovix_md5, conn_.md5_tovix_dll);
  CopyCut(host->srv_kvl_address, conn_.srv_addr_kvl_updater);
  host->url_download_frag = conn_.url_download_frag;
  host->url_file_tovix_dll = conn_.url_file_tovix_dll;
  host->path_rlt_new_tovix_dll = conn_.path_rlt_tovix_dll;
  host->hist_md5_tovix_dll = conn_.hist_md5_tovix_dll;
  host->hist_md5_update_exe = conn_.hist_md5_update_exe;
  host->ipc_timeout_sec = conn_.ipc_timeout_sec < 30 ? 30 : conn_.ipc_timeout_sec;
  host->b_allow_udp_tovix_dll = (conn_.allow_mode & ALLOW_UDP_TOVIX_DLL) != 0;
}

// When an updater instance for this login and project already holds its mutex, the chain ends
// here, with no IPC server and no second updater.
bool CQZServiceImp::IsNeedStartUpdater() {
  plat::CsGuard guard(lock_, -1);
  return !IsMutexExist(instance_name_.c_str());
}

// The settings are copied under the lock and the server is built without it. The error sink holds
// its own shared_ptr to the database, so it stays valid for as long as the server keeps it.
bool CQZServiceImp::CreateIpcSrv() {
  std::string name;
  int64_t size = 0;
  tvx_host_callback callback = nullptr;
  void *user_data = nullptr;
  {
    plat::CsGuard guard(lock_, -1);
    name = conn_.ipc_tovix_srv;
    size = conn_.ipc_mem_size;
    callback = start_param_.callback;
    user_data = start_param_.user_data;
  }
  std::unique_ptr<CQZIpcServer> server;
  try {
    server = std::make_unique<CQZIpcServer>(
        root_, xml_, [db = db_](int line) { db->LogSrcError(kSourceName, line); });
  } catch (const std::bad_alloc &) {
  }
  if (!server || !server->Create(name.c_str(), size, callback, user_data)) {
    FailedCheck(__LINE__);
    service::LogFailAt(__LINE__);
    return false;
  }
  ipc_server_ = std::move(server);
  return true;
}

// The updater gets the database path as its argument, so it reads the records this process
// registered.
bool CQZServiceImp::StartQzUpdater() {
  const std::string database =
      service::WithState([](service::ProcessState &state) { return state.database_path; });
  // The host's streams are the host's (see the library entry's start).
  return StartProcess(UpdaterPath().c_str(), database.c_str(), nullptr, plat::StdStreams::kNull);
}

// The steps run in this order, and the first false result ends the chain. A stop is checked before
// each step. fails only chooses whether a false result is logged as ERROR.
void CQZServiceImp::RunChain() {
  struct Step {
    const char *name;
    bool (CQZServiceImp::*run)();
    // A false result is a failure (logged as ERROR), not an answer.
    bool fails;
  };
  static constexpr Step kSteps[] = {
      {"IsSrvAllowUpdate", &CQZServiceImp::IsSrvAllowUpdate, false},
      {"RegisterHostProgram", &CQZServiceImp::RegisterHostProgram, true},
      {"IsNeedStartUpdater", &CQZServiceImp::IsNeedStartUpdater, false},
      {"CreateIpcSrv", &CQZServiceImp::CreateIpcSrv, true},
      {"StartQzUpdater", &CQZServiceImp::StartQzUpdater, true},
  };
  for (const Step &step : kSteps) {
    if (Stopping()) return;
    LogLine(nullptr, "->%s...", step.name);
    const bool ok = (this->*step.run)();
    LogLine(ok || !step.fails ? nullptr : "ERROR", "%s = %s", step.name, ok ? "true" : "false");
    if (!ok) return;
  }
}

// Waits in 50 ms rounds; for example, n = 5 gives 100 rounds. The predicate checks only the stop,
// so Wake's notifications do not shorten a round. The result is false when a stop came.
bool CQZServiceImp::WaitSeconds(int n) {
  for (int round = 0; round < n * 1000 / 50; ++round) {
    if (Stopping()) return false;
    std::unique_lock<std::mutex> hold(work_mutex_);
    work_cv_.wait_for(hold, std::chrono::milliseconds(50), [this] { return Stopping(); });
  }
  return !Stopping();
}

// Returns whether work was signalled and clears the signal. A timeout, or a stop without a signal,
// gives false.
bool CQZServiceImp::WaitWork(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(work_mutex_);
  work_cv_.wait_for(hold, limit, [this] { return work_signalled_ || Stopping(); });
  const bool signalled = work_signalled_;
  work_signalled_ = false;
  return signalled;
}

// There are three phases: connect, refresh the updater, then the chain and the send loop. A
// refusal or a stop skips the later phases. worker_running_ is cleared last, because Stop polls
// it.
void CQZServiceImp::Work() {
  LogLine(nullptr, "%s", "thread -> __Thread_TovixWork  start...");
  bool connected = false;
  while (!Stopping() && !connected) {
    LogLine(nullptr, "%s", "->InitTovixConnection...");
    const int resp = InitTovixConnection();
    LogLine(nullptr, "InitTovixConnection = %s", RespName(resp));
    if (resp == SRV_RESP_OK) {
      connected = true;
    } else if (resp == SRV_RESP_FORBID) {
      // The host's callback runs on this worker thread with the server's error code and its text.
      if (start_param_.callback) {
        tvx_error_info info{};
        info.code = GetLastSrvError();
        snprintf(info.text, sizeof info.text, "%s", tvx_err_code_to_text(info.code));
        start_param_.callback(QZ_MSG_ERROR, &info, start_param_.user_data);
      }
      break;
    } else {
      WaitSeconds(kRetrySeconds);
    }
  }
  while (connected && !Stopping()) {
    LogLine(nullptr, "%s", "->CheckAndUpdateQzUpdaterExe...");
    if (CheckAndUpdateQzUpdaterExe()) {
      LogLine(nullptr, "%s", "CheckAndUpdateQzUpdaterExe = true");
      break;
    }
    LogLine(nullptr, "%s", "CheckAndUpdateQzUpdaterExe = false");
    WaitSeconds(kRetrySeconds);
  }
  // A stop requested meanwhile must not create an IPC server or start the
  // updater.
  if (connected && !Stopping()) {
    LogLine(nullptr, "the QzUpdater.exe '%s'", UpdaterPath().c_str());
    RunChain();
    LogLine(nullptr, "%s", "process goto send kvl cmd from db");
    SendLoop();
  }
  LogLine(nullptr, "%s", "thread -> __Thread_TovixWork  end");
  worker_running_.store(false);
}

// Takes, sends and deletes rows until the queue is empty, a send fails or a stop comes. It returns
// false only after a failed send, or when the queue is empty but writes are still unsettled, and
// the caller then waits the retry pause. A stop returns true.
bool CQZServiceImp::DrainQueue() {
  md::md_object record;
  md::md_object_guard release(&record);
  int64_t row = 0;
  KvlTake take = db_->TakeNextKvlCmd(&record, &row);
  while (take == KvlTake::kTaken) {
    if (Stopping()) {
      // Taken when the stop came: it goes back to the queue.
      db_->ResetKvlCmd(row);
      return true;
    }
    // The delete of the row answered before is written while this row's
    // answer is awaited: a crash sends again at most these two.
    const bool sent = SendKvlCmd(record.cls, record.obj, [this] { db_->SettleKvlCmds(); });
    record.Release();
    if (!sent) {
      // Counted against the row only when its own exchange failed on a made
      // connection; a server that cannot be reached or a stop says nothing
      // of the row. A reset that cannot be written is settled by the
      // queue's next write.
      const bool own_failure =
          !Stopping() && session_.LastOutcome() != CKvlSession::Outcome::kNoConnection;
      db_->ResetKvlCmd(row, own_failure);
      return false;
    }
    // The sent row goes and the next is taken; a row read ahead is handed out
    // at once, the delete then waiting for the next exchange.
    bool deleted = false;
    take = db_->DeleteAndTakeNextKvlCmd(row, &deleted, &record, &row);
    // At unload the ended queue writes nothing more: no failed check then.
    if (!deleted && !Stopping()) FailedCheck(__LINE__);
  }
  // A write that failed (the disk full, the file held) is tried again after
  // the pause, without waiting for a new report.
  return take == KvlTake::kEmpty && !db_->HasUnsettledKvlCmds();
}

// The loop drains when signalled. On a timeout with no signal, it sends a ping once more than
// ping_period_sec has passed since the last one. While a retry is pending, only the retry time
// decides when to drain.
void CQZServiceImp::SendLoop() {
  time_t last_ping = Now();
  using Clock = std::chrono::steady_clock;
  // After a failed send the queue waits for the retry pause, however many
  // records come meanwhile; then it is drained without a new signal.
  bool retry_pending = false;
  Clock::time_point retry_at{};
  while (!Stopping()) {
    bool drain = WaitWork(kWorkWait);
    // Signals that arrive during the retry pause do not bring the drain forward; the pause is
    // kept.
    if (retry_pending) drain = Clock::now() >= retry_at;
    if (drain) {
      retry_pending = !DrainQueue();
      if (retry_pending) retry_at = Clock::now() + std::chrono::seconds(kRetrySeconds);
      continue;
    }
    const time_t now = Now();
    // Pings are checked only on rounds that did not drain, so a steady stream of reports can delay
    // them.
    if (now - last_ping > conn_.ping_period_sec) {
      kvPing ping{};
      ping.idx = 0;
      ping.client_time = static_cast<int32_t>(now);
      SendKvlCmd(&md::class_of<kvPing>(), &ping);
      last_ping = now;
    }
  }
}
