// Field kinds: the word a package file puts on each field line. A kind fixes
// the member's storage type and every constant of its md field, so the two can
// never disagree.
//
// A package file (<package>.def) is a list of enums and records:
//   MD_ENUM(ProgramExit)              MD_BIT_SET(LogType)
//     MD_ITEM(PRG_EXIT_OK, 0)           MD_ITEM(LOG_ERROR, 1)
//     MD_ITEM(PRG_EXIT_FAIL, 1)         MD_ITEM(LOG_FULL, -1)
//   MD_ENUM_END(ProgramExit)          MD_ENUM_END(LogType)
//
//   MD_RECORD(LogRec)
//     MD_FIELD(u_long, size)          MD_FIELD(chars<64>, name)
//     MD_FIELD(bytes<16>, md5)        MD_FIELD(enum<LogType>, type)
//     MD_FIELD(record<qzErr>, err)    MD_VECTOR(record<FragInSrv>, vec_frag)
//   MD_RECORD_END(LogRec)
// A package may give itself an alias with one line MD_PACKAGE_ALIAS(<alias>)
// before its first enum or record; then its classes are also found as
// "<alias>::<Class>". Without the line the alias is null, as in every package
// of the system.
// A package whose records hold records of another package names it with one
// line MD_INCLUDE_PACKAGE(<package>) before its first enum or record: the
// generated header then includes that package's header first (the build reads
// the line; every pass reads it as nothing). That package must be declared
// earlier.
// Scalar kinds: bool, short, u_short, int, long, u_long, double, time_t,
// string, GUID. chars<n> is char[n]; bytes<n> is a char[n] byte block.
// Vector elements: char, int, string, record<R>.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "md/md.h"
#include "md/ops.h"
#include "platform/guid.h"

// Read by the build, not by the passes (see above).
#define MD_INCLUDE_PACKAGE(package)

namespace md {

template <class T, field_type Code, uint8_t Unsigned = 0>
struct scalar_kind {
  using type = T;
  static constexpr field_type code = Code;
  static constexpr uint8_t is_unsigned = Unsigned;
  static constexpr uint32_t container = 0;
  static constexpr uint32_t elem_size = sizeof(T);
  static constexpr uint32_t count = 1;
  static constexpr uint32_t dim_count = 0;
  static constexpr const md_enum *enum_desc = nullptr;
};

struct kind_bool : scalar_kind<bool, TYPE_BOOL> {
  static constexpr const char *type_name = "bool";
};
struct kind_short : scalar_kind<int16_t, TYPE_SHORT> {
  static constexpr const char *type_name = "short";
};
struct kind_u_short : scalar_kind<uint16_t, TYPE_SHORT, 1> {
  static constexpr const char *type_name = "u_short";
};
struct kind_int : scalar_kind<int32_t, TYPE_INT> {
  static constexpr const char *type_name = "int";
};
// long, u_long and time_t keep the 32 bits (and their own type codes) that the
// system has always stored, so element sizes, blob widths and stored type codes
// stay as they were. Times therefore end in January 2038.
struct kind_long : scalar_kind<int32_t, TYPE_LONG> {
  static constexpr const char *type_name = "long";
};
struct kind_u_long : scalar_kind<uint32_t, TYPE_LONG, 1> {
  static constexpr const char *type_name = "u_long";
};
struct kind_time_t : scalar_kind<int32_t, TYPE_TIME_T> {
  static constexpr const char *type_name = "time_t";
};
struct kind_double : scalar_kind<double, TYPE_DOUBLE> {
  static constexpr const char *type_name = "double";
};
struct kind_string : scalar_kind<std::string, TYPE_STRING> {
  static constexpr const char *type_name = "string";
};
struct kind_GUID : scalar_kind<GUID, TYPE_GUID> {
  static constexpr const char *type_name = "GUID";
};
// A single char appears only as the element of a byte vector.
struct kind_char : scalar_kind<char, TYPE_CHAR> {
  static constexpr const char *type_name = "char";
};

// char[n]: a text of at most n bytes. bytes<n> is the same storage read as a
// block of raw bytes (is_unsigned 1), which text codecs write escaped.
template <uint32_t N, class Char, uint8_t Unsigned>
struct array_kind : scalar_kind<Char, TYPE_CHAR, Unsigned> {
  static_assert(N > 0);
  using type = Char[N];
  static constexpr uint32_t count = N;
  static constexpr uint32_t dim_count = 1;
  static constexpr const char *type_name = "char";
};
template <uint32_t N>
struct kind_chars : array_kind<N, char, 0> {};
template <uint32_t N>
struct kind_bytes : array_kind<N, unsigned char, 1> {};

template <class E>
struct kind_enum : scalar_kind<E, TYPE_ENUM> {
  static_assert(std::is_same_v<std::underlying_type_t<E>, int32_t>);
  static constexpr const char *type_name = "int";
  static constexpr const md_enum *enum_desc = &enum_traits<E>::desc;
};

template <class R>
struct kind_record : scalar_kind<R, TYPE_CLASS> {
  static constexpr const char *type_name = record_traits<R>::name;
};

// A growable vector of one of the element kinds char, int, string or record.
template <class Elem>
struct kind_vector : Elem {
  static_assert(std::is_same_v<Elem, kind_char> || std::is_same_v<Elem, kind_int> ||
                    std::is_same_v<Elem, kind_string> || Elem::code == TYPE_CLASS,
                "vectors hold char, int, string or records");
  using element = typename Elem::type;
  using type = std::vector<element>;
  static constexpr uint32_t container = CONTAINER_VECTOR;
  static constexpr uint32_t count = 0;
};

// The md field of a kind, without owner and index (field_array sets those).
template <class Kind>
constexpr md_field make_field(const char *name, uint32_t offset) {
  md_field f{};
  f.name = name;
  f.is_unsigned = Kind::is_unsigned;
  f.container = Kind::container;
  f.type = Kind::code;
  f.type_name = Kind::type_name;
  f.offset = offset;
  f.elem_size = Kind::elem_size;
  f.count = Kind::count;
  f.dim_count = Kind::dim_count;
  if constexpr (Kind::dim_count == 1) f.dims[0] = Kind::count;
  f.enum_desc = Kind::enum_desc;
  if constexpr (Kind::container == CONTAINER_VECTOR) {
    using E = typename Kind::element;
    f.vec_size = &ops::vec_size<E>;
    f.vec_resize = &ops::vec_resize<E>;
    f.vec_push_back = &ops::vec_push_back<E>;
    f.vec_at = &ops::vec_at<E>;
  }
  return f;
}

}  // namespace md
