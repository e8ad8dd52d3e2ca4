/*
 * Holds the registered record packages and a flat list of their classes, both appended in
 * registration order, plus the handles of libraries loaded by LoadModule. Lookups are linear
 * scans. FindPackage and FindPackageByAlias compare names, while FindClass and FindField go
 * through Lookup, which splits off an optional scope and checks the lengths first. FirstClass and
 * NextClass walk the class list through one shared cursor, so two walks at once disturb each
 * other.
 */
#include "metadata_manager.h"

#include <dlfcn.h>

#include <cstring>
#include <new>

#include "platform/console_echo.h"

namespace {

// The longest texts a lookup keeps: the whole name, its scope, its class.
constexpr size_t kMaxName = 127;
constexpr size_t kMaxScope = 31;
constexpr size_t kMaxClass = 63;

constexpr std::string_view kScopeMark = "::";

bool SameText(const char *a, const char *b) {
  return a && b && std::strcmp(a, b) == 0;
}

bool Equals(const char *text, std::string_view part) {
  return text && part == text;
}

// Every class of the package names it as its package, every field its class.
bool BackPointersHold(const md::md_package &package) {
  // A package with classes but no class array, or a class with fields but no field array, is
  // refused rather than dereferenced.
  if (package.class_count > 0 && !package.classes) return false;
  for (uint32_t i = 0; i < package.class_count; ++i) {
    const md::md_class &cls = package.classes[i];
    if (cls.package != &package) return false;
    if (cls.field_count > 0 && !cls.fields) return false;
    for (uint32_t j = 0; j < cls.field_count; ++j) {
      if (cls.fields[j].owner != &cls) return false;
    }
  }
  return true;
}

}  // namespace

void CMetaDataManager::ModuleCloser::operator()(void *handle) const noexcept {
  dlclose(handle);
}

CMetaDataManager::CMetaDataManager(IStrovaRoot *root) : root_(root) {}

CMetaDataManager::~CMetaDataManager() {
  while (!modules_.empty()) modules_.pop_back();
}

bool CMetaDataManager::LoadModule(const char *file, const char *entry) {
  if (!file || !entry) return false;
  // Room to keep the module is made first: once its entry has registered
  // packages, the library must stay loaded.
  try {
    // Because the room is reserved first, the push_back below cannot throw after the entry has
    // run.
    modules_.reserve(modules_.size() + 1);
  } catch (const std::bad_alloc &) {
    return false;
  }
  Module module(dlopen(file, RTLD_NOW | RTLD_LOCAL));
  // On every false return after this, the Module destructor closes the library. A null handle from
  // dlopen is never passed to dlclose.
  if (!module) return false;
  const auto init = reinterpret_cast<MetaDataModuleEntry>(dlsym(module.get(), entry));
  if (!init || init(root_) == 0) return false;
  modules_.push_back(std::move(module));
  return true;
}

bool CMetaDataManager::LoadModuleDefault(const char *file) {
  return LoadModule(file, "init_meata_data_dll");
}

bool CMetaDataManager::RegisterPackage(const md::md_package *package) {
  if (!package || !BackPointersHold(*package)) return false;
  for (const md::md_package *known : packages_) {
    // SameText is false when either text is null, so packages without names, or without aliases,
    // never clash on that field.
    if (known == package || SameText(known->name, package->name) ||
        SameText(known->alias, package->alias)) {
      plat::EchoFormat("CMetaDataManager::RegisterPackage - duplicate package register '%s'\n",
                       package->name ? package->name : "");
      return false;
    }
  }
  try {
    // Both vectors get their room before anything changes. A failed allocation therefore leaves
    // the registry and the slot word untouched, and the push_backs below cannot throw.
    packages_.reserve(packages_.size() + 1);
    classes_.reserve(classes_.size() + package->class_count);
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (package->slot) *package->slot = root_;
  packages_.push_back(package);
  for (uint32_t i = 0; i < package->class_count; ++i) classes_.push_back(&package->classes[i]);
  return true;
}

const md::md_package *CMetaDataManager::FindPackage(const char *name) {
  for (const md::md_package *package : packages_) {
    if (SameText(package->name, name)) return package;
  }
  return nullptr;
}

const md::md_package *CMetaDataManager::FindPackageByAlias(const char *alias) {
  for (const md::md_package *package : packages_) {
    if (SameText(package->alias, alias)) return package;
  }
  return nullptr;
}

const md::md_class *CMetaDataManager::FindClass(const md::md_package *package, const char *name) {
  if (!name) return nullptr;
  return Lookup(package, name);
}

const md::md_class *CMetaDataManager::Lookup(const md::md_package *package,
                                             std::string_view name) const {
  std::string_view scope;
  std::string_view class_name = name;
  size_t length = name.size();
  // The first mark splits the name, so "a::B::C" gives scope "a" and class "B::C". With package
  // alias "ui" and name "Button", the length counts "ui::Button": 6 + 2 + 2 = 10.
  if (const size_t mark = name.find(kScopeMark); mark != std::string_view::npos) {
    scope = name.substr(0, mark);
    class_name = name.substr(mark + kScopeMark.size());
  } else if (package && package->alias) {
    // Looked up as "alias::name".
    scope = package->alias;
    length += scope.size() + kScopeMark.size();
  }
  if (length > kMaxName || scope.size() > kMaxScope || class_name.size() > kMaxClass) {
    return nullptr;
  }
  for (const md::md_package *candidate : packages_) {
    // An empty scope, which a leading "::" also gives, searches every package, and the first match
    // in registration order wins.
    if (!scope.empty() && !Equals(candidate->alias, scope)) continue;
    for (uint32_t i = 0; i < candidate->class_count; ++i) {
      if (Equals(candidate->classes[i].name, class_name)) return &candidate->classes[i];
    }
  }
  return nullptr;
}

const md::md_field *CMetaDataManager::FindField(const char *qualified, const md::md_class **out) {
  if (out) *out = nullptr;
  if (!qualified) return nullptr;
  const std::string_view text = qualified;
  // The last mark splits off the field, so "ui::Button::width" looks up class "ui::Button" and
  // field "width".
  const size_t mark = text.rfind(kScopeMark);
  if (mark == std::string_view::npos) return nullptr;
  const md::md_class *cls = Lookup(nullptr, text.substr(0, mark));
  if (out) *out = cls;
  if (!cls) return nullptr;
  const std::string_view field_name = text.substr(mark + kScopeMark.size());
  for (uint32_t i = 0; i < cls->field_count; ++i) {
    if (Equals(cls->fields[i].name, field_name)) return &cls->fields[i];
  }
  return nullptr;
}

const md::md_class *CMetaDataManager::FirstClass() {
  if (classes_.empty()) {
    cursor_ = 0;
    return nullptr;
  }
  // Index 0 is returned here, so the cursor is left on the next class. Without a FirstClass call,
  // the cursor starts at 0 anyway.
  cursor_ = 1;
  return classes_.front();
}

const md::md_class *CMetaDataManager::NextClass() {
  if (cursor_ >= classes_.size()) return nullptr;
  return classes_[cursor_++];
}
