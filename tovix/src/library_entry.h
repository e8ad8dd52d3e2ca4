// The library's entry at load and unload, and the process-wide state the
// service object leaves for the hand-over to the updater.
//
// At unload (process exit, since the library is never unloaded earlier) the
// worker and the IPC thread may still run: the state lives in storage that is
// never freed, is read and written under its own small mutex, and the
// hand-over frees nothing and waits for no thread of the library.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "md_packages/qz_internal_msg.h"

class DBManager;
class IEasyXML;

namespace service {

struct ProcessState {
  // The database the last Start opened; kept until the process ends.
  std::shared_ptr<DBManager> db;
  // The library's XML object (tvx_init makes it once per process).
  IEasyXML *xml = nullptr;
  time_t attach_time = 0;
  std::string version;
  std::string database_path;
  // "updater-<login>-<project>".
  std::string instance_name;
  std::string updater_path;
  int32_t login_id = 0;
  int32_t prj_id = 0;
  int32_t prg_id = 0;
  // This process's registration row (ST_PRG_ATTACH); 0 until registered.
  int32_t host_row_id = 0;
  QZUpdateStart update_start{};
  QZHostProgram host_program{};
  bool service_alive = false;
  bool stopped_normally = false;
};

// The life-cycle number of the last accepted connect answer (0 before the
// first): one per process, so a service made after a cleanup sends the
// number its predecessor learnt.
std::atomic<int32_t> &LifeCycle();

// Runs f(ProcessState &) under the state's mutex and returns its result.
template <class F>
auto WithState(F &&f);

// At load: the root, the log folder "./tvx/dll_svb/", the log
// "./tvx/qz_dll.log", the attach time and this process's id. False when the
// root cannot be made.
bool Attach();

// At unload: asks a running service to stop (without waiting), then leaves
// the exit record and this process's registration for the updater and starts
// it unless one runs. A run that never reached the server hands nothing over
// and logs how many records stay queued for the next run ("unknown" when the
// count would wait for a lock).
void Detach();

// Sets the running service's stop flag; does not wait. Defined with the
// exports, which own the service.
void RequestServiceStop();

// ---- implementation --------------------------------------------------------

std::mutex &StateMutex();
ProcessState &State();

template <class F>
auto WithState(F &&f) {
  std::lock_guard<std::mutex> hold(StateMutex());
  return f(State());
}

}  // namespace service
