/*
 * Checks one metadata package's descriptor tables and collects every broken rule as text instead
 * of stopping at the first one. A Checker walks the package, then each class, then each field, and
 * updates where_ before each level so that each fault carries the path of the item being checked.
 * Field checks split into container, extent and type-code rules; nested records are resolved by
 * name across all given packages, and each distinct enum is checked once. After a class's fields,
 * CheckLayout confirms the fields' byte ranges stay inside the record and do not overlap.
 */
#include "md_invariants.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace testsupport {
namespace {

// What a vector member occupies in its record; one size for every element type.
constexpr uint32_t kVectorSize = sizeof(std::vector<char>);

// A null text never matches, so a null name fails every expected-text test.
bool Is(const char *text, const char *expected) {
  return text != nullptr && std::strcmp(text, expected) == 0;
}

// Lets fault messages be built from names that may be null.
std::string Text(const char *text) {
  return text ? text : "(null)";
}

class Checker {
 public:
  // packages_ is a span over the caller's array, which must stay alive until Run returns;
  // CheckMdPackage keeps the Checker for that one call only.
  Checker(const md::md_package &package, MdPackages packages, const char *expected_alias)
      : package_(package), packages_(packages), expected_alias_(expected_alias) {}

  // Runs package-level rules and then each class; faults_ is moved out, so a Checker gives one
  // Run.
  std::vector<std::string> Run() {
    where_ = Text(package_.name);
    if (package_.flags != md::PACKAGE_FLAGS) Fault("flags " + std::to_string(package_.flags));
    // A null expected alias requires a null alias; otherwise the alias must be strcmp-equal to the
    // expected one.
    if (expected_alias_ == nullptr && package_.alias != nullptr) {
      Fault("alias is not null");
    } else if (expected_alias_ != nullptr && !Is(package_.alias, expected_alias_)) {
      Fault("alias " + Text(package_.alias) + ", expected " + expected_alias_);
    }
    if (package_.slot == nullptr) Fault("no slot word");
    if (package_.class_count > 0 && package_.classes == nullptr) Fault("no class array");
    // The null check on classes stops the loop even when class_count is above 0, which is already
    // a fault.
    for (uint32_t i = 0; package_.classes && i < package_.class_count; ++i) {
      CheckClass(package_.classes[i]);
    }
    return std::move(faults_);
  }

 private:
  // Every fault is prefixed with the path in where_ at the time it is raised.
  void Fault(const std::string &what) { faults_.push_back(where_ + ": " + what); }

  void CheckClass(const md::md_class &cls) {
    where_ = Text(package_.name) + ": " + Text(cls.name);
    // The back pointer must be this exact package object, so a copied package has to repoint it
    // (as PackageCopy does).
    if (cls.package != &package_) Fault("package back pointer is wrong");
    if (cls.size == 0) Fault("size 0");
    if (!cls.new_record || !cls.new_record_array || !cls.delete_record ||
        !cls.delete_record_array || !cls.copy_record) {
      Fault("a type operation is missing");
    }
    // Returns early because the field loop and CheckLayout both index fields.
    if (cls.field_count > 0 && cls.fields == nullptr) {
      Fault("no field array");
      return;
    }
    for (uint32_t i = 0; i < cls.field_count; ++i) {
      const md::md_field &f = cls.fields[i];
      where_ = Text(package_.name) + ": " + Text(cls.name) + "::" + Text(f.name);
      if (f.owner != &cls) Fault("owner back pointer is wrong");
      // A field's index must equal its position in the array.
      if (f.index != i)
        Fault("index " + std::to_string(f.index) + " at position " + std::to_string(i));
      CheckField(f);
    }
    // Restores the class-level path so that layout faults are reported against the class, not its
    // last field.
    where_ = Text(package_.name) + ": " + Text(cls.name);
    CheckLayout(cls);
  }

  void CheckField(const md::md_field &f) {
    if (f.name == nullptr || *f.name == '\0') Fault("no name");
    if (f.reserved[0] || f.reserved[1] || f.reserved[2]) Fault("reserved words are not 0");
    // is_unsigned is a 0/1 flag; any larger value is reported.
    if (f.is_unsigned > 1) Fault("is_unsigned " + std::to_string(f.is_unsigned));
    CheckContainer(f);
    CheckExtents(f);
    CheckTypeCode(f);
  }

  // vector <=> container 64 <=> count 0 <=> all four vector operations.
  void CheckContainer(const md::md_field &f) {
    const bool vector = f.container == md::CONTAINER_VECTOR;
    // Counts the vector operation pointers that are set, from 0 to 4; for example, a vector
    // without vec_at gives 3 and is reported.
    const int ops = !!f.vec_size + !!f.vec_resize + !!f.vec_push_back + !!f.vec_at;
    if (f.container != 0 && !vector) Fault("container " + std::to_string(f.container));
    if (vector && f.count != 0) Fault("vector with count " + std::to_string(f.count));
    if (!vector && f.count == 0) Fault("count 0 on a field that is not a vector");
    if (vector && ops != 4) Fault("vector without all four operations");
    if (!vector && ops != 0) Fault("vector operations on a field that is not a vector");
  }

  void CheckExtents(const md::md_field &f) {
    // Only a non-vector char field is a fixed array, with one extent equal to count and 1-byte
    // elements, such as char[32] with dim_count 1, dims[0] 32 and count 32. Every other field has
    // no extents and, unless it is a vector, count 1. The loop reports only the first stray
    // extent.
    const bool array = f.type == md::TYPE_CHAR && f.container == 0;
    for (int d = array ? 1 : 0; d < 16; ++d) {
      if (f.dims[d] != 0) {
        Fault("extent " + std::to_string(d) + " is " + std::to_string(f.dims[d]));
        break;
      }
    }
    if (array) {
      if (f.dim_count != 1 || f.dims[0] != f.count || f.elem_size != 1) {
        Fault("char[" + std::to_string(f.count) + "] with dim_count " +
              std::to_string(f.dim_count) + ", first extent " + std::to_string(f.dims[0]) +
              ", elem_size " + std::to_string(f.elem_size));
      }
    } else {
      if (f.dim_count != 0) Fault("dim_count " + std::to_string(f.dim_count));
      if (f.container == 0 && f.count != 1) Fault("count " + std::to_string(f.count));
    }
  }

  void CheckTypeCode(const md::md_field &f) {
    const bool vector = f.container == md::CONTAINER_VECTOR;
    // enum_desc must be set exactly when the type code is TYPE_ENUM.
    if ((f.type == md::TYPE_ENUM) != (f.enum_desc != nullptr)) {
      Fault("enum_desc does not match type code " + std::to_string(f.type));
    }
    // Allowed type names, element size, and whether is_unsigned may be 1.
    struct Expect {
      const char *name;
      const char *unsigned_name;
      uint32_t elem_size;
    };
    // A null unsigned_name means is_unsigned must be 0: char vectors, bool, int and the rest have
    // no unsigned form. Enums are stored as 4-byte "int".
    Expect e{};
    switch (f.type) {
      case md::TYPE_CHAR:
        e = {"char", vector ? nullptr : "char", 1};
        break;
      case md::TYPE_BOOL:
        e = {"bool", nullptr, 1};
        break;
      case md::TYPE_SHORT:
        e = {"short", "u_short", 2};
        break;
      case md::TYPE_INT:
        e = {"int", nullptr, 4};
        break;
      case md::TYPE_LONG:
        e = {"long", "u_long", 4};
        break;
      case md::TYPE_DOUBLE:
        e = {"double", nullptr, 8};
        break;
      case md::TYPE_TIME_T:
        e = {"time_t", nullptr, 4};
        break;
      case md::TYPE_STRING:
        e = {"string", nullptr, sizeof(std::string)};
        break;
      case md::TYPE_ENUM:
        e = {"int", nullptr, 4};
        break;
      case md::TYPE_GUID:
        e = {"GUID", nullptr, 16};
        break;
      case md::TYPE_CLASS:
        // Record fields are checked by CheckNested instead, so the vector-type and type-name rules
        // below never apply to them.
        CheckNested(f);
        return;
      default:
        Fault("type code " + std::to_string(f.type) + " is not one a field kind makes");
        return;
    }
    // Of the remaining types, vectors may hold only char, int or string; a vector of enums, for
    // example, is reported.
    if (vector && f.type != md::TYPE_CHAR && f.type != md::TYPE_INT && f.type != md::TYPE_STRING) {
      Fault("vector of type code " + std::to_string(f.type));
    }
    const char *expected = f.is_unsigned ? e.unsigned_name : e.name;
    if (expected == nullptr) {
      Fault("is_unsigned on " + Text(f.type_name));
    } else if (!Is(f.type_name, expected)) {
      Fault("type_name " + Text(f.type_name) + " for type code " + std::to_string(f.type) +
            " (is_unsigned " + std::to_string(f.is_unsigned) + ")");
    }
    if (f.elem_size != e.elem_size) Fault("elem_size " + std::to_string(f.elem_size));
    // insert().second is true only the first time an enum is seen, so an enum shared by several
    // fields is checked once per Checker.
    if (f.enum_desc && enums_.insert(f.enum_desc).second) CheckEnum(*f.enum_desc);
  }

  void CheckNested(const md::md_field &f) {
    if (f.is_unsigned) Fault("is_unsigned on a record");
    // The nested type is resolved among all packages, not just this one, and its size must equal
    // the field's elem_size.
    const md::md_class *nested = f.type_name ? FindMdClass(packages_, f.type_name) : nullptr;
    if (nested == nullptr) {
      Fault("type_name " + Text(f.type_name) + " names no class of the packages");
    } else if (f.elem_size != nested->size) {
      Fault("elem_size " + std::to_string(f.elem_size) + " but " + Text(f.type_name) +
            " has size " + std::to_string(nested->size));
    }
  }

  void CheckEnum(const md::md_enum &e) {
    // The enum's own name must be the empty text, not null.
    if (!Is(e.name, "")) Fault("enum name is not empty");
    if (e.flags != md::ENUM_PLAIN && e.flags != md::ENUM_BIT_SET) {
      Fault("enum flags " + std::to_string(e.flags));
    }
    if (e.count == 0 || !e.by_value || !e.by_name) {
      Fault("enum without items");
      return;
    }
    const bool bit_set = e.flags == md::ENUM_BIT_SET;
    const std::span by_value(e.by_value, e.count), by_name(e.by_name, e.count);
    auto value_less = [bit_set](const md::md_enum_item &a, const md::md_enum_item &b) {
      // In a bit set, values are compared as uint32_t, so an item such as 0x80000000, which is
      // negative as int32, must come last.
      return bit_set ? uint32_t(a.value) < uint32_t(b.value) : a.value < b.value;
    };
    auto name_less = [](const md::md_enum_item &a, const md::md_enum_item &b) {
      return std::strcmp(a.name, b.name) < 0;
    };
    auto item_less = [](const md::md_enum_item &a, const md::md_enum_item &b) {
      return std::tie(a.value, a.name) < std::tie(b.value, b.name);
    };
    // Names are checked for null first because the sort and compare steps below call strcmp on
    // them.
    for (const md::md_enum_item &item : by_value) {
      if (item.name == nullptr) return Fault("enum item without a name");
    }
    for (const md::md_enum_item &item : by_name) {
      if (item.name == nullptr) return Fault("enum item without a name");
    }
    if (!std::is_sorted(by_value.begin(), by_value.end(), value_less)) {
      Fault(bit_set ? "by_value is not in unsigned value order" : "by_value is not in value order");
    }
    if (!std::is_sorted(by_name.begin(), by_name.end(), name_less)) {
      Fault("by_name is not in strcmp order");
    }
    // Both lists are copied, put into one order and compared pair by pair on value and name text,
    // which tests whether they hold the same items.
    std::vector<md::md_enum_item> a(by_value.begin(), by_value.end());
    std::vector<md::md_enum_item> b(by_name.begin(), by_name.end());
    std::sort(a.begin(), a.end(), item_less);
    std::sort(b.begin(), b.end(), item_less);
    const bool same = std::equal(a.begin(), a.end(), b.begin(), [](auto &x, auto &y) {
      return x.value == y.value && std::strcmp(x.name, y.name) == 0;
    });
    if (!same) Fault("by_value and by_name hold different items");
  }

  // Fields stay inside the record and do not share bytes.
  void CheckLayout(const md::md_class &cls) {
    // A vector field spans kVectorSize bytes; any other field spans elem_size times count (at
    // least 1). For example, char[8] at offset 4 spans [4,12), which exceeds a record of size 10.
    // After a stable sort by start offset, each range must begin at or after the end of the range
    // just before it.
    struct Area {
      uint64_t begin, end;
      const char *name;
    };
    std::vector<Area> areas;
    for (uint32_t i = 0; i < cls.field_count; ++i) {
      const md::md_field &f = cls.fields[i];
      const uint64_t bytes = f.container == md::CONTAINER_VECTOR
                                 ? kVectorSize
                                 : uint64_t(f.elem_size) * std::max<uint32_t>(f.count, 1);
      areas.push_back({f.offset, f.offset + bytes, f.name});
      if (f.offset + bytes > cls.size) Fault(Text(f.name) + " ends past the record's size");
    }
    std::stable_sort(areas.begin(), areas.end(),
                     [](auto &a, auto &b) { return a.begin < b.begin; });
    for (size_t i = 1; i < areas.size(); ++i) {
      if (areas[i].begin < areas[i - 1].end) {
        Fault("fields " + Text(areas[i - 1].name) + " and " + Text(areas[i].name) + " overlap");
      }
    }
  }

  const md::md_package &package_;
  MdPackages packages_;
  const char *expected_alias_;
  std::string where_;
  std::set<const md::md_enum *> enums_;
  std::vector<std::string> faults_;
};

}  // namespace

// Searches packages in the order given and classes in array order, skipping classes without a
// name, and returns the first exact name match.
const md::md_class *FindMdClass(MdPackages packages, std::string_view name) {
  for (const md::md_package *package : packages) {
    for (uint32_t i = 0; package->classes && i < package->class_count; ++i) {
      if (package->classes[i].name && name == package->classes[i].name) {
        return &package->classes[i];
      }
    }
  }
  return nullptr;
}

// Builds a new Checker for each call, so no state is carried from one package to the next.
std::vector<std::string> CheckMdPackage(const md::md_package &package, MdPackages packages,
                                        const char *expected_alias) {
  return Checker(package, packages, expected_alias).Run();
}

}  // namespace testsupport
