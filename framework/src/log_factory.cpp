/*
 * Keeps the three standard logs in fixed slots and further logs in a map keyed by name, all owned
 * through unique_ptr and guarded by the factory's section. GetStandardLog, OpenLog and CreateLog
 * build settings and call NewLog to construct and open a log, and only a log that opened is
 * stored. A log that goes away calls Forget, which gives up ownership without deleting. CloseAll
 * instead moves everything out and disowns it, and the moved-out pointers then destroy the logs
 * when it returns.
 */
#include "log_factory.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/paths.h"

namespace {

constexpr const char *kStandardNames[] = {"main", "error", "debug"};

// {name, echo, unbuffered, UTC, the format and path}; false when the path
// does not fit (a cut path names another file). The name is cut to 63.
bool MakeSettings(const char *name, bool daily, int time_format, const std::string &path,
                  EasyLogSettings *out) {
  // The check uses >= so that the terminator copied below still fits in the path buffer.
  if (path.size() >= sizeof out->path) return false;
  *out = EasyLogSettings{};
  // The settings were zeroed just above, so copying at most one byte less than the buffer leaves
  // the name terminated even when it is cut.
  memcpy(out->name, name, strnlen(name, sizeof out->name - 1));
  out->b_echo = 1;
  out->b_daily = daily ? 1 : 0;
  out->b_utc = 1;
  out->time_format = time_format;
  memcpy(out->path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

CLogFactory::CLogFactory(IStrovaRoot *root) : root_(root) {
  if (ILockFactory *locks = root_ ? root_->GetLockFactory() : nullptr) {
    // registered_with_ is set only when the registration took, so the destructor unregisters only
    // what was registered.
    if (locks->RegisterLock(cs_.Ref(), "CLogFactory", 5)) registered_with_ = locks;
  }
}

CLogFactory::~CLogFactory() {
  // The logs are closed first, so the section is still registered while CloseAll holds it.
  CloseAll();
  if (registered_with_) registered_with_->UnregisterLock(cs_.Key());
}

void CLogFactory::Destroy() {
  delete this;
}

void CLogFactory::CloseAll() {
  plat::CsGuard guard(cs_);
  // Taken out of the registry first: a log that goes away tells its factory,
  // and these need not.
  std::unique_ptr<CEasyLog> standard[kStandardCount];
  for (int i = 0; i < kStandardCount; ++i) standard[i] = std::move(standard_[i]);
  std::map<std::string, std::unique_ptr<CEasyLog>, std::less<>> named;
  named.swap(named_);
  for (auto &log : standard) {
    if (log) log->Disown();
  }
  for (auto &[key, log] : named) log->Disown();
}

void CLogFactory::Forget(const CEasyLog *log) {
  plat::CsGuard guard(cs_);
  for (auto &slot : standard_) {
    if (slot.get() == log) {
      (void)slot.release();
      return;
    }
  }
  for (auto it = named_.begin(); it != named_.end(); ++it) {
    if (it->second.get() == log) {
      (void)it->second.release();
      named_.erase(it);
      return;
    }
  }
}

void CLogFactory::SetLogFolder(const char *folder) {
  plat::CsGuard guard(cs_);
  try {
    // A null folder becomes the empty string. Standard logs that are already open keep their old
    // paths; only logs made later use the new folder.
    folder_ = folder ? folder : "";
  } catch (const std::bad_alloc &) {
    // The folder stays as it was.
  }
}

std::unique_ptr<CEasyLog> CLogFactory::NewLog(const char *name, const EasyLogSettings &settings) {
  std::unique_ptr<CEasyLog> log;
  try {
    log = std::make_unique<CEasyLog>(name, root_, &settings, this);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  // A log that did not open is disowned before it is destroyed on return, so its destruction does
  // not call back into Forget.
  if (!log->IsOpen()) {
    log->Disown();
    return nullptr;
  }
  return log;
}

IEasyLog *CLogFactory::GetStandardLog(Standard which) {
  plat::CsGuard guard(cs_);
  if (standard_[which]) return standard_[which].get();
  EasyLogSettings settings;
  try {
    // The main log's path is the folder itself, and it alone is daily with an hour-minute-second
    // stamp. With the default folder, the error log goes to "./log/error.log".
    const std::string path = which == kMain    ? folder_
                             : which == kError ? folder_ + "/error.log"
                                               : folder_ + "/debug.log";
    if (!MakeSettings(kStandardNames[which], which == kMain,
                      which == kMain ? EASYLOG_TIME_HMS : EASYLOG_TIME_MD_HMS, path, &settings)) {
      return nullptr;
    }
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  // A log that fails leaves the slot null, so the next call tries again.
  standard_[which] = NewLog(kStandardNames[which], settings);
  return standard_[which].get();
}

IEasyLog *CLogFactory::GetMainLog() {
  return GetStandardLog(kMain);
}

IEasyLog *CLogFactory::GetErrorLog() {
  return GetStandardLog(kError);
}

IEasyLog *CLogFactory::GetDebugLog() {
  return GetStandardLog(kDebug);
}

IEasyLog *CLogFactory::StoreNamed(const std::string &key, const EasyLogSettings &settings) {
  std::unique_ptr<CEasyLog> log = NewLog(key.c_str(), settings);
  if (!log) return nullptr;
  // Both callers looked the key up just before under the same section, so emplace always inserts.
  return named_.emplace(key, std::move(log)).first->second.get();
}

IEasyLog *CLogFactory::OpenLog(const char *path, int time_format) {
  if (!path || !*path) return nullptr;
  plat::CsGuard guard(cs_);
  try {
    // The key is the stem of the path, so two paths with the same stem share one log, and a later
    // time format is not applied.
    const std::string key = GetFileStem(path);
    if (key.empty()) return nullptr;
    if (auto it = named_.find(key); it != named_.end()) return it->second.get();
    EasyLogSettings settings;
    if (!MakeSettings(key.c_str(), false, time_format, path, &settings)) return nullptr;
    return StoreNamed(key, settings);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

IEasyLog *CLogFactory::CreateLog(const char *name, const EasyLogSettings *settings) {
  if (!name || !*name || !settings) return nullptr;
  plat::CsGuard guard(cs_);
  // An existing log is returned even when the given settings differ.
  if (auto it = named_.find(name); it != named_.end()) return it->second.get();
  try {
    return StoreNamed(name, *settings);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

IEasyLog *CLogFactory::FindLog(const char *name) {
  if (!name) return nullptr;
  plat::CsGuard guard(cs_);
  auto it = named_.find(name);
  return it == named_.end() ? nullptr : it->second.get();
}

int CLogFactory::GetLogCount() {
  plat::CsGuard guard(cs_);
  return static_cast<int>(named_.size());
}

void CLogFactory::FreeMemory(void *p) {
  // Memory is released through the root's free function when there is one, and through free
  // otherwise.
  StrovaFreeFn release = root_ ? root_->GetFree() : nullptr;
  (release ? release : &free)(p);
}
