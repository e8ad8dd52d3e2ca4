// Compile-time builders for a package's tables: a class's field array, its md
// class, and an enum's two sorted item arrays. The package passes call them;
// everything they build is constant data.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "md/md.h"
#include "md/ops.h"

namespace md::tables {

// The fields of one class in declaration order, pointing back to their class.
template <class... Fields>
constexpr std::array<md_field, sizeof...(Fields)> field_array(const md_class *owner,
                                                              Fields... fields) {
  static_assert(sizeof...(Fields) <= UINT16_MAX);
  std::array<md_field, sizeof...(Fields)> out{fields...};
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].owner = owner;
    out[i].index = static_cast<uint16_t>(i);
  }
  return out;
}

template <class R, size_t N>
constexpr md_class make_class(const md_package *package, const std::array<md_field, N> &fields) {
  return md_class{package,
                  record_traits<R>::name,
                  static_cast<uint32_t>(sizeof(R)),
                  static_cast<uint32_t>(N),
                  N ? fields.data() : nullptr,
                  &ops::new_record<R>,
                  &ops::new_record_array<R>,
                  &ops::delete_record<R>,
                  &ops::delete_record_array<R>,
                  &ops::copy_record<R>};
}

// A bit set orders by unsigned value so that the all-bits item (-1) comes last.
template <size_t N>
constexpr std::array<md_enum_item, N> sorted_by_value(const md_enum_item (&items)[N],
                                                      uint32_t flags) {
  std::array<md_enum_item, N> out = std::to_array(items);
  const bool bit_set = flags == ENUM_BIT_SET;
  std::sort(out.begin(), out.end(), [bit_set](const md_enum_item &a, const md_enum_item &b) {
    return bit_set ? static_cast<uint32_t>(a.value) < static_cast<uint32_t>(b.value)
                   : a.value < b.value;
  });
  return out;
}

// Byte-wise, as strcmp orders.
template <size_t N>
constexpr std::array<md_enum_item, N> sorted_by_name(const md_enum_item (&items)[N]) {
  std::array<md_enum_item, N> out = std::to_array(items);
  std::sort(out.begin(), out.end(), [](const md_enum_item &a, const md_enum_item &b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  return out;
}

template <size_t N>
constexpr md_enum make_enum(uint32_t flags, const std::array<md_enum_item, N> &by_value,
                            const std::array<md_enum_item, N> &by_name) {
  return md_enum{"", flags, static_cast<uint32_t>(N), by_value.data(), by_name.data()};
}

}  // namespace md::tables
