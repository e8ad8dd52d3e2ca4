// The record descriptor format: every record type is described by an md class
// (its fields and its five type operations), grouped per package, with md enums
// for the enumerations its fields use. Codecs, the object store and the field
// text routines work on records through these tables alone.
//
// Sizes and offsets are facts of this build (x86_64); they are kept in memory
// only and never written anywhere.
#pragma once

#ifdef LOG_ERR
#error "<syslog.h> must not be seen with the data model: its LOG_* macros collide with enum items"
#endif

#include <cstdint>

namespace md {

// Type code of a field's value, or of a vector's element. The codes are stored
// (tables, blobs), so their values never change.
enum field_type : int32_t {
  TYPE_CHAR = 0,  // char[n] is a text of at most n bytes; a vector of char is a byte block
  TYPE_BOOL = 1,
  TYPE_SHORT = 2,
  TYPE_INT = 3,
  TYPE_LONG = 4,  // 32 bits, as the system has always stored it
  TYPE_INT64 = 5,
  TYPE_FLOAT = 6,
  TYPE_DOUBLE = 7,
  TYPE_TIME_T = 8,  // 32-bit seconds since 1970 (UTC)
  TYPE_STRING = 9,
  TYPE_ENUM = 10,
  TYPE_GUID = 11,
  TYPE_POINTER = 12,
  TYPE_CLASS = 13,  // nested record; type_name is its md class name
};

inline constexpr uint32_t CONTAINER_VECTOR = 64;
inline constexpr uint32_t PACKAGE_FLAGS = 0x40;
inline constexpr uint32_t ENUM_PLAIN = 0x1;
inline constexpr uint32_t ENUM_BIT_SET = 0x101;  // second byte marks the bit set

struct md_package;
struct md_class;

struct md_enum_item {
  int32_t value;
  const char *name;
};

struct md_enum {
  const char *name;  // always ""; an enum is reached only through its fields
  uint32_t flags;    // ENUM_PLAIN or ENUM_BIT_SET
  uint32_t count;
  const md_enum_item *by_value;  // ascending; a bit set by unsigned value (all-bits last)
  const md_enum_item *by_name;   // ascending in strcmp order
};

// The four vector operations address the vector itself (record + offset).
// None of them throws; a size below 0 or an allocation failure gives false and
// leaves the vector as it was.
using vec_size_fn = int (*)(const void *vec);
using vec_resize_fn = bool (*)(void *vec, int n);
using vec_push_back_fn = bool (*)(void *vec);
using vec_at_fn = void *(*)(void *vec, int i);

struct md_field {
  const md_class *owner;
  uint16_t index;  // position in owner->fields
  const char *name;
  uint8_t is_unsigned;  // u_short, u_long, and char[n] byte blocks
  uint32_t container;   // 0, or CONTAINER_VECTOR
  field_type type;
  const char *type_name;
  uint32_t offset;
  uint32_t elem_size;
  uint32_t count;  // 1 scalar or record, n for char[n], 0 for a vector
  uint32_t dim_count;
  uint32_t dims[16];
  const md_enum *enum_desc;  // TYPE_ENUM only
  vec_size_fn vec_size;      // the four: vectors only
  vec_resize_fn vec_resize;
  vec_push_back_fn vec_push_back;
  vec_at_fn vec_at;
  uint32_t reserved[3];
};

// The five type operations. None of them throws: allocation failure gives
// null (or false for copy_record, which then leaves the destination as it
// was), and null records are ignored by the deletes.
using new_record_fn = void *(*)();
using new_record_array_fn = void *(*)(int n);
using delete_record_fn = void (*)(void *record);
using delete_record_array_fn = void (*)(void *records);
using copy_record_fn = bool (*)(void *destination, const void *source);

struct md_class {
  const md_package *package;
  const char *name;
  uint32_t size;
  uint32_t field_count;
  const md_field *fields;  // null when field_count is 0
  new_record_fn new_record;
  new_record_array_fn new_record_array;  // released only by delete_record_array
  delete_record_fn delete_record;
  delete_record_array_fn delete_record_array;
  copy_record_fn copy_record;
};

struct md_package {
  void **slot;  // writable word; registration stores the framework root there
  const char *alias;
  const char *name;
  uint32_t flags;
  uint32_t class_count;
  const md_class *classes;
};

// Specialised for every record and enum type by its package header.
template <class R>
struct record_traits;
template <class E>
struct enum_traits;

// The md class of a record type known at compile time.
template <class R>
const md_class &class_of() noexcept {
  return record_traits<R>::desc();
}

// The md enum of an enumeration known at compile time.
template <class E>
const md_enum &enum_of() noexcept {
  return enum_traits<E>::desc;
}

}  // namespace md
