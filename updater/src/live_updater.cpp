// The live update machine's handlers. The update mode's checks, the version
// check and the notices are thin wrappers over version_check.h: they turn its
// results into the machine's ids, keep the last error and write the logs.
#include "updater/live_updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#include "common/easy_http.h"
#include "common/easy_socket.h"
#include "common/xml_envelope.h"
#include "common/paths.h"
#include "common/process.h"
#include "datamodel/db_manager.h"
#include "easy_kvl.h"
#include "md_packages/qz_service_dll.h"
#include "strova/easy_xml.h"
#include "strova/log.h"
#include "strova/metadata.h"
#include "strova/root.h"
#include "tovix.h"
#include "updater/host_replace.h"
#include "updater/version_check.h"

namespace live_update {
namespace {

// Published for code outside the machine through ProgramDatabase(). OnOpenInternalDb stores it
// only after the database opened. The destructor and CloseResources clear it by compare-exchange,
// so they empty it only while it still points at this machine's database.
std::atomic<DBManager *> g_program_db{nullptr};

// The command line as the service library writes it: every token quoted by
// BuildCommandLine's rule, one blank between them; empty without tokens.
std::string JoinCommandLine(const std::vector<std::string> &argv) {
  // Example: argv {"prog", "db"} gives the two tokens, each run through BuildCommandLine, joined
  // as "<prog> <db>".
  std::string line;
  for (const std::string &arg : argv) {
    // The blank goes in only before the second and later tokens, so the line has no leading or
    // trailing blank. An empty argv gives "", which OnGetStartParam reports as an empty command
    // line.
    if (!line.empty()) line += ' ';
    line += BuildCommandLine(arg.c_str(), nullptr);
  }
  return line;
}

// The kvl text read into *out; false when it does not parse or names another
// class.
template <class R>
bool DecodeKvl(IStrovaRoot *root, IEasyXML *prototype, const std::string &text, R *out) {
  // An empty text fails before the reader runs, so Decode is never given a zero-length buffer.
  if (text.empty()) return false;
  // The copy leaves the caller's const text untouched while the reader works inside the buffer.
  std::string buffer = text;  // read in place, one byte past the text
  CEasyKvl reader(prototype);
  md::md_object rec;
  // The guard frees the decoded object when the function returns, so the record must be copied
  // into *out before then, as the next lines do.
  md::md_object_guard release(&rec);
  reader.Decode(&rec, root, buffer.data(), static_cast<int>(buffer.size()));
  // The class is matched by comparing the md_class pointer with class_of<R>(). A text that decodes
  // into another class is refused even though it parsed.
  if (rec.cls != &md::class_of<R>() || !rec.obj) return false;
  *out = *static_cast<const R *>(rec.obj);
  return true;
}

}  // namespace

// Null before OnOpenInternalDb succeeds, and again after CloseResources or the destructor has
// unpublished the database.
DBManager *ProgramDatabase() {
  return g_program_db.load();
}

// Entry i of the table serves node id i + 1.
const BizFAHandler *Handlers() {
  return CBizLiveUpdater::kHandlerTable;
}

}  // namespace live_update

using namespace live_update;

CBizLiveUpdater::CBizLiveUpdater(IStrovaRoot *root, IEasyXML *prototype,
                                 std::vector<std::string> argv, ILiveUpdateSteps *steps)
    : CBizFASaveAct(kClassName, &live_update::Desc(), kLogMode),
      fa_(&live_update::Desc(), kHandlerTable, MachineLock()),
      root_(root),
      prototype_(prototype),
      argv_(std::move(argv)),
      steps_(steps),
      tovix_dll_info_("TovixDllInfo", prototype, root) {
  // CLOCK_REALTIME is the clock that file modification times use. This lets the run's start be
  // compared with st_mtim when earlier temporaries are swept.
  clock_gettime(CLOCK_REALTIME, &start_time_);
  // Ties the automaton built in the init list to this object, so the handlers in kHandlerTable run
  // against it.
  fa_.SetOwner(this);
  // Both log paths are set before the first LogInfo, so the start lines below reach the files.
  SetLogPath(kOwnLogPath);
  SetErrLogPath(kErrorLogPath);
  const std::string self = GetProgramFile();
  char cwd[1024] = {};
  // A failed getcwd logs an empty work directory rather than stopping the start.
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  LogInfo("%s start...", kVersionText);
  LogInfo("qzupdater binary: %s", self.c_str());
  LogInfo("work directory:  %s", cwd);
}

CBizLiveUpdater::~CBizLiveUpdater() {
  // A machine that never reached clean_up still lets go of the database.
  if (db_) {
    DBManager *expected = db_.get();
    // Clears the global only if it still holds this database, leaving any other pointer stored
    // there alone.
    g_program_db.compare_exchange_strong(expected, nullptr);
    // Closed here, then freed by db_'s unique_ptr as the object's members are destroyed.
    db_->Close();
  }
}

// The object must come from new. After this returns the caller must not touch it.
int CBizLiveUpdater::Destroy() {
  delete this;
  return 0;
}

// No business message is handled here: every one is reported as not taken.
bool CBizLiveUpdater::OnBizMsg(IBizFAMachine *, int, void *, int) {
  return false;
}

IBizFAAutomaton *CBizLiveUpdater::GetAutomaton() {
  return &fa_;
}

// A null file name is logged as empty text.
void CBizLiveUpdater::LogFailAt(const char *file, int line) {
  LogInfo("fail at '%s' - %d", file ? file : "", line);
}

// Passing a null cancel means nothing can cut the exchange short; only kvl_timeout_ms_ bounds it.
// RequestKvlOnce itself returns empty when that timeout is below 1.
md::md_object CBizLiveUpdater::RequestKvl(const md::md_class *cls, const void *record) {
  md::md_object answer =
      updater::RequestKvlOnce(root_, host_.srv_kvl_address, cls, record, kvl_timeout_ms_, nullptr);
  // An answer missing either its class or its object is released first, so a half-filled result
  // never leaks to the caller.
  if (!answer.cls || !answer.obj) {
    answer.Release();
    LIVE_UPDATER_FAIL_AT(*this);
    return {};
  }
  return answer;
}

md::md_object CBizLiveUpdater::PostXmlRequest(const char *command, const char *url,
                                              const md::md_class *cls, const void *record) {
  CEasyHttp http(root_);
  // Caps the reply body the envelope exchange will accept.
  http.SetMaxBodySize(kMaxEnvelopeAnswer);
  XmlEnvelopeStep step = XmlEnvelopeStep::kNone;
  // Without a prototype nothing is sent and step stays kNone, which the failure log then names.
  md::md_object answer = prototype_
                             ? PostXmlEnvelope(*prototype_, http, command, url, cls, record, &step)
                             : md::md_object{};
  if (!answer.cls || !answer.obj) {
    answer.Release();
    LogInfo("request '%s' to '%s' failed: %s", command ? command : "", url ? url : "",
            XmlEnvelopeStepName(step));
    LIVE_UPDATER_FAIL_AT(*this);
    return {};
  }
  return answer;
}

void CBizLiveUpdater::SleepRetryPause() {
  // Zero or negative settings mean no pause. The int64 product keeps large values from
  // overflowing: 3 seconds becomes 3000 ms.
  const int seconds = host_.sleep_sec_conn > 0 ? host_.sleep_sec_conn : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t{seconds} * 1000));
}

// Teardown order: the IPC channel, the framework's logs, then the database, then sockets, and the
// updater's own log last.
void CBizLiveUpdater::CloseResources() {
  ipc_.Close();
  if (ILogFactory *logs = root_ ? root_->GetLogFactory() : nullptr) logs->CloseAll();
  if (db_) {
    db_->Close();
    // The global is unpublished before reset frees the manager, so ProgramDatabase never hands out
    // a freed pointer.
    DBManager *expected = db_.get();
    g_program_db.compare_exchange_strong(expected, nullptr);
    db_.reset();
  }
  // Matches CEasySocket::Startup in OnInitProgram.
  CEasySocket::Cleanup();
  CloseOwnLog();
}

// ---- Handlers of a fixed result and of the steps -------------------------------

template <int Id>
int CBizLiveUpdater::Fixed(intptr_t) {
  // The node's result depends only on its id, through FixedResult.
  return FixedResult(Id);
}

template <int Id>
int CBizLiveUpdater::Step(intptr_t) {
  // Looks up the step by node id and calls its member pointer on steps_, with this machine as the
  // argument. A missing steps object or unknown id returns -1, not op_false.
  const LiveUpdateStep *step = FindLiveUpdateStep(Id);
  if (!steps_ || !step) {
    LIVE_UPDATER_FAIL_AT(*this);
    return -1;
  }
  return (steps_->*(step->op))(*this);
}

// ---- The start chain ------------------------------------------------------------

int CBizLiveUpdater::OnInitProgram(intptr_t) {
  return CEasySocket::Startup() ? op_true : op_false;
}

int CBizLiveUpdater::OnRegisterMetadata(intptr_t) {
  IMetaDataManager *metadata = root_ ? root_->GetMetaDataManager() : nullptr;
  if (!metadata) {
    LIVE_UPDATER_FAIL_AT(*this);
    return op_false;
  }
  // One already registered under its name counts, as in the service library.
  for (const md::md_package *package : {&qz_updater::package(), &qz_service_dll::package(),
                                        &qz_protocol::package(), &qz_internal_msg::package()}) {
    // Skipped only when the lookup returns this very package object. Otherwise RegisterPackage is
    // tried, and its failure ends the chain with op_false.
    if (metadata->FindPackage(package->name) != package && !metadata->RegisterPackage(package)) {
      LIVE_UPDATER_FAIL_AT(*this);
      return op_false;
    }
  }
  return op_true;
}

int CBizLiveUpdater::OnGetStartParam(intptr_t) {
  // The joined line is used only for the log and the emptiness test. The database path is taken
  // raw from argv_ below.
  const std::string line = JoinCommandLine(argv_);
  LogInfo("start param: %s", line.empty() ? "none" : line.c_str());
  LogInfo("qzupdater bin mode: release");
  if (line.empty()) {
    LogError("command line is empty");
    return op_false;
  }
  // argv[1] as the process got it: a path holding a quote splits no worse.
  if (argv_.size() < 2 || argv_[1].empty()) {
    // Reached when only the program name was given, or the first argument is empty.
    LogError("parse commmand line err, cmd = %s", line.c_str());
    return op_false;
  }
  db_path_ = argv_[1];
  LogInfo("internal db: %s", db_path_.c_str());
  return op_true;
}

int CBizLiveUpdater::OnChkStartParam(intptr_t) {
  struct stat st {};
  // The path only has to exist; stat accepts any kind of entry, and the open step judges it
  // further.
  if (db_path_.empty() || stat(db_path_.c_str(), &st) != 0) {
    LIVE_UPDATER_FAIL_AT(*this);
    return op_false;
  }
  return op_true;
}

int CBizLiveUpdater::OnOpenInternalDb(intptr_t) {
  printf("try to open db '%s'...\n", db_path_.c_str());
  // The manager gets its own clone of the prototype. Ownership passes with release() only after
  // construction succeeds; otherwise the unique_ptr frees the clone.
  std::unique_ptr<IEasyXML> clone(prototype_ ? prototype_->Clone() : nullptr);
  if (!clone) {
    LIVE_UPDATER_FAIL_AT(*this);
    return op_false;
  }
  std::unique_ptr<DBManager> db;
  try {
    db = std::make_unique<DBManager>(root_, clone.get());
    clone.release();  // the manager owns it now
  } catch (const std::bad_alloc &) {
    LIVE_UPDATER_FAIL_AT(*this);
    return op_false;
  }
  // The service library owns the schema: no check here.
  if (!db->Open(true, db_path_.c_str())) {
    const char *error = db->GetLastError();
    LogError("fail to open internal db '%s': %s", db_path_.c_str(), error ? error : "");
    LIVE_UPDATER_FAIL_AT(*this);
    return op_false;
  }
  // db_ takes the manager only after Open succeeds. On failure the local unique_ptr frees it at
  // return.
  db_ = std::move(db);
  // A failed purge is logged as a fault, but the open still counts as a success.
  if (!db_->PurgeHostPrograms()) LIVE_UPDATER_FAIL_AT(*this);
  g_program_db.store(db_.get());
  return op_true;
}

int CBizLiveUpdater::OnAcceptHostPrg(intptr_t) {
  tb_host_program row{};
  // A detached host program is taken only when no attached one is waiting.
  const bool taken =
      db_ && (db_->AcceptAttachedHostProgram(&row) || db_->AcceptDetachedHostProgram(&row));
  if (!taken) {
    LogError("no host program waits in the internal db");
    // Even with no row, the chain goes on to the run-mode check with start_ as it stood.
    return chk_run_mode;
  }
  // A start record that does not decode is reset and logged, yet the chain continues. OnChkRunMode
  // and the later checks then see a default-built record.
  if (!DecodeKvl(root_, prototype_, row.start_param, &start_)) {
    start_ = QZUpdateStart{};
    LIVE_UPDATER_FAIL_AT(*this);
  }
  if (!DecodeKvl(root_, prototype_, row.host_param, &host_)) {
    host_ = QZHostProgram{};
    LIVE_UPDATER_FAIL_AT(*this);
  }
  return chk_run_mode;
}

int CBizLiveUpdater::OnChkRunMode(intptr_t) {
  // Any mode other than update or post-message, including a value left from a failed decode, ends
  // on mode_error.
  switch (start_.mode) {
    case UDP_MODE_UPDATE:
      return mode_update;
    case UDP_MODE_POST_MSG:
      return mode_post_msg;
    default:
      LogError("unknown run mode %d", static_cast<int>(start_.mode));
      return mode_error;
  }
}

// ---- Update mode: the checks ---------------------------------------------------

int CBizLiveUpdater::OnChkStartParamUdp(intptr_t) {
  if (updater::CheckUpdateStart(start_)) return op_true;
  LogError("bad start param of update mode");
  return op_false;
}

int CBizLiveUpdater::OnRunOneInstance(intptr_t) {
  if (CheckSingleInstance(start_.instance_mutex, nullptr)) return op_true;
  LogInfo("another qzupdater works for '%s'", start_.instance_mutex);
  return op_false;
}

int CBizLiveUpdater::OnCreateIpModules(intptr_t) {
  // The size comes from the server: the channel takes what it allows.
  const size_t size = CEasyIpcWriter::AreaSize(start_.ipc_mem_size);
  // Logged when AreaSize adjusted the server's figure. The channel is then created with the
  // adjusted size, not the requested one.
  if (static_cast<int64_t>(size) != start_.ipc_mem_size) {
    LogInfo("ipc_mem_size %d taken as %zu", static_cast<int>(start_.ipc_mem_size), size);
  }
  if (ipc_.CreateClient(start_.ipc_srv, static_cast<int64_t>(size))) return op_true;
  LIVE_UPDATER_FAIL_AT(*this);
  return op_false;
}

int CBizLiveUpdater::OnChkHostParma(intptr_t) {
  if (updater::CheckHostRecord(start_, host_)) return op_true;
  LogError("bad host param");
  return op_false;
}

int CBizLiveUpdater::OnLoadHostMd5Xml(intptr_t) {
  // Both lists start equal. UpdateLocal changes only new_host_modules_, while old_host_modules_
  // keeps the state before the update for SaveOldHostMd5Xml to write back.
  const std::string path = updater::HostModulesPath(host_.dir_host_bin);
  printf("load host md5 file: %s\n", path.c_str());
  new_host_modules_ = updater::LoadHostModules(root_, path);
  old_host_modules_ = new_host_modules_;
  return op_true;
}

// ---- The version check ---------------------------------------------------------

int CBizLiveUpdater::OnCheckPrjVer(intptr_t) {
  const kvUdpGetLastVer request = updater::VersionRequest(host_);
  md::md_object answer = RequestKvl(&md::class_of<kvUdpGetLastVer>(), &request);
  md::md_object_guard release(&answer);
  // No answer at all is treated as a network problem, so the machine takes its retry path rather
  // than the error path.
  if (!answer.obj) return ver_network_prbm;
  // Cleared before the check, so the error and network outcomes below return with both lists empty
  // rather than holding a previous run's modules.
  new_modules_.clear();
  updated_modules_.clear();
  const updater::ModuleSort sort =
      updater::CheckVersion(root_, answer, host_, old_host_modules_, &project_, nullptr,
                            [this](bool error, const std::string &line) {
                              // The checker's lines are split by its error flag between the error
                              // log and the info log.
                              if (error) {
                                LogError("%s", line.c_str());
                              } else {
                                LogInfo("%s", line.c_str());
                              }
                            });
  // Kept for every outcome, not only for ver_error.
  last_error_ = sort.last_error;
  if (sort.outcome == ver_error) {
    LogError("version check error: %d", last_error_);
    return ver_error;
  }
  if (sort.outcome == ver_network_prbm) return ver_network_prbm;
  // A description is at hand: the folders this run writes are known.
  if (!temporaries_swept_) {
    temporaries_swept_ = true;
    updater::RemoveLeftTemporaries(*this);
  }
  if (sort.list_disagrees) {
    // A run killed during or after the replacement left the list behind the
    // files; it is written as they are, whatever follows.
    LogInfo("the host module list disagrees with the files: saved as they are");
    old_host_modules_ = sort.list_as_found;
    new_host_modules_ = sort.list_as_found;
    updater::SaveHostModules(*this, new_host_modules_);
  }
  // Filled only for the outcomes that carry a description; OnInformNewVersion reads them.
  new_modules_ = sort.new_modules;
  updated_modules_ = sort.updated_modules;
  return sort.outcome;
}

// ---- The host notices ------------------------------------------------------------

int CBizLiveUpdater::OnInformVerLast(intptr_t) {
  const updater::NoticeReply reply = updater::SendNotice(
      root_, ipc_, &ipc_counter_, IPC_MSG_VER_LATEST, "", host_.ipc_timeout_sec);
  // Only a missing reply is logged as a fault. A reply that does not decode to a message still
  // yields op_false, silently.
  if (!reply.replied) LIVE_UPDATER_FAIL_AT(*this);
  return reply.is_msg ? op_true : op_false;
}

int CBizLiveUpdater::OnInformVerChkErr(intptr_t) {
  // Unlike OnInformVerLast, no fault is logged here when the host does not answer.
  const updater::NoticeReply reply = updater::SendNotice(
      root_, ipc_, &ipc_counter_, IPC_MSG_VER_CHK_ERROR, "", host_.ipc_timeout_sec);
  return reply.is_msg ? op_true : op_false;
}

int CBizLiveUpdater::ConsentNotice(int msg, const std::string &param) {
  // Each notice takes the next number from ipc_counter_ through SendNotice.
  const updater::NoticeReply reply =
      updater::SendNotice(root_, ipc_, &ipc_counter_, msg, param, host_.ipc_timeout_sec);
  // Anything but a confirmation (no endpoint, no reply in time, a reply of
  // another kind) is a rejection.
  return reply.is_msg && reply.msg == IPC_MSG_RET_CONFIRM ? host_confirm : host_reject;
}

int CBizLiveUpdater::OnInformNewVersion(intptr_t) {
  // The prototype is needed to clone the XML object that writes the version description.
  if (!prototype_) {
    LIVE_UPDATER_FAIL_AT(*this);
    return host_reject;
  }
  const std::string param =
      updater::NewVersionParam(*prototype_, project_, new_modules_, updated_modules_);
  // NewVersionParam returns empty when cloning or writing the text fails.
  if (param.empty()) {
    // Nothing the host could judge: it cannot consent.
    LIVE_UPDATER_FAIL_AT(*this);
    return host_reject;
  }
  return ConsentNotice(IPC_MSG_NEW_VERSION, param);
}

int CBizLiveUpdater::OnInformVersionReady(intptr_t) {
  return ConsentNotice(IPC_MSG_UPDATE_READY, "");
}

int CBizLiveUpdater::OnInformHostToClose(intptr_t) {
  return ConsentNotice(IPC_MSG_CLOSE_HOST, "");
}

// ---- Mappers, the pause and the end ----------------------------------------------

int CBizLiveUpdater::OnOpTrue(intptr_t) {
  // These mappers pick the next id from the node the automaton is moving to, not from this
  // handler's own id.
  return OpTrueNext(fa_.GetTargetNode());
}

int CBizLiveUpdater::OnOpFalse(intptr_t) {
  return OpFalseNext(fa_.GetTargetNode());
}

int CBizLiveUpdater::OnHostConfirm(intptr_t) {
  return HostConfirmNext(fa_.GetTargetNode());
}

int CBizLiveUpdater::OnHostReject(intptr_t) {
  // The refusal is recorded on the object before the fixed result is returned.
  rejected_ = true;
  return FixedResult(host_reject);
}

int CBizLiveUpdater::OnSleepForConn(intptr_t) {
  // The next id is taken before the pause. The sleep then blocks this thread for sleep_sec_conn
  // seconds.
  const int next = SleepForConnNext(fa_.GetTargetNode());
  SleepRetryPause();
  return next;
}

int CBizLiveUpdater::OnCleanUp(intptr_t) {
  // Resources are closed and stdio flushed first because _exit skips destructors, atexit handlers
  // and stdio flushing. On that path the machine object is never destroyed.
  CloseResources();
  fflush(stdout);
  fflush(stderr);
  if (!ending_hook_) _exit(0);
  // With a hook set, it receives exit code 0 in place of _exit, and the handler returns 0.
  ending_hook_(0);
  return 0;
}
// Indexed by id - 1.
const BizFAHandler CBizLiveUpdater::kHandlerTable[live_update::kIdCount] = {
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::biz_fa_start>>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::biz_fa_end>>,
    BizFAHandlerOf<&CBizLiveUpdater::OnInitProgram>,
    BizFAHandlerOf<&CBizLiveUpdater::OnRegisterMetadata>,
    BizFAHandlerOf<&CBizLiveUpdater::OnGetStartParam>,
    BizFAHandlerOf<&CBizLiveUpdater::OnChkStartParam>,
    BizFAHandlerOf<&CBizLiveUpdater::OnOpenInternalDb>,
    BizFAHandlerOf<&CBizLiveUpdater::OnAcceptHostPrg>,
    BizFAHandlerOf<&CBizLiveUpdater::OnChkRunMode>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::mode_update>>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::mode_post_msg>>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::mode_gui_download>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::chk_start_param_pm>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::exc_post_msg>>,
    BizFAHandlerOf<&CBizLiveUpdater::OnChkStartParamUdp>,
    BizFAHandlerOf<&CBizLiveUpdater::OnRunOneInstance>,
    BizFAHandlerOf<&CBizLiveUpdater::OnCreateIpModules>,
    BizFAHandlerOf<&CBizLiveUpdater::OnChkHostParma>,
    BizFAHandlerOf<&CBizLiveUpdater::OnLoadHostMd5Xml>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::save_old_host_md5_xml>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::save_new_host_md5_xml>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::is_tovix_dll_old>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::get_last_tovix_dll>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::will_update_tovix_dll>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::wait_for_host_exit>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::replace_tovix_dll>>,
    BizFAHandlerOf<&CBizLiveUpdater::OnCheckPrjVer>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::ver_network_prbm>>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::ver_error>>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::ver_last>>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::ver_direct_replace>>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::ver_close_replcae>>,
    BizFAHandlerOf<&CBizLiveUpdater::OnInformVerLast>,
    BizFAHandlerOf<&CBizLiveUpdater::OnInformNewVersion>,
    BizFAHandlerOf<&CBizLiveUpdater::OnInformVerChkErr>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::combine_dl_list>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::download_module>>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::dl_fail>>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::dl_error>>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::dl_ok>>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::dl_finish>>,
    BizFAHandlerOf<&CBizLiveUpdater::OnInformVersionReady>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::will_backup>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::backup_local>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::update_local>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::rallback>>,
    BizFAHandlerOf<&CBizLiveUpdater::OnInformHostToClose>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::wait_host_close>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::is_allow_terminate_host>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::teminate_host>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::is_restart_parent>>,
    BizFAHandlerOf<&CBizLiveUpdater::Step<live_update::restart_parent>>,
    BizFAHandlerOf<&CBizLiveUpdater::OnCleanUp>,
    BizFAHandlerOf<&CBizLiveUpdater::OnSleepForConn>,
    BizFAHandlerOf<&CBizLiveUpdater::OnHostConfirm>,
    BizFAHandlerOf<&CBizLiveUpdater::OnHostReject>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::op_break>>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::op_continue>>,
    BizFAHandlerOf<&CBizLiveUpdater::OnOpTrue>,
    BizFAHandlerOf<&CBizLiveUpdater::OnOpFalse>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::op_true_not>>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::op_false_not>>,
    BizFAHandlerOf<&CBizLiveUpdater::Fixed<live_update::mode_error>>,
};
