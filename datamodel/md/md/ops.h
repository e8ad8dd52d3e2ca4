// The type operations of a record and the operations of a vector field,
// generated from one template each. This is the one place where records are
// created and freed with new and delete: the descriptors hand these functions
// out as plain pointers, so callers that know a record only by its md class
// can create, copy and free it.
#pragma once

#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace md::ops {

// A value-initialised record is in the default state: char arrays empty,
// numbers 0, bools false, texts and vectors empty, nested records likewise.
// Default construction allocates nothing, so only the allocation can fail.
template <class R>
void *new_record() noexcept {
  static_assert(std::is_nothrow_default_constructible_v<R>);
  return new (std::nothrow) R();
}

// The array new-expression keeps the element count with the block, so
// delete_record_array destroys every record of it.
template <class R>
void *new_record_array(int n) noexcept {
  static_assert(std::is_nothrow_default_constructible_v<R>);
  if (n < 0) return nullptr;
  return new (std::nothrow) R[n]();
}

template <class R>
void delete_record(void *record) noexcept {
  delete static_cast<R *>(record);
}

template <class R>
void delete_record_array(void *records) noexcept {
  delete[] static_cast<R *>(records);
}

// Deep copy through the compiler's member-wise copy. The copy is built aside
// and moved in (moves do not throw), so a failure leaves the destination whole.
template <class R>
bool copy_record(void *destination, const void *source) noexcept {
  static_assert(std::is_nothrow_move_assignable_v<R>);
  try {
    R copy(*static_cast<const R *>(source));
    *static_cast<R *>(destination) = std::move(copy);
    return true;
  } catch (...) {
    return false;
  }
}

// Vector operations, shared by every vector field of one element type E.
template <class E>
int vec_size(const void *vec) noexcept {
  return static_cast<int>(static_cast<const std::vector<E> *>(vec)->size());
}

// resize and push_back give the strong guarantee: on failure the vector is unchanged.
template <class E>
bool vec_resize(void *vec, int n) noexcept {
  if (n < 0) return false;
  try {
    static_cast<std::vector<E> *>(vec)->resize(static_cast<size_t>(n));
    return true;
  } catch (...) {
    return false;
  }
}

template <class E>
bool vec_push_back(void *vec) noexcept {
  try {
    static_cast<std::vector<E> *>(vec)->emplace_back();
    return true;
  } catch (...) {
    return false;
  }
}

template <class E>
void *vec_at(void *vec, int i) noexcept {
  auto &v = *static_cast<std::vector<E> *>(vec);
  if (i < 0 || static_cast<size_t>(i) >= v.size()) return nullptr;
  return &v[static_cast<size_t>(i)];
}

}  // namespace md::ops
