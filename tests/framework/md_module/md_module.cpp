// A metadata module for the loading tests: its default entry registers the
// aliased test package (its own copy of it) with the root's registry.
#include "md_packages/test_alias_pkg.h"
#include "strova/export.h"
#include "strova/metadata.h"
#include "strova/root.h"

extern "C" STROVA_EXPORT int init_meata_data_dll(IStrovaRoot *root) {
  IMetaDataManager *manager = root ? root->GetMetaDataManager() : nullptr;
  return manager && manager->RegisterPackage(&test_alias_pkg::package()) ? 1 : 0;
}

// An entry that declines: the library must be unloaded again.
extern "C" STROVA_EXPORT int md_module_decline(IStrovaRoot *) {
  return 0;
}
