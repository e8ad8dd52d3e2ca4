// Pass 4 over a package file, read by the package's .cpp: the class array (in
// declaration order, with the five type operations of each record) and the
// package itself.
// No include guard: read once per package.
#define MD_STRINGIFY_NAME(x) #x
#define MD_PACKAGE_NAME(x) MD_STRINGIFY_NAME(x)

// The alias: a MD_PACKAGE_ALIAS line declares `declared_alias` inside
// `alias_pass`, which hides the null one around it.
#define MD_PACKAGE_ALIAS(alias) constexpr const char declared_alias[] = #alias;
#define MD_ENUM(E)
#define MD_BIT_SET(E)
#define MD_ITEM(N, value)
#define MD_ENUM_END(E)
#define MD_RECORD(R)
#define MD_FIELD(kind, name)
#define MD_VECTOR(elem, name)
#define MD_RECORD_END(R)

namespace MD_PACKAGE::md_tables {
constexpr const char *declared_alias = nullptr;
namespace alias_pass {
#include MD_DEF_FILE
constexpr const char *alias = declared_alias;
}  // namespace alias_pass
}  // namespace MD_PACKAGE::md_tables
#include "md/pass_reset.h"

#define MD_PACKAGE_ALIAS(alias)
#define MD_ENUM(E)
#define MD_BIT_SET(E)
#define MD_ITEM(N, value)
#define MD_ENUM_END(E)
#define MD_RECORD(R) md::tables::make_class<R>(&package_desc, fields_##R::fields),
#define MD_FIELD(kind, name)
#define MD_VECTOR(elem, name)
#define MD_RECORD_END(R)

namespace MD_PACKAGE {
namespace md_tables {
// Registration stores the framework root here.
void *slot_word = nullptr;

constinit const md::md_class classes[class_total] = {
#include MD_DEF_FILE
};

constinit const md::md_package package_desc = {
    &slot_word,        alias_pass::alias, MD_PACKAGE_NAME(MD_PACKAGE),
    md::PACKAGE_FLAGS, class_total,       classes};
}  // namespace md_tables

const md::md_package &package() noexcept {
  return md_tables::package_desc;
}
}  // namespace MD_PACKAGE

#include "md/pass_reset.h"
#undef MD_PACKAGE_NAME
#undef MD_STRINGIFY_NAME
