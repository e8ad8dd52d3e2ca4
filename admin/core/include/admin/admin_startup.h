// The administration program's start without a display: the framework root
// from libsv.so, the BizFA frame, the producer machine made and started. The
// main window and the display-free driver both start this way; neither ever
// exits from here: a failure comes back as a result.
#pragma once

#include <memory>
#include <string>

class CBizProducerMain;
class IAdminUserPort;
class IStrovaRoot;

struct AdminStartup {
  enum Status : int {
    kOk = 0,
    kLibraryMissing = 1,  // libsv.so would not load (detail: path, errno, dlerror)
    kExportMissing = 2,   // it lacks __strova_create, or that gave no root
    kNoQuickAccess = 3,   // the root has no quick-access table
    kNoFrame = 4,         // the root has no BizFA frame
    kInitFailed = 5,      // a start-up step failed; the machine was shut down
  };
  Status status = kOk;
  std::string detail;
  // kLibraryMissing and kExportMissing: the library's path, and the system's
  // error number of the failed load (-1 when there is none).
  std::string library_path;
  int error_code = -1;
  IStrovaRoot *root = nullptr;
  // kOk only: started and resting at node 25 (or wherever the start left it).
  // Released with Destroy (the machine owns itself).
  CBizProducerMain *machine = nullptr;
};

inline constexpr const char *kFrameworkLibraryName = "libsv.so";

// The root of libsv.so loaded from folder (empty: the folder of the program's
// file). The library is never unloaded. kOk with root set, or the failure.
AdminStartup LoadFrameworkRoot(const std::string &folder);

// LoadFrameworkRoot, InitBizFA, the machine made with the port set, then its
// Start. With init_ok false after the start: ShutDownProgram, Stop, Destroy,
// and kInitFailed.
AdminStartup StartAdminCore(const std::string &folder, IAdminUserPort *port);
