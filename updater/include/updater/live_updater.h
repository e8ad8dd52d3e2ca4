// CBizLiveUpdater: the BizFA machine that does all of the updater's work. It
// is declared as data (63 ids, 91 nodes, 131 edges; live_updater_desc.cpp)
// with one handler per id. This file's handlers are the start chain (the
// start parameters read from the service library's internal database, the
// mode chosen), the update mode's checks up to the version check and the
// host notices (thin wrappers over version_check.h), the result mappers, the
// retry pause and the clean-up that ends the process. The twenty steps of
// post-message delivery, download, replacement and restart go to the
// ILiveUpdateSteps its creator hands in (live_update_steps.h).
//
// The creator hands in the framework root, the prototype XML object, the
// command line and the steps, so a test builds the machine in its own
// process. InitBizFA must have been called on the root first. Start runs the
// whole flow on the calling thread; clean_up ends the process with _exit(0)
// (exit would run static destructors while the framework's threads run),
// unless an ending hook was set: then clean_up calls it and the machine rests
// at its node.
//
// Logs: log mode 3 (console and own log), the own log "./tvx/
// CBizLiveUpdater.txt", the error log "./tvx/biz_udp_error.txt". The error
// record is the own-log line "fail at '<source file>' - <line>".
#pragma once

#include <time.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bizfa_base.h"
#include "common/ipc_channel.h"
#include "common/md_object.h"
#include "easy_config.h"
#include "md_packages/qz_internal_msg.h"
#include "md_packages/qz_protocol.h"
#include "md_packages/qz_updater.h"
#include "updater/live_update_steps.h"

class DBManager;
class IEasyXML;
class IStrovaRoot;

namespace live_update {

// The machine's descriptor and handler table.
const BizFADesc &Desc();
const BizFAHandler *Handlers();

// The result mappers: the id that the running edge's target node accepts
// after a yes (op_true), a no (op_false), the host's consent (host_confirm)
// or the retry pause (sleep_for_conn); -2 for any other node.
int OpTrueNext(int target_node);
int OpFalseNext(int target_node);
int HostConfirmNext(int target_node);
int SleepForConnNext(int target_node);

// The result of an id whose handler only returns a fixed id (mode_update,
// the ver_* and dl_* outcomes, host_reject, mode_error, the unused ids ...);
// -1 for the ids whose handlers do more.
int FixedResult(int id);

// Kinds of an install or rollback entry.
enum InstallKind : int { kInsNewFile = 0, kInsReplacedFile = 1 };

// One fetched module ready to be written (install list), or to be undone
// (rollback list; made without bytes).
struct InstallEntry {
  rscModule module{};
  std::string target;  // dir_host_bin joined with the module's path_in_target
  int kind = kInsNewFile;
  std::vector<char> data;
  // Rollback entries only, filled by update_local just before it writes the
  // target: the entry was reached, and whether the target existed then (its
  // bytes in data, its mode bits in mode). An entry never reached has
  // nothing to undo.
  bool reached = false;
  bool existed = false;
  unsigned mode = 0;
};

// Which list a queued module came from.
enum ModuleOrigin : int { kFromNewModules = 0, kFromUpdatedModules = 1 };

struct DownloadItem {
  const rscModule *module = nullptr;  // into the project description
  int origin = kFromNewModules;
};

// The database the running machine opened, published for the process; null
// before open_internal_db and after clean_up.
DBManager *ProgramDatabase();

}  // namespace live_update

class CBizLiveUpdater : public CBizFASaveAct {
 public:
  static constexpr const char *kClassName = "CBizLiveUpdater";
  static constexpr const char *kVersionText = "QzUpdater 0.01 Build 20131106";
  static constexpr const char *kOwnLogPath = "./tvx/CBizLiveUpdater.txt";
  static constexpr const char *kErrorLogPath = "./tvx/biz_udp_error.txt";
  static constexpr int kLogMode = BIZ_FA_LOG_CONSOLE | BIZ_FA_LOG_OWN;
  static constexpr int kDefaultKvlTimeoutMs = 30000;
  static constexpr int kDefaultPostMsgPauseMs = 10000;

  // argv: the program's command line (argv[1] the internal database). steps
  // may be null only for a machine that never reaches a step (a step then
  // fails with an error record).
  CBizLiveUpdater(IStrovaRoot *root, IEasyXML *prototype, std::vector<std::string> argv,
                  ILiveUpdateSteps *steps);
  ~CBizLiveUpdater() override;

  // Deletes the machine: for one made with new whose references own it.
  int Destroy() override;
  // The frame's messages are not used.
  bool OnBizMsg(IBizFAMachine *sender, int msg, void *data, int size) override;
  IBizFAAutomaton *GetAutomaton() override;
  CBizFAAutomaton &Automaton() { return fa_; }

  // ---- Settings for tests -----------------------------------------------------

  // clean_up calls hook with the exit code in place of ending the process,
  // and returns 0: the machine rests at its node.
  void SetEndingHook(std::function<void(int code)> hook) { ending_hook_ = std::move(hook); }
  // The kvl exchange's wait for each send and for the answer.
  void SetKvlTimeoutMs(int ms) { kvl_timeout_ms_ = ms; }
  int KvlTimeoutMs() const { return kvl_timeout_ms_; }
  // The pause after a failed attempt of the post-message delivery.
  void SetPostMsgPauseMs(int ms) { post_msg_pause_ms_ = ms; }
  int PostMsgPauseMs() const { return post_msg_pause_ms_; }

  // ---- What the steps use -----------------------------------------------------

  IStrovaRoot *Root() const { return root_; }
  IEasyXML *Prototype() const { return prototype_; }
  const std::vector<std::string> &Argv() const { return argv_; }
  ILiveUpdateSteps *Steps() const { return steps_; }
  // The node the running edge leads to (the result mappers' choice).
  int TargetNode() { return fa_.GetTargetNode(); }

  // When the machine was made (CLOCK_REALTIME): files last changed before it
  // belong to earlier runs.
  const timespec &StartTime() const { return start_time_; }
  const std::string &DatabasePath() const { return db_path_; }
  // Null until open_internal_db succeeded and after clean_up.
  DBManager *Database() const { return db_.get(); }
  CEasyIpc &Ipc() { return ipc_; }
  // Numbers the QZIpcMsg records; the last number used.
  int32_t *IpcMessageCounter() { return &ipc_counter_; }

  QZUpdateStart &StartParam() { return start_; }
  QZHostProgram &HostProgram() { return host_; }
  rscProject &Project() { return project_; }
  CEasyConfig<TovixDllInfo> &TovixDllConfig() { return tovix_dll_info_; }
  // The bytes of a downloaded new service library; empty when none.
  std::vector<char> &NewTovixDll() { return new_tovix_dll_; }
  // In download order.
  std::vector<live_update::InstallEntry> &InstallList() { return install_list_; }
  // Newest download first.
  std::deque<live_update::InstallEntry> &RollbackList() { return rollback_list_; }
  // Pointers into Project()'s modules, in its order.
  std::vector<const rscModule *> &NewModules() { return new_modules_; }
  std::vector<const rscModule *> &UpdatedModules() { return updated_modules_; }
  std::deque<live_update::DownloadItem> &DownloadQueue() { return download_queue_; }
  // The host module list as loaded, and as the replacement changes it.
  std::vector<QZHostModMD5> &OldHostModules() { return old_host_modules_; }
  std::vector<QZHostModMD5> &NewHostModules() { return new_host_modules_; }

  // A QZE_ code of tovix.h, 0 when none.
  int LastError() const { return last_error_; }
  void SetLastError(int code) { last_error_ = code; }
  // Set when the host rejected a notice.
  bool Rejected() const { return rejected_; }
  void SetRejected(bool rejected) { rejected_ = rejected; }

  // One kvl exchange with the host record's srv_kvl_address on a connection
  // of its own (KvlTimeoutMs for each wait). The answer's class and record
  // (the caller releases it); {null, null} with an error record on any
  // failure.
  md::md_object RequestKvl(const md::md_class *cls, const void *record);
  // One request in the XML envelope over HTTP POST to url (command: the
  // request's class name as the server knows it), the answer read with at
  // most kMaxEnvelopeAnswer bytes. The answer's class (the XML root's: the
  // caller judges it) and record (the caller releases it); {null, null} with
  // an error record on any failure, which callers treat as a network failure.
  md::md_object PostXmlRequest(const char *command, const char *url, const md::md_class *cls,
                               const void *record);
  static constexpr size_t kMaxEnvelopeAnswer = size_t{64} << 20;
  // The error record: "fail at '<file>' - <line>" in the own log.
  void LogFailAt(const char *file, int line);
  // The pause of sleep_for_conn: sleep_sec_conn seconds of the host record.
  void SleepRetryPause();
  // clean_up's closes in their order: the IPC endpoint, every log of the log
  // factory, the database (closed and dropped), the sockets, the own log.
  void CloseResources();

 private:
  static const BizFAHandler kHandlerTable[live_update::kIdCount];
  friend const BizFAHandler *live_update::Handlers();

  template <int Id>
  int Fixed(intptr_t);
  template <int Id>
  int Step(intptr_t);

  int OnInitProgram(intptr_t);
  int OnRegisterMetadata(intptr_t);
  int OnGetStartParam(intptr_t);
  int OnChkStartParam(intptr_t);
  int OnOpenInternalDb(intptr_t);
  int OnAcceptHostPrg(intptr_t);
  int OnChkRunMode(intptr_t);
  int OnChkStartParamUdp(intptr_t);
  int OnRunOneInstance(intptr_t);
  int OnCreateIpModules(intptr_t);
  int OnChkHostParma(intptr_t);
  int OnLoadHostMd5Xml(intptr_t);
  int OnCheckPrjVer(intptr_t);
  int OnInformVerLast(intptr_t);
  int OnInformNewVersion(intptr_t);
  int OnInformVerChkErr(intptr_t);
  int OnInformVersionReady(intptr_t);
  int OnInformHostToClose(intptr_t);
  int OnCleanUp(intptr_t);
  int OnSleepForConn(intptr_t);
  int OnHostConfirm(intptr_t);
  int OnHostReject(intptr_t);
  int OnOpTrue(intptr_t);
  int OnOpFalse(intptr_t);

  // A notice whose only consent is a reply IPC_MSG_RET_CONFIRM: host_confirm
  // or host_reject.
  int ConsentNotice(int msg, const std::string &param);

  CBizFAAutomaton fa_;
  IStrovaRoot *root_;
  IEasyXML *prototype_;
  std::vector<std::string> argv_;
  ILiveUpdateSteps *steps_;
  std::function<void(int code)> ending_hook_;
  int kvl_timeout_ms_ = kDefaultKvlTimeoutMs;
  int post_msg_pause_ms_ = kDefaultPostMsgPauseMs;

  timespec start_time_{};
  bool temporaries_swept_ = false;
  std::string db_path_;
  CEasyIpc ipc_;
  QZUpdateStart start_{};
  QZHostProgram host_{};
  rscProject project_{};
  CEasyConfig<TovixDllInfo> tovix_dll_info_;
  std::vector<char> new_tovix_dll_;
  std::vector<live_update::InstallEntry> install_list_;
  std::deque<live_update::InstallEntry> rollback_list_;
  std::vector<const rscModule *> new_modules_;
  std::vector<const rscModule *> updated_modules_;
  std::deque<live_update::DownloadItem> download_queue_;
  std::vector<QZHostModMD5> old_host_modules_;
  std::vector<QZHostModMD5> new_host_modules_;
  int last_error_ = 0;
  std::unique_ptr<DBManager> db_;
  bool rejected_ = false;
  int32_t ipc_counter_ = 0;
};

// The error record at the caller's line.
#define LIVE_UPDATER_FAIL_AT(machine) (machine).LogFailAt(__FILE_NAME__, __LINE__)
