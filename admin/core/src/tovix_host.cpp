// The administration program as a host of its own service library: the
// loader and thin wrapper CTovixHost, the start record, the host callback and
// the start and stop steps of the producer machine.
#include "admin/tovix_host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "admin/user_port.h"
#include "common/bizfa_base.h"
#include "admin/tools.h"
#include "common/machine_id.h"
#include "common/paths.h"
#include "common/text_cut.h"
#include "strova/root.h"

namespace {

// One line on the standard output, flushed at once: the line is the whole
// report, and a host's output may be a pipe read by someone waiting for it.
void PrintLine(const char *name, const char *text) {
  std::string line = name;
  line += ": ";
  line += text ? text : "no data";
  line += '\n';
  fputs(line.c_str(), stdout);
  fflush(stdout);
}

// The error record's text, which need not end inside its field.
std::string ErrorText(const void *data) {
  if (!data) return "no data";
  const auto *info = static_cast<const tvx_error_info *>(data);
  return std::string(info->text, strnlen(info->text, sizeof info->text));
}

// The export table is all or nothing: Init refuses one with a hole.
const char *MissingExport(const TovixExports &exports) {
  if (!exports.init) return "tvx_init";
  if (!exports.cleanup) return "tvx_cleanup";
  if (!exports.start) return "tvx_start";
  if (!exports.stop) return "tvx_Stop";
  if (!exports.rmt_log) return "tvx_rmt_log";
  return nullptr;
}

// The load error as "<path>: <why>"; dlerror's texts usually name the path
// already.
std::string LoadErrorText(const std::string &path, const char *fallback) {
  const char *text = dlerror();
  const std::string why = text ? text : fallback;
  return why.find(path) != std::string::npos ? why : path + ": " + why;
}

template <class Fn>
bool Resolve(void *library, const char *name, Fn *out) {
  *out = reinterpret_cast<Fn>(dlsym(library, name));
  return *out != nullptr;
}

}  // namespace

void CTovixHost::SetExports(const TovixExports &exports) {
  exports_ = exports;
  loaded_ = true;
  load_error_.clear();
}

bool CTovixHost::Load() {
  if (loaded_) {
    if (const char *missing = MissingExport(exports_)) {
      load_error_ = std::string("the export table lacks ") + missing;
      return false;
    }
    return true;
  }
  std::string folder = folder_.empty() ? GetFileDir(GetProgramFile().c_str()) : folder_;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const std::string path = folder + kLibraryName;
  dlerror();
  // Never closed: the library's threads and its unload hand-over must run
  // to the end of the process, as a host that links it would see.
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    load_error_ = LoadErrorText(path, "cannot be loaded");
    return false;
  }
  TovixExports table;
  if (!Resolve(library, "tvx_init", &table.init) ||
      !Resolve(library, "tvx_cleanup", &table.cleanup) ||
      !Resolve(library, "tvx_start", &table.start) || !Resolve(library, "tvx_Stop", &table.stop) ||
      !Resolve(library, "tvx_rmt_log", &table.rmt_log)) {
    load_error_ = LoadErrorText(path, "an export is missing");
    return false;
  }
  exports_ = table;
  loaded_ = true;
  load_error_.clear();
  return true;
}

int CTovixHost::Init() {
  if (!Load()) return QZE_NO_FILE;
  const int code = exports_.init();
  if (code == QZE_OK) inited_ = true;
  return code;
}

int CTovixHost::Cleanup() {
  inited_ = false;
  return exports_.cleanup ? exports_.cleanup() : QZE_NOT_INIT;
}

int CTovixHost::Start(const tvx_start_param *param) {
  if (!exports_.start) return QZE_NOT_INIT;
  const int code = exports_.start(param);
  if (code == QZE_OK) started_ = true;
  return code;
}

int CTovixHost::Stop() {
  started_ = false;
  return exports_.stop ? exports_.stop() : QZE_NOT_INIT;
}

int CTovixHost::RmtLog(const char *type, const char *keyword, const char *text) {
  return exports_.rmt_log ? exports_.rmt_log(type, keyword, text) : QZE_NOT_INIT;
}

std::string AdminMachineText() {
  return MakeMachineId();
}

tvx_start_param MakeTovixStartParam(const QZAdminConfig &config, ITovixHostOwner *owner) {
  tvx_start_param param;
  memset(&param, 0, sizeof param);
  CopyCutChars(param.login, config.master_login);
  CopyCutChars(param.project, config.project);
  CopyCutChars(param.version, config.version);
  CopyCutChars(param.iden_prog, AdminMachineText());
  param.reserved = 0xffff;
  param.callback = OnTovixMessage;
  param.user_data = owner;
  return param;
}

int OnTovixMessage(int event, void *data, void *user_data) {
  auto *owner = static_cast<ITovixHostOwner *>(user_data);
  const char *text = static_cast<const char *>(data);
  switch (event) {
    case QZ_MSG_ERROR:
      PrintLine("QZ_MSG_ERROR", ErrorText(data).c_str());
      return 0;
    case QZ_MSG_VER_OK:
      PrintLine("QZ_MSG_VER_OK", text);
      return 0;
    case QZ_MSG_NEW_VERSION: {
      // Nobody to ask (no window yet, or gone) leaves the answer at accept.
      IAdminUserPort *port = owner ? owner->GetUserPort() : nullptr;
      if (!port || !data) return 0;
      return port->AskNewVersion(*static_cast<const tvx_new_version *>(data));
    }
    case QZ_MSG_VER_DISABLE:
      PrintLine("QZ_MSG_VER_DISABLE", text);
      return 0;
    case QZ_MSG_UDP_PROGRESS:
      PrintLine("QZ_MSG_UDP_PROGRESS", text);
      return 0;
    case QZ_MSG_UDP_READY: {
      // Nobody saw the notice: the update is not ready to run.
      IAdminUserPort *port = owner ? owner->GetUserPort() : nullptr;
      return port ? port->AskUpdateReady() : 1;
    }
    case QZ_MSG_TELL_CLOSE:
    case QZ_MSG_REMOTE_CMD:
    case QZ_MSG_REMOTE_VAR: {
      static const char *const kNames[] = {"QZ_MSG_TELL_CLOSE", "QZ_MSG_REMOTE_CMD",
                                           "QZ_MSG_REMOTE_VAR"};
      PrintLine(kNames[event - QZ_MSG_TELL_CLOSE], text);
      RequestProgramStop(owner ? owner->GetQuickAccess() : nullptr);
      return 0;
    }
    default:
      return 0;
  }
}

void RequestProgramStop(StrovaQuickAccess *quick) {
  if (!quick || !quick->p_run_state) return;
  quick->p_run_state->stop_flag.exchange(STROVA_STOP_REQUESTED);
  quick->p_run_state->t_stop.store(FrameworkNow(quick));
}

bool StartTovixModule(CTovixHost &host, const QZAdminConfig &config, ITovixHostOwner *owner,
                      CBizFASaveAct *log) {
  if (!config.b_enable_tovix) return true;
  const int init = host.Init();
  if (init != QZE_OK) {
    if (log && host.LoadError().empty()) log->LogError("m_tovix.Init failed: %d", init);
    if (log && !host.LoadError().empty()) {
      log->LogError("m_tovix.Init failed: %d %s", init, host.LoadError().c_str());
    }
    return false;
  }
  const tvx_start_param param = MakeTovixStartParam(config, owner);
  if (log) log->LogInfo("%s", "m_tovix.Start...");
  if (host.Start(&param) != QZE_OK) return false;
  if (log) {
    log->LogInfo("%s", "m_tovix.Start!!!");
    log->LogInfo("%s", "m_tovix.RmtLog...");
  }
  struct tm utc {};
  const time_t now = FrameworkNow(owner ? owner->GetQuickAccess() : nullptr);
  gmtime_r(&now, &utc);
  char body[96];
  snprintf(body, sizeof body, "log body, time at: %04d-%02d-%02d %02d:%02d:%02d",
           utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  host.RmtLog("type", "key", body);
  if (log) log->LogInfo("%s", "m_tovix.RmtLog...");
  return true;
}

void CleanTovixModule(CTovixHost &host) {
  if (host.IsStarted()) host.Stop();
  if (host.IsInit()) host.Cleanup();
}
