// The library's exported functions. Each keeps its code as the last error
// and logs its name; the service object sits behind a shared pointer that
// the exports copy under a small mutex, so a cleanup on one thread never
// frees the object under a call on another (the object goes when the last
// copy does, after its worker has ended).
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "common/err_code_names.h"
#include "easy_xml.h"
#include "library_entry.h"
#include "md_packages/qz_protocol.h"
#include "md_packages/qz_service_dll.h"
#include "md_packages/qz_updater.h"
#include "service_imp.h"
#include "strova/easy_xml.h"
#include "strova/log.h"
#include "strova/metadata.h"
#include "strova/root.h"
#include "tovix.h"

namespace {

std::atomic<int> g_last_error{QZE_OK};

struct ServiceSlot {
  std::mutex mutex;
  std::shared_ptr<CQZServiceImp> service;
  // The XML object tvx_init makes; kept for the process, since a service
  // object freed late may still use it.
  IEasyXML *xml = nullptr;
};

ServiceSlot &Slot() {
  static ServiceSlot *const slot = new ServiceSlot;
  return *slot;
}

std::shared_ptr<CQZServiceImp> Service() {
  ServiceSlot &slot = Slot();
  std::lock_guard<std::mutex> hold(slot.mutex);
  return slot.service;
}

void LogName(const char *name) {
  if (IEasyLog *log = service::Log()) log->Write(name);
}

void LogError(const char *text) {
  if (IEasyLog *log = service::Log()) log->WriteTagged("ERROR", text);
}

int SetLastTvxError(int code) {
  if (code != QZE_OK) {
    if (IEasyLog *log = service::Log()) {
      log->WriteFormatTagged("ERROR", "tvx error code: {%d, %s}", code, tvx_err_code_to_text(code));
    }
  }
  g_last_error.store(code);
  return code;
}

// The packages the service reads and writes; one already registered under
// its name counts, so an init after a cleanup works.
bool RegisterPackages(IStrovaRoot *root) {
  IMetaDataManager *metadata = root ? root->GetMetaDataManager() : nullptr;
  if (!metadata) return false;
  for (const md::md_package *package :
       {&qz_service_dll::package(), &qz_protocol::package(), &qz_updater::package()}) {
    if (metadata->FindPackage(package->name) != package && !metadata->RegisterPackage(package)) {
      return false;
    }
  }
  return true;
}

// The started service for a reporting call, or the code that refuses it.
int Reporter(std::shared_ptr<CQZServiceImp> &service) {
  service = Service();
  if (!service) return QZE_NOT_INIT;
  return service->Started() ? QZE_OK : QZE_NOT_START;
}

template <class Report>
int Reported(const char *name, Report report) {
  LogName(name);
  std::shared_ptr<CQZServiceImp> service;
  const int refused = Reporter(service);
  return SetLastTvxError(refused ? refused : report(*service));
}

}  // namespace

void service::RequestServiceStop() {
  if (const std::shared_ptr<CQZServiceImp> service = Service()) service->RequestStop();
}

extern "C" {

TVX_API int tvx_init(void) {
  LogName("tvx_init");
  ServiceSlot &slot = Slot();
  std::lock_guard<std::mutex> hold(slot.mutex);
  if (slot.service) return SetLastTvxError(QZE_DUPLICATE_CALl);
  if (IEasyLog *log = service::Log()) {
    log->Write("tvx_init, mode: release");
    log->WriteFormat("host: %.511s", service::HostFile().c_str());
    log->WriteFormat("binary: %.511s", service::LibraryFile().c_str());
  }
  IStrovaRoot *root = service::Root();
  if (!slot.xml && (!root || !NewEasyXML(root, &slot.xml))) {
    slot.xml = nullptr;
    LogError("fail to create easy xml object");
    return SetLastTvxError(QZE_INTERNAL_ERROR);
  }
  service::WithState([&slot](service::ProcessState &state) { state.xml = slot.xml; });
  if (!RegisterPackages(root)) {
    LogError("fail to register metadata");
    return SetLastTvxError(QZE_INTERNAL_ERROR);
  }
  try {
    slot.service = std::make_shared<CQZServiceImp>(root, slot.xml);
  } catch (const std::bad_alloc &) {
    return SetLastTvxError(QZE_INTERNAL_ERROR);
  }
  return SetLastTvxError(QZE_OK);
}

TVX_API int tvx_start(const tvx_start_param *param) {
  LogName("tvx_start");
  const std::shared_ptr<CQZServiceImp> service = Service();
  if (!service) return SetLastTvxError(QZE_NOT_INIT);
  if (service->Started()) return SetLastTvxError(QZE_DUPLICATE_CALl);
  return SetLastTvxError(service->Start(param));
}

TVX_API int tvx_Stop(void) {
  LogName("tvx_Stop");
  const std::shared_ptr<CQZServiceImp> service = Service();
  if (!service) return SetLastTvxError(QZE_NOT_INIT);
  if (!service->Started()) return SetLastTvxError(QZE_NOT_START);
  return SetLastTvxError(service->Stop());
}

TVX_API int tvx_cleanup(void) {
  LogName("tvx_cleanup");
  std::shared_ptr<CQZServiceImp> service;
  {
    ServiceSlot &slot = Slot();
    std::lock_guard<std::mutex> hold(slot.mutex);
    service.swap(slot.service);
  }
  if (!service) return SetLastTvxError(QZE_NOT_INIT);
  // Stopped outside the slot's mutex: a callback on the worker may call in.
  // Only a worker still running is stopped: after tvx_Stop a second Stop
  // would log the shutdown twice.
  if (service->WorkerRunning()) service->Stop();
  service.reset();
  return SetLastTvxError(QZE_OK);
}

TVX_API int tvx_version(const char **out) {
  LogName("tvx_version");
  static const char kEmpty[] = "";
  if (!out) return SetLastTvxError(QZE_INVALID_PARAMTER);
  *out = kEmpty;
  return SetLastTvxError(QZE_OK);
}

TVX_API int tvx_set_suggest(const char *suggest, int len) {
  return Reported("tvx_set_suggest", [&](CQZServiceImp &s) { return s.SetSuggest(suggest, len); });
}

TVX_API int tvx_set_bug_report(const char *bug_rpt, int len) {
  return Reported("tvx_set_bug_report",
                  [&](CQZServiceImp &s) { return s.SetBugReport(bug_rpt, len); });
}

TVX_API int tvx_feature_point(const char *feature, const char *comment) {
  return Reported("tvx_feature_point",
                  [&](CQZServiceImp &s) { return s.FeaturePoint(feature, comment); });
}

TVX_API int tvx_code_point(const char *source, int line) {
  return Reported("tvx_code_point", [&](CQZServiceImp &s) { return s.CodePoint(source, line); });
}

TVX_API int tvx_debug_point(const char *debug_info) {
  return Reported("tvx_debug_point", [&](CQZServiceImp &s) { return s.DebugPoint(debug_info); });
}

TVX_API int tvx_rmt_log(const char *type, const char *keyword, const char *text) {
  return Reported("tvx_rmt_log", [&](CQZServiceImp &s) { return s.RmtLog(type, keyword, text); });
}

TVX_API int tvx_get_last_error(void) {
  return g_last_error.load();
}

TVX_API const char *tvx_get_last_error_string(void) {
  return "";
}

TVX_API const char *tvx_err_code_to_text(int code) {
  return ErrCodeName(code);
}

}  // extern "C"
