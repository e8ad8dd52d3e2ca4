// A writable copy of a record package, for tests that need a package the build
// does not declare: one with a fault, another name or another alias, or the
// same name twice.
#pragma once

#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "md/md.h"
#include "md_invariants.h"

namespace testsupport {

// A copy whose back pointers point into the copy, so a test can change or break
// one thing. It has a slot word of its own.
class PackageCopy {
 public:
  explicit PackageCopy(const md::md_package &source) : package(source) {
    classes.assign(source.classes, source.classes + source.class_count);
    package.slot = &slot_word;
    package.classes = classes.data();
    for (md::md_class &cls : classes) {
      cls.package = &package;
      fields.emplace_back(cls.fields, cls.fields + cls.field_count);
      for (md::md_field &f : fields.back()) f.owner = &cls;
      cls.fields = cls.field_count ? fields.back().data() : nullptr;
    }
  }
  PackageCopy(const PackageCopy &) = delete;
  PackageCopy &operator=(const PackageCopy &) = delete;

  md::md_class &Class(std::string_view name) {
    for (md::md_class &cls : classes) {
      if (name == cls.name) return cls;
    }
    throw std::invalid_argument(std::string(name));
  }
  md::md_field &Field(std::string_view cls, std::string_view name) {
    md::md_class &c = Class(cls);
    for (md::md_field &f : fields[&c - classes.data()]) {
      if (name == f.name) return f;
    }
    throw std::invalid_argument(std::string(cls) + "::" + std::string(name));
  }
  // The field's enum, copied so the test may change it.
  md::md_enum &EnumOf(md::md_field &f) {
    enums.push_back(*f.enum_desc);
    md::md_enum &e = enums.back();
    items.emplace_back(e.by_value, e.by_value + e.count);
    e.by_value = items.back().data();
    items.emplace_back(e.by_name, e.by_name + e.count);
    e.by_name = items.back().data();
    f.enum_desc = &e;
    return e;
  }
  std::vector<std::string> Check() {
    const md::md_package *self[] = {&package};
    return CheckMdPackage(package, self);
  }

  void *slot_word = nullptr;
  md::md_package package;
  std::vector<md::md_class> classes;
  std::deque<std::vector<md::md_field>> fields;
  std::deque<md::md_enum> enums;
  std::deque<std::vector<md::md_enum_item>> items;
};

}  // namespace testsupport
