/*
 * Percent-escapes a name into a file-name-safe form: letters, digits, '.', '_' and '-' pass
 * through, and every other byte becomes % plus two uppercase hex digits, e.g. '/' gives %2F.
 */
#include "platform/name_escape.h"

namespace plat {

void AppendEscapedName(std::string &out, std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace plat
