// The producer machine's private parts, shared by its source files:
// producer_main.cpp (construction, entry operations, accessors, the shared
// helpers below), producer_desc.cpp (the tables), producer_start.cpp (start-up,
// introduction, result handlers, shut-down) and producer_login.cpp /
// producer_user.cpp (login, registration, log-out, user settings and the
// project list) and producer_projects.cpp (the project operations and the
// grant).
//
// Handlers are free functions of the handler table: each turns its owner into
// the machine with Machine(owner) and works on its Impl.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "admin/event_hub.h"
#include "admin/producer_main.h"
#include "admin/server_request.h"
#include "admin/tovix_host.h"
#include "admin/worker_gate.h"
#include "common/easy_socket.h"
#include "common/easy_sqlite.h"
#include "easy_config.h"

struct CBizProducerMain::Impl {
  Impl(CBizProducerMain *self, IStrovaRoot *root, IEasyXML *prototype);

  CBizProducerMain *const self;
  IStrovaRoot *const root;
  StrovaQuickAccess *const quick;  // null without a root
  // The XML object requests and saves clone; owned when the root's factory
  // made it.
  std::unique_ptr<IEasyXML> own_prototype;
  IEasyXML *prototype = nullptr;

  CBizFAAutomaton fa;

  // The user index store and its table.
  CEasySqlite user_idx;

  CEasyConfig<QZAdminConfig> root_config;
  CEasyConfig<QZLoginList> login_list;
  CEasyConfig<QZGui> gui;
  // Set by chk_root_config; points into root_config.
  const QZAdminConfig *config = nullptr;

  // Inside runs. What windows read of it (session.user.vec_prj,
  // session.account.login) and id_names change only under data_mutex.
  ProducerSession session;
  std::map<int, std::string> id_names;
  std::mutex data_mutex;
  // Taken by SaveUserSettings around its copy and its write, so the user
  // settings file is written by one thread at a time, in copy order.
  std::mutex save_mutex;

  CSessionId session_id;
  // Set by CancelStatsRequests: the statistics requests fail at once.
  CSocketCancel stats_cancel;
  // The windows' workers enter through it; it outlives the machine.
  std::shared_ptr<CWorkerGate> worker_gate = std::make_shared<CWorkerGate>();
  CTovixHost tovix;
  uintptr_t gdiplus_token = 0;
  std::atomic<bool> init_ok{false};
  std::atomic<IAdminUserPort *> port{nullptr};
  std::atomic<int> retry_pause_ms{CBizProducerMain::kDefaultRetryPauseMs};
  // The version submit's pause after its size step.
  std::atomic<int> submit_pause_ms{CBizProducerMain::kDefaultSubmitPauseMs};
  // Failures in a row of the login path's load_user_settings /
  // query_feature_update within one login (reset at each login).
  int login_path_failures = 0;
};

namespace producer {

CBizProducerMain &Machine(CBizFABase *owner);

// The parameter blocks of the project entry operations: the result word
// first.
struct ProjectBlock {
  int result = 0;
  const char *project = nullptr;
};
struct GrantBlock {
  int result = 0;
  const char *project = nullptr;
  const char *version = nullptr;
  const char *reg_allow = nullptr;
};

// The hub the machine posts to: g_EventHub once build_run_ctx set it, else the
// process's hub.
CEventHub &Hub();
// Posts EVT_LOGIN_FAILED with a qzErr of code and code_txt (other fields
// zero), or the given error block.
void PostLoginFailed(int code, const char *code_txt);
void PostLoginFailed(const qzErr &err);

// With the instance lock held by the caller: a handler of a run is on the
// calling thread's stack.
bool InOwnRun(CBizProducerMain &machine);
// The worker threads' posting: waits for another thread's run to stop, then
// posts id with the parameter block and returns when the run it started
// stopped. False, with nothing posted, when the calling thread is inside a
// run itself (the post could only be queued, to run after the block is
// gone); the block's result word is then the caller's default.
bool PostWaiting(CBizProducerMain &machine, int id, void *block);

// Sleeps ms in slices of at most 100 ms; false as soon as the framework's stop
// flag is set (the sleep ends early).
bool SleepWatchingStop(CBizProducerMain::Impl &m, int ms);
// The framework's stop flag is set.
bool StopRequested(CBizProducerMain::Impl &m);
// The framework clock's now (p_now), else time().
time_t Now(CBizProducerMain::Impl &m);

// ---- Secret files (producer_files.cpp) -----------------------------------------
// Mode 0600 for an existing regular file (a wider mode is tightened); false
// when it is missing or the mode cannot be set.
bool TightenSecretMode(const std::string &path);
// A file that exists but did not load is renamed "<path>.bad" (replacing an
// older one, mode 0600) before a fresh one is written, so nothing saved is
// lost silently. True when there was nothing to keep or it was kept.
bool KeepBadFile(const std::string &path);

// ---- Handlers (producer_start.cpp) --------------------------------------------
// The handlers that only give the next id: 1 (23), 2, 60-62, 65 and 66 (0),
// 3 (63), 4 (46), 6 (55), 11-14 (-1, an invalid return: nothing posts them),
// 35 and 37 (64), 36 (37), 38 (39), 41 (44), 47 (45), 48 (49).
template <int Next>
int Returns(CBizFABase *, intptr_t) {
  return Next;
}
int OnShutDownProgram(CBizFABase *owner, intptr_t param);  // 15
int OnInitProgram(CBizFABase *owner, intptr_t param);      // 23
int OnRegisterMetadata(CBizFABase *owner, intptr_t param);
int OnLoadRootConfig(CBizFABase *owner, intptr_t param);
int OnChkRootConfig(CBizFABase *owner, intptr_t param);
int OnChkOneInstance(CBizFABase *owner, intptr_t param);
int OnStartTovixMod(CBizFABase *owner, intptr_t param);
int OnBuildRunCtx(CBizFABase *owner, intptr_t param);
int OnLoadGuiXml(CBizFABase *owner, intptr_t param);
int OnMkDirs(CBizFABase *owner, intptr_t param);
int OnSetInitOkFlag(CBizFABase *owner, intptr_t param);
int OnLoadLoginList(CBizFABase *owner, intptr_t param);  // 33
int OnInitializeSucceed(CBizFABase *owner, intptr_t param);
int OnIntroduceToSrv(CBizFABase *owner, intptr_t param);  // 39
int OnRetOk(CBizFABase *owner, intptr_t param);
int OnRetError(CBizFABase *owner, intptr_t param);
int OnSleepForConn(CBizFABase *owner, intptr_t param);
int OnRetCancel(CBizFABase *owner, intptr_t param);
int OnAddEvePrjOper(CBizFABase *owner, intptr_t param);  // 57
int OnIsShutdown(CBizFABase *owner, intptr_t param);
int OnCleanProgram(CBizFABase *owner, intptr_t param);
int OnOpTrue(CBizFABase *owner, intptr_t param);
int OnOpFalse(CBizFABase *owner, intptr_t param);

// ---- Handlers (producer_login.cpp, producer_user.cpp) -------------------------
int OnLogOut(CBizFABase *owner, intptr_t param);  // 5
int OnIsAutoLogin(CBizFABase *owner, intptr_t param);
int OnExcLogin(CBizFABase *owner, intptr_t param);
int OnPopDlgLogin(CBizFABase *owner, intptr_t param);
int OnExcRegister(CBizFABase *owner, intptr_t param);
int OnIsUserLogin(CBizFABase *owner, intptr_t param);
int OnLoadUserSettings(CBizFABase *owner, intptr_t param);
int OnQueryFeatureUpdate(CBizFABase *owner, intptr_t param);
int OnFeatureUpdateApply(CBizFABase *owner, intptr_t param);

// ---- Handlers (producer_submit.cpp) --------------------------------------------
int OnPrjUpdateSubmit(CBizFABase *owner, intptr_t param);  // 9

// ---- Handlers (producer_stats.cpp) ---------------------------------------------
int OnReqDatCommon(CBizFABase *owner, intptr_t param);   // 16
int OnReqDatAccount(CBizFABase *owner, intptr_t param);  // 17
int OnReqDatOnline(CBizFABase *owner, intptr_t param);   // 18
int OnReqDatHistory(CBizFABase *owner, intptr_t param);  // 19
int OnReqDatFeature(CBizFABase *owner, intptr_t param);  // 20
int OnReqDatCrash(CBizFABase *owner, intptr_t param);    // 21
int OnReqDatJournal(CBizFABase *owner, intptr_t param);  // 22
// Posts a statistics event with a StatsBlock of these fields, waiting for a
// run in progress; the block's result word.
int PostStatsEvent(CBizProducerMain &machine, int id, const char *project, int32_t t_from,
                   int32_t t_to, const char *filter, void *target);

// ---- Handlers (producer_projects.cpp) -----------------------------------------
int OnDeleteProject(CBizFABase *owner, intptr_t param);    // 7
int OnUpdateOperation(CBizFABase *owner, intptr_t param);  // 8
int OnAutoUpdateToPrg(CBizFABase *owner, intptr_t param);  // 10
int OnPopDlgCreatePrj(CBizFABase *owner, intptr_t param);  // 55
int OnExcCreatePrj(CBizFABase *owner, intptr_t param);     // 56

// Inside runs, no lock: the user's project / module of that exact name.
QZProject *FindProjectIn(CBizProducerMain::Impl &m, const char *name);
QZModule *FindModuleIn(CBizProducerMain::Impl &m, const char *project, const char *module);

}  // namespace producer
