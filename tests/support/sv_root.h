// The root of the built libsv.so (SV_LIBRARY_PATH), for the producer
// machine's tests and benchmarks.
#pragma once

#include <string>

#include "admin/admin_startup.h"
#include "common/bizfa_base.h"
#include "strova/root.h"

namespace testsupport {

// The root of the built libsv.so, loaded once per process with the BizFA
// frame set; null (with the reason in *why) when it would not load.
inline IStrovaRoot *SvRoot(std::string *why = nullptr) {
  static const AdminStartup loaded = [] {
    std::string folder = SV_LIBRARY_PATH;
    folder.erase(folder.rfind('/'));
    AdminStartup out = LoadFrameworkRoot(folder);
    if (out.status == AdminStartup::kOk && !InitBizFA(out.root)) {
      out.status = AdminStartup::kNoFrame;
      out.detail = "no BizFA frame";
    }
    return out;
  }();
  if (why) *why = loaded.detail;
  return loaded.status == AdminStartup::kOk ? loaded.root : nullptr;
}

}  // namespace testsupport
