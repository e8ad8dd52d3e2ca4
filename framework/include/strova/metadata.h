// The process-wide registry of record packages.
//
// It has no lock: packages are registered at start-up, before other threads
// read the registry, and reads take no lock.
#pragma once

#include "md/md.h"

class IStrovaRoot;

// Entry of a metadata module: registers its packages with the root's manager
// and returns non-zero to stay loaded.
extern "C" {
using MetaDataModuleEntry = int (*)(IStrovaRoot *root);
}

// Operations are declared in slot order.
class IMetaDataManager {
 public:
  virtual ~IMetaDataManager() = default;
  virtual bool LoadModule(const char *file, const char *entry) = 0;
  // LoadModule with the entry "init_meata_data_dll".
  virtual bool LoadModuleDefault(const char *file) = 0;
  virtual bool RegisterPackage(const md::md_package *package) = 0;
  virtual const md::md_package *FindPackage(const char *name) = 0;
  virtual const md::md_package *FindPackageByAlias(const char *alias) = 0;
  virtual const md::md_class *FindClass(const md::md_package *package, const char *name) = 0;
  // qualified is a class part, "::" and a field name.
  virtual const md::md_field *FindField(const char *qualified, const md::md_class **out) = 0;
  virtual const md::md_class *FirstClass() = 0;
  virtual const md::md_class *NextClass() = 0;
  virtual IStrovaRoot *GetRoot() = 0;
};
