// Every record package of the build (from CMake's list), for the tests that
// run over all of them.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>
#include <vector>

#include "md_invariants.h"
#include "md_known_packages.h"

struct KnownPackage {
  const char *name;
  const md::md_package &(*get)();
  uint32_t expected_classes;
  const char *expected_alias;  // null but for a test package that declares one
};

inline void PrintTo(const KnownPackage &row, std::ostream *out) {
  *out << row.name;
}

inline const std::vector<KnownPackage> &KnownPackages() {
#define MD_KNOWN_ROW(pkg, classes)                                                       \
  KnownPackage{#pkg, []() -> const md::md_package & { return pkg::package(); }, classes, \
               md_known_alias::pkg},
  static const std::vector<KnownPackage> rows{MD_KNOWN_PACKAGES(MD_KNOWN_ROW)};
#undef MD_KNOWN_ROW
  return rows;
}

inline const std::vector<const md::md_package *> &AllPackages() {
  static const std::vector<const md::md_package *> packages = [] {
    std::vector<const md::md_package *> out;
    for (const KnownPackage &row : KnownPackages()) out.push_back(&row.get());
    return out;
  }();
  return packages;
}

inline std::vector<const md::md_class *> AllClasses() {
  std::vector<const md::md_class *> out;
  for (const md::md_package *package : AllPackages()) {
    for (uint32_t i = 0; i < package->class_count; ++i) out.push_back(&package->classes[i]);
  }
  return out;
}

// The field of `cls` named `name`; fails the test when there is none.
inline const md::md_field &FieldOf(const md::md_class &cls, std::string_view name) {
  for (uint32_t i = 0; i < cls.field_count; ++i) {
    if (name == cls.fields[i].name) return cls.fields[i];
  }
  ADD_FAILURE() << cls.name << " has no field " << name;
  static const md::md_field none{};
  return none;
}

inline void *FieldIn(void *record, const md::md_field &f) {
  return static_cast<char *>(record) + f.offset;
}
