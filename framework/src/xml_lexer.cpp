#include "xml_lexer.h"

#include <emmintrin.h>

#include <array>
#include <cstring>
#include <string_view>

#include "xml_events.h"
#include "platform/console_echo.h"

const char *const kXmlTerminalNames[kXmlTerminalCount] = {
    "TK_SELF_CLOSE", "TK_LESS",        "TK_CLOSE_FALG", "TK_VER_BEG",   "TK_EQUAL",
    "TK_GREATE",     "TK_VER_END",     "TK_ATTRIBUTE",  "TK_CDATA",     "TK_ENCODING",
    "TK_HREF",       "TK_IDENTITY",    "TK_OTHER",      "TK_OTHER_VAL", "TK_SP",
    "TK_STANDALONE", "TK_STYLE_SHEET", "TK_TYPE",       "TK_VERSION",   "TK_XML"};

namespace {

struct Fixed {
  std::string_view text;
  int token;
};

// Punctuation, then keywords (matched in any letter case).
constexpr Fixed kPunctuation[] = {{"/>", TK_SELF_CLOSE}, {"<", TK_LESS},  {"</", TK_CLOSE_FALG},
                                  {"<?", TK_VER_BEG},    {"=", TK_EQUAL}, {">", TK_GREATE},
                                  {"?>", TK_VER_END}};
constexpr Fixed kKeywords[] = {{"xml", TK_XML},
                               {"version", TK_VERSION},
                               {"encoding", TK_ENCODING},
                               {"standalone", TK_STANDALONE},
                               {"xml-stylesheet", TK_STYLE_SHEET},
                               {"type", TK_TYPE},
                               {"href", TK_HREF}};
constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCDataOpen = "<![CDATA[";

// The bytes that begin a punctuation mark, a comment, CDATA or (in either
// letter case) a keyword: most tokens start elsewhere and skip those tables.
constexpr std::array<bool, 256> BuildFixedStarts() {
  std::array<bool, 256> starts{};
  for (const Fixed &f : kPunctuation) starts[static_cast<unsigned char>(f.text[0])] = true;
  for (std::string_view open : {kCommentOpen, kCDataOpen}) {
    starts[static_cast<unsigned char>(open[0])] = true;
  }
  for (const Fixed &k : kKeywords) {
    const char c = k.text[0];
    starts[static_cast<unsigned char>(c)] = true;
    if (c >= 'a' && c <= 'z') starts[static_cast<unsigned char>(c - 'a' + 'A')] = true;
  }
  return starts;
}
constexpr std::array<bool, 256> kFixedStarts = BuildFixedStarts();

constexpr Fixed kEntities[] = {
    {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
static_assert(kEntities[0].text == "&lt;" && kEntities[1].text == "&gt;" &&
              kEntities[2].text == "&amp;" && kEntities[3].text == "&apos;" &&
              kEntities[4].text == "&quot;");

bool IsBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
// The value of a hexadecimal digit (either case), -1 for any other byte.
constexpr std::array<signed char, 256> kHexValue = [] {
  std::array<signed char, 256> value{};
  value.fill(-1);
  for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<signed char>(c - 'A' + 10);
  return value;
}();

// The byte of the "&XX" escape at p ('&' at p[0] is not checked), or -1 when
// two hexadecimal digits do not follow.
int HexEscapeByte(const char *p, const char *end) {
  if (end - p < 3) return -1;
  const int hi = kHexValue[static_cast<unsigned char>(p[1])];
  const int lo = kHexValue[static_cast<unsigned char>(p[2])];
  return (hi | lo) < 0 ? -1 : hi * 16 + lo;
}

// Letter case is ASCII's, whatever locale the host chose.
char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The lexer offers every token at every position, so most calls fail; the
// first byte settles most of them before any longer comparison.
bool StartsWith(const char *p, const char *end, std::string_view word, bool any_case) {
  if (static_cast<size_t>(end - p) < word.size()) return false;
  if (!any_case) return word.empty() || (*p == word[0] && memcmp(p, word.data(), word.size()) == 0);
  for (size_t i = 0; i < word.size(); ++i) {
    if (AsciiLower(p[i]) != AsciiLower(word[i])) return false;
  }
  return true;
}

// Length of the run from p up to and including the first `close` after
// `skip` bytes, 0 when there is none.
int Through(const char *p, const char *end, size_t skip, std::string_view close) {
  const void *hit = memmem(p + skip, end - p - skip, close.data(), close.size());
  return hit ? static_cast<int>(static_cast<const char *>(hit) - p + close.size()) : 0;
}

int IdentityLength(const char *p, const char *end) {
  if (!IsLetter(*p)) return 0;
  const char *q = p + 1;
  while (q < end && (IsLetter(*q) || IsDigit(*q))) ++q;
  return static_cast<int>(q - p);
}

// Bytes that end a text run: blanks, '<', '>', '=' and both quotes; '&'
// only when it starts no escape (checked apart).
enum : unsigned char { kRunByte = 0, kRunEnd = 1, kRunEscape = 2 };
constexpr std::array<unsigned char, 256> kTextRun = [] {
  std::array<unsigned char, 256> kind{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '<', '>', '=', '"', '\''}) kind[c] = kRunEnd;
  kind['&'] = kRunEscape;
  return kind;
}();

// Bits of the 16 bytes in v that are hexadecimal digits (either case); bytes
// from 0x80 compare below every bound.
unsigned HexDigitBits(__m128i v) {
  const auto within = [v](char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(within('0', '9'), _mm_or_si128(within('A', 'F'), within('a', 'f')))));
}

// Bits of the 16 bytes in v that end a text run (kRunEnd).
unsigned RunEndBits(__m128i v) {
  const auto is = [v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const __m128i blank =
      _mm_or_si128(_mm_or_si128(is(' '), is('\t')), _mm_or_si128(is('\n'), is('\r')));
  const __m128i mark = _mm_or_si128(_mm_or_si128(is('<'), is('>')),
                                    _mm_or_si128(is('='), _mm_or_si128(is('"'), is('\''))));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(blank, mark)));
}

int OtherValLength(const char *p, const char *end) {
  const char *q = p;
  // Sixteen bytes at a time while 18 are left (an escape's digits may lie
  // past the block): the run goes on over bytes that end nothing and over
  // '&' with two hexadecimal digits. The digits of such an escape are never
  // a stop themselves, so the block's first stop is the byte-wise loop's.
  // A '&' of any other kind is left to that loop.
  while (end - q >= 18) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
    unsigned stop = RunEndBits(v);
    if (const unsigned amp =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('&'))))) {
      const unsigned digits =
          HexDigitBits(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 1))) &
          HexDigitBits(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 2)));
      stop |= amp & ~digits;
    }
    if (stop == 0) {
      q += 16;
      continue;
    }
    q += __builtin_ctz(stop);
    if (kTextRun[static_cast<unsigned char>(*q)] == kRunEnd) return static_cast<int>(q - p);
    const int n = XmlEscapeLength(q, end, false, nullptr);
    if (n == 0) return static_cast<int>(q - p);
    q += n;
  }
  while (q < end) {
    const unsigned char kind = kTextRun[static_cast<unsigned char>(*q)];
    if (kind == kRunByte) {
      ++q;
      continue;
    }
    if (kind == kRunEnd) break;
    // Byte text is mostly "&XX": settled here, the entities further on.
    if (HexEscapeByte(q, end) >= 0) {
      q += 3;
      continue;
    }
    const int n = XmlEscapeLength(q, end, false, nullptr);
    if (n == 0) break;
    q += n;
  }
  return static_cast<int>(q - p);
}

int AttributeLength(const char *p, const char *end) {
  char quote = *p;
  if (quote != '"' && quote != '\'') return 0;
  for (const char *q = p + 1; q < end;) {
    char c = *q;
    if (c == quote) return static_cast<int>(q + 1 - p);
    if (c == '"' || c == '\'' || c == '<' || c == '>') return 0;
    if (c == '&') {
      int n = XmlEscapeLength(q, end, false, nullptr);
      if (n == 0) return 0;
      q += n;
    } else {
      ++q;
    }
  }
  return 0;
}

int BlankLength(const char *p, const char *end) {
  const char *q = p;
  while (q < end && IsBlank(*q)) ++q;
  return static_cast<int>(q - p);
}

}  // namespace

int XmlEscapeLength(const char *p, const char *end, bool any_case, char *value) {
  // Byte text is mostly "&XX" escapes: two table lookups settle those. The
  // second letter of every entity ("lt", "gt", "amp", "apos", "quot") is no
  // hexadecimal digit, so no text matches both forms and the order of the
  // two checks does not matter.
  if (const int byte = HexEscapeByte(p, end); byte >= 0) {
    if (value) *value = static_cast<char>(byte);
    return 3;
  }
  if (end - p < 4) return 0;
  // The entity is chosen by its first letter; a letter in the other case
  // counts only when any_case.
  char first = p[1];
  if (any_case) first = AsciiLower(first);
  const Fixed *entity = nullptr;
  switch (first) {
    case 'l':
      entity = &kEntities[0];
      break;
    case 'g':
      entity = &kEntities[1];
      break;
    case 'a':
      entity = &kEntities[(any_case ? AsciiLower(p[2]) : p[2]) == 'm' ? 2 : 3];
      break;
    case 'q':
      entity = &kEntities[4];
      break;
    default:
      return 0;
  }
  if (!StartsWith(p, end, entity->text, any_case)) return 0;
  if (value) *value = static_cast<char>(entity->token);
  return static_cast<int>(entity->text.size());
}

int easy_xml_lexer(XmlLexState *s) {
  if (s->pos >= s->len) {
    s->start = s->len;
    s->length = 0;
    return kXmlLexEnd;
  }
  const char *p = s->text + s->pos;
  const char *end = s->text + s->len;
  int best = kXmlLexError;
  int best_len = 0;
  // Offered in order of preference: a later candidate must be longer to win.
  auto offer = [&](int token, int len) {
    if (len > best_len) {
      best = token;
      best_len = len;
    }
  };
  const bool fixed = kFixedStarts[static_cast<unsigned char>(*p)];
  if (fixed) {
    for (const Fixed &f : kPunctuation) {
      if (StartsWith(p, end, f.text, false)) offer(f.token, static_cast<int>(f.text.size()));
    }
    if (StartsWith(p, end, kCommentOpen, false)) {
      offer(TK_OTHER, Through(p, end, kCommentOpen.size(), "-->"));
    }
    if (StartsWith(p, end, kCDataOpen, false)) {
      offer(TK_CDATA, Through(p, end, kCDataOpen.size(), "]]>"));
    }
  }
  offer(TK_ATTRIBUTE, AttributeLength(p, end));
  offer(TK_SP, *p == '\'' ? 1 : BlankLength(p, end));
  if (fixed) {
    for (const Fixed &k : kKeywords) {
      if (StartsWith(p, end, k.text, true)) offer(k.token, static_cast<int>(k.text.size()));
    }
  }
  offer(TK_IDENTITY, IdentityLength(p, end));
  offer(TK_OTHER_VAL, OtherValLength(p, end));
  if (best == kXmlLexError) {
    plat::EchoLine("easy_xml_lexer: parse xml error");
    return kXmlLexError;
  }
  s->start = s->pos;
  s->length = best_len;
  s->pos += best_len;
  return best;
}

int XmlUnescapeTo(const char *text, int len, char *out) {
  if (!text || !out || len <= 0) return 0;
  const char *p = text;
  const char *end = text + len;
  char *o = out;
  while (p < end) {
    // Byte text is mostly plain bytes and "&XX" in no order a branch could
    // guess: while three bytes are left both are settled without one. p[1]
    // and p[2] are read before *o is written, so out may be text itself.
    if (end - p >= 3) {
      const unsigned char c = static_cast<unsigned char>(p[0]);
      const int hi = kHexValue[static_cast<unsigned char>(p[1])];
      const int lo = kHexValue[static_cast<unsigned char>(p[2])];
      const bool amp = c == '&';
      const bool hex = amp & ((hi | lo) >= 0);
      if (!amp || hex) {
        *o++ = static_cast<char>(hex ? hi * 16 + lo : c);
        p += hex ? 3 : 1;
        continue;
      }
    } else if (*p != '&') {
      *o++ = *p++;
      continue;
    }
    // An entity, or a '&' that starts no escape. ("&XX" near the end is
    // settled here too.)
    char value = 0;
    const int n = XmlEscapeLength(p, end, true, &value);
    if (n == 0) {
      plat::EchoFormat("\nleft len = %d\n", static_cast<int>(end - p));
      return 0;
    }
    *o++ = value;
    p += n;
  }
  return static_cast<int>(o - out);
}

int XmlUnescape(char *text, int len) {
  return XmlUnescapeTo(text, len, text);
}
