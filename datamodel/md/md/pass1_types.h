// Pass 1 over a package file, read by the package's header: declares its
// enums and records in the global namespace (so a duplicate name across
// packages fails the build) and ties each to its descriptor. A record held by
// value must be declared before its user; a package that holds another
// package's records includes that package's header first.
//
// Expects MD_PACKAGE (the namespace of the descriptors) and MD_DEF_FILE.
// No include guard: read once per package.
#ifdef LOG_ERR
#error "<syslog.h> must not be seen with the data model: its LOG_* macros collide with enum items"
#endif

#include "md/kinds.h"

// clang-format off
#define MD_PACKAGE_ALIAS(alias)
#define MD_ENUM(E) enum E : int32_t {
#define MD_BIT_SET(E) MD_ENUM(E)
#define MD_ITEM(N, value) N = (value),
#define MD_ENUM_END(E)                 \
  };                                   \
  template <>                          \
  struct md::enum_traits<E> {          \
    static const md::md_enum desc;     \
  };

#define MD_RECORD(R) struct R {
#define MD_FIELD(kind, name) md::kind_##kind::type name{};
#define MD_VECTOR(elem, name) md::kind_vector<md::kind_##elem>::type name;
#define MD_RECORD_END(R)                          \
  };                                              \
  template <>                                     \
  struct md::record_traits<R> {                   \
    static constexpr const char name[] = #R;      \
    static const md::md_class &desc() noexcept;   \
  };
// clang-format on

#include MD_DEF_FILE
#include "md/pass_reset.h"

namespace MD_PACKAGE {
// The package's descriptor; its classes are in declaration order.
const md::md_package &package() noexcept;
}  // namespace MD_PACKAGE
