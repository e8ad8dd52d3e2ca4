// The kvl text form of a record, reader side: "key=value" entries joined by
// blanks or separators ('&', ',', ';'), keys and values bare or quoted ('"' or
// '\''), with backslash escapes inside quotes. The scanner is a table-driven
// automaton over single bytes; it works on the caller's text in place.
//
// The buffer rule: every text handed to kvl_scan (with terminate set) and to
// kvl_unescape must be writable and hold len + 1 bytes, one past the given
// length (normally the text's own NUL). An unquoted last value is terminated in
// that byte.
//
// The record codec (CEasyKvl, the writer, quoting and lookup by record fields)
// lives in the framework; the administration program needs only this part.
#pragma once

#include <cstdint>
#include <vector>

// One entry of a scanned text. The ranges point into the scanned text; the
// quotes of a quoted key or value lie outside them.
struct KvlPair {
  enum : uintptr_t { KEY_QUOTED = 1, VALUE_QUOTED = 2 };

  char *key_begin;
  char *key_end;
  char *value_begin;
  char *value_end;
  uintptr_t flags;  // KEY_QUOTED | VALUE_QUOTED
};

// Scans the first len bytes of text and appends its entries to *out in text
// order. False on a syntax error, on a text that ends inside an entry, on a
// negative len and when memory runs out; *out then also holds the entries
// completed before the failure. With terminate set, a NUL is written at each
// key end and value end (for an unquoted last value: text[len]); without it
// the text is only read. Entries keep their escapes: see kvl_unescape.
bool kvl_scan(char *text, int len, bool terminate, std::vector<KvlPair> *out);

// Decodes the escapes of [begin, end) in place: '\\' followed by '"', '\'' or
// '\\' gives that byte; by n, r or t gives LF, CR or TAB; by two hexadecimal
// digits (either case) gives that byte. On success a NUL is written after the
// decoded bytes (at most at end) and their count returned. Any other escape, a
// single hexadecimal digit or a '\\' as the last byte gives 0 with nothing
// terminated (the bytes before the fault may have been rewritten already). An
// empty range gives 0 with the NUL written at begin.
int kvl_unescape(char *begin, char *end);

// Orders the pairs by key, bytes compared unsigned as strcmp does (a shorter
// key that is a prefix of a longer one comes first). Not stable.
void kvl_sort_pairs(KvlPair *begin, KvlPair *end);

// The first pair of the sorted range [begin, end) whose key equals key (binary
// search); null when none does.
KvlPair *kvl_find_pair(KvlPair *begin, KvlPair *end, const char *key);

// The pair's key range equals [key_begin, key_end) byte for byte.
bool kvl_key_equal(const KvlPair *pair, const char *key_begin, const char *key_end);
