// CBizProducerMain: the BizFA machine that carries every piece of the
// administration program's work that needs no display: start-up, the
// introduction to the server, login, registration and log-out, the user's
// local settings and the project list, and the program's own service library.
// It is declared as data (66 ids, 71 nodes, 104 edges) with one handler per
// id. It never touches a window: it asks the user through the IAdminUserPort
// and tells the windows through the event hub.
//
// Entry operations post an event and return when the run it started stops.
// The GUI thread must never wait for a run (a run may wait on the port the
// GUI thread serves): the GUI-thread operations try the instance lock and,
// while another thread's run holds it, post nothing and return busy at once.
// What windows read sits under a second, short data lock and is returned as
// copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/server_request.h"
#include "admin/stats_request.h"
#include "admin/tovix_host.h"
#include "admin/version_job.h"
#include "common/bizfa_base.h"
#include "common/md_object.h"
#include "easy_config.h"
#include "md_packages/gui_src.h"
#include "md_packages/qz_admin.h"
#include "md_packages/qz_database.h"
#include "md_packages/qz_protocol.h"

class IAdminUserPort;
class IEasyXML;
class IStrovaRoot;
class CEventHub;

namespace producer {

// The machine's ids, as its state table numbers them.
enum Id : int {
  // biz_fa_start = 1 and biz_fa_end = 2 are the runner's.
  initialize_biz = 3,
  gui_cmd_login = 4,
  log_out = 5,
  add_project = 6,
  delete_project = 7,
  update_operation = 8,
  prj_update_submit = 9,
  auto_update_to_prg = 10,
  timer_update_status = 11,
  timer_save_summary = 12,
  timer_ping = 13,
  about_program = 14,
  shut_down_program = 15,
  req_dat_common = 16,
  req_dat_account = 17,
  req_dat_online = 18,
  req_dat_history = 19,
  req_dat_feature = 20,
  req_dat_crash = 21,
  req_dat_journal = 22,
  init_program = 23,
  register_metadata = 24,
  load_root_config = 25,
  chk_root_config = 26,
  chk_one_instance = 27,
  start_tovix_mod = 28,
  build_run_ctx = 29,
  load_gui_xml = 30,
  mk_dirs = 31,
  set_init_ok_flag = 32,
  load_login_list = 33,
  initialize_succeed = 34,
  has_machine_id = 35,
  make_machine_id = 36,
  is_allow_live_update = 37,
  start_live_update_module = 38,
  introduce_to_srv = 39,
  ret_ok = 40,
  ret_warning = 41,
  ret_error = 42,
  sleep_for_conn = 43,
  is_auto_login = 44,
  exc_login = 45,
  pop_dlg_login = 46,
  ret_login = 47,
  ret_register = 48,
  exc_register = 49,
  ret_cancel = 50,
  is_user_login = 51,
  load_user_settings = 52,
  query_feature_update = 53,
  feature_update_apply = 54,
  pop_dlg_create_prj = 55,
  exc_create_prj = 56,
  add_eve_prj_oper = 57,
  is_shutdown = 58,
  clean_program = 59,
  close_gui = 60,
  op_break = 61,
  op_continue = 62,
  op_true = 63,
  op_false = 64,
  op_true_not = 65,
  op_false_not = 66,
  kIdCount = 66,
};

// The nodes where a run stops.
enum Node : int {
  kNodeInitialized = 25,  // start-up steps 1-10 succeeded; waits for initialize_biz
  kNodeShutDown = 4,      // a start-up step failed, or the stop flag was seen
  kNodeClosed = 10,       // after shut-down; waits for biz_fa_end
  kNodeLoggedOut = 46,    // waits for gui_cmd_login
  kNodeIdle = 64,         // logged in and idle
  kNodeEnd = 70,
};

const BizFADesc &Desc();
// Indexed by id - 1.
const BizFAHandler *Handlers();

// The parameter block of the statistics events (16-22): the result word
// first; target points to the Target of the request's stats_request::Traits
// (event 21, the crash reports, has no entry operation and is posted with
// it directly).
struct StatsBlock {
  int result = 0;
  StatsQuery query;
  void *target = nullptr;
};

// The result handlers' maps: the next id for the node the result's edge led
// to; 0 stops the run there, -2 (an invalid return) for any node not mapped.
int OpTrueNext(int node);
int OpFalseNext(int node);
int RetOkNext(int node);
int RetErrorNext(int node);
int RetCancelNext(int node);

// The root configuration file, relative to the working folder.
inline constexpr const char *kRootConfigPath = "./config/qz_admin_root.xml";
// The local user index store, relative to the working folder.
inline constexpr const char *kUserIndexStore = "user_idx.db";

}  // namespace producer

// The session with the server: reset as a whole at log-out.
struct ProducerSession {
  int user_id = 0;
  QZAccSaved account{};
  QZUser user{};
  std::string hist_md5_tovix_dll;
  std::string hist_md5_update_exe;
  qzIntroduceResp introduce{};
  qzQueryFeatureUpdateResp features{};
  qzCreateProject new_project{};
  std::string cur_project;
};

// A version to submit, made by the project update dialog's submit thread.
struct QZSubmitJob {
  char project[64] = {};
  char version[32] = {};
  std::string feature_list;
  std::string binded_file;      // the bound file's path
  std::vector<char> bind_data;  // the whole bound file
  std::vector<QZModule> modules;
  // One per module submitted, in order: its file's time when it was hashed.
  // The job check refuses a file whose time or size is no longer that.
  std::vector<producer::FileTime> modified;
};

// A second way to log in: a caller hands the machine a record.
class ILauncherTarget {
 public:
  virtual int OnLauncherRun(const md::md_class *cls, void *record) = 0;
  virtual int OnLauncherRunWithCode(int code, const md::md_class *cls, void *record) = 0;

 protected:
  ~ILauncherTarget() = default;
};

// What the project update dialog reads from the machine, copied in one call
// under the data lock.
struct UpdateDialogData {
  std::string hist_md5_tovix_dll;  // the last login answer's digest lists
  std::string hist_md5_update_exe;
  long long max_fsize_bind_ver = 0;  // the last feature-update answer's limit
  std::string dir_folder_sel;        // where the pickers start
};

// What the main window shows, read in one call under the data lock.
struct MainViewData {
  std::vector<QZProject> projects;
  std::string login;
  bool logged_in = false;
  std::string caption;
};

class CBizProducerMain : public CBizFASaveAct, public ILauncherTarget, public ITovixHostOwner {
 public:
  static constexpr const char *kClassName = "CBizProducerMain";
  static constexpr int kLogMode = 3;
  static constexpr int kDefaultRetryPauseMs = 2000;
  static constexpr int kDefaultSubmitPauseMs = 1500;

  // The root must be the framework root the program loaded (InitBizFA called
  // on it); prototype may be null (the root's XML factory is asked).
  CBizProducerMain(IStrovaRoot *root, IEasyXML *prototype);
  ~CBizProducerMain() override;

  int Destroy() override;
  bool OnBizMsg(IBizFAMachine *sender, int msg, void *data, int size) override;
  IBizFAAutomaton *GetAutomaton() override;
  CBizFAAutomaton &Automaton();

  // ---- Entry operations -------------------------------------------------------
  // The start-up worker thread's: waits for a run in progress.
  bool InitializeBiz(int unused = 0);
  // The GUI thread's: busy (false, or QZE_DUPLICATE_OPERATION for the int
  // results) at once while another thread's run holds the instance lock.
  bool GuiCmdLogin();
  int LogOut();
  // Posts shut_down_program; false when busy.
  bool ShutDownProgram();
  // The main window's project operations (add_project, delete_project,
  // update_operation): the block's result word, or QZE_DUPLICATE_OPERATION
  // when busy. Only the idle logged-in node takes them. project may be null
  // or empty for UpdateOperation (the machine then asks for the project).
  int AddProject();
  int DeleteProject(const char *project);
  int UpdateOperation(const char *project);
  // The version submit on the caller's (worker) thread: waits for a run in
  // progress, then holds the instance lock for the whole submit. modules are
  // the job's modules (null: job->modules), job->modified their files' times
  // when hashed, in the same order. 0 after the success message, else
  // the failing code: the server's, QZE_BAD_RESPONSE for no usable answer,
  // QZE_FILE_READ_ERROR for a local file, QZE_INVALID_PARAMTER for a module
  // the job check refuses. The project list is refreshed either way.
  int PrjUpdateSubmit(QZSubmitJob *job, std::vector<QZModule> *modules);
  // The grant dialog's OK (auto_update_to_prg): the project's version
  // granted to the programs reg_allow names (".+" for every one); the
  // server's code, QZE_BAD_RESPONSE without a usable answer, or
  // QZE_DUPLICATE_OPERATION when busy. The project list is refreshed after.
  int AutoUpdateToPrg(const char *project, const char *version, const char *reg_allow);
  // The statistics requests on the caller's (worker) thread: each waits for
  // a run in progress, sends its request for project (cut to 63 bytes on a
  // character) and, on a good answer, replaces *result with its data. The
  // result word: the server's code, QZE_BAD_RESPONSE without an answer of the
  // expected type (then *result is untouched), QZE_NONE_SESSION when the
  // machine is not logged in and idle.
  int ReqDatCommon(const char *project, qzReqCommonResp *result);
  int ReqDatAccount(const char *project, std::vector<PrgAccount> *result);
  int ReqDatOnline(const char *project, std::vector<PrgOnlineAcc> *result);
  int ReqDatHistory(const char *project, int32_t t_from, int32_t t_to, const char *reg_range,
                    std::vector<tb_qz_prg_history> *result);
  int ReqDatFeature(const char *project, int32_t t_from, int32_t t_to,
                    std::vector<tb_qz_feature_point> *result);
  int ReqDatJournal(const char *project, int32_t t_from, int32_t t_to, const char *keyword,
                    std::vector<tb_qz_log> *result);
  // From any thread, at the program's end: the statistics request under way
  // and every later one fail at once (QZE_BAD_RESPONSE), so a request held
  // by a silent server does not hold the end for the HTTP client's time-out.
  void CancelStatsRequests();

  // ---- The user port and settings ------------------------------------------------
  // Null while nobody can ask (no window yet, or gone).
  void SetUserPort(IAdminUserPort *port);
  IAdminUserPort *GetUserPort() override;
  StrovaQuickAccess *GetQuickAccess() override;
  // The pause of sleep_for_conn and of the bounded login retries (2000 ms);
  // slept in slices of at most 100 ms that watch the stop flag.
  void SetRetryPauseMs(int ms);
  // The version submit's pause after its size step (1500 ms), slept the same
  // way.
  void SetSubmitPauseMs(int ms);
  // Where the service library is loaded from (default: the program's folder).
  CTovixHost &TovixHost();

  // ---- What windows read ------------------------------------------------------------
  bool IsInitOk() const;
  bool IsLoggedIn() const;  // session_id is set
  MainViewData GetMainViewData();
  std::optional<QZProject> FindProject(const char *name);
  int GetProjectNames(std::vector<std::string> &out);
  std::string GetProjectName(int id);
  UpdateDialogData GetUpdateDialogData();
  // The pickers' folder: set and the user settings saved while the data lock
  // is held, so no other writer comes between. False when the settings could
  // not be saved (the folder is kept for this session).
  bool SaveFolderSel(const std::string &folder);
  // Lock-free: the GUI settings never change after start-up.
  const QZListCtrl *FindListCtrl(const char *name) const;
  const QZAdminConfig *Config() const;

  // ---- Launcher target ----------------------------------------------------------------
  int OnLauncherRun(const md::md_class *cls, void *record) override;
  int OnLauncherRunWithCode(int code, const md::md_class *cls, void *record) override;

  // ---- For handlers and tests ---------------------------------------------------------
  ProducerSession &Session();
  CSessionId &SessionId();
  std::string GetUserSettingsPath();
  bool SaveUserSettings();
  // cancel: as ::SendKvlRequest's (null: never cut).
  md::md_object SendKvlRequest(const char *command, const char *url, const md::md_class *cls,
                               const void *record, const CSocketCancel *cancel = nullptr);

  // The machine's parts; only its own source files see the definition.
  struct Impl;
  Impl &State() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The program's orderly end, one rule per node the machine rests at. It
// requests the framework's stop first (so a start-up run still repeating the
// introduction ends at its next pause), waits for a run in progress, then: at
// node 64 LogOut (with the stop set it ends at node 4); at node 4
// ShutDownProgram (the service library stopped and cleaned up) and Stop; in
// the end Destroy. At nodes 25, 40 and 46 no edge leads to node 4: the
// machine is only destroyed and the service library stays started (its
// unload hands over). The caller keeps no other thread in the machine's
// entry operations (a run waiting on the user port must be answered first).
void EndProducerMachine(CBizProducerMain *machine);

// The program-wide run context, set by build_run_ctx.
extern const QZAdminConfig *g_AdminConfig;
extern CBizProducerMain *g_ProducerMain;
extern CTovixHost *g_TovixHost;
