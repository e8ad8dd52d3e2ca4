// The root's clock publishes each second in one of eight slots and rewrites a
// slot eight seconds later, while a slow reader may still be copying it. The
// published cell types stay plain pointers for programs; inside the framework
// both sides go through these field-wise relaxed atomic accesses, so a reader
// that overlaps a rewrite sees a mix of two seconds at worst, never a data
// race. The pointer itself is still published with release and read with
// acquire.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <ctime>

namespace strova_clock {

template <typename T>
void StoreRelaxed(T &field, T value) {
  static_assert(std::atomic_ref<T>::required_alignment <= alignof(T));
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <typename T>
T LoadRelaxed(const T &field) {
  static_assert(std::atomic_ref<T>::required_alignment <= alignof(T));
  // Only loaded: the cast gives atomic_ref the non-const type it needs.
  return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}

// Applies op to each field of a and the matching field of b.
template <typename A, typename B, typename Op>
void ForEachTmField(A &a, B &b, Op op) {
  op(a.tm_sec, b.tm_sec);
  op(a.tm_min, b.tm_min);
  op(a.tm_hour, b.tm_hour);
  op(a.tm_mday, b.tm_mday);
  op(a.tm_mon, b.tm_mon);
  op(a.tm_year, b.tm_year);
  op(a.tm_wday, b.tm_wday);
  op(a.tm_yday, b.tm_yday);
  op(a.tm_isdst, b.tm_isdst);
  op(a.tm_gmtoff, b.tm_gmtoff);
  op(a.tm_zone, b.tm_zone);
}

// Writes value into a published slot.
inline void StoreTm(struct tm *slot, const struct tm &value) {
  ForEachTmField(*slot, value, [](auto &to, const auto &from) { StoreRelaxed(to, from); });
}

// A copy of a published slot.
inline struct tm LoadTm(const struct tm *slot) {
  struct tm copy {};
  ForEachTmField(copy, *slot, [](auto &to, const auto &from) { to = LoadRelaxed(from); });
  return copy;
}

// Every published text slot holds this many bytes, its text terminated.
inline constexpr size_t kTextSlotWidth = 24;

// Writes text into a published text slot, cut to fit and terminated.
inline void StoreText(char *slot, const char *text) {
  for (size_t i = 0; i + 1 < kTextSlotWidth; ++i) {
    StoreRelaxed(slot[i], text[i]);
    if (text[i] == '\0') return;
  }
  StoreRelaxed(slot[kTextSlotWidth - 1], '\0');
}

// Copies a published text slot into out (out_size bytes), terminated.
inline void LoadText(const char *slot, char *out, size_t out_size) {
  if (out_size == 0) return;
  const size_t limit = std::min(out_size, kTextSlotWidth) - 1;
  size_t i = 0;
  for (; i < limit; ++i) {
    out[i] = LoadRelaxed(slot[i]);
    if (out[i] == '\0') return;
  }
  out[i] = '\0';
}

}  // namespace strova_clock
