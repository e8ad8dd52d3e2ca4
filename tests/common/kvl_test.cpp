// The kvl scanner, unescaper and sorted key lookup: which texts scan and into
// which entries, terminate mode and the one-byte-past buffer rule, escapes,
// key order, and random damage to valid lines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/kvl.h"

namespace kvl_test {
namespace {

// A heap buffer of exactly len + 1 bytes, the last one not a NUL, so the
// sanitizer build catches a write or read past the rule and a test sees
// whether that byte was written.
class ExactBuffer {
 public:
  // The sentinel marks the extra byte, so a test can tell whether anything wrote past the text.
  static constexpr char kSentinel = '#';
  // len_ counts only the text; bytes_ holds one more byte, the sentinel, so a scan may write there
  // and nowhere beyond.
  explicit ExactBuffer(const std::string &text)
      : len_(static_cast<int>(text.size())), bytes_(new char[text.size() + 1]) {
    std::memcpy(bytes_.get(), text.data(), text.size());
    bytes_[text.size()] = kSentinel;
  }
  char *data() { return bytes_.get(); }
  int len() const { return len_; }
  // Reads the extra byte at index len_, which is a NUL only if the code under test wrote one.
  char past() const { return bytes_[static_cast<size_t>(len_)]; }
  std::string text() const { return std::string(bytes_.get(), static_cast<size_t>(len_)); }

 private:
  int len_;
  std::unique_ptr<char[]> bytes_;
};

// An owned copy of one scanned pair, compared with the defaulted ==, so expected tables can be
// written as string literals.
struct Entry {
  std::string key;
  std::string value;
  uintptr_t flags;
  bool operator==(const Entry &) const = default;
};

// Lets gtest print an Entry with quoted, escaped strings when a comparison fails.
void PrintTo(const Entry &e, std::ostream *out) {
  *out << "{" << testing::PrintToString(e.key) << ", " << testing::PrintToString(e.value) << ", "
       << e.flags << "}";
}

// Copies each pointer range into strings, keeping the flags, so results compare by content rather
// than by address.
std::vector<Entry> Entries(const std::vector<KvlPair> &pairs) {
  std::vector<Entry> out;
  for (const KvlPair &p : pairs) {
    out.push_back(
        {std::string(p.key_begin, p.key_end), std::string(p.value_begin, p.value_end), p.flags});
  }
  return out;
}

// Short names for the flag bits, used to keep the table rows readable.
constexpr uintptr_t kKq = KvlPair::KEY_QUOTED;
constexpr uintptr_t kVq = KvlPair::VALUE_QUOTED;

struct ScanCase {
  const char *what;
  std::string text;
  bool ok;
  // Lists the entries in scan order, with the expected quote flags.
  std::vector<Entry> entries;  // when ok
};

void PrintTo(const ScanCase &c, std::ostream *out) {
  *out << c.what;
}

// Runs ScansAsTheTableSays once for each row of kScanCases.
class KvlScanTable : public testing::TestWithParam<ScanCase> {};

// Every case is scanned twice: without terminate the text must stay as it
// was; with it, each key end and value end holds a NUL and nothing else
// changes. Ranges always lie within the text.
TEST_P(KvlScanTable, ScansAsTheTableSays) {
  const ScanCase &c = GetParam();

  // First pass, without terminate: the result must match, and neither the text nor the sentinel
  // may change.
  ExactBuffer plain(c.text);
  std::vector<KvlPair> pairs;
  ASSERT_EQ(kvl_scan(plain.data(), plain.len(), false, &pairs), c.ok);
  EXPECT_EQ(plain.text(), c.text) << "the text must not change without terminate";
  EXPECT_EQ(plain.past(), ExactBuffer::kSentinel);
  if (c.ok) {
    EXPECT_EQ(Entries(pairs), c.entries);
  }

  // Second pass on a fresh copy, with terminate, so the first pass cannot affect it.
  ExactBuffer term(c.text);
  std::vector<KvlPair> terminated;
  ASSERT_EQ(kvl_scan(term.data(), term.len(), true, &terminated), c.ok);
  if (!c.ok) return;
  ASSERT_EQ(terminated.size(), pairs.size());
  // The expected bytes start as the text plus the sentinel, and the loop puts NULs where terminate
  // must write them.
  std::string expected = c.text + ExactBuffer::kSentinel;
  for (size_t i = 0; i < terminated.size(); ++i) {
    const KvlPair &p = terminated[i];
    EXPECT_GE(p.key_begin, term.data());
    EXPECT_LE(p.value_end, term.data() + term.len());
    EXPECT_EQ(std::string(p.key_begin, p.key_end), c.entries[i].key);
    EXPECT_EQ(std::string(p.value_begin, p.value_end), c.entries[i].value);
    // For "a=1", key_end is index 1 (the '=') and value_end is index 3, the sentinel byte, so the
    // expected bytes become "a\0" "1\0"; for "a=\"1\"", value_end is the closing quote at index 4,
    // and the sentinel stays '#'.
    expected[static_cast<size_t>(p.key_end - term.data())] = '\0';
    expected[static_cast<size_t>(p.value_end - term.data())] = '\0';
  }
  // Compares len + 1 bytes, so a stray NUL anywhere else, or a missing one, fails the test.
  EXPECT_EQ(std::string(term.data(), static_cast<size_t>(term.len()) + 1), expected);
}

// Unquoted keys and values may hold any byte other than blanks, separators, '=', quotes and
// backslash; quoted ranges keep escapes as written and set the matching flag.
const ScanCase kScanCases[] = {
    // Accepting end states: start, between pairs, value, after quoted value.
    {"empty", "", true, {}},
    {"all blank", " \t\r\n ", true, {}},
    {"ends in value", "a=1", true, {{"a", "1", 0}}},
    {"ends between pairs", "a=1, ", true, {{"a", "1", 0}}},
    {"ends after quoted value", "a=\"1\"", true, {{"a", "1", kVq}}},
    {"blanks before the first key", "  a=1", true, {{"a", "1", 0}}},
    {"blanks around equals", "a = 1", true, {{"a", "1", 0}}},
    {"repeated separators", "a=1,,;b=2", true, {{"a", "1", 0}, {"b", "2", 0}}},
    {"each separator and blank",
     "a=1&b=2,c=3;d=4 e=5\tf=6\ng=7\rh=8",
     true,
     {{"a", "1", 0},
      {"b", "2", 0},
      {"c", "3", 0},
      {"d", "4", 0},
      {"e", "5", 0},
      {"f", "6", 0},
      {"g", "7", 0},
      {"h", "8", 0}}},
    {"written form", "class=Sample, id=7", true, {{"class", "Sample", 0}, {"id", "7", 0}}},
    {"single-quoted value with a blank", "a='x y'", true, {{"a", "x y", kVq}}},
    {"empty quoted value", "a=\"\", b=''", true, {{"a", "", kVq}, {"b", "", kVq}}},
    {"separators inside quotes", "a=\"x, y; z & w = v\"", true, {{"a", "x, y; z & w = v", kVq}}},
    {"escapes kept as written", "a=\"say \\\"hi\\\"\\n\"", true, {{"a", "say \\\"hi\\\"\\n", kVq}}},
    {"escaped double quote in single quotes",
     "a='say \\\"hi\\\"'",
     true,
     {{"a", "say \\\"hi\\\"", kVq}}},
    {"apostrophe inside double quotes", "a=\"it's\"", true, {{"a", "it's", kVq}}},
    {"double-quoted key", "\"k y\"=v", true, {{"k y", "v", kKq}}},
    {"single-quoted key", "'k'=v", true, {{"k", "v", kKq}}},
    {"escape in a quoted key", "\"k\\\"x\"=v", true, {{"k\\\"x", "v", kKq}}},
    {"blank after a quoted key", "\"k\" = v", true, {{"k", "v", kKq}}},
    {"both quoted", "\"a b\"=\"c d\"", true, {{"a b", "c d", kKq | kVq}}},
    {"quoted value, then separator", "a=\"1\";b='2'", true, {{"a", "1", kVq}, {"b", "2", kVq}}},
    {"control byte, DEL and UTF-8 are plain",
     "k\x01=v\x7f\xe4\xb8\xad",
     true,
     {{"k\x01", "v\x7f\xe4\xb8\xad", 0}}},
    {"embedded NUL is plain", std::string("a=x\0y", 5), true, {{"a", std::string("x\0y", 3), 0}}},
    {"punctuation is plain", "a:b/c=-1.5e3", true, {{"a:b/c", "-1.5e3", 0}}},

    // Errors in the text.
    {"separator at the start", ",a=1", false, {}},
    {"equals at the start", "=1", false, {}},
    {"equals inside a value", "a=1=2", false, {}},
    {"equals after a value's blank", "a=1 =2", false, {}},
    {"empty unquoted value", "a=,b=1", false, {}},
    {"blank inside a key", "a b=1", false, {}},
    {"separator inside a key", "a,b=1", false, {}},
    {"quote inside a key", "a\"b=1", false, {}},
    {"apostrophe inside a value", "a=b'c", false, {}},
    {"backslash in a bare key", "a\\b=1", false, {}},
    {"backslash in a bare value", "a=1\\2", false, {}},
    {"double quote in a single-quoted value", "a='say \"hi\"'", false, {}},
    {"double quote in a single-quoted key", "'k\"'=v", false, {}},
    {"byte after a quoted key", "\"k\"x=v", false, {}},
    {"separator after a quoted key", "\"k\",=v", false, {}},
    {"byte after a quoted value", "a=\"x\"y", false, {}},
    {"equals after a quoted value", "a=\"x\"=", false, {}},
    {"separator after equals", "a=;", false, {}},

    // Failing end states.
    {"ends in key", "a=1 b", false, {}},
    {"ends in a bare key", "a", false, {}},
    {"ends after key", "a ", false, {}},
    {"ends after equals", "a=", false, {}},
    {"ends after equals and blanks", "a = ", false, {}},
    {"ends in a double-quoted key", "\"a", false, {}},
    {"ends in a double-quoted key escape", "\"a\\", false, {}},
    {"ends in a single-quoted key", "'a", false, {}},
    {"ends in a single-quoted key escape", "'a\\", false, {}},
    {"ends after a quoted key", "\"a\"", false, {}},
    {"ends in a double-quoted value", "a=\"x", false, {}},
    {"ends in a double-quoted value escape", "a=\"x\\", false, {}},
    {"ends after an escaped quote", "a=\"x\\\"", false, {}},
    {"ends in a single-quoted value", "a='x", false, {}},
    {"ends in a single-quoted value escape", "a='x\\", false, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, KvlScanTable, testing::ValuesIn(kScanCases));

TEST(KvlScan, AppendsToWhatTheVectorHolds) {
  std::string text = "a=1";
  // The vector already holds one default pair; the scan appends after it instead of clearing, so
  // "a" lands at index 1.
  std::vector<KvlPair> pairs(1, KvlPair{});
  ASSERT_TRUE(kvl_scan(text.data(), static_cast<int>(text.size()), false, &pairs));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(std::string(pairs[1].key_begin, pairs[1].key_end), "a");
}

TEST(KvlScan, RefusesBadArguments) {
  std::vector<KvlPair> pairs;
  char text[] = "a=1";
  // A negative length, a null text with a nonzero length, or a null output vector is refused.
  EXPECT_FALSE(kvl_scan(text, -1, false, &pairs));
  EXPECT_FALSE(kvl_scan(nullptr, 3, false, &pairs));
  EXPECT_FALSE(kvl_scan(text, 3, false, nullptr));
  // A null text of length 0 is an empty line and scans as valid even with terminate set; it adds
  // no pairs and writes nothing.
  EXPECT_TRUE(kvl_scan(nullptr, 0, true, &pairs));
  EXPECT_TRUE(pairs.empty());
}

// The scan stops at len: what follows is never read, and the unquoted last
// value is terminated in the byte one past the text, exactly inside the
// caller's len + 1 bytes.
TEST(KvlScan, TerminatesAnUnquotedLastValueInTheByteAfterTheText) {
  ExactBuffer buf("a=1, b=22");
  std::vector<KvlPair> pairs;
  ASSERT_TRUE(kvl_scan(buf.data(), buf.len(), true, &pairs));
  ASSERT_EQ(pairs.size(), 2u);
  // The last value "22" ends at len, so its NUL goes into the sentinel byte.
  EXPECT_EQ(buf.past(), '\0');
  EXPECT_STREQ(pairs[0].key_begin, "a");
  EXPECT_STREQ(pairs[0].value_begin, "1");
  EXPECT_STREQ(pairs[1].key_begin, "b");
  EXPECT_STREQ(pairs[1].value_begin, "22");
}

TEST(KvlScan, ReadsOnlyTheGivenLength) {
  // The text beyond index 8, "\"y", would be an error if it were read as part of the bare value.
  ExactBuffer buf("a=1, b=x\"y");
  std::vector<KvlPair> pairs;
  // With terminate, the NUL for "x" is written at index 8, over the quote, which lies inside the
  // len + 1 bytes.
  ASSERT_TRUE(kvl_scan(buf.data(), 8, true, &pairs));  // "a=1, b=x"
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_STREQ(pairs[1].value_begin, "x");
}

// ---- kvl_unescape ----------------------------------------------------------------

struct UnescapeCase {
  const char *what;
  std::string text;
  int count;            // 0 for a failure (or the empty text)
  std::string decoded;  // when count > 0
};

void PrintTo(const UnescapeCase &c, std::ostream *out) {
  *out << c.what;
}

class KvlUnescapeTable : public testing::TestWithParam<UnescapeCase> {};

// Each case decodes in place within an exact buffer, so the check also covers writes one byte past
// the text.
TEST_P(KvlUnescapeTable, DecodesInPlace) {
  const UnescapeCase &c = GetParam();
  ExactBuffer buf(c.text);
  // The decoded bytes are written from begin, and the count is returned.
  const int n = kvl_unescape(buf.data(), buf.data() + buf.len());
  ASSERT_EQ(n, c.count);
  if (n > 0) {
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), c.decoded);
    // After a success the byte at n is a NUL; for "abc", n is 3, which is the sentinel byte.
    EXPECT_EQ(buf.data()[n], '\0');
  } else if (c.text.empty()) {
    // The empty text returns 0 like a failure but still writes a NUL at index 0, the sentinel
    // byte.
    EXPECT_EQ(buf.data()[0], '\0');
  } else {
    EXPECT_EQ(buf.past(), ExactBuffer::kSentinel) << "a failure terminates nothing";
    // No NUL is placed among the text bytes either, so a failure leaves no terminator anywhere.
    EXPECT_EQ(std::memchr(buf.data(), '\0', static_cast<size_t>(buf.len())), nullptr);
  }
}

// Per these rows, an escape is a quote, a backslash, n, r or t, or exactly two hex digits in
// either case; "\\x", "\\N" and a single hex digit fail the whole text.
const UnescapeCase kUnescapeCases[] = {
    {"empty", "", 0, ""},
    {"plain", "abc", 3, "abc"},
    {"quotes and backslash", "\\\"\\'\\\\", 3, "\"'\\"},
    {"letters", "a\\nb\\rc\\td", 7, "a\nb\rc\td"},
    {"hexadecimal, both cases", "\\41\\4a\\4A\\ff\\FF", 5, "AJJ\xff\xff"},
    {"hex NUL counts", "x\\00y", 3, std::string("x\0y", 3)},
    {"UTF-8 as escapes", "\\E4\\B8\\AD", 3, "\xe4\xb8\xad"},
    {"raw bytes pass", "\t\xe4\x01", 3, "\t\xe4\x01"},
    {"escaped backslash before hex digits", "\\\\41", 3, "\\41"},
    {"backslash last", "x\\", 0, ""},
    {"lone backslash", "\\", 0, ""},
    {"one hex digit at the end", "\\4", 0, ""},
    {"one hex digit then other", "\\4g", 0, ""},
    {"other letter", "\\x41", 0, ""},
    {"upper-case letter escape", "\\N", 0, ""},
    {"fault after good bytes", "ab\\q", 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, KvlUnescapeTable, testing::ValuesIn(kUnescapeCases));

TEST(KvlUnescape, DecodesARangeInsideLargerText) {
  std::string text = "k=\"a\\tb\"rest";
  // Index 3 is the first byte inside the quotes, and begin + 4 stops just before the closing quote
  // at index 7.
  char *begin = text.data() + 3;
  const int n = kvl_unescape(begin, begin + 4);  // a\tb
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(begin, "a\tb");
  // The NUL goes at index 6, the last of the four range bytes, so the closing quote and "rest" are
  // left as they were.
  EXPECT_EQ(text.substr(7), "\"rest");
}

// ---- Sorted lookup -----------------------------------------------------------

TEST(KvlLookup, SortsByUnsignedBytesAndFindsExactKeys) {
  // The quoted three-byte key starts with 0xe4, and the two "a" keys carry different values, so
  // both byte order and duplicates are exercised.
  std::string text = "b=1, a=2, ab=3, \"\xe4\xb8\xad\"=4, B=5, a=6";
  std::vector<KvlPair> pairs;
  ASSERT_TRUE(kvl_scan(text.data(), static_cast<int>(text.size()), false, &pairs));
  kvl_sort_pairs(pairs.data(), pairs.data() + pairs.size());
  std::vector<std::string> keys;
  for (const KvlPair &p : pairs) keys.emplace_back(p.key_begin, p.key_end);
  // Bytes compare unsigned: "B" (0x42) sorts before the lowercase keys, a key sorts before its
  // longer extensions ("a" before "ab"), and the 0xe4 key sorts last; with signed bytes it would
  // sort first.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "a", "ab", "b", "\xe4\xb8\xad"}));

  KvlPair *const begin = pairs.data();
  KvlPair *const end = begin + pairs.size();
  struct Want {
    const char *key;
    const char *value;  // null: absent
  };
  // The absent keys probe each gap: "aa" between "a" and "ab", "A" before everything, "" as the
  // empty key, "abc" past "ab", and "\xff" past the last key.
  for (const Want &w : {Want{"b", "1"}, Want{"ab", "3"}, Want{"B", "5"}, Want{"\xe4\xb8\xad", "4"},
                        Want{"aa", nullptr}, Want{"A", nullptr}, Want{"", nullptr},
                        Want{"abc", nullptr}, Want{"\xff", nullptr}}) {
    SCOPED_TRACE(w.key);
    const KvlPair *p = kvl_find_pair(begin, end, w.key);
    if (!w.value) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->value_begin, p->value_end), w.value);
  }
  // Either of the equal keys is an answer.
  const KvlPair *a = kvl_find_pair(begin, end, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(std::string(a->value_begin, a->value_end) == "2" ||
              std::string(a->value_begin, a->value_end) == "6");
  // An empty range finds nothing, and a null key gives null rather than a match.
  EXPECT_EQ(kvl_find_pair(begin, begin, "a"), nullptr);
  EXPECT_EQ(kvl_find_pair(begin, end, nullptr), nullptr);
}

TEST(KvlLookup, KeyEqualComparesTheWholeRange) {
  std::string text = "abc=1";
  std::vector<KvlPair> pairs;
  ASSERT_TRUE(kvl_scan(text.data(), static_cast<int>(text.size()), false, &pairs));
  const char *key = "abcd";
  // Only the range [key, key + 3), "abc", has the same length and bytes as the scanned key; "ab"
  // and "abcd" differ in length.
  EXPECT_TRUE(kvl_key_equal(&pairs[0], key, key + 3));
  EXPECT_FALSE(kvl_key_equal(&pairs[0], key, key + 2));
  EXPECT_FALSE(kvl_key_equal(&pairs[0], key, key + 4));
  // A null end pointer and a null pair are both reported as unequal.
  EXPECT_FALSE(kvl_key_equal(&pairs[0], "ABC", nullptr));
  EXPECT_FALSE(kvl_key_equal(nullptr, key, key + 3));
}

// ---- Damaged lines -------------------------------------------------------------

// Valid lines with bytes replaced, inserted, removed and cut off. Whatever the
// damage, a scan and the in-place unescape of every range stay inside the
// len + 1 bytes (the sanitizer build checks), and every range it reports lies
// in the text.
TEST(KvlScan, SeededMutationsNeverLeaveTheBuffer) {
  // Three valid lines that mix both quote styles, quoted keys, escapes of every kind, and all
  // separators.
  const std::string lines[] = {
      "class=Sample, id=7, name=\"a b\", note=\"it\\'s 5%\", ok=true, tags=\"T_A | T_B\", "
      "blob=\"\\\\01\\\\\\\\A\"",
      "'k y'='v \\\"w\\\"', \"\\E4\\B8\\AD\"=\"\\r\\n\\t\", a=1;b=2&c=3",
      "x=\"<?xml version=\\\"1.0\\\"?>\\r\\n<A b = \\\"1\\\" />\\r\\n\"",
  };
  // Separators, blanks, quotes, a backslash, letters, digits, a UTF-8 lead byte and DEL; sizeof -
  // 1 at the pick below leaves out the array's NUL.
  const char alphabet[] = "=,;& \t\"'\\aZ09\xe4\x7f";
  // A fixed seed makes any failing text repeat on every run.
  std::mt19937 rng(20240611u);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = lines[round % 3];
    // One to four edits per round, with each kind picked at random from the switch below.
    const int edits = 1 + static_cast<int>(rng() % 4);
    // The loop stops once the text is empty, since rng() % text.size() would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      const char byte = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 4) {
        case 0:
          text[at] = byte;
          break;
        case 1:
          text.insert(at, 1, byte);
          break;
        case 2:
          text.erase(at, 1);
          break;
        default:
          // The fourth kind cuts the text at the position, leaving an unclosed quote or a bare key
          // at the end.
          text.resize(at);
      }
    }
    // Even rounds scan with terminate, so both the read-only path and the path that writes NULs
    // are damaged.
    const bool terminate = round % 2 == 0;
    ExactBuffer buf(text);
    std::vector<KvlPair> pairs;
    if (!kvl_scan(buf.data(), buf.len(), terminate, &pairs)) continue;
    ++accepted;
    char *const end = buf.data() + buf.len();
    for (KvlPair &p : pairs) {
      // key_end must lie strictly before value_begin, since at least the '=' sits between them;
      // value_end may equal end for a bare last value.
      ASSERT_TRUE(buf.data() <= p.key_begin && p.key_begin <= p.key_end &&
                  p.key_end < p.value_begin && p.value_begin <= p.value_end && p.value_end <= end)
          << testing::PrintToString(text);
      // Return values are ignored here: a range may fail to decode, and only staying within the
      // buffer is checked.
      kvl_unescape(p.key_begin, p.key_end);
      kvl_unescape(p.value_begin, p.value_end);
    }
  }
  // The damage must leave some lines valid, or the unescape half tests nothing.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace kvl_test
