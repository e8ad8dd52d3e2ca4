/*
 * Splits a line into blank-separated tokens. A quoted token may hold blanks and backslash escapes,
 * which are kept in the token as written. An unclosed quote, or a quote or backslash inside a bare
 * token, fails the split.
 */
#include "common/cmdline.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

bool SplitCommandLine(const char *text, std::vector<std::string> &tokens) {
  tokens.clear();
  if (!text) return false;
  const char *p = text;
  while (true) {
    while (IsBlank(*p)) ++p;
    if (!*p) break;
    if (*p == '"') {
      const char *start = ++p;
      while (*p && *p != '"') {
        // A backslash protects the next character, the end of text excepted.
        p += (*p == '\\' && p[1]) ? 2 : 1;
      }
      if (!*p) return false;
      if (p[1] && !IsBlank(p[1])) return false;
      tokens.emplace_back(start, p);
      ++p;
    } else {
      const char *start = p;
      while (*p && !IsBlank(*p)) {
        if (*p == '"' || *p == '\\') return false;
        ++p;
      }
      tokens.emplace_back(start, p);
    }
  }
  // Text that is empty or only blanks gives no tokens, and so fails.
  return !tokens.empty();
}
