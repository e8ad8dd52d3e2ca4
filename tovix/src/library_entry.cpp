#include "library_entry.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "common/process.h"
#include "common/text_cut.h"
#include "datamodel/db_manager.h"
#include "easy_kvl.h"
#include "common/machine_id.h"
#include "md_packages/qz_protocol.h"
#include "service_imp.h"
#include "strova/easy_xml.h"
#include "strova/log.h"
#include "strova/root.h"

namespace service {
namespace {

std::atomic<pid_t> g_attach_pid{0};

void Warn(const char *text) {
  if (IEasyLog *log = Log()) log->WriteTagged("WARNING", text);
}

void Note(const char *text) {
  if (IEasyLog *log = Log()) log->Write(text);
}

// Never freed: the destructor of a static would run before the unload hook.
struct StateHolder {
  std::mutex mutex;
  ProcessState state;
};

StateHolder &Holder() {
  static StateHolder *const holder = new StateHolder;
  return *holder;
}

}  // namespace

std::mutex &StateMutex() {
  return Holder().mutex;
}

ProcessState &State() {
  return Holder().state;
}

std::atomic<int32_t> &LifeCycle() {
  static std::atomic<int32_t> *const life_cycle = new std::atomic<int32_t>(0);
  return *life_cycle;
}

bool Attach() {
  g_attach_pid.store(getpid());
  IStrovaRoot *root = Root();
  if (!root) return false;
  ILogFactory *logs = root->GetLogFactory();
  // Before the table is taken: taking it opens the standard logs.
  if (logs) logs->SetLogFolder("./tvx/dll_svb/");
  if (!root->GetQuickAccess()) return false;
  IEasyLog *log = logs ? logs->OpenLog("./tvx/qz_dll.log", 2) : nullptr;
  WithState([](ProcessState &state) { state.attach_time = time(nullptr); });
  SetLog(log);
  if (log) {
    log->WriteNewLine();
    log->WriteNewLine();
    log->Write("DLL_PROCESS_ATTACH");
  }
  return true;
}

void Detach() {
  // A forked child that exits shares the parent's database and registration;
  // only the process that loaded the library hands over.
  if (getpid() != g_attach_pid.load()) return;
  Note("DLL_PROCESS_DETACH");
  // The worker takes no further row from here on.
  RequestServiceStop();

  ProcessState state;
  WithState([&state](ProcessState &shared) { state = shared; });
  if (!state.db) {
    Warn("0 == g_Drc.p_db at process detach");
    return;
  }
  // This process sends no more: the rows its worker holds go back, or its
  // hold on them ends, before the updater (or another copy) opens the queue.
  state.db->EndSending();
  const time_t exit_time = time(nullptr);
  if (state.login_id == 0 || state.prj_id == 0 || state.prg_id == 0) {
    Warn("not logged at process detach");
    // No updater delivers them: they wait for a run that reaches the server.
    int64_t queued = 0;
    if (IEasyLog *log = Log()) {
      if (state.db->CountKvlCmdsNoWait(&queued)) {
        log->WriteFormatTagged("WARNING", "records left queued for the next run: %lld",
                               static_cast<long long>(queued));
      } else {
        // Another writer holds the file, or it could not be read: no wait.
        log->WriteTagged("WARNING", "records left queued for the next run: unknown");
      }
    }
    return;
  }

  kvProgBehavior exit_record{};
  exit_record.login_id = state.login_id;
  exit_record.prj_id = state.prj_id;
  CopyCut(exit_record.version, state.version);
  exit_record.prg_id = state.prg_id;
  exit_record.qz_life_cycle = LifeCycle().load();
  exit_record.t_happen = static_cast<int32_t>(exit_time);
  exit_record.behavior =
      !state.service_alive || state.stopped_normally ? BHV_EXIT_NORMAL : BHV_EXIT_ABNORMAL;
  // A clone of its own: the worker may be encoding with the library's object.
  std::unique_ptr<IEasyXML> xml(state.xml ? state.xml->Clone() : nullptr);
  CEasyKvl writer(xml.get());
  const char *text = xml ? writer.Encode({&md::class_of<kvProgBehavior>(), &exit_record}) : nullptr;
  if (!text || !state.db->AddKvlCmd(state.host_row_id, text)) {
    Warn("fail to add kvl cmd at process detach");
    return;
  }

  const int32_t row = state.db->AddHostProgram(static_cast<uint32_t>(getpid()), ST_PRG_DETACH);
  QZUpdateStart start = state.update_start;
  start.mode = UDP_MODE_POST_MSG;
  if (row == 0 || !state.db->AddStartParam(row, &start)) {
    Warn("fail to add start param at process detach");
    return;
  }
  if (!state.db->AddHostParam(row, &state.host_program)) {
    Warn("fail to add host param at process detach");
    return;
  }

  if (IsMutexExist(state.instance_name.c_str())) {
    Note("qzupdater mutex exists at process detach");
    return;
  }
  // The host's streams are the host's: a full pipe or one without a reader
  // must not hold or end the updater.
  if (StartProcess(state.updater_path.c_str(), state.database_path.c_str(), nullptr,
                   plat::StdStreams::kNull)) {
    Note("succeed to create qzupdater at process detach");
    return;
  }
  Warn("fail to create qzupdater process at process detach");
}

}  // namespace service
