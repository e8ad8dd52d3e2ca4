// A framework root for the process with every record package of the system
// registered, XML objects on it, and a scratch folder removed at exit.
// Header-only, so the benchmarks use it too; the program links datamodel.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "datamodel/packages.h"
#include "easy_xml.h"
#include "strova/metadata.h"
#include "strova/root.h"

namespace testsupport {

// One root for the process (the XML layer keeps the first root it meets);
// null when none can be made. A package already registered is left alone.
inline IStrovaRoot *PackageRoot() {
  static IStrovaRoot *const root = [] {
    IStrovaRoot *r = nullptr;
    if (!__strova_create(&r, "strova.xml") || !r) return static_cast<IStrovaRoot *>(nullptr);
    IMetaDataManager *metadata = r->GetMetaDataManager();
    for (const md::md_package *package : datamodel::Packages()) {
      if (metadata && !metadata->FindPackage(package->name)) metadata->RegisterPackage(package);
    }
    return r;
  }();
  return root;
}

// A new XML object on PackageRoot(); null when none can be made.
inline std::unique_ptr<IEasyXML> NewPackageXml() {
  IEasyXML *raw = nullptr;
  if (!PackageRoot() || !NewEasyXML(PackageRoot(), &raw)) return nullptr;
  return std::unique_ptr<IEasyXML>(raw);
}

// A new folder below TMPDIR (path empty when it cannot be made), removed
// with everything in it when the object goes.
struct ScratchDir {
  explicit ScratchDir(const std::string &prefix) {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  std::string path;
};

}  // namespace testsupport
