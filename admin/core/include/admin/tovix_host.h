// CTovixHost: the administration program as a host of its own service library.
// Init loads libtovix.so from a folder (default: the program's own) with
// dlopen, resolves the exports into a table and never unloads the library;
// each operation is then a thin call of one export, with two flags that say
// how far the library got so the shut-down undoes only that much.
//
// OnTovixMessage is the host callback of the start record. It runs on the
// library's threads, holds no machine lock and touches no machine data: it
// prints a line, asks the user through the owner's port (blocking until the
// answer), or requests the framework's stop.
#pragma once

#include <atomic>
#include <string>

#include "md_packages/qz_admin.h"
#include "tovix.h"

class IAdminUserPort;
struct StrovaQuickAccess;

// The library's exports the host calls.
struct TovixExports {
  int (*init)() = nullptr;
  int (*cleanup)() = nullptr;
  int (*start)(const tvx_start_param *) = nullptr;
  int (*stop)() = nullptr;
  int (*rmt_log)(const char *type, const char *keyword, const char *text) = nullptr;
};

// What the callback needs of the program: the user port (null while no
// window can ask) and the framework's quick-access table (run state, clock).
class ITovixHostOwner {
 public:
  virtual IAdminUserPort *GetUserPort() = 0;
  virtual StrovaQuickAccess *GetQuickAccess() = 0;

 protected:
  ~ITovixHostOwner() = default;
};

class CTovixHost {
 public:
  static constexpr const char *kLibraryName = "libtovix.so";

  CTovixHost() = default;
  virtual ~CTovixHost() = default;
  CTovixHost(const CTovixHost &) = delete;
  CTovixHost &operator=(const CTovixHost &) = delete;

  // Where Init loads the library from; empty (the default) is the folder of
  // the program's file.
  void SetLibraryFolder(std::string folder) { folder_ = std::move(folder); }
  // Tests hand a table in place of the library; Init then loads nothing.
  // Until a table is loaded or given, every export call gives QZE_NOT_INIT.
  void SetExports(const TovixExports &exports);
  // The dlerror text (with the path) of the last failed load; empty when none.
  const std::string &LoadError() const { return load_error_; }

  // Loads the library when no table is set yet, then tvx_init; inited :=
  // true on QZE_OK. A library that is missing or does not load, or lacks one
  // of the five exports (a given table with a null entry alike), gives
  // QZE_NO_FILE with LoadError saying why, and nothing of it is called.
  int Init();
  // inited := false first, then tvx_cleanup.
  int Cleanup();
  bool IsInit() const { return inited_; }
  // started := true on QZE_OK.
  int Start(const tvx_start_param *param);
  // started := false first, then tvx_Stop.
  int Stop();
  bool IsStarted() const { return started_; }
  int RmtLog(const char *type, const char *keyword, const char *text);

 private:
  bool Load();

  std::string folder_;
  std::string load_error_;
  TovixExports exports_{};
  bool loaded_ = false;
  bool inited_ = false;
  bool started_ = false;
};

// "%s-%s-%s": the system name, the computer name and the installation date;
// the iden_prog of the start record and of the introduction.
std::string AdminMachineText();

// The start record as the program fills it: zero-filled, master_login,
// project and version of the configuration and the machine text cut on a
// character to their widths, reserved 0xffff, the callback and owner.
tvx_start_param MakeTovixStartParam(const QZAdminConfig &config, ITovixHostOwner *owner);

// The host callback; user_data is the ITovixHostOwner of the start record
// (null counts as an owner without port or quick-access table). Lines go to
// stdout, flushed, with "no data" for a null text. 66 answers the port's
// AskNewVersion (0 without a port: nobody refused), 69 its AskUpdateReady (1
// without a port: nobody saw the notice); 70-72 request the stop.
int OnTovixMessage(int event, void *data, void *user_data);

// Requests the framework's stop: stop_flag := 2 by an atomic exchange, then
// t_stop := now (the framework clock's cell when the table has one, else
// time()). Nothing without a table or run state.
void RequestProgramStop(StrovaQuickAccess *quick);

class CBizFASaveAct;

// start_tovix_mod's work, for the machine's handler: with b_enable_tovix off
// nothing; else Init, the start record, Start, and one remote log entry,
// with the log lines written to log (may be null). False when Init or Start
// failed; a failed Init is logged as an error with LoadError's text.
bool StartTovixModule(CTovixHost &host, const QZAdminConfig &config, ITovixHostOwner *owner,
                      CBizFASaveAct *log);
// clean_program's work: Stop when started, then Cleanup when inited.
void CleanTovixModule(CTovixHost &host);
