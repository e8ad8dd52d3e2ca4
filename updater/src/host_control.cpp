#include "updater/host_control.h"

#include <strings.h>
#include <sys/types.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>

#include "common/easy_http.h"
#include "common/guid_md5_base64.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/zlib_file.h"
#include "platform/clock.h"

namespace updater {
namespace {

constexpr int kPollMs = 50;
// The library's size is not announced; this bounds what a broken or hostile
// server can make the updater hold.
constexpr size_t kMaxTovixDllBytes = size_t{256} << 20;

// The host record's pid as a process id; 0 for one no process can have.
pid_t HostPid(const QZHostProgram &host) {
  return host.host_process_id > 0 && host.host_process_id <= static_cast<uint32_t>(INT_MAX)
             ? static_cast<pid_t>(host.host_process_id)
             : 0;
}

void SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Seconds of the project description as milliseconds; negative counts as 0.
int64_t SecondsToMs(int seconds) {
  return seconds > 0 ? int64_t{seconds} * 1000 : 0;
}

// MD5 texts compare without regard to the letters' case: the server may
// write them in lower case.
bool SameMd5Text(const char *a, const char *b) {
  return a && b && *a && strcasecmp(a, b) == 0;
}

// The file the service library lives in: path_abs_cur_tovix_dll, or
// path_rlt_new_tovix_dll below dir_host_bin when the server names one. Empty,
// with the error record, when the server's path leaves dir_host_bin or there
// is no path at all.
std::string TovixDllTarget(CBizLiveUpdater &m) {
  const QZHostProgram &host = m.HostProgram();
  if (!host.path_rlt_new_tovix_dll.empty()) {
    if (!IsPathConfined(host.dir_host_bin, host.path_rlt_new_tovix_dll.c_str())) {
      LIVE_UPDATER_FAIL_AT(m);
      return {};
    }
    return CombinePath(host.dir_host_bin, host.path_rlt_new_tovix_dll.c_str());
  }
  if (host.path_abs_cur_tovix_dll.empty()) LIVE_UPDATER_FAIL_AT(m);
  return host.path_abs_cur_tovix_dll;
}

int TerminateById(CBizLiveUpdater &m) {
  const QZHostProgram &host = m.HostProgram();
  const int pid = static_cast<int>(host.host_process_id);
  // The program is named, so a pid reused by another program is left alone.
  if (!TerminateProcessById(HostPid(host), host.path_host_bin) && IsHostRunning(m)) {
    m.LogError("fail to terminate parent process by id '%d'", pid);
    return live_update::op_false;
  }
  m.LogInfo("terminate parent process by id '%d' success", pid);
  return live_update::op_true;
}

int TerminateByName(CBizLiveUpdater &m, bool all) {
  const char *name = m.HostProgram().host_process_name;
  if (!TerminateProcessByName(name, all) && CountProcessByName(name) > 0) {
    if (all) {
      m.LogError("fail to terminate all parent process by name '%s'", name);
    } else {
      m.LogError("fail to terminate parent process by name '%s'", name);
    }
    return live_update::op_false;
  }
  if (all) {
    m.LogInfo("terminate all parent process by name '%s' success", name);
  } else {
    m.LogInfo("terminate parent process by name '%s' success", name);
  }
  return live_update::op_true;
}

}  // namespace

bool IsHostRunning(CBizLiveUpdater &m) {
  const QZHostProgram &host = m.HostProgram();
  const pid_t pid = HostPid(host);
  return pid > 0 && IsProcessRunning(pid, host.path_host_bin);
}

int WaitHostClose(CBizLiveUpdater &m) {
  const uint64_t limit = static_cast<uint64_t>(SecondsToMs(m.Project().max_sec_wait_host_close));
  const uint64_t start = plat::TickCount64();
  for (;;) {
    if (!IsHostRunning(m)) return live_update::op_true;
    if (plat::TickCount64() - start >= limit) return live_update::op_false;
    SleepMs(kPollMs);
  }
}

int IsAllowTerminateHost(CBizLiveUpdater &m) {
  return m.Project().terminate_type != TERMINATE_NONE ? live_update::op_true
                                                      : live_update::op_false;
}

int TeminateHost(CBizLiveUpdater &m) {
  int result = live_update::op_false;
  switch (m.Project().terminate_type) {
    case TERMINATE_BY_PROCESS_ID:
      result = TerminateById(m);
      break;
    case TERMINATE_ONE_BY_NAME:
      result = TerminateByName(m, false);
      break;
    case TERMINATE_ALL_BY_NAME:
      result = TerminateByName(m, true);
      break;
    default:
      LIVE_UPDATER_FAIL_AT(m);
      return live_update::op_false;
  }
  // The host's own children and files settle before the replacement.
  if (result == live_update::op_true)
    SleepMs(SecondsToMs(m.Project().sec_pause_after_host_terminate));
  return result;
}

int WaitForHostExit(CBizLiveUpdater &m) {
  while (IsHostRunning(m)) SleepMs(kPollMs);
  return live_update::replace_tovix_dll;
}

int IsRestartParent(CBizLiveUpdater &m) {
  if (m.Rejected() || m.InstallList().empty() || !m.Project().b_restart_host_after_update) {
    return live_update::op_false;
  }
  // The server asked for a restart; a host that did not close gets a second
  // instance, which is its setting, not a fault.
  if (IsHostRunning(m)) {
    m.LogInfo("host process '%s' (pid %u) still runs, restart it anyway",
              m.HostProgram().path_host_bin,
              static_cast<unsigned>(m.HostProgram().host_process_id));
  }
  return live_update::op_true;
}

int RestartParent(CBizLiveUpdater &m) {
  const char *path = m.HostProgram().path_host_bin;
  const char *param = m.Project().restart_param.c_str();
  // The restarted host starts an updater of its own only when no updater
  // holds the instance name, and it may get there before this process has
  // ended: this one only cleans up from here, so it lets go first.
  ReleaseSingleInstance(m.StartParam().instance_mutex);
  // Arguments by the command-line rule, never through a shell: the text is
  // the server's.
  if (!StartProcess(path, param, nullptr)) {
    m.LogError("fail to restart parent process '%s', parameter = '%s'", path, param);
    return live_update::op_false;
  }
  m.LogInfo("restart parent process '%s', parameter = '%s' success", path, param);
  m.LogInfo("qzupdater run successfully");
  return live_update::op_true;
}

int IsTovixDllOld(CBizLiveUpdater &m) {
  const QZHostProgram &host = m.HostProgram();
  if (!host.b_allow_udp_tovix_dll || host.md5_last_tovix_md5[0] == '\0') {
    return live_update::op_false;
  }
  const std::string target = TovixDllTarget(m);
  if (target.empty()) return live_update::op_false;
  if (!IsPathExist(host.path_abs_cur_tovix_dll) || !IsPathExist(target)) {
    return live_update::op_true;
  }
  CEasyMD5 hasher;
  return SameMd5Text(hasher.HashFile(target), host.md5_last_tovix_md5) ? live_update::op_false
                                                                       : live_update::op_true;
}

int GetLastTovixDll(CBizLiveUpdater &m) {
  const QZHostProgram &host = m.HostProgram();
  std::vector<char> &bytes = m.NewTovixDll();
  bytes.clear();
  // Asking again cannot bring an address the server did not give: the run
  // goes on without a new library.
  if (host.url_file_tovix_dll.empty()) {
    m.LogError("no address of the service library to fetch, its update is skipped");
    return live_update::op_true;
  }
  std::vector<char> body;
  CEasyHttp http(m.Root());
  http.SetMaxBodySize(kMaxTovixDllBytes);
  CEasyMD5 hasher;
  if (!http.Get(host.url_file_tovix_dll.c_str(), body) || body.empty() ||
      !SameMd5Text(hasher.Hash(body.data(), static_cast<int64_t>(body.size())),
                   host.md5_last_tovix_md5)) {
    LIVE_UPDATER_FAIL_AT(m);
    return live_update::op_false;
  }
  bytes = std::move(body);
  return live_update::op_true;
}

int WillUpdateTovixDll(CBizLiveUpdater &m) {
  return m.NewTovixDll().empty() ? live_update::op_false : live_update::op_true;
}

int ReplaceTovixDll(CBizLiveUpdater &m) {
  const std::vector<char> &bytes = m.NewTovixDll();
  if (bytes.empty()) {
    LIVE_UPDATER_FAIL_AT(m);
    return live_update::op_false;
  }
  const std::string target = TovixDllTarget(m);
  if (target.empty()) return live_update::op_false;
  // Renamed over the old file: a host still mapping it keeps its copy, and
  // a failed write leaves it whole, so the next start still loads a library.
  if (!CEasyFile(target).CreateAndWrite(bytes.data(), bytes.size(), true)) {
    LIVE_UPDATER_FAIL_AT(m);
    return live_update::op_false;
  }
  return live_update::op_true;
}

}  // namespace updater
