// A cache of objects made once per key, kept in a vector sorted by key and
// found by binary search. The painters' brushes, fonts and pens come from such
// caches so that a paint never makes a new drawing object for one it had.
// Not thread-safe: each cache belongs to one thread (the windows' caches to
// the GUI thread).
#pragma once

#include <algorithm>
#include <compare>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/text_cut.h"
#include "ui_logic/color_ref.h"

namespace ui_logic {

template <class Key, class Obj>
class SortedCache {
 public:
  using Factory = std::function<Obj(const Key &)>;
  using Entry = std::pair<Key, Obj>;

  explicit SortedCache(Factory factory) : factory_(std::move(factory)) {}

  // The object for key: the cached one, else a new one from the factory,
  // inserted in key order.
  Obj Get(const Key &key) {
    auto at = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry &entry, const Key &k) { return entry.first < k; });
    if (at != entries_.end() && !(key < at->first)) return at->second;
    return entries_.insert(at, Entry(key, factory_(key)))->second;
  }

  const std::vector<Entry> &entries() const { return entries_; }

 private:
  Factory factory_;
  std::vector<Entry> entries_;
};

// A font's key: the face (at most kFaceBytes bytes, cut on a character
// boundary) compared byte by byte, then the height.
struct FontKey {
  static constexpr size_t kFaceBytes = 31;
  std::string face;
  int height = 0;
  auto operator<=>(const FontKey &) const = default;
};

// The key a face and height are looked up AND stored under, so that a face
// longer than the key's room still finds the font made for it.
inline FontKey MakeFontKey(const char *face, int height) {
  const char *text = face ? face : "";
  const size_t length = strlen(text);
  return FontKey{std::string(text, Utf8CutLength(text, length, FontKey::kFaceBytes)), height};
}

// A pen's key: COLORREF colour, then width, then the Win32 pen style.
struct PenKey {
  ColorRef colour = 0;
  int width = 0;
  int style = 0;
  auto operator<=>(const PenKey &) const = default;
};

}  // namespace ui_logic
