#include "common/kvl.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <new>

#include "common/md_text.h"

namespace {

// ---- The scanner's tables -------------------------------------------------------

// Byte classes. kEnd is not a byte: the scanner feeds it once after the last
// byte, so the accepting states and their closing actions are table rows too.
enum ByteClass : uint8_t { kBlank, kSeparator, kEquals, kDquote, kApos, kBackslash, kPlain, kEnd };
constexpr int kClassCount = 8;

enum State : uint8_t {
  kStart,
  kKey,
  kKeyDq,
  kKeyDqEscape,
  kKeySq,
  kKeySqEscape,
  kAfterQuotedKey,
  kAfterKey,
  kAfterEquals,
  kValue,
  kValueDq,
  kValueDqEscape,
  kValueSq,
  kValueSqEscape,
  kAfterQuotedValue,
  kBetweenPairs,
  kError,  // no move: the scan stops and fails
};
constexpr int kStateCount = kError;

enum Action : uint8_t {
  kNone,
  kKeyBegin,          // key_begin := here
  kKeyBeginQuoted,    // key_begin := after the quote
  kKeyEnd,            // key_end := here
  kKeyEndQuoted,      // key_end := the closing quote (the byte before); key quoted
  kValueBegin,        // value_begin := here
  kValueBeginQuoted,  // value_begin := after the quote
  kValueEnd,          // value_end := here; pair appended
  kValueEndQuoted,    // value_end := the closing quote; value quoted; pair appended
};

struct Move {
  State next;
  Action action;
};

constexpr unsigned Bit(ByteClass c) {
  return 1u << c;
}
constexpr unsigned kBlankOrSeparator = Bit(kBlank) | Bit(kSeparator);
// Every byte; rows are applied in order and the first that sets a cell wins,
// so "any other byte" rows come after the specific ones.
constexpr unsigned kAnyByte = (1u << kEnd) - 1;

struct Row {
  State from;
  unsigned on;  // mask of byte classes
  State to;
  Action action;
};

// clang-format off
constexpr Row kRows[] = {
    {kStart, Bit(kBlank), kStart, kNone},
    {kStart, Bit(kPlain), kKey, kKeyBegin},
    {kStart, Bit(kDquote), kKeyDq, kKeyBeginQuoted},
    {kStart, Bit(kApos), kKeySq, kKeyBeginQuoted},
    {kStart, Bit(kEnd), kStart, kNone},

    {kKey, Bit(kPlain), kKey, kNone},
    {kKey, Bit(kBlank), kAfterKey, kKeyEnd},
    {kKey, Bit(kEquals), kAfterEquals, kKeyEnd},

    {kKeyDq, Bit(kBackslash), kKeyDqEscape, kNone},
    {kKeyDqEscape, kAnyByte, kKeyDq, kNone},
    {kKeyDq, Bit(kDquote), kAfterQuotedKey, kNone},
    {kKeyDq, kAnyByte, kKeyDq, kNone},

    {kKeySq, Bit(kBackslash), kKeySqEscape, kNone},
    {kKeySqEscape, kAnyByte, kKeySq, kNone},
    {kKeySq, Bit(kApos), kAfterQuotedKey, kNone},
    {kKeySq, Bit(kDquote), kError, kNone},
    {kKeySq, kAnyByte, kKeySq, kNone},

    {kAfterQuotedKey, Bit(kBlank), kAfterKey, kKeyEndQuoted},
    {kAfterQuotedKey, Bit(kEquals), kAfterEquals, kKeyEndQuoted},

    {kAfterKey, Bit(kBlank), kAfterKey, kNone},
    {kAfterKey, Bit(kEquals), kAfterEquals, kNone},

    {kAfterEquals, Bit(kBlank), kAfterEquals, kNone},
    {kAfterEquals, Bit(kPlain), kValue, kValueBegin},
    {kAfterEquals, Bit(kDquote), kValueDq, kValueBeginQuoted},
    {kAfterEquals, Bit(kApos), kValueSq, kValueBeginQuoted},

    {kValue, Bit(kPlain), kValue, kNone},
    {kValue, kBlankOrSeparator, kBetweenPairs, kValueEnd},
    {kValue, Bit(kEnd), kBetweenPairs, kValueEnd},

    {kValueDq, Bit(kBackslash), kValueDqEscape, kNone},
    {kValueDqEscape, kAnyByte, kValueDq, kNone},
    {kValueDq, Bit(kDquote), kAfterQuotedValue, kNone},
    {kValueDq, kAnyByte, kValueDq, kNone},

    {kValueSq, Bit(kBackslash), kValueSqEscape, kNone},
    {kValueSqEscape, kAnyByte, kValueSq, kNone},
    {kValueSq, Bit(kApos), kAfterQuotedValue, kNone},
    {kValueSq, Bit(kDquote), kError, kNone},
    {kValueSq, kAnyByte, kValueSq, kNone},

    {kAfterQuotedValue, kBlankOrSeparator, kBetweenPairs, kValueEndQuoted},
    {kAfterQuotedValue, Bit(kEnd), kBetweenPairs, kValueEndQuoted},

    {kBetweenPairs, kBlankOrSeparator, kBetweenPairs, kNone},
    {kBetweenPairs, Bit(kPlain), kKey, kKeyBegin},
    {kBetweenPairs, Bit(kDquote), kKeyDq, kKeyBeginQuoted},
    {kBetweenPairs, Bit(kApos), kKeySq, kKeyBeginQuoted},
    {kBetweenPairs, Bit(kEnd), kBetweenPairs, kNone},
};
// clang-format on

using MoveTable = std::array<std::array<Move, kClassCount>, kStateCount>;

constexpr MoveTable BuildMoves() {
  MoveTable moves{};
  for (auto &cells : moves) cells.fill(Move{kError, kNone});
  std::array<std::array<bool, kClassCount>, kStateCount> set{};
  for (const Row &row : kRows) {
    for (int c = 0; c < kClassCount; ++c) {
      if (!(row.on & (1u << c)) || set[row.from][c]) continue;
      set[row.from][c] = true;
      moves[row.from][c] = Move{row.to, row.action};
    }
  }
  return moves;
}
constexpr MoveTable kMoves = BuildMoves();

constexpr std::array<uint8_t, 256> BuildClasses() {
  std::array<uint8_t, 256> classes{};
  classes.fill(kPlain);
  for (unsigned char c : {'\t', '\n', '\r', ' '}) classes[c] = kBlank;
  for (unsigned char c : {'&', ',', ';'}) classes[c] = kSeparator;
  classes['='] = kEquals;
  classes['"'] = kDquote;
  classes['\''] = kApos;
  classes['\\'] = kBackslash;
  return classes;
}
constexpr std::array<uint8_t, 256> kClasses = BuildClasses();

// Per state, the bytes that keep the state and do nothing: the scanner skips
// runs of them without going through the move table one byte at a time.
using StayTable = std::array<std::array<bool, 256>, kStateCount>;

constexpr StayTable BuildStays() {
  StayTable stays{};
  for (int state = 0; state < kStateCount; ++state) {
    for (int byte = 0; byte < 256; ++byte) {
      const Move move = kMoves[state][kClasses[byte]];
      stays[state][byte] = move.next == state && move.action == kNone;
    }
  }
  return stays;
}
constexpr StayTable kStays = BuildStays();

// The start state accepts an empty text; every other accepting state is one
// with a move on kEnd.
static_assert(kMoves[kStart][kEnd].next == kStart);
static_assert(kMoves[kAfterEquals][kEnd].next == kError);
static_assert(kMoves[kKeySqEscape][kEnd].next == kError);

// Keys are short names: a byte loop beats a call to memcmp for them.
int CompareKeys(const char *a, size_t a_len, const char *b, size_t b_len) {
  const size_t n = std::min(a_len, b_len);
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a_len < b_len ? -1 : (a_len > b_len ? 1 : 0);
}

size_t KeyLength(const KvlPair &pair) {
  return static_cast<size_t>(pair.key_end - pair.key_begin);
}

}  // namespace

bool kvl_scan(char *text, int len, bool terminate, std::vector<KvlPair> *out) {
  if (len < 0 || (len > 0 && !text) || !out) return false;
  char *const end = text + len;
  KvlPair pair{};
  State state = kStart;
  // One step past the last byte feeds kEnd.
  for (char *p = text;; ++p) {
    const auto &stay = kStays[state];
    while (p < end && stay[static_cast<unsigned char>(*p)]) ++p;
    const uint8_t cls = p < end ? kClasses[static_cast<unsigned char>(*p)] : uint8_t{kEnd};
    const Move move = kMoves[state][cls];
    if (move.next == kError) return false;
    char *mark = nullptr;  // the end just set, terminated when asked
    switch (move.action) {
      case kNone:
        break;
      case kKeyBegin:
        pair = KvlPair{p, nullptr, nullptr, nullptr, 0};
        break;
      case kKeyBeginQuoted:
        pair = KvlPair{p + 1, nullptr, nullptr, nullptr, 0};
        break;
      case kKeyEnd:
        mark = pair.key_end = p;
        break;
      case kKeyEndQuoted:
        mark = pair.key_end = p - 1;
        pair.flags |= KvlPair::KEY_QUOTED;
        break;
      case kValueBegin:
        pair.value_begin = p;
        break;
      case kValueBeginQuoted:
        pair.value_begin = p + 1;
        break;
      case kValueEnd:
      case kValueEndQuoted:
        if (move.action == kValueEndQuoted) {
          mark = pair.value_end = p - 1;
          pair.flags |= KvlPair::VALUE_QUOTED;
        } else {
          mark = pair.value_end = p;
        }
        try {
          out->push_back(pair);
        } catch (const std::bad_alloc &) {
          return false;
        }
        break;
    }
    if (terminate && mark) *mark = '\0';
    state = move.next;
    if (cls == kEnd) return true;
  }
}

int kvl_unescape(char *begin, char *end) {
  if (!begin || end < begin) return 0;
  char *w = static_cast<char *>(std::memchr(begin, '\\', static_cast<size_t>(end - begin)));
  if (!w) {
    *end = '\0';
    return static_cast<int>(end - begin);
  }
  for (const char *r = w; r < end;) {
    char c = *r++;
    if (c == '\\') {
      if (r == end) return 0;
      const char e = *r++;
      switch (e) {
        case '"':
        case '\'':
        case '\\':
          c = e;
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        default: {
          const int high = md::hex_value(e);
          const int low = r < end ? md::hex_value(*r) : -1;
          if (high < 0 || low < 0) return 0;
          ++r;
          c = static_cast<char>(high << 4 | low);
        }
      }
    }
    *w++ = c;
  }
  *w = '\0';
  return static_cast<int>(w - begin);
}

void kvl_sort_pairs(KvlPair *begin, KvlPair *end) {
  std::sort(begin, end, [](const KvlPair &a, const KvlPair &b) {
    return CompareKeys(a.key_begin, KeyLength(a), b.key_begin, KeyLength(b)) < 0;
  });
}

KvlPair *kvl_find_pair(KvlPair *begin, KvlPair *end, const char *key) {
  if (!key || begin == end) return nullptr;
  const size_t key_len = std::strlen(key);
  KvlPair *found = std::lower_bound(begin, end, key, [key_len](const KvlPair &pair, const char *k) {
    return CompareKeys(pair.key_begin, KeyLength(pair), k, key_len) < 0;
  });
  return found != end && kvl_key_equal(found, key, key + key_len) ? found : nullptr;
}

bool kvl_key_equal(const KvlPair *pair, const char *key_begin, const char *key_end) {
  return pair && key_begin && key_end >= key_begin &&
         CompareKeys(pair->key_begin, KeyLength(*pair), key_begin,
                     static_cast<size_t>(key_end - key_begin)) == 0;
}
