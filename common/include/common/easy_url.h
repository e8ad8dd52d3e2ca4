// URLs for the HTTP client: percent-encoding, the split of an "http://" URL
// into host, port and request path, and the resolution of a reference without
// scheme and host against a base URL.
//
// The text is percent-encoded first (Encode), then cut in place, in a private
// copy, by a character-level scanner: every text of UrlParts points into that
// copy and lives as long as the object (which is therefore neither copied nor
// moved). The HTTP client always passes an absolute URL and no base.
//
// Choices made here:
// - Every query pair is kept, however many there are: the request path is
//   rebuilt from the pairs, so dropping one would send another request.
//   Empty pairs ("a=1&&b=2", a trailing '&') hold nothing and are dropped.
// - URLs of any length are taken whole.
// - A reference beginning with '/' keeps its params, query and fragment when
//   it is resolved against a base, as any other reference does.
// - The object writes no log; FailureText gives the text a caller may write.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct UrlQueryPair {
  const char *name = nullptr;
  const char *value = nullptr;  // null when the pair has no '='
};

// Pieces of a scanned URL, each a NUL-terminated text inside the scanned
// copy, null when absent.
struct UrlParts {
  const char *url = nullptr;       // the URL text as given
  const char *base = nullptr;      // the base text, empty when none
  const char *combined = nullptr;  // the encoded text that was scanned
  const char *host = nullptr;
  const char *port = nullptr;  // digits only
  // The text after the '/' that follows host and port, up to ';', '?', '#'
  // or the end; empty when the URL ends after host or port. For a relative
  // reference, the path from its first character (a leading '/' included).
  const char *path = nullptr;
  const char *file_name = nullptr;  // the path's last segment; null when the path ends with '/'
  const char *extension = nullptr;  // after the last '.' of the file name
  std::vector<UrlQueryPair> query;
  const char *params = nullptr;    // after ';'
  const char *fragment = nullptr;  // after '#'
};

// Scan an encoded text in place: text[length] must be NUL. The separators
// are overwritten with NULs and parts points into text. False for a text
// outside the grammar (then parts holds nothing of use).
// "http" in any letter case, "://", a host, optionally ':' and a port, then
// optionally '/' and a path, ';' and params, '?' and query pairs, '#' and a
// fragment.
bool ScanAbsoluteUrl(char *text, size_t length, UrlParts &parts);
// The same path, params, query and fragment without scheme and host.
bool ScanRelativeUrl(char *text, size_t length, UrlParts &parts);

class CEasyUrl {
 public:
  static constexpr const char *kFailTag = "url parse";

  // Stores both texts (null counts as empty) and parses.
  explicit CEasyUrl(const char *url, const char *base = nullptr);
  CEasyUrl(const CEasyUrl &) = delete;
  CEasyUrl &operator=(const CEasyUrl &) = delete;

  bool IsValid() const { return valid_; }
  const UrlParts &GetParts() const { return parts_; }

  // The path, ";params", "?name=value" for the first pair and "&name=value"
  // for the others ('=' also when the pair has no value), "#fragment".
  // Written after "/" in the request line. Built once, then cached; empty
  // when the URL is not valid.
  const std::string &GetRequestPath();

  // Frees the copy and clears parts and texts; not valid afterwards.
  void Reset();

  // "fail to parse url: '<combined>', combined by: '<base>', '<url>'".
  std::string FailureText() const;

  // Percent-encodes length bytes of text into out (emptied first): letters,
  // digits and # % & - . / : ; = ? _ ~ are copied, '\\' becomes '/', every
  // other byte becomes '%' and two upper-case hexadecimal digits.
  static void Encode(const char *text, size_t length, std::string &out);

  // The encoded URL when it is absolute, else the reference resolved
  // against base; false when the URL is neither or a needed base is missing
  // or invalid.
  static bool Combine(const char *url, const char *base, std::string &out);

 private:
  bool Parse();

  std::string copy_;  // the scanned copy of combined_, cut in place
  UrlParts parts_;
  std::string url_;
  std::string base_;
  std::string combined_;
  std::string request_path_;
  bool request_path_built_ = false;
  bool valid_ = false;
};
