#include "xml_lexer.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "xml_events.h"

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

bool IsBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

// Bytes that end a text run; '&' only when it starts no escape.
int OtherValLength(const char *p, const char *end) {
  const char *q = p;
  while (q < end) {
    unsigned char c = *q;
    if (IsBlank(c) || c == '<' || c == '>' || c == '=' || c == '"' || c == '\'') break;
    if (c == '&') {
      int n = XmlEscapeLength(q, end, false, nullptr);
      if (n == 0) break;
      q += n;
    } else {
      ++q;
    }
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
  for (const Fixed &e : kEntities) {
    if (StartsWith(p, end, e.text, any_case)) {
      if (value) *value = static_cast<char>(e.token);
      return static_cast<int>(e.text.size());
    }
  }
  if (end - p < 3) return 0;
  int hi = HexValue(p[1]);
  int lo = HexValue(p[2]);
  if (hi < 0 || lo < 0) return 0;
  if (value) *value = static_cast<char>(hi * 16 + lo);
  return 3;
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
    fputs("easy_xml_lexer: parse xml error\n", stdout);
    return kXmlLexError;
  }
  s->start = s->pos;
  s->length = best_len;
  s->pos += best_len;
  return best;
}

int XmlUnescape(char *text, int len) {
  if (!text || len <= 0) return 0;
  const char *end = text + len;
  int out = 0;
  for (int i = 0; i < len;) {
    if (text[i] != '&') {
      text[out++] = text[i++];
      continue;
    }
    char value = 0;
    int n = XmlEscapeLength(text + i, end, true, &value);
    if (n == 0) {
      printf("\nleft len = %d\n", len - i);
      return 0;
    }
    text[out++] = value;
    i += n;
  }
  return out;
}
