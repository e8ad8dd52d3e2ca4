// Standard base64 (RFC 4648 alphabet, '=' padding) read back into bytes, for
// tests that check what the framework wrote encoded.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

// The bytes of the text; nullopt at a character outside the alphabet.
inline std::optional<std::string> Base64Decode(const std::string &text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (char c : text) {
    if (c == '=') break;
    const size_t value = kAlphabet.find(c);
    if (value == std::string::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return out;
}

}  // namespace testsupport
