// The log factory (root slot 14): the main, error and debug logs in the log
// folder ("./log" unless set), and further logs by name.
//
// A log that does not open is destroyed at once and null is returned; the
// next request tries again. Named logs are keyed by the whole name given (for
// OpenLog the file title of the path); a settings name is cut to 63
// characters, a key never is, so two long names never meet. A log destroyed
// by its holder leaves the registry, so nothing here keeps a freed log.
//
// Every operation but FreeMemory and GetRoot holds the factory's section,
// registered as "CLogFactory"; the logs handed out are used without it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "easy_log.h"
#include "platform/critical_section.h"
#include "strova/lock_factory.h"
#include "strova/log.h"
#include "strova/root.h"

class CLogFactory final : public ILogFactory {
 public:
  explicit CLogFactory(IStrovaRoot *root);
  ~CLogFactory() override;
  CLogFactory(const CLogFactory &) = delete;
  CLogFactory &operator=(const CLogFactory &) = delete;

  void Destroy() override;
  void CloseAll() override;
  void SetLogFolder(const char *folder) override;
  IEasyLog *GetMainLog() override;
  IEasyLog *GetErrorLog() override;
  IEasyLog *GetDebugLog() override;
  IEasyLog *OpenLog(const char *path, int time_format) override;
  IEasyLog *CreateLog(const char *name, const EasyLogSettings *settings) override;
  IEasyLog *FindLog(const char *name) override;
  int GetLogCount() override;
  void FreeMemory(void *p) override;
  IStrovaRoot *GetRoot() override { return root_; }

  // A log of this factory is going away.
  void Forget(const CEasyLog *log);

 private:
  enum Standard { kMain, kError, kDebug, kStandardCount };

  IEasyLog *GetStandardLog(Standard which);
  // A new log that opened, or null.
  std::unique_ptr<CEasyLog> NewLog(const char *name, const EasyLogSettings &settings);
  IEasyLog *StoreNamed(const std::string &key, const EasyLogSettings &settings);

  IStrovaRoot *const root_;
  plat::CriticalSection cs_;
  ILockFactory *registered_with_ = nullptr;
  std::string folder_ = "./log";
  std::unique_ptr<CEasyLog> standard_[kStandardCount];
  std::map<std::string, std::unique_ptr<CEasyLog>, std::less<>> named_;
};
