/*
 * Loads the framework library, takes its root from the library's create export and starts the
 * producer machine over that root. LoadFrameworkRoot reports the first failed step as an
 * AdminStartup status with detail text. StartAdminCore stops on any status but kOk, including
 * kNoQuickAccess, whose root is still set, and then needs the BizFA frame before it builds the
 * machine.
 */
#include "admin/admin_startup.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "admin/producer_main.h"
#include "common/bizfa_base.h"
#include "common/paths.h"
#include "strova/root.h"

AdminStartup LoadFrameworkRoot(const std::string &folder) {
  AdminStartup out;
  std::string path = folder.empty() ? GetFileDir(GetProgramFile().c_str()) : folder;
  // path.back() below needs at least one character, so an empty directory becomes "./".
  if (path.empty()) path = "./";
  if (path.back() != '/') path += '/';
  path += kFrameworkLibraryName;
  out.library_path = path;
  // Cleared so that a nonzero errno after a failed dlopen came from it; zero is reported as -1.
  errno = 0;
  // Never closed: the root and its threads live until the process ends.
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const int error = errno;
    const char *why = dlerror();
    out.status = AdminStartup::kLibraryMissing;
    out.error_code = error ? error : -1;
    out.detail =
        path + ": " + (error ? strerror(error) : "no error number") + ": " + (why ? why : "");
    return out;
  }
  using CreateFn = bool (*)(IStrovaRoot **, const char *);
  auto create = reinterpret_cast<CreateFn>(dlsym(library, "__strova_create"));
  IStrovaRoot *root = nullptr;
  // A false result and a null root both end as kExportMissing.
  if (!create || !create(&root, "strova.xml") || !root) {
    const char *why = dlerror();
    out.status = AdminStartup::kExportMissing;
    out.detail = path + ": __strova_create " + (create ? "gave no root" : (why ? why : "missing"));
    return out;
  }
  out.root = root;
  if (!root->GetQuickAccess()) {
    out.status = AdminStartup::kNoQuickAccess;
    out.detail = path + ": the root has no quick-access table";
  }
  return out;
}

AdminStartup StartAdminCore(const std::string &folder, IAdminUserPort *port) {
  AdminStartup out = LoadFrameworkRoot(folder);
  if (out.status != AdminStartup::kOk) return out;
  if (!InitBizFA(out.root)) {
    out.status = AdminStartup::kNoFrame;
    out.detail = "the framework root has no BizFA frame";
    return out;
  }
  auto machine = std::make_unique<CBizProducerMain>(out.root, nullptr);
  machine->SetUserPort(port);
  machine->Start();
  if (!machine->IsInitOk()) {
    machine->ShutDownProgram();
    machine->Stop();
    // After shutting down and stopping, the machine leaves the unique_ptr and is handed to Destroy
    // instead of being deleted.
    machine.release()->Destroy();
    out.status = AdminStartup::kInitFailed;
    out.detail = "start-up failed";
    return out;
  }
  // The caller now owns the machine.
  out.machine = machine.release();
  return out;
}
