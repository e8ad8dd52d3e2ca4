// Pass 3 over a package file, read by the package's .cpp: builds each class's
// field array and the typed lookup md::class_of<R>().
// No include guard: read once per package.
#include <cstddef>
#include <type_traits>

#define MD_PACKAGE_ALIAS(alias)
#define MD_ENUM(E)
#define MD_BIT_SET(E)
#define MD_ITEM(N, value)
#define MD_ENUM_END(E)
// clang-format off
#define MD_RECORD(R)                                                                      \
  namespace MD_PACKAGE::md_tables::fields_##R {                                           \
  using record = R;                                                                       \
  /* offsetof is defined for standard-layout types only */                                \
  static_assert(std::is_standard_layout_v<record>);                                       \
  constinit const auto fields = md::tables::field_array(&classes[cls_##R]
#define MD_FIELD(kind, name)                                                              \
  , md::make_field<md::kind_##kind>(#name, offsetof(record, name))
#define MD_VECTOR(elem, name)                                                             \
  , md::make_field<md::kind_vector<md::kind_##elem>>(#name, offsetof(record, name))
#define MD_RECORD_END(R)                                                                  \
  );                                                                                      \
  }                                                                                       \
  const md::md_class &md::record_traits<R>::desc() noexcept {                             \
    return MD_PACKAGE::md_tables::classes[MD_PACKAGE::md_tables::cls_##R];                \
  }
// clang-format on

#include MD_DEF_FILE
#include "md/pass_reset.h"
