#include "common/md_text.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <strings.h>

#include "common/c_locale.h"
#include "common/guid_md5_base64.h"
#include "common/str_buf.h"
#include "common/time_text.h"
#include "platform/guid.h"
#include "strova/metadata.h"
#include "strova/root.h"

namespace md {
namespace {

// Field storage is read and written through memcpy: a caller may hand us a
// value that is not aligned for its type.
template <class T>
T load(const void *p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <class T>
void store(void *p, T value) {
  std::memcpy(p, &value, sizeof value);
}

const char *byte_at(const void *base, size_t offset) {
  return static_cast<const char *>(base) + offset;
}

bool is_vector(const md_field *fld) {
  return fld->container == CONTAINER_VECTOR;
}

size_t fixed_bytes(const md_field *fld) {
  return size_t{fld->count} * fld->elem_size;
}

// Fixed arrays are far below 2 GiB; the buffer routines count in int.
int fixed_len(const md_field *fld) {
  return static_cast<int>(std::min<size_t>(fixed_bytes(fld), INT_MAX));
}

bool is_bit_set(const md_enum *e) {
  return ((e->flags >> 8) & 0xFF) == 1;
}

// An enum value in the width it is stored in; 0 for any other width.
int load_enum(const void *p, uint32_t width) {
  switch (width) {
    case 1:
      return load<uint8_t>(p);
    case 2:
      return load<int16_t>(p);
    case 4:
      return load<int32_t>(p);
  }
  return 0;
}

// The low `width` bytes of value; other widths store nothing.
void store_int(void *p, uint64_t value, uint32_t width) {
  switch (width) {
    case 1:
      store(p, static_cast<uint8_t>(value));
      break;
    case 2:
      store(p, static_cast<uint16_t>(value));
      break;
    case 4:
      store(p, static_cast<uint32_t>(value));
      break;
    case 8:
      store(p, value);
      break;
  }
}

bool has_hex_prefix(const char *text) {
  return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The whole text is an optional '-' and 1 to 18 decimal digits: the form
// every writer here produces. Such a text reads the same through strtol,
// strtoul and strtoll (a negative one as its two's complement), so it is read
// here without them and without switching the locale; any other text takes
// the C library's path.
bool read_plain_integer(const char *text, int64_t *out) {
  const bool negative = text[0] == '-';
  const char *digits = text + (negative ? 1 : 0);
  int64_t value = 0;
  size_t n = 0;
  for (; digits[n] >= '0' && digits[n] <= '9'; ++n) {
    if (n == 18) return false;
    value = value * 10 + (digits[n] - '0');
  }
  if (n == 0 || digits[n] != '\0') return false;
  *out = negative ? -value : value;
  return true;
}

// strtoll(text, nullptr, 10) in the C locale.
int64_t read_decimal(const char *text) {
  int64_t plain = 0;
  if (read_plain_integer(text, &plain)) return plain;
  CLocaleScope c_locale;
  return std::strtoll(text, nullptr, 10);
}

// "0x..." in base 16, else decimal. Unsigned fields read with strtoul, since
// "%u" writes values above INT_MAX; the caller cuts the result to the field.
uint64_t read_integer(const char *text, bool is_unsigned) {
  int64_t plain = 0;
  if (read_plain_integer(text, &plain)) return static_cast<uint64_t>(plain);
  CLocaleScope c_locale;
  const int base = has_hex_prefix(text) ? 16 : 10;
  if (is_unsigned) return std::strtoul(text, nullptr, base);
  return static_cast<uint64_t>(std::strtol(text, nullptr, base));
}

// strtod in the C locale. A text that is only a plain decimal number ("-12.5")
// is read by std::from_chars, which rounds exactly as strtod does and needs no
// locale; anything else (blanks, '+', exponents, hexadecimal, "inf", numbers
// out of range) takes strtod itself.
double read_double(const char *text) {
  const char *end = text;
  while ((*end >= '0' && *end <= '9') || *end == '-' || *end == '.') ++end;
  if (*end == '\0') {
    double value = 0;
    const auto [stop, ec] = std::from_chars(text, end, value, std::chars_format::fixed);
    if (ec == std::errc{} && stop == end) return value;
  }
  CLocaleScope c_locale;
  return std::strtod(text, nullptr);
}

// Integers in the form printf's "%d", "%u" and PRId64 give them.
template <class T>
void append_integer(CEasyStrBuf *buf, T value) {
  char text[24];
  const char *end = std::to_chars(text, text + sizeof text, value).ptr;
  buf->AppendN(text, static_cast<int>(end - text));
}

// "%f" in the C locale: to_chars with six decimals writes the same text
// (inf and nan included) without formatting or locale switching.
void append_fixed(CEasyStrBuf *buf, double value) {
  char text[320];  // the largest double has 309 digits before the point
  const auto [end, ec] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  if (ec == std::errc{}) {
    buf->AppendN(text, static_cast<int>(end - text));
  } else {
    buf->Format("%f", value);
  }
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Calls visit(begin, end) for each run of identifier characters in order
// until it returns false.
template <class Visit>
void for_each_identifier(const char *p, const char *end, Visit &&visit) {
  while (p < end) {
    while (p < end && !is_identifier_char(*p)) ++p;
    const char *run = p;
    while (p < end && is_identifier_char(*p)) ++p;
    if (run == p || !visit(run, p)) return;
  }
}

// A bit-set item names a value only when all its bits are set in it: an item
// of several bits (the all-bits item above all) matched on any one bit
// would read back as more bits than were written.
bool names_bits_of(const md_enum_item &item, int value) {
  return item.value != 0 && (item.value & value) == item.value;
}

// Writes an enum value's text through append(const char *): its name, the
// names of the bit-set items wholly in it, or its decimal text.
template <class Append>
void write_enum(const md_enum *e, int value, Append &&append) {
  bool named = false;
  if (e && e->count && e->by_value) {
    const md_enum_item *begin = e->by_value;
    const md_enum_item *end = begin + e->count;
    if (is_bit_set(e)) {
      for (const md_enum_item *item = begin; item != end; ++item) {
        if (!names_bits_of(*item, value)) continue;
        if (named) append(" | ");
        append(item->name);
        named = true;
      }
    } else {
      const md_enum_item *item = enum_find_value(begin, end, value);
      if (item != end && item->value == value) {
        append(item->name);
        named = true;
      }
    }
  }
  if (!named) {
    char digits[32];
    *std::to_chars(digits, digits + sizeof digits - 1, value).ptr = '\0';
    append(digits);
  }
}

bool is_upper_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Decodes the escaped bytes text[0, len) into out, writing at most cap bytes;
// with out null it only counts. out may be text itself: the output never
// overtakes the input. The decoded length, or -1 when the text does not
// decode (the bytes written by then are left behind).
int decode_bin(const char *text, int len, char *out, int cap) {
  int n = 0;
  for (int i = 0; i < len; ++n) {
    char c = text[i];
    if (c != '\\') {
      ++i;
    } else if (i + 1 < len && text[i + 1] == '\\') {
      i += 2;
    } else if (i + 2 < len && is_upper_hex(text[i + 1]) && is_upper_hex(text[i + 2])) {
      c = static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
      i += 3;
    } else {
      return -1;
    }
    if (out && n < cap) out[n] = c;
  }
  return n;
}

// The decoded length of a binary text, 0 when it does not decode.
int bin_length(const char *text, int len) {
  return std::max(decode_bin(text, len, nullptr, 0), 0);
}

int text_len(const char *text) {
  return static_cast<int>(std::min<size_t>(std::strlen(text), INT_MAX));
}

template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// A NaN orders before every number, so NaNs gather at one end of a sort.
int compare_floating(double a, double b) {
  const bool nan_a = std::isnan(a), nan_b = std::isnan(b);
  if (nan_a || nan_b) return nan_a == nan_b ? 0 : nan_a ? -1 : 1;
  return three_way(a, b);
}

// One element of a field that is not TYPE_CHAR; nested is the md class of a
// TYPE_CLASS element.
int compare_element(const md_field *fld, const md_class *nested, const void *a, const void *b) {
  switch (fld->type) {
    case TYPE_BOOL:
      return three_way(load<uint8_t>(a), load<uint8_t>(b));
    case TYPE_SHORT:
      return three_way(load<int16_t>(a), load<int16_t>(b));
    case TYPE_INT64:
      return three_way(load<int64_t>(a), load<int64_t>(b));
    case TYPE_FLOAT:
      return compare_floating(load<float>(a), load<float>(b));
    case TYPE_DOUBLE:
      return compare_floating(load<double>(a), load<double>(b));
    case TYPE_STRING:
      return three_way(
          static_cast<const std::string *>(a)->compare(*static_cast<const std::string *>(b)), 0);
    case TYPE_GUID:
      return three_way(std::memcmp(a, b, sizeof(GUID)), 0);
    case TYPE_CLASS:
      return obj_less(nested, a, b) ? -1 : obj_less(nested, b, a) ? 1 : 0;
    case TYPE_ENUM:
      return three_way(load_enum(a, fld->elem_size), load_enum(b, fld->elem_size));
    case TYPE_POINTER:
      return three_way(load<uintptr_t>(a), load<uintptr_t>(b));
    case TYPE_INT:
    case TYPE_LONG:
    case TYPE_TIME_T:
      return three_way(load<int32_t>(a), load<int32_t>(b));
    default:
      return 0;
  }
}

// Three-way comparison of two values of fld: fewer elements first, then a
// text array as a text (it need not hold a NUL when full), other char fields
// as bytes, anything else element by element through element(a, b).
template <class Element>
int compare_values(const md_field *fld, const void *a, const void *b, Element element) {
  const bool vec = is_vector(fld);
  void *va = const_cast<void *>(a);
  void *vb = const_cast<void *>(b);
  const int64_t count_a = vec ? fld->vec_size(va) : fld->count;
  const int64_t count_b = vec ? fld->vec_size(vb) : fld->count;
  if (count_a != count_b) return count_a < count_b ? -1 : 1;
  if (count_a == 0) return 0;

  if (fld->type == TYPE_CHAR) {
    if (!vec && !fld->is_unsigned) {
      return std::strncmp(static_cast<const char *>(a), static_cast<const char *>(b),
                          fixed_bytes(fld));
    }
    const void *bytes_a = vec ? fld->vec_at(va, 0) : a;
    const void *bytes_b = vec ? fld->vec_at(vb, 0) : b;
    return std::memcmp(bytes_a, bytes_b, static_cast<size_t>(count_a) * fld->elem_size);
  }
  for (int64_t i = 0; i < count_a; ++i) {
    const void *ea = vec ? fld->vec_at(va, static_cast<int>(i)) : byte_at(a, i * fld->elem_size);
    const void *eb = vec ? fld->vec_at(vb, static_cast<int>(i)) : byte_at(b, i * fld->elem_size);
    if (const int order = element(ea, eb); order != 0) return order;
  }
  return 0;
}

bool obj_equal(const md_class *cls, const void *a, const void *b) {
  for (uint32_t i = 0; i < cls->field_count; ++i) {
    const md_field *fld = &cls->fields[i];
    if (!fld_equal(fld, byte_at(a, fld->offset), byte_at(b, fld->offset))) return false;
  }
  return true;
}

// Floating values are equal unless one orders before the other, so a pair
// holding a NaN counts as equal; nested records compare field by field.
bool element_equal(const md_field *fld, const md_class *nested, const void *a, const void *b) {
  switch (fld->type) {
    case TYPE_FLOAT: {
      const float x = load<float>(a), y = load<float>(b);
      return !(x < y) && !(y < x);
    }
    case TYPE_DOUBLE: {
      const double x = load<double>(a), y = load<double>(b);
      return !(x < y) && !(y < x);
    }
    case TYPE_CLASS:
      return obj_equal(nested, a, b);
    default:
      return compare_element(fld, nested, a, b) == 0;
  }
}

struct record_deleter {
  const md_class *cls;
  void operator()(void *record) const { cls->delete_record(record); }
};

// Ranges of at most this many records are finished by selection sort.
constexpr size_t kSmallSort = 8;
// The larger part of a partition waits here while the smaller one is sorted,
// so a pending range is at most half its parent: 30 entries serve any count
// that fits in 32 bits.
constexpr int kSortStack = 30;

// Output of bin_to_text gathers here first: the buffer finds its end with
// strlen, so appending byte by byte would take quadratic time.
constexpr size_t kEscapeChunk = 16 * 1024;

}  // namespace

// ---- Field values as text ---------------------------------------------------

const char *fld_to_string(const void *value, const md_field *fld, CEasyStrBuf *buf) {
  buf->Clear();
  if (is_vector(fld)) {
    if (fld->type != TYPE_CHAR) return nullptr;
    void *vec = const_cast<void *>(value);
    return bin_to_text(static_cast<const char *>(fld->vec_at(vec, 0)), fld->vec_size(vec), buf);
  }
  switch (fld->type) {
    case TYPE_CHAR:
      if (fld->is_unsigned)
        return bin_to_text(static_cast<const char *>(value), fixed_len(fld), buf);
      buf->AppendN(static_cast<const char *>(value), fixed_len(fld));
      break;
    case TYPE_BOOL:
      buf->Set(load<uint8_t>(value) == 1 ? "true" : "false");
      break;
    case TYPE_SHORT:
      if (fld->is_unsigned) {
        append_integer(buf, unsigned{load<uint16_t>(value)});
      } else {
        append_integer(buf, int{load<int16_t>(value)});
      }
      break;
    case TYPE_INT:
    case TYPE_LONG:
      if (fld->is_unsigned) {
        append_integer(buf, load<uint32_t>(value));
      } else {
        append_integer(buf, load<int32_t>(value));
      }
      break;
    case TYPE_INT64:
      append_integer(buf, load<int64_t>(value));
      break;
    case TYPE_FLOAT:
      append_fixed(buf, double{load<float>(value)});
      break;
    case TYPE_DOUBLE:
      append_fixed(buf, load<double>(value));
      break;
    case TYPE_TIME_T:
      if (const int32_t t = load<int32_t>(value); t > 0) {
        char text[32];
        buf->Set(TimeToTextBuf(text, sizeof text, t));
      }
      break;
    case TYPE_STRING:
      buf->Set(static_cast<const std::string *>(value)->c_str());
      break;
    case TYPE_ENUM:
      write_enum(fld->enum_desc, load_enum(value, fld->elem_size),
                 [buf](const char *text) { buf->AppendN(text, -1); });
      break;
    case TYPE_GUID:
      buf->Set(CEasyGuidText(false).ToText(load<GUID>(value)));
      break;
    case TYPE_POINTER: {
      const void *p = load<const void *>(value);
      if (fld->type_name && std::strcmp(fld->type_name, "char*") == 0) {
        buf->Set(p ? static_cast<const char *>(p) : "0");
      } else {
        buf->Format("0X%08" PRIXPTR, reinterpret_cast<uintptr_t>(p));
      }
      break;
    }
    default:
      std::printf("'md::fld_to_string' don't support: %s, %s, %d\n", type_name(fld->type),
                  fld->type_name ? fld->type_name : "", static_cast<int>(fld->type));
      break;
  }
  return buf->GetText();
}

bool string_to_fld(const md_field *fld, void *value, const char *text) {
  if (!text) text = "";
  // Binary text is decoded from the caller's text straight into the field,
  // never in place: the text may be a literal or a database column.
  if (is_vector(fld)) {
    // Only byte vectors have a text form.
    if (fld->type != TYPE_CHAR) return false;
    const int len = text_len(text);
    const int n = bin_length(text, len);
    if (!fld->vec_resize(value, n)) return false;
    if (n > 0) decode_bin(text, len, static_cast<char *>(fld->vec_at(value, 0)), n);
    return true;
  }

  switch (fld->type) {
    case TYPE_CHAR: {
      char *dest = static_cast<char *>(value);
      const size_t size = fixed_bytes(fld);
      if (size == 0) return true;
      if (fld->is_unsigned) {
        // A text that does not decode leaves the array as it was.
        const int len = text_len(text);
        if (bin_length(text, len) > 0) decode_bin(text, len, dest, fixed_len(fld));
        return true;
      }
      const size_t n = strnlen(text, size - 1);
      std::memcpy(dest, text, n);
      dest[n] = '\0';
      return true;
    }
    case TYPE_BOOL: {
      bool flag;
      if (strcasecmp(text, "true") == 0) {
        flag = true;
      } else if (strcasecmp(text, "false") == 0) {
        flag = false;
      } else {
        flag = read_decimal(text) != 0;
      }
      store<uint8_t>(value, flag ? 1 : 0);
      return true;
    }
    case TYPE_SHORT:
    case TYPE_INT:
    case TYPE_LONG:
      store_int(value, read_integer(text, fld->is_unsigned), fld->elem_size);
      return true;
    case TYPE_POINTER:
      store_int(value, read_integer(text, fld->is_unsigned || has_hex_prefix(text)),
                fld->elem_size);
      return true;
    case TYPE_INT64:
      store<int64_t>(value, read_decimal(text));
      return true;
    case TYPE_FLOAT:
      store<float>(value, static_cast<float>(read_double(text)));
      return true;
    case TYPE_DOUBLE:
      store<double>(value, read_double(text));
      return true;
    case TYPE_TIME_T:
      store<int32_t>(value, static_cast<int32_t>(TextToTime(text)));
      return true;
    case TYPE_STRING:
      try {
        static_cast<std::string *>(value)->assign(text);
      } catch (const std::bad_alloc &) {
        return false;
      }
      return true;
    case TYPE_ENUM:
      if (fld->elem_size <= 4) {
        const int v = string_to_enum(fld, text, text + std::strlen(text));
        store_int(value, static_cast<uint32_t>(v), fld->elem_size);
      }
      return true;
    case TYPE_GUID:
      store(value, CEasyGuidText::Parse(text));
      return true;
    default:
      return false;
  }
}

const char *type_name(int type) {
  static const char *const kNames[] = {"TYPE_CHAR",    "TYPE_BOOL",   "TYPE_SHORT", "TYPE_INT",
                                       "TYPE_LONG",    "TYPE_INT64",  "TYPE_FLOAT", "TYPE_DOUBLE",
                                       "TYPE_TIME_T",  "TYPE_STRING", "TYPE_ENUM",  "TYPE_GUID",
                                       "TYPE_POINTER", "TYPE_CLASS"};
  if (type < 0 || type >= static_cast<int>(std::size(kNames))) return "UNKNOW";
  return kNames[type];
}

// ---- Enumerations and bit sets ------------------------------------------------

void enum_to_string(const md_field *fld, int value, std::string *out) {
  out->clear();
  try {
    write_enum(fld ? fld->enum_desc : nullptr, value,
               [out](const char *text) { out->append(text); });
  } catch (const std::bad_alloc &) {
    out->clear();
  }
}

int string_to_enum(const md_field *fld, const char *begin, const char *end) {
  if (!begin || !end || end < begin) return 0;
  const md_enum *e = fld ? fld->enum_desc : nullptr;
  int result = 0;
  bool found = false;
  if (e && e->count && e->by_name) {
    const md_enum_item *items = e->by_name;
    const md_enum_item *items_end = items + e->count;
    const bool bit_set = is_bit_set(e);
    for_each_identifier(begin, end, [&](const char *run, const char *run_end) {
      // The run is compared where it stands, as the text of its first 255
      // characters (it holds no NUL).
      const size_t n = std::min<size_t>(run_end - run, 255);
      const auto name_order = [run, n](const char *name) {
        const int order = std::strncmp(name, run, n);
        return order != 0 ? order : name[n] == '\0' ? 0 : 1;
      };
      const md_enum_item *item = std::lower_bound(
          items, items_end, run,
          [&](const md_enum_item &i, const char *) { return name_order(i.name) < 0; });
      if (item != items_end && name_order(item->name) == 0) {
        result |= item->value;
        found = true;
      }
      // A plain enumeration is named by its first identifier alone.
      return bit_set;
    });
  }
  if (found) return result;

  char number[32];
  const size_t n = std::min<size_t>(end - begin, sizeof number - 1);
  std::memcpy(number, begin, n);
  number[n] = '\0';
  const int value = static_cast<int>(read_integer(number, false));
  if (!e || !e->count || !e->by_value || !is_bit_set(e)) return value;
  // A bit set keeps the bits its items name, as its text would be written:
  // what is read is then what is used and what is passed on.
  int named = 0;
  for (const md_enum_item *item = e->by_value; item != e->by_value + e->count; ++item) {
    if (names_bits_of(*item, value)) named |= item->value;
  }
  return named;
}

const md_enum_item *enum_find_value(const md_enum_item *begin, const md_enum_item *end, int value) {
  return std::lower_bound(begin, end, value,
                          [](const md_enum_item &item, int v) { return item.value < v; });
}

const md_enum_item *enum_find_name(const md_enum_item *begin, const md_enum_item *end,
                                   const char *name) {
  return std::lower_bound(begin, end, name, [](const md_enum_item &item, const char *n) {
    return std::strcmp(item.name, n) < 0;
  });
}

bool split_identifiers(const char *text, int len, std::vector<text_range> *out) {
  out->clear();
  if (!text || len <= 0) return true;
  try {
    for_each_identifier(text, text + len, [out](const char *begin, const char *end) {
      out->emplace_back(begin, end);
      return true;
    });
  } catch (const std::bad_alloc &) {
    out->clear();
    return false;
  }
  return true;
}

// ---- Binary bytes as text -----------------------------------------------------

const char *bin_to_text(const char *bytes, int len, CEasyStrBuf *buf) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char chunk[kEscapeChunk];
  size_t used = 0;
  for (int i = 0; bytes && i < len; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      chunk[used++] = '\\';
      chunk[used++] = '\\';
    } else if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c >= 0x7F) {
      chunk[used++] = '\\';
      chunk[used++] = kHex[c >> 4];
      chunk[used++] = kHex[c & 0xF];
    } else {
      chunk[used++] = static_cast<char>(c);
    }
    if (used > kEscapeChunk - 3) {
      if (!buf->AppendN(chunk, static_cast<int>(used))) return buf->GetText();
      used = 0;
    }
  }
  if (used) buf->AppendN(chunk, static_cast<int>(used));
  return buf->GetText();
}

bool unescape_bin(char *text, int len, int *out_len) {
  const int n = text && len > 0 ? decode_bin(text, len, text, len) : -1;
  if (out_len) *out_len = std::max(n, 0);
  return n >= 0;
}

int unescape_bin_len(char *text, int len) {
  int n = 0;
  unescape_bin(text, len, &n);
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char *escape_text(char *text, size_t len, bool crlf) {
  // The letter written after the backslash, or 0 when c stays as it is.
  const auto escape_of = [crlf](char c) -> char {
    if (c == '"' || c == '\\') return c;
    if (crlf && c == '\r') return 'r';
    if (crlf && c == '\n') return 'n';
    return 0;
  };
  size_t i = 0;
  while (i < len && !escape_of(text[i])) ++i;
  if (i == len) return text;
  if (len > (SIZE_MAX - 1) / 2) return nullptr;
  char *out = static_cast<char *>(std::malloc(2 * len + 1));
  if (!out) return nullptr;
  std::memcpy(out, text, i);
  char *w = out + i;
  for (; i < len; ++i) {
    if (const char e = escape_of(text[i])) {
      *w++ = '\\';
      *w++ = e;
    } else {
      *w++ = text[i];
    }
  }
  *w = '\0';
  return out;
}

void free_text(char *text) {
  std::free(text);
}

// ---- Record order -------------------------------------------------------------

bool obj_less(const md_class *cls, const void *a, const void *b) {
  for (uint32_t i = 0; cls && i < cls->field_count; ++i) {
    const md_field *fld = &cls->fields[i];
    const void *fa = byte_at(a, fld->offset);
    const void *fb = byte_at(b, fld->offset);
    if (fld_less(fld, fa, fb)) return true;
    if (fld_less(fld, fb, fa)) return false;
  }
  return false;
}

bool fld_less(const md_field *fld, const void *a, const void *b) {
  const md_class *nested = nullptr;
  // A class that no known package declares cannot be ordered: equal.
  if (fld->type == TYPE_CLASS && !(nested = nested_class(fld))) return false;
  return compare_values(fld, a, b, [&](const void *ea, const void *eb) {
           return compare_element(fld, nested, ea, eb);
         }) < 0;
}

bool fld_equal(const md_field *fld, const void *a, const void *b) {
  const md_class *nested = nullptr;
  // Nothing shows two records of an unknown class alike.
  if (fld->type == TYPE_CLASS && !(nested = nested_class(fld))) return false;
  return compare_values(fld, a, b, [&](const void *ea, const void *eb) {
           return element_equal(fld, nested, ea, eb) ? 0 : 1;
         }) == 0;
}

const void *find_by_field(const void *begin, const void *end, const md_field *fld,
                          const void *value) {
  if (!fld || !fld->owner || fld->owner->size == 0 || !begin || !end) return nullptr;
  const size_t size = fld->owner->size;
  const auto *first = static_cast<const char *>(begin);
  const auto *last = static_cast<const char *>(end);
  for (const char *record = first; record < last && size_t(last - record) >= size; record += size) {
    if (fld_equal(fld, record + fld->offset, value)) return record;
  }
  return nullptr;
}

void *find_by_field(void *begin, void *end, const md_field *fld, const void *value) {
  return const_cast<void *>(
      find_by_field(static_cast<const void *>(begin), static_cast<const void *>(end), fld, value));
}

const md_class *nested_class(const md_field *fld) {
  const md_package *package = fld && fld->owner ? fld->owner->package : nullptr;
  if (!package || !package->classes || !fld->type_name) return nullptr;
  for (uint32_t i = 0; i < package->class_count; ++i) {
    const md_class *cls = &package->classes[i];
    if (cls->name && std::strcmp(cls->name, fld->type_name) == 0) return cls;
  }
  // A record of another package: the root the package was registered with
  // (its slot word) knows every registered package.
  auto *root = package->slot ? static_cast<IStrovaRoot *>(*package->slot) : nullptr;
  IMetaDataManager *manager = root ? root->GetMetaDataManager() : nullptr;
  return manager ? manager->FindClass(package, fld->type_name) : nullptr;
}

int obj_cmp_asc(const md_field *key, const void *ra, const void *rb) {
  const void *a = byte_at(ra, key->offset);
  const void *b = byte_at(rb, key->offset);
  return fld_less(key, a, b) ? -1 : fld_less(key, b, a) ? 1 : 0;
}

int obj_cmp_desc(const md_field *key, const void *ra, const void *rb) {
  return obj_cmp_asc(key, rb, ra);
}

bool mem_swap(const md_class *cls, void *a, void *b, void *scratch) {
  if (a == b) return true;
  return cls->copy_record(scratch, a) && cls->copy_record(a, b) && cls->copy_record(b, scratch);
}

bool obj_sort_small(char *lo, char *hi, const md_field *key, obj_cmp_fn cmp, void *scratch) {
  const md_class *cls = key->owner;
  const size_t width = cls->size;
  for (; hi > lo; hi -= width) {
    char *max = lo;
    for (char *p = lo + width; p <= hi; p += width) {
      if (cmp(key, p, max) > 0) max = p;
    }
    if (!mem_swap(cls, max, hi, scratch)) return false;
  }
  return true;
}

void obj_sort(void *records, unsigned count, const md_field *key, bool ascending) {
  if (!records || !key || !key->owner) return;
  const md_class *cls = key->owner;
  const size_t width = cls->size;
  if (count < 2 || width == 0) return;
  const std::unique_ptr<void, record_deleter> scratch(cls->new_record(), record_deleter{cls});
  if (!scratch) return;
  const obj_cmp_fn cmp = ascending ? obj_cmp_asc : obj_cmp_desc;
  const auto swap = [&](char *a, char *b) { return mem_swap(cls, a, b, scratch.get()); };

  char *lo_stack[kSortStack];
  char *hi_stack[kSortStack];
  int pending = 0;
  char *lo = static_cast<char *>(records);
  char *hi = lo + width * (count - 1);
  for (;;) {
    const size_t size = static_cast<size_t>(hi - lo) / width + 1;
    if (size <= kSmallSort) {
      if (!obj_sort_small(lo, hi, key, cmp, scratch.get())) return;
    } else {
      // The middle record is the pivot, parked at the front while the rest is
      // split into "not after it" and "not before it".
      if (!swap(lo + (size / 2) * width, lo)) return;
      char *up = lo;
      char *down = hi + width;
      for (;;) {
        do {
          up += width;
        } while (up <= hi && cmp(key, up, lo) <= 0);
        do {
          down -= width;
        } while (down > lo && cmp(key, down, lo) >= 0);
        if (down < up) break;
        if (!swap(up, down)) return;
      }
      if (!swap(lo, down)) return;

      // Now lo..down-1 and up..hi remain: the larger waits, the smaller goes on.
      if (down - width - lo >= hi - up) {
        if (lo + width < down) {
          lo_stack[pending] = lo;
          hi_stack[pending++] = down - width;
        }
        if (up < hi) {
          lo = up;
          continue;
        }
      } else {
        if (up < hi) {
          lo_stack[pending] = up;
          hi_stack[pending++] = hi;
        }
        if (lo + width < down) {
          hi = down - width;
          continue;
        }
      }
    }
    if (pending == 0) return;
    --pending;
    lo = lo_stack[pending];
    hi = hi_stack[pending];
  }
}

// ---- Names --------------------------------------------------------------------

md_path::md_path(const char *qualified) {
  const size_t n = qualified ? strnlen(qualified, sizeof text_ - 1) : 0;
  std::memcpy(text_, qualified ? qualified : "", n);
  text_[n] = '\0';
  parts_[0] = text_;
  for (int part = 1; part < 3; ++part) {
    char *cut = std::strstr(const_cast<char *>(parts_[part - 1]), "::");
    if (!cut) break;
    *cut = '\0';
    parts_[part] = cut + 2;
  }
}

md_class_name::md_class_name(const md_class *cls) : cls_(cls) {
  text_[0] = '\0';
  if (!cls) return;
  const char *alias = cls->package ? cls->package->alias : nullptr;
  // "alias::name" or "name", cut to the buffer; every codec names its record
  // this way, so it is copied rather than formatted.
  size_t n = 0;
  const auto put = [&](const char *part) {
    const size_t take = strnlen(part, sizeof text_ - 1 - n);
    std::memcpy(text_ + n, part, take);
    n += take;
  };
  if (alias && *alias) {
    put(alias);
    put("::");
  }
  put(cls->name ? cls->name : "");
  text_[n] = '\0';
  length_ = static_cast<int>(n);
}

// ---- Records by descriptor ----------------------------------------------------

void obj_zero(const md_class *cls, void *record) {
  for (uint32_t i = 0; cls && i < cls->field_count; ++i) {
    const md_field &fld = cls->fields[i];
    if (is_vector(&fld) || fld.type == TYPE_STRING || fld.type == TYPE_CLASS) continue;
    std::memset(static_cast<char *>(record) + fld.offset, 0, fixed_bytes(&fld));
  }
}

const md_field *find_fld(const md_class *cls, const char *name) {
  for (uint32_t i = 0; cls && name && i < cls->field_count; ++i) {
    if (cls->fields[i].name && std::strcmp(cls->fields[i].name, name) == 0) return &cls->fields[i];
  }
  return nullptr;
}

}  // namespace md
