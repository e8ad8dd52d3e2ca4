// Field text and record helpers shared by every generic record consumer (kvl,
// XML, the SQLite store, logs): one field value to text and back, type and
// enum names, bit-set name lists, binary escapes, record order and sorting,
// qualified md names and the zero-fill of a new record.
//
// Text results written into a CEasyStrBuf point into that buffer and stay
// valid until it is next written. Numbers are written and read in the C
// locale whatever the host set. Nothing here keeps state between calls.
#pragma once

#ifdef LOG_ERR
#error "<syslog.h> must not be seen with the data model: its LOG_* macros collide with enum items"
#endif

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "md/md.h"

class CEasyStrBuf;

namespace md {

// ---- Field values as text ---------------------------------------------------
// `value` is the field's storage inside a record (record + offset); a vector
// field's value is the vector itself.

// Clears buf and writes the value's text; returns buf's text. Null for a
// vector whose elements are not TYPE_CHAR (such fields have no text form).
// A nested record or an unknown type code gives the empty text (and a line on
// stdout). When buf cannot grow, the text it holds so far.
const char *fld_to_string(const void *value, const md_field *fld, CEasyStrBuf *buf);

// Stores the value `text` denotes (null reads as ""). Bad text never fails:
// numbers that do not parse read as 0, a binary text that does not decode
// stores nothing into an array and empties a vector. False for a type it
// cannot set (TYPE_CLASS, unknown codes) and when memory runs out. `text` is
// only read, so it may live in read-only memory.
bool string_to_fld(const md_field *fld, void *value, const char *text);

// "TYPE_CHAR" ... "TYPE_CLASS"; "UNKNOW" for any other code.
const char *type_name(int type);

// ---- Enumerations and bit sets ------------------------------------------------

// out := the value's name (plain enumeration), the names of the items whose
// bits are all set in it joined by " | " (bit set), or else its decimal text.
void enum_to_string(const md_field *fld, int value, std::string *out);

// The value the text names: the first identifier's item (plain enumeration) or
// the OR of every identifier that names an item (bit set). When nothing is
// named, the text read as a number ("0x" prefix: hexadecimal); else 0. A bit
// set read from a number keeps only the items wholly in it (the bits that
// enum_to_string would name), so the value read writes back as it reads.
int string_to_enum(const md_field *fld, const char *begin, const char *end);

// Lower-bound searches over an enum's by_value and by_name arrays.
const md_enum_item *enum_find_value(const md_enum_item *begin, const md_enum_item *end, int value);
const md_enum_item *enum_find_name(const md_enum_item *begin, const md_enum_item *end,
                                   const char *name);

// out := the runs of identifier characters (0-9, A-Z, a-z, '_') of the first
// len bytes of text, as [begin, end) pairs in order. False only when memory
// runs out.
using text_range = std::pair<const char *, const char *>;
bool split_identifiers(const char *text, int len, std::vector<text_range> *out);

// ---- Binary bytes as text -----------------------------------------------------

// Appends the bytes to buf with TAB, LF and CR kept, '\\' doubled, and other
// control bytes, DEL and bytes from 0x80 as "\\XX" (upper-case hexadecimal);
// returns buf's text (the part written so far when buf cannot grow).
const char *bin_to_text(const char *bytes, int len, CEasyStrBuf *buf);

// Decodes "\\XX" (upper-case digits only) and "\\\\" in place. False, with
// *out_len 0, for an empty text or a backslash followed by anything else.
bool unescape_bin(char *text, int len, int *out_len);
// unescape_bin in place; the decoded length, 0 on failure.
int unescape_bin_len(char *text, int len);

// The value of one hexadecimal digit in either case; -1 for any other byte.
int hex_value(char c);

// Puts a '\\' before '"' and '\\' (and with crlf writes CR as "\\r", LF as
// "\\n") in the first len bytes. Returns text itself when nothing needs it,
// else a new NUL-terminated text to be freed with free_text; null when that
// memory cannot be had.
char *escape_text(char *text, size_t len, bool crlf);
// Frees a text escape_text made; ignores null.
void free_text(char *text);

// ---- Record order -------------------------------------------------------------

// a orders before b: the first field (in descriptor order) whose values differ
// decides; all equal gives false.
bool obj_less(const md_class *cls, const void *a, const void *b);

// Field value a orders before b (both point at the field's storage). Fewer
// elements order first; then texts, bytes or element by element.
bool fld_less(const md_field *fld, const void *a, const void *b);

// Field value a equals b (both point at the field's storage). Counts must
// match (vector sizes, or the field's count); a byte block (a vector of char
// or an unsigned char array) compares its bytes, another char array as a
// NUL-ended text (bytes after the NUL do not count); floating values are
// equal unless one is less or greater than the other, so an unordered pair
// (a NaN) counts as equal; a pointer compares at its full width; a nested
// record compares field by field through its own md class (false when that
// class is unknown). Two empty vectors are equal.
bool fld_equal(const md_field *fld, const void *a, const void *b);

// The first record in [begin, end), records one size of fld's owner class
// apart, whose fld value equals *value by fld_equal; null when none does.
const void *find_by_field(const void *begin, const void *end, const md_field *fld,
                          const void *value);
void *find_by_field(void *begin, void *end, const md_field *fld, const void *value);

// The md class that a TYPE_CLASS field's type_name names in its owner's
// package, else the first of that name among the packages registered with the
// root in the owner's slot word; null when neither knows one.
const md_class *nested_class(const md_field *fld);

// -1 / 0 / 1 by fld_less on key's value in records ra and rb; desc reversed.
int obj_cmp_asc(const md_field *key, const void *ra, const void *rb);
int obj_cmp_desc(const md_field *key, const void *ra, const void *rb);
using obj_cmp_fn = int (*)(const md_field *key, const void *ra, const void *rb);

// Sorts count records of key's owner class, lying one record size apart, in
// place by that one field (not stable). Records are exchanged through their
// md class's copy operation, so texts and vectors stay whole; when memory for
// a copy runs out the sort stops early.
void obj_sort(void *records, unsigned count, const md_field *key, bool ascending);

// Exchanges records a and b of cls through its copy operation, with scratch
// (a record of cls) as the go-between; false when a copy failed.
bool mem_swap(const md_class *cls, void *a, void *b, void *scratch);

// Selection sort of the records lo..hi (both included) of key's owner class:
// moves the greatest record to the end until one is left. False when an
// exchange failed.
bool obj_sort_small(char *lo, char *hi, const md_field *key, obj_cmp_fn cmp, void *scratch);

// ---- Names --------------------------------------------------------------------

// A qualified md name "alias::Class::field" split in place (at most 255
// characters are kept).
class md_path {
 public:
  explicit md_path(const char *qualified);
  md_path(const md_path &) = delete;
  md_path &operator=(const md_path &) = delete;

  // The first part when the name holds "::", else null.
  const char *GetPackage() const { return parts_[1] ? parts_[0] : nullptr; }
  // The second part when the name holds "::", else the whole name.
  const char *GetClass() const { return parts_[1] ? parts_[1] : parts_[0]; }
  // The third part when the name holds "::" twice, else null.
  const char *GetField() const { return parts_[2]; }

 private:
  char text_[256];
  const char *parts_[3] = {};
};

// The printable name of an md class: "alias::Class" when its package has an
// alias, else "Class"; empty for null. At most 255 characters.
class md_class_name {
 public:
  explicit md_class_name(const md_class *cls);

  const md_class *GetClass() const { return cls_; }
  const char *GetText() const { return text_; }
  int GetLength() const { return length_; }

 private:
  const md_class *cls_;
  char text_[256];
  int length_ = 0;
};

// ---- Records by descriptor ----------------------------------------------------

// Zero-fills every field that is neither a vector, a text nor a nested record
// (those belong to their constructors).
void obj_zero(const md_class *cls, void *record);

// The first field of cls named exactly name; null when none.
const md_field *find_fld(const md_class *cls, const char *name);

}  // namespace md
