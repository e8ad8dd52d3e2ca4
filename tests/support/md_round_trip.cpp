/*
 * Runs record round-trip tests using metadata alone. It fills a new record with values derived
 * from a seed, passes it through a caller-supplied trip (for example an encode followed by a
 * decode), and compares the result with the source field by field. Walk handles the recursion for
 * filling, comparing and default checks: it descends into nested records and vector elements
 * through field offsets and the vector operations, and resolves record type names with
 * FindMdClass. The sample values make a codec deal with characters that need escaping, zero and
 * high bytes, values beyond the signed ranges, and fixed arrays filled to capacity.
 */
#include "md_round_trip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/guid.h"

namespace testsupport {
namespace {

// Vectors of records nest no deeper than this, in case a record type holds
// a vector of itself.
constexpr int kMaxDepth = 4;

// A text of at most `max` bytes, different for each `k`, holding the bytes a
// text codec must escape or pass through: quote, apostrophe, backslash, the
// XML specials, CR LF, tab, multi-byte UTF-8 and blanks at both ends. Pieces
// that do not fit are left out whole. With `full`, letters fill the text to
// exactly `max` bytes, so fixed arrays are carried full.
std::string SampleText(int k, size_t max, bool full = false) {
  static const char *const kPieces[] = {"\"",
                                        "'",
                                        "\\",
                                        "&",
                                        "<",
                                        ">",
                                        "\r\n",
                                        "\t",
                                        "\xE4\xB8\xAD\xE6\x96\x87",
                                        " \xC3\xA9t\xC3\xA9",
                                        " end "};
  // The leading blank and k make the text differ for each k; when max is shorter than this prefix
  // it is cut. For example, SampleText(5, 4) gives the blank, "t5" and a quote, because no later
  // piece fits.
  std::string text = " t" + std::to_string(k);
  if (text.size() > max) text.resize(max);
  for (const char *piece : kPieces) {
    // Pieces are appended in order, and any piece that would overflow is skipped, so a shorter
    // piece further on can still fit.
    if (text.size() + std::strlen(piece) <= max) text += piece;
  }
  // The filler goes in after the first byte, which keeps the leading blank first.
  if (full && text.size() < max)
    text.insert(std::min<size_t>(1, text.size()), max - text.size(), 'x');
  return text;
}

// Bytes of a byte block or byte vector: 0 and high bytes among them.
unsigned char SampleByte(int k, size_t i) {
  // Cycles through 0x00, 0xFF, 0x80 and a byte that varies with k; for example, k 1 and i 3 give
  // 34.
  switch (i % 4) {
    case 0:
      return 0x00;
    case 1:
      return 0xFF;
    case 2:
      return 0x80;
    default:
      return static_cast<unsigned char>(k * 31 + i);
  }
}

// A non-zero item other than the first; in a bit set, two single items or'ed.
int32_t SampleEnum(const md::md_enum &e, int k) {
  // Values 0 and -1 are left out of a bit set. For example, with values {0,1,2,4} and k 1, bits is
  // {1,2,4}, and the result is 2|4, which is 6.
  if (e.flags == md::ENUM_BIT_SET) {
    std::vector<int32_t> bits;
    for (uint32_t i = 0; i < e.count; ++i) {
      if (e.by_value[i].value != 0 && e.by_value[i].value != -1)
        bits.push_back(e.by_value[i].value);
    }
    // If no single bit is available, the first item in value order is used.
    if (bits.empty()) return e.by_value[0].value;
    return bits[k % bits.size()] | bits[(k + 1) % bits.size()];
  }
  std::vector<int32_t> items;
  // By_value[0], the lowest value, is skipped when there are other items. For example, with
  // {0,1,2} and k 3 the choices are {1,2}, and 3 % 2 selects 2.
  for (uint32_t i = e.count > 1 ? 1 : 0; i < e.count; ++i) {
    if (e.by_value[i].value != 0) items.push_back(e.by_value[i].value);
  }
  return items.empty() ? e.by_value[0].value : items[k % items.size()];
}

// Bytes as a quoted text for messages; long blocks are cut short.
std::string Quoted(const char *data, size_t size) {
  constexpr size_t kShown = 80;
  std::string out = "\"";
  for (size_t i = 0; i < std::min(size, kShown); ++i) {
    const unsigned char c = data[i];
    // Printable ASCII is kept as is, except for quote and backslash; every other byte is written
    // as \xNN, so messages stay on one line.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  out += "\"";
  // Only the first 80 bytes are shown, followed by the full size.
  if (size > kShown) out += "... (" + std::to_string(size) + " bytes)";
  return out;
}

// One value (a scalar, or one element of a vector) as text, for messages.
std::string ValueText(const md::md_field &f, const void *p) {
  switch (f.type) {
    case md::TYPE_CHAR:
      return Quoted(static_cast<const char *>(p), 1);
    case md::TYPE_BOOL:
      return *static_cast<const bool *>(p) ? "true" : "false";
    case md::TYPE_SHORT:
      return f.is_unsigned ? std::to_string(*static_cast<const uint16_t *>(p))
                           : std::to_string(*static_cast<const int16_t *>(p));
    case md::TYPE_LONG:
      // A signed long shares the int32 path with int, time_t and enum, since all of these are
      // 4-byte values.
      if (f.is_unsigned) return std::to_string(*static_cast<const uint32_t *>(p));
      [[fallthrough]];
    case md::TYPE_INT:
    case md::TYPE_TIME_T:
    case md::TYPE_ENUM:
      return std::to_string(*static_cast<const int32_t *>(p));
    case md::TYPE_DOUBLE: {
      char text[32];
      // %.17g prints enough digits to tell any two different doubles apart.
      std::snprintf(text, sizeof text, "%.17g", *static_cast<const double *>(p));
      return text;
    }
    case md::TYPE_STRING: {
      const auto &s = *static_cast<const std::string *>(p);
      return Quoted(s.data(), s.size());
    }
    case md::TYPE_GUID: {
      const auto &g = *static_cast<const GUID *>(p);
      char text[40];
      std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                    g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                    g.Data4[5], g.Data4[6], g.Data4[7]);
      return text;
    }
    default:
      return "?";
  }
}

}  // namespace

// One walk over a record and its nested records, collecting faults under the
// path of the field that has them.
struct MdRoundTrip::Walk {
  // carried is null when filling or checking defaults; only Compare reads it.
  explicit Walk(MdPackages p, const Filter *f = nullptr) : packages(p), carried(f) {}

  MdPackages packages;
  const Filter *carried;
  std::vector<std::string> faults;

  void Fault(const std::string &path, const std::string &what) {
    faults.push_back(path + ": " + what);
  }

  static std::string PathOf(const std::string &outer, const md::md_field &f) {
    // Builds paths such as "A::v[1] > B::y": nested fields are joined with " > ", and vector
    // elements add "[e]".
    return (outer.empty() ? "" : outer + " > ") + f.owner->name + "::" + f.name;
  }

  const md::md_class *Nested(const std::string &path, const md::md_field &f) {
    // Reports a type name that names no class; callers then skip the nested record.
    const md::md_class *cls = FindMdClass(packages, f.type_name);
    if (cls == nullptr) Fault(path, std::string("no class named ") + f.type_name);
    return cls;
  }

  static char *At(void *record, const md::md_field &f) {
    return static_cast<char *>(record) + f.offset;
  }
  static const char *At(const void *record, const md::md_field &f) {
    return static_cast<const char *>(record) + f.offset;
  }

  void Fill(const md::md_class &cls, void *record, int seed, int depth, const std::string &outer) {
    for (uint32_t i = 0; i < cls.field_count; ++i) {
      const md::md_field &f = cls.fields[i];
      const std::string path = PathOf(outer, f);
      // 41 is odd, so vector lengths (2 + k % 2) differ between neighbouring seeds.
      const int k = seed * 41 + f.index + 1;
      char *p = At(record, f);
      if (f.container == md::CONTAINER_VECTOR) {
        // Vectors of records are left empty once depth reaches kMaxDepth. Depth grows by one for
        // each nested record filled, so elements of a top-level vector are filled at depth 1.
        const int n = f.type == md::TYPE_CLASS && depth >= kMaxDepth ? 0 : 2 + k % 2;
        // A failed resize is reported, but filling goes on over whatever size vec_size then gives.
        if (!f.vec_resize(p, n)) Fault(path, "vec_resize(" + std::to_string(n) + ") failed");
        for (int e = 0; e < f.vec_size(p); ++e) {
          // Each element gets its own seed, k*7+e. For char elements, e also picks the byte
          // pattern.
          FillValue(f, f.vec_at(p, e), k * 7 + e, e, depth, path + "[" + std::to_string(e) + "]");
        }
      } else if (f.type == md::TYPE_CHAR && f.is_unsigned) {
        // An unsigned char array is treated as a raw byte block and filled over its whole count.
        for (uint32_t b = 0; b < f.count; ++b) p[b] = static_cast<char>(SampleByte(k, b));
      } else if (f.type == md::TYPE_CHAR) {
        const std::string text = SampleText(k, f.count - 1, true);  // room for the terminating 0
        // For example, char[8] holds 7 text bytes followed by the 0 terminator.
        std::memcpy(p, text.c_str(), text.size() + 1);
      } else {
        FillValue(f, p, k, 0, depth, path);
      }
    }
  }

  // One scalar, or element `e` of a vector.
  void FillValue(const md::md_field &f, void *p, int k, int e, int depth, const std::string &path) {
    // Every value differs from the all-zero default, so a field the trip loses shows up in the
    // comparison.
    switch (f.type) {
      case md::TYPE_CHAR:
        *static_cast<unsigned char *>(p) = SampleByte(k, e);
        break;
      case md::TYPE_BOOL:
        *static_cast<bool *>(p) = true;
        break;
      case md::TYPE_SHORT:
        if (f.is_unsigned) {
          *static_cast<uint16_t *>(p) =
              static_cast<uint16_t>(40000 + k % 20000);  // above INT16_MAX
        } else {
          *static_cast<int16_t *>(p) = static_cast<int16_t>(-1000 - k % 20000);
        }
        break;
      case md::TYPE_INT:
        *static_cast<int32_t *>(p) = -70000 - k;
        break;
      case md::TYPE_LONG:
        if (f.is_unsigned) {
          *static_cast<uint32_t *>(p) = 3000000000u + k;  // above INT32_MAX
        } else {
          *static_cast<int32_t *>(p) = -2000000 - k;
        }
        break;
      case md::TYPE_TIME_T:
        *static_cast<int32_t *>(p) = 1700000000 + (k % 10000) * 3601;
        break;
      case md::TYPE_DOUBLE:
        *static_cast<double *>(p) = 1234.5 + (k % 1000) * 0.25;
        break;
      case md::TYPE_STRING:
        *static_cast<std::string *>(p) = SampleText(k, 200);
        break;
      case md::TYPE_GUID: {
        auto &g = *static_cast<GUID *>(p);
        // Data1 and Data3 vary with k, and Data4 includes 0x00, 0xFF and 0x80 bytes.
        g.Data1 = 0xA1B2C300u + k;
        g.Data2 = 0xE5F6;
        g.Data3 = static_cast<uint16_t>(k);
        for (int b = 0; b < 8; ++b) g.Data4[b] = SampleByte(k, b);
        break;
      }
      case md::TYPE_ENUM:
        *static_cast<int32_t *>(p) = SampleEnum(*f.enum_desc, k);
        break;
      case md::TYPE_CLASS:
        // The nested record is filled one level deeper, with this field's path as its outer path.
        if (const md::md_class *nested = Nested(path, f)) Fill(*nested, p, k, depth + 1, path);
        break;
      default:
        Fault(path, "cannot fill type code " + std::to_string(f.type));
    }
  }

  void Compare(const md::md_class &cls, const void *expected, const void *actual,
               const std::string &outer) {
    for (uint32_t i = 0; i < cls.field_count; ++i) {
      const md::md_field &f = cls.fields[i];
      const std::string path = PathOf(outer, f);
      const char *want = At(expected, f);
      const char *got = At(actual, f);
      // When a filter is set and rejects a field, the field is not expected to be carried, and the
      // result must hold its default instead.
      if (*carried && !(*carried)(f)) {
        DefaultField(f, got, path);
      } else if (f.container == md::CONTAINER_VECTOR) {
        // vec_size and vec_at do not change the vector; they take it non-const.
        void *want_vec = const_cast<char *>(want);
        void *got_vec = const_cast<char *>(got);
        const int n = f.vec_size(want_vec), m = f.vec_size(got_vec);
        if (n != m) {
          Fault(path, std::to_string(n) + " elements expected, got " + std::to_string(m));
          // A length mismatch gives one fault and skips comparing the elements.
          continue;
        }
        for (int e = 0; e < n; ++e) {
          CompareValue(f, f.vec_at(want_vec, e), f.vec_at(got_vec, e),
                       path + "[" + std::to_string(e) + "]");
        }
      } else if (f.type == md::TYPE_CHAR && f.is_unsigned) {
        // A byte block is compared over its whole count, zero bytes included.
        if (std::memcmp(want, got, f.count) != 0) {
          Fault(path, "expected " + Quoted(want, f.count) + ", got " + Quoted(got, f.count));
        }
      } else if (f.type == md::TYPE_CHAR) {
        // A text array is compared only up to its terminator, or over the full count if there is
        // none, so bytes after the 0 do not count.
        const size_t a = strnlen(want, f.count), b = strnlen(got, f.count);
        if (a != b || std::memcmp(want, got, a) != 0) {
          Fault(path, "expected " + Quoted(want, a) + ", got " + Quoted(got, b));
        }
      } else {
        CompareValue(f, want, got, path);
      }
    }
  }

  void CompareValue(const md::md_field &f, const void *want, const void *got,
                    const std::string &path) {
    bool same = false;
    if (f.type == md::TYPE_CLASS) {
      // Nested records report their own faults, so no message is added here.
      if (const md::md_class *nested = Nested(path, f)) Compare(*nested, want, got, path);
      return;
    } else if (f.type == md::TYPE_STRING) {
      same = *static_cast<const std::string *>(want) == *static_cast<const std::string *>(got);
    } else {
      // Other values are compared byte for byte over elem_size, so doubles compare by bit pattern;
      // for example, 0.0 and -0.0 differ.
      same = std::memcmp(want, got, f.elem_size) == 0;
    }
    if (!same) Fault(path, "expected " + ValueText(f, want) + ", got " + ValueText(f, got));
  }

  // Checks that a whole record, nested records included, holds only defaults.
  void Default(const md::md_class &cls, const void *record, const std::string &outer) {
    for (uint32_t i = 0; i < cls.field_count; ++i) {
      DefaultField(cls.fields[i], At(record, cls.fields[i]), PathOf(outer, cls.fields[i]));
    }
  }

  void DefaultField(const md::md_field &f, const char *p, const std::string &path) {
    // The default is an empty vector, an empty string, a nested record that is default throughout,
    // or all-zero bytes.
    if (f.container == md::CONTAINER_VECTOR) {
      const int n = f.vec_size(p);
      if (n != 0) Fault(path, "not default: " + std::to_string(n) + " elements");
    } else if (f.type == md::TYPE_STRING) {
      const auto &s = *reinterpret_cast<const std::string *>(p);
      if (!s.empty()) Fault(path, "not default: " + Quoted(s.data(), s.size()));
    } else if (f.type == md::TYPE_CLASS) {
      if (const md::md_class *nested = Nested(path, f)) Default(*nested, p, path);
    } else {
      // count times elem_size covers a whole fixed array, for example 8 bytes for char[8], and 4
      // bytes for a single int.
      const size_t bytes = size_t(f.count) * f.elem_size;
      for (size_t b = 0; b < bytes; ++b) {
        if (p[b] != 0) {
          Fault(path, "not default: byte " + std::to_string(b) + " is not 0");
          // Only the first non-zero byte is reported for each field.
          break;
        }
      }
    }
  }
};

// The deleter stores cls, so the record is released according to its own class.
MdRecord NewMdRecord(const md::md_class &cls) {
  return MdRecord(cls.new_record(), MdRecordDeleter{&cls});
}

// Creates, fills, runs the trip and then compares; each step stops on failure, so comparison only
// ever sees a fully filled source and an actual result.
std::vector<std::string> MdRoundTrip::Run(const md::md_class &cls, const Trip &trip,
                                          const Filter &carried) const {
  MdRecord source = NewMdRecord(cls);
  if (!source) return {std::string(cls.name) + ": new_record failed"};
  std::vector<std::string> faults = Fill(cls, source.get());
  // Comparing a partly filled source would give misleading faults, so fill faults are returned
  // alone.
  if (!faults.empty()) return faults;
  // The trip receives the filled source and must return a separate record for comparison.
  MdRecord result = trip(cls, source.get());
  if (!result) return {std::string(cls.name) + ": the round trip gave no record"};
  return Compare(cls, source.get(), result.get(), carried);
}

// Each call uses a new Walk, so faults from one call never mix with those of another.
std::vector<std::string> MdRoundTrip::Fill(const md::md_class &cls, void *record, int seed) const {
  Walk walk(packages_);
  walk.Fill(cls, record, seed, 0, "");
  return std::move(walk.faults);
}

std::vector<std::string> MdRoundTrip::Compare(const md::md_class &cls, const void *expected,
                                              const void *actual, const Filter &carried) const {
  // The filter is passed by address; Walk dereferences it only during Compare.
  Walk walk(packages_, &carried);
  walk.Compare(cls, expected, actual, "");
  return std::move(walk.faults);
}

std::vector<std::string> MdRoundTrip::DefaultFaults(const md::md_class &cls,
                                                    const void *record) const {
  // Useful for checking a freshly made record, or a field the trip was expected to leave alone.
  Walk walk(packages_);
  walk.Default(cls, record, "");
  return std::move(walk.faults);
}

}  // namespace testsupport
