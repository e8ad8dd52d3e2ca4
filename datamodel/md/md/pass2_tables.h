// Pass 2 over a package file, read by the package's .cpp: numbers the classes
// and builds the enum tables, sorted at compile time.
// No include guard: read once per package.
#include "md/tables.h"

// In this first reading only MD_RECORD emits anything: each record R becomes the enumerator cls_R,
// so records are numbered from 0 in declaration order.
#define MD_PACKAGE_ALIAS(alias)
#define MD_ENUM(E)
#define MD_BIT_SET(E)
#define MD_ITEM(N, value)
#define MD_ENUM_END(E)
#define MD_RECORD(R) cls_##R,
#define MD_FIELD(kind, name)
#define MD_VECTOR(elem, name)
#define MD_RECORD_END(R)

namespace MD_PACKAGE::md_tables {
// Pass 3 indexes classes with cls_R and pass 4 fills classes in the same declaration order, so
// each index names its own record's class.
enum class_index : uint32_t {
#include MD_DEF_FILE
  // Comes right after the last record, so it equals the record count: three records give cls_
  // values 0, 1, 2 and class_total 3.
  class_total
};
// With no record, classes would be an array of zero length.
static_assert(class_total > 0, "a package declares at least one record");
extern const md::md_class classes[class_total];
extern const md::md_package package_desc;
}  // namespace MD_PACKAGE::md_tables
#include "md/pass_reset.h"

#define MD_PACKAGE_ALIAS(alias)
// clang-format off
#define MD_ENUM_TABLE(E, flags_value)                                                     \
  namespace MD_PACKAGE::md_tables::enum_##E {                                             \
  constexpr uint32_t flags = flags_value;                                                 \
  constexpr md::md_enum_item items[] = {
// Which of the two macros opens the enum picks the flags, and for a bit set sorted_by_value then
// orders items by their unsigned value.
#define MD_ENUM(E) MD_ENUM_TABLE(E, md::ENUM_PLAIN)
#define MD_BIT_SET(E) MD_ENUM_TABLE(E, md::ENUM_BIT_SET)
#define MD_ITEM(N, value) {N, #N},
// Closes the item array and builds its two sorted copies. It then defines the desc that pass 1
// declared in enum_traits<E>, which constinit requires to be built at compile time.
#define MD_ENUM_END(E)                                                                    \
  };                                                                                      \
  constexpr auto by_value = md::tables::sorted_by_value(items, flags);                    \
  constexpr auto by_name = md::tables::sorted_by_name(items);                             \
  }                                                                                       \
  constinit const md::md_enum md::enum_traits<E>::desc = md::tables::make_enum(           \
      MD_PACKAGE::md_tables::enum_##E::flags, MD_PACKAGE::md_tables::enum_##E::by_value,  \
      MD_PACKAGE::md_tables::enum_##E::by_name);
// clang-format on
#define MD_RECORD(R)
#define MD_FIELD(kind, name)
#define MD_VECTOR(elem, name)
#define MD_RECORD_END(R)

#include MD_DEF_FILE
#include "md/pass_reset.h"
#undef MD_ENUM_TABLE
