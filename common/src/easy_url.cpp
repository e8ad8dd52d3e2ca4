/*
 * Splits http URL text into host, port, path, params, query pairs and fragment by writing NULs
 * into a private copy, so every UrlParts pointer points into that copy. CEasyUrl percent-encodes
 * its input and keeps it if it parses as an absolute URL; otherwise it joins the input to a base
 * URL's directory. It then scans the joined text into parts_, which stay valid only while copy_ is
 * unchanged.
 */
#include "common/easy_url.h"

#include <strings.h>

#include <cstring>
#include <new>

namespace {

bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsOneOf(unsigned char c, const char *set) {
  // The NUL test is needed because strchr also finds the terminator of set. Without it, the end of
  // the text would count as a member of every class.
  return c != '\0' && strchr(set, c) != nullptr;
}

// The bytes Encode copies unchanged.
bool IsKept(unsigned char c) {
  return IsAlnum(c) || IsOneOf(c, "#%&-./:;=?_~");
}

// Character classes of the pieces; '%' with two hexadecimal digits is
// accepted by the span itself.
bool IsHostChar(unsigned char c) {
  return IsAlnum(c) || IsOneOf(c, "-._~=");
}
bool IsPathChar(unsigned char c) {
  return IsAlnum(c) || IsOneOf(c, "-._~:=&/");
}
bool IsParamsChar(unsigned char c) {
  return IsPathChar(c) || c == ';';
}
bool IsNameChar(unsigned char c) {
  return IsAlnum(c) || IsOneOf(c, "-._~:/;?");
}
bool IsValueChar(unsigned char c) {
  return IsNameChar(c) || c == '=';
}
bool IsFragmentChar(unsigned char c) {
  return IsKept(c) && c != '%';
}
bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Advances pos over characters of the class and %XX escapes; false at a '%'
// that does not start an escape.
template <class Pred>
bool Span(const char *text, size_t &pos, Pred is_member) {
  for (;;) {
    const unsigned char c = text[pos];
    if (c == '%') {
      // When the byte after '%' is the terminator, IsHex fails first, so nothing past the end is
      // read.
      if (!IsHex(text[pos + 1]) || !IsHex(text[pos + 2])) return false;
      pos += 3;
    } else if (is_member(c)) {
      ++pos;
    } else {
      return true;
    }
  }
}

// Path, params, query and fragment from begin to the end; the separators are
// cut to NULs.
bool ScanTail(char *text, size_t begin, size_t length, UrlParts &parts) {
  size_t pos = begin;
  if (!Span(text, pos, IsPathChar)) return false;
  parts.path = text + begin;
  const size_t path_end = pos;
  size_t file = path_end;
  while (file > begin && text[file - 1] != '/') --file;
  if (file < path_end) {
    parts.file_name = text + file;
    for (size_t dot = path_end; dot > file; --dot) {
      if (text[dot - 1] == '.') {
        parts.extension = text + dot;
        break;
      }
    }
  }

  if (text[pos] == ';') {
    text[pos++] = '\0';
    parts.params = text + pos;
    if (!Span(text, pos, IsParamsChar)) return false;
  }
  if (text[pos] == '?') {
    do {
      text[pos++] = '\0';
      const size_t name_begin = pos;
      UrlQueryPair pair{text + pos, nullptr};
      if (!Span(text, pos, IsNameChar)) return false;
      const bool has_name = pos > name_begin;
      if (text[pos] == '=') {
        text[pos++] = '\0';
        pair.value = text + pos;
        if (!Span(text, pos, IsValueChar)) return false;
      }
      // A pair with neither a name nor '=' is dropped, so "?&a=1" yields only the pair a, 1. A
      // name without '=' keeps a null value.
      if (has_name || pair.value) parts.query.push_back(pair);
    } while (text[pos] == '&');
  }
  if (text[pos] == '#') {
    text[pos++] = '\0';
    parts.fragment = text + pos;
    if (!Span(text, pos, IsFragmentChar)) return false;
  }
  return pos == length;
}

// Runs a scanner over a fresh copy of text; parts are cleared first and
// again on failure. Vector growth may throw when the text is huge.
template <class Scan>
bool ScanCopy(Scan scan, std::string &copy, UrlParts &parts) {
  parts = UrlParts{};
  if (scan(copy.data(), copy.size(), parts)) return true;
  parts = UrlParts{};
  return false;
}

}  // namespace

bool ScanAbsoluteUrl(char *text, size_t length, UrlParts &parts) {
  if (!text || text[length] != '\0') return false;
  if (length < 7 || strncasecmp(text, "http", 4) != 0 || strncmp(text + 4, "://", 3) != 0) {
    return false;
  }
  size_t pos = 7;
  if (!Span(text, pos, IsHostChar) || pos == 7) return false;
  parts.host = text + 7;
  if (text[pos] == ':') {
    text[pos++] = '\0';
    parts.port = text + pos;
    const size_t port_begin = pos;
    while (IsDigit(text[pos])) ++pos;
    if (pos == port_begin) return false;
  }
  // The '/' before the path is not part of it. Without one the path is
  // empty, and the tail scan cuts the separator that ends host or port.
  if (text[pos] == '/') {
    text[pos++] = '\0';
  } else if (text[pos] != '\0' && !IsOneOf(text[pos], ";?#")) {
    return false;
  }
  return ScanTail(text, pos, length, parts);
}

bool ScanRelativeUrl(char *text, size_t length, UrlParts &parts) {
  if (!text || text[length] != '\0') return false;
  return ScanTail(text, 0, length, parts);
}

CEasyUrl::CEasyUrl(const char *url, const char *base)
    : url_(url ? url : ""), base_(base ? base : "") {
  try {
    valid_ = Parse();
  } catch (const std::bad_alloc &) {
    valid_ = false;
  }
  if (!valid_) parts_ = UrlParts{};
}

bool CEasyUrl::Parse() {
  // A base holding neither '/' nor '\\' gets a trailing '/', so "abc" becomes "abc/".
  if (!base_.empty() && base_.find_first_of("/\\") == std::string::npos) base_ += '/';
  if (!Combine(url_.c_str(), base_.c_str(), combined_)) return false;
  copy_ = combined_;
  if (!ScanCopy(ScanAbsoluteUrl, copy_, parts_)) return false;
  parts_.url = url_.c_str();
  parts_.base = base_.c_str();
  parts_.combined = combined_.c_str();
  return true;
}

const std::string &CEasyUrl::GetRequestPath() {
  // The text is built only once and returned from the cache after a success. An invalid object
  // gets request_path_ as it stands, and an allocation failure leaves it empty and unbuilt so a
  // later call retries.
  if (request_path_built_ || !valid_) return request_path_;
  try {
    std::string path = parts_.path;
    if (parts_.params) path.append(";").append(parts_.params);
    for (size_t i = 0; i < parts_.query.size(); ++i) {
      path += i == 0 ? '?' : '&';
      // Every name is followed by '=' even when it has no value, so the query "?a=1&b" comes back
      // as "?a=1&b=". The rebuilt text carries no leading '/'.
      path.append(parts_.query[i].name).append("=");
      if (parts_.query[i].value) path += parts_.query[i].value;
    }
    if (parts_.fragment) path.append("#").append(parts_.fragment);
    request_path_ = std::move(path);
    request_path_built_ = true;
  } catch (const std::bad_alloc &) {
    request_path_.clear();
  }
  return request_path_;
}

void CEasyUrl::Reset() {
  // Swapping with an empty string releases copy_'s storage, which clear does not have to free. The
  // parts pointed into it and are cleared next.
  std::string().swap(copy_);
  parts_ = UrlParts{};
  url_.clear();
  base_.clear();
  combined_.clear();
  request_path_.clear();
  request_path_built_ = false;
  valid_ = false;
}

std::string CEasyUrl::FailureText() const {
  return "fail to parse url: '" + combined_ + "', combined by: '" + base_ + "', '" + url_ + "'";
}

void CEasyUrl::Encode(const char *text, size_t length, std::string &out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.clear();
  if (!text) return;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = text[i];
    if (IsKept(c)) {
      out += static_cast<char>(c);
    } else if (c == '\\') {
      out += '/';
    } else {
      // Bytes outside the kept set become upper-case escapes, so a space (0x20) gives "%20". A '%'
      // is kept, so an existing %XX passes through unchanged.
      const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(escape, 3);
    }
  }
}

bool CEasyUrl::Combine(const char *url, const char *base, std::string &out) {
  std::string encoded;
  Encode(url, url ? strlen(url) : 0, encoded);
  std::string copy = encoded;
  UrlParts reference;
  if (ScanCopy(ScanAbsoluteUrl, copy, reference)) {
    out = std::move(encoded);
    return true;
  }
  copy = encoded;
  if (!ScanCopy(ScanRelativeUrl, copy, reference) || !base || !*base) return false;
  // The base is parsed by a nested CEasyUrl with no base of its own, so it must itself be an
  // absolute http URL.
  const CEasyUrl base_url(base);
  if (!base_url.IsValid()) return false;
  const UrlParts &b = base_url.GetParts();

  std::string result = "http://";
  result += b.host;
  if (b.port) result.append(":").append(b.port);
  if (reference.path[0] != '/') {
    if (b.path[0] != '/') result += '/';
    result.append(b.path, b.file_name ? b.file_name - b.path : strlen(b.path));
    if (result.back() != '/') result += '/';
  }
  result += encoded;
  out = std::move(result);
  return true;
}
