// The process-wide registry of record packages (root slot 16).
//
// No lock: every program registers its packages at start-up, before other
// threads read the registry, and reads take no lock. Packages and classes stay
// in registration order (a package's classes in declaration order); there is
// no unregistration.
//
// Class lookups take "Class" or "alias::Class". A name longer than the lookup
// keeps (127 characters in all, 31 for the scope, 63 for the class) finds
// nothing, so a long name from a peer can never match a shorter class.
//
// LoadModule is for trusted paths only (dlopen runs the library's
// initialisers); nothing takes a module path from configuration, records or
// peer text.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "strova/metadata.h"
#include "strova/root.h"

class CMetaDataManager final : public IMetaDataManager {
 public:
  explicit CMetaDataManager(IStrovaRoot *root);
  // Unloads the kept modules, the last loaded first.
  ~CMetaDataManager() override;
  CMetaDataManager(const CMetaDataManager &) = delete;
  CMetaDataManager &operator=(const CMetaDataManager &) = delete;

  // Loads `file` (dlopen), finds the extern "C" function `entry` and calls it
  // with the root; a non-zero result keeps the library loaded until the
  // manager goes. A missing library, a missing entry or a zero result gives
  // false, and the library is unloaded again.
  bool LoadModule(const char *file, const char *entry) override;
  bool LoadModuleDefault(const char *file) override;
  // Refuses, silently, a package whose classes or fields do not point back to
  // it; refuses, with one console line, the very same package again, another
  // package of the same name, or one of the same non-null alias. On success
  // the root goes into the package's slot word.
  bool RegisterPackage(const md::md_package *package) override;
  const md::md_package *FindPackage(const char *name) override;
  const md::md_package *FindPackageByAlias(const char *alias) override;
  // With a package that has an alias and a name without "::", the name is
  // looked up as "alias::name". A scope ("scope::Class") searches only the
  // packages of that alias; a plain name searches every package.
  const md::md_class *FindClass(const md::md_package *package, const char *name) override;
  // "Class::field" or "alias::Class::field": the class part is looked up with
  // FindClass (no package); *out, when given, receives the class or null.
  const md::md_field *FindField(const char *qualified, const md::md_class **out) override;
  // Every registered class once, in registration order; FirstClass restarts.
  const md::md_class *FirstClass() override;
  const md::md_class *NextClass() override;
  IStrovaRoot *GetRoot() override { return root_; }

 private:
  struct ModuleCloser {
    void operator()(void *handle) const noexcept;
  };
  using Module = std::unique_ptr<void, ModuleCloser>;

  // FindClass on a name that need not be terminated.
  const md::md_class *Lookup(const md::md_package *package, std::string_view name) const;

  std::vector<const md::md_package *> packages_;
  std::vector<const md::md_class *> classes_;
  size_t cursor_ = 0;
  std::vector<Module> modules_;
  IStrovaRoot *const root_;
};
