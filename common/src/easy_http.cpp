/*
 * Sends HTTP GET and POST requests on a socket and takes the response in as it arrives. Open
 * resets every receive field through Close and then connects. The request head is sent next, and
 * Finish runs Receive and then Decode. While the head arrives, its bytes collect in head_ and pass
 * byte by byte through a scanner state machine. The scanner checks the status line and headers and
 * records the known headers in response_. The body then goes into body_, read straight from the
 * socket for a Content-Length body or decoded from chunks. recv_state_ steers each step, and
 * Decode inflates a gzip or deflate body within max_body_.
 */
#include "common/easy_http.h"

#include <poll.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "common/easy_socket.h"
#include "common/easy_url.h"
#include "common/str_buf.h"
#include "common/zlib_file.h"
#include "strova/root.h"
#include "strova/text_buffer.h"

namespace {

// The heads the server has always seen; kept byte for byte.
constexpr const char *kGetHead =
    "GET /%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Mozilla/5.0 (Windows NT 5.1; rv:2.0.1) "
    "Gecko/20100101 Firefox/4.0.1\r\nAccept: */*\r\nAccept-Encoding: gzip, "
    "deflate\r\nAccept-Charset: GB2312,utf-8;q=0.7,*;q=0.7\r\nKeep-Alive: 600\r\nConnection: "
    "keep-alive\r\n%s\r\n";
constexpr const char *kPostHead =
    "POST /%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Mozilla/5.0 (Windows NT 5.1; rv:2.0.1) "
    "Gecko/20100101 Firefox/4.0.1\r\nAccept: */*\r\nAccept-Encoding: gzip, "
    "deflate\r\nAccept-Charset: GB2312,utf-8;q=0.7,*;q=0.7\r\nKeep-Alive: 1200\r\nConnection: "
    "close\r\n%s";

// ZlibUncompress reads a zlib stream in any mode it does not name.
constexpr int kZlibWrapped = 0;
// The longest single wait in ReceiveBlocks; when less of the allowance is left, only that much is
// waited.
constexpr int kPollSliceMs = 50;

// A request head in the root's text buffer, or in a CEasyStrBuf without one.
class HeadText {
 public:
  // With no root, the head is built in local_; the choice is fixed for the object's life, so Data
  // and Length read the same buffer Append wrote.
  explicit HeadText(IStrovaRoot *root) : root_text_(root ? root->NewTextBuffer() : nullptr) {}

  __attribute__((format(printf, 2, 3))) bool Append(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const bool ok = root_text_ ? root_text_->AppendFormatV(fmt, args)
                               : local_.AppendFormatV(fmt, args) != nullptr;
    va_end(args);
    return ok;
  }
  const char *Data() { return root_text_ ? root_text_->GetText() : local_.GetText(); }
  int Length() {
    return root_text_ ? static_cast<int>(root_text_->GetLength()) : local_.GetLength();
  }

 private:
  std::unique_ptr<IEasyTextBuffer> root_text_;
  CEasyStrBuf local_;
};

// ---- head scanner ----

enum ScanStep : int {
  // Once the scanner stands here, ScanHttpHead takes no more bytes until the state is reset.
  kScanFailed = 0,
  kScanStatusLiteral = 1,  // "HTTP/1."
  kScanVersion,
  kScanSpaceBeforeCode,
  kScanCode,
  kScanSpaceBeforeReason,
  // Any text byte up to the CR ends the reason phrase; its contents are not kept.
  kScanReason,
  kScanStatusLf,
  kScanLineStart,
  kScanName,
  // Skips blanks after the colon before the value starts.
  kScanValueLead,
  kScanValue,
  kScanLineLf,
  // Reached after the CR of the empty line that ends the head.
  kScanEndLf,
  kScanDone,
};

enum HeaderField : int {
  kFieldOther = 0,
  kFieldContentType,
  kFieldLocation,
  kFieldContentLength,
  kFieldContentEncoding,
  kFieldTransferEncoding,
  kFieldConnection,
};

constexpr std::string_view kStatusLiteral = "HTTP/1.";

bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool IsAlnum(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsBlank(unsigned char c) {
  return c == ' ' || c == '\t';
}
bool IsOneOf(unsigned char c, const char *set) {
  return c != '\0' && strchr(set, c) != nullptr;
}
int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool IsTokenChar(unsigned char c) {
  return IsAlnum(c) || IsOneOf(c, "!#$%&'*+-.^_`|~");
}
// Visible text, blanks and bytes of 0x80 and above.
bool IsTextChar(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}
bool IsUrlChar(unsigned char c) {
  return IsAlnum(c) || IsOneOf(c, "-._~:/?#[]@!$&'()*+,;=");
}

// Only codes in these ranges pass; for example 299 or 418 fails the status line.
bool IsKnownCode(int code) {
  return (code >= 100 && code <= 101) || (code >= 200 && code <= 206) ||
         (code >= 300 && code <= 307) || (code >= 400 && code <= 417) ||
         (code >= 500 && code <= 505);
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Names match case-insensitively; an unknown name gives kFieldOther, whose value may hold any byte
// but CR.
int FieldOf(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kFields[] = {
      {"Content-Type", kFieldContentType},           {"Location", kFieldLocation},
      {"Content-Length", kFieldContentLength},       {"Content-Encoding", kFieldContentEncoding},
      {"Transfer-Encoding", kFieldTransferEncoding}, {"Connection", kFieldConnection},
  };
  for (const auto &[known, field] : kFields) {
    if (SameText(name, known)) return field;
  }
  return kFieldOther;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The last element of a comma-separated list: the coding applied last.
std::string_view LastToken(std::string_view list) {
  // For example "gzip, chunked" gives "chunked"; a list with no comma is taken whole, trimmed.
  const size_t comma = list.rfind(',');
  return TrimBlanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

// Each element is trimmed and compared case-insensitively, so "Keep-Alive , x" holds "keep-alive".
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (SameText(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A byte of a known header's value; count holds the escape digits due.
bool ValueCharOk(int field, unsigned char c, int &count) {
  switch (field) {
    case kFieldContentType:
      return IsTextChar(c);
    case kFieldLocation:
      // After a '%', the next two bytes must be hex digits: "%2F" passes, while "%2G" fails at the
      // G.
      if (count > 0) return --count, HexValue(c) >= 0;
      if (c == '%') return count = 2, true;
      return IsUrlChar(c) || IsBlank(c);  // blanks only around the URL, see StoreValue
    case kFieldContentLength:
      return IsDigit(c) || IsBlank(c);
    case kFieldContentEncoding:
    case kFieldTransferEncoding:
    case kFieldConnection:
      return IsTokenChar(c) || IsBlank(c) || c == ',';
    default:
      return c != '\r';
  }
}

// Stores a complete value; false when it is malformed.
bool StoreValue(int field, std::string_view value, int escape_due, CEasyHttpResponse &r) {
  // Trailing blanks before the CR are dropped here, since the scanner let them into the value.
  value = TrimBlanks(value);
  switch (field) {
    case kFieldContentType:
      r.content_type.assign(value);
      return true;
    case kFieldLocation:
      // An escape cut short by the CR leaves escape_due above zero; a blank left inside the
      // trimmed URL also fails.
      if (escape_due != 0 || value.find_first_of(" \t") != std::string_view::npos) return false;
      r.location.assign(value);
      return true;
    case kFieldContentLength: {
      if (value.empty()) return false;
      uint64_t length = 0;
      for (const char c : value) {
        // The guard keeps length * 10 + 9 within 64 bits; a blank inside the digits, as in "12
        // 34", fails here.
        if (!IsDigit(c) || length > (UINT64_MAX - 9) / 10) return false;
        length = length * 10 + static_cast<unsigned>(c - '0');
      }
      r.content_length = length;
      return true;
    }
    case kFieldContentEncoding: {
      const std::string_view coding = LastToken(value);
      // Any other coding leaves encoding as it was, and a later Content-Encoding header overwrites
      // an earlier one.
      if (SameText(coding, "deflate")) r.encoding = kHttpDeflate;
      if (SameText(coding, "gzip")) r.encoding = kHttpGzip;
      return true;
    }
    case kFieldTransferEncoding:
      if (SameText(LastToken(value), "chunked")) r.chunked = true;
      return true;
    case kFieldConnection:
      // With both tokens in the list, keep-alive is tested last and wins.
      if (HasToken(value, "close")) r.keep_alive = false;
      if (HasToken(value, "keep-alive")) r.keep_alive = true;
      return true;
    default:
      return true;
  }
}

// Steps the scanner over one byte at head[pos]; false when the byte does not
// fit (the scanner then stands in kScanFailed).
bool ScanByte(const char *head, int pos, HttpScanState &s, CEasyHttpResponse &r) {
  const unsigned char c = head[pos];
  switch (s.state) {
    case kScanStatusLiteral:
      // s.count indexes the literal, so each byte must match in turn; after all seven bytes the
      // version digit follows.
      if (c != static_cast<unsigned char>(kStatusLiteral[s.count])) break;
      if (++s.count == static_cast<int>(kStatusLiteral.size())) s.state = kScanVersion;
      return true;
    case kScanVersion:
      if (!IsOneOf(c, "01Xx")) break;
      s.state = kScanSpaceBeforeCode;
      return true;
    case kScanSpaceBeforeCode:
      if (c != ' ') break;
      s.state = kScanCode;
      s.count = 0;
      // Cleared so the three digits build the code from zero.
      r.status = 0;
      return true;
    case kScanCode:
      if (!IsDigit(c)) break;
      r.status = r.status * 10 + (c - '0');
      // Exactly three digits are read: "200" gives 2, then 20, then 200, and only the full code is
      // checked.
      if (++s.count < 3) return true;
      if (!IsKnownCode(r.status)) break;
      s.state = kScanSpaceBeforeReason;
      return true;
    case kScanSpaceBeforeReason:
      if (c != ' ') break;
      s.state = kScanReason;
      return true;
    case kScanReason:
      if (c == '\r') {
        s.state = kScanStatusLf;
        return true;
      }
      if (!IsTextChar(c)) break;
      return true;
    case kScanStatusLf:
    case kScanLineLf:
      if (c != '\n') break;
      s.state = kScanLineStart;
      return true;
    case kScanLineStart:
      if (c == '\r') {
        s.state = kScanEndLf;
        return true;
      }
      if (!IsTokenChar(c)) break;
      s.state = kScanName;
      // mark is an index into head, which keeps every accepted byte, so a name split across blocks
      // is still read whole.
      s.mark = pos;
      return true;
    case kScanName:
      if (c == ':') {
        s.field = FieldOf(std::string_view(head + s.mark, pos - s.mark));
        s.state = kScanValueLead;
        s.count = 0;
        return true;
      }
      if (!IsTokenChar(c)) break;
      return true;
    case kScanValueLead:
      if (IsBlank(c)) return true;
      s.state = kScanValue;
      s.mark = pos;
      // Feeds the first value byte back through kScanValue, so it is checked like the rest; a CR
      // right after the blanks stores an empty value.
      return ScanByte(head, pos, s, r);
    case kScanValue:
      if (c == '\r') {
        // s.count carries the escape digits still due, which StoreValue uses for Location.
        if (!StoreValue(s.field, std::string_view(head + s.mark, pos - s.mark), s.count, r)) break;
        s.state = kScanLineLf;
        return true;
      }
      if (!ValueCharOk(s.field, c, s.count)) break;
      return true;
    case kScanEndLf:
      if (c != '\n') break;
      s.state = kScanDone;
      // ScanHttpHead stops after this LF, so body bytes in the same block are left for the caller.
      s.done = true;
      return true;
    default:
      break;
  }
  s.state = kScanFailed;
  return false;
}

// One byte of a chunk-size line: -1 malformed, 0 more to come, 1 the line
// ended.
int SizeLineByte(HttpChunkState &c, unsigned char ch) {
  // Every byte of the line counts, CR and LF included, so an endless extension fails once it
  // passes kMaxSizeLine.
  if (++c.line_bytes > CEasyHttp::kMaxSizeLine) return -1;
  switch (c.line_part) {
    case 0: {
      const int digit = HexValue(ch);
      if (digit >= 0) {
        // Leading zeros are not significant; the size is 32-bit.
        if ((c.digits > 0 || digit != 0) && ++c.digits > 8) return -1;
        c.size = c.size << 4 | static_cast<uint32_t>(digit);
        c.any_digit = true;
        return 0;
      }
      if (!c.any_digit) return -1;
      // A ';' or blank after the digits starts an extension, which is skipped; a CR goes straight
      // to the LF check.
      if (ch == ';' || IsBlank(ch)) {
        c.line_part = 1;
      } else if (ch == '\r') {
        c.line_part = 2;
      } else {
        return -1;
      }
      return 0;
    }
    case 1:  // an extension, not read
      // A bare LF inside an extension fails the line.
      if (ch == '\n') return -1;
      if (ch == '\r') c.line_part = 2;
      return 0;
    default:
      return ch == '\n' ? 1 : -1;
  }
}

}  // namespace

// Returns the bytes accepted from begin, also stored in scan.consumed; the byte that fails is not
// counted, while the LF that ends the head is.
int ScanHttpHead(const char *head, int begin, int end, HttpScanState &scan,
                 CEasyHttpResponse &response) {
  int pos = begin;
  if (head && !scan.done && scan.state != kScanFailed) {
    while (pos < end && ScanByte(head, pos, scan, response)) {
      ++pos;
      if (scan.done) break;
    }
  }
  scan.consumed = pos - begin;
  return scan.consumed;
}

CEasyHttp::CEasyHttp(IStrovaRoot *root) : root_(root) {
  // Close brings every receive field to its starting value.
  Close();
}

CEasyHttp::~CEasyHttp() {
  Close();
}

void CEasyHttp::Close() {
  if (sock_ != INVALID_SOCKET) CEasySocket::Close(sock_);
  recv_state_ = kHttpRecvHead;
  scan_ = HttpScanState{};
  response_ = CEasyHttpResponse{};
  head_length_ = 0;
  head_[0] = '\0';
  // Swapping with an empty vector frees the capacity, which clear alone would keep.
  std::vector<char>().swap(body_);
  body_room_ = 0;
  chunk_ = HttpChunkState{};
  over_limit_ = false;
}

bool CEasyHttp::AddCookie(std::string_view name, std::string_view value) {
  // CR, LF or NUL would break the Cookie header line the pair ends up in.
  constexpr std::string_view kRefused("\r\n\0", 3);
  if (name.find_first_of(kRefused) != std::string_view::npos ||
      value.find_first_of(kRefused) != std::string_view::npos) {
    return false;
  }
  try {
    // Built in a copy so that a failed append leaves cookie_ as it was.
    std::string cookie = cookie_;
    if (!cookie.empty()) cookie += "; ";
    cookie.append(name).append("=").append(value);
    cookie_ = std::move(cookie);
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

int CEasyHttp::PortOf(const CEasyUrl &url) {
  const char *port = url.GetParts().port;
  // With no port the default is 80; text out of range gives 0, which Connect refuses.
  if (!port) return 80;
  const long value = strtol(port, nullptr, 10);
  return value >= 0 && value <= 65535 ? static_cast<int>(value) : 0;
}

// About a second per KiB with a 5 s floor: 3000 bytes gives kib 2, so 5000 ms, while 1 MiB gives
// 1,024,000 ms.
int CEasyHttp::PostBodyTimeoutMs(int size) {
  const int kib = size / 1024;
  return kib * 1024 >= 5120 ? kib * 1000 : 5000;
}

bool CEasyHttp::Open(CEasyUrl &url) {
  Close();
  if (!url.IsValid()) return false;
  sock_ = CEasySocket::Create();
  // The connect waits with a timeout; afterwards the socket is switched to non-blocking for the
  // receive loop.
  return sock_ != INVALID_SOCKET &&
         CEasySocket::Connect(sock_, url.GetParts().host, PortOf(url),
                              CEasySocket::kConnectTimeoutMs, cancel_) &&
         CEasySocket::SetNonBlocking(sock_);
}

bool CEasyHttp::SendHead(const char *data, int length) {
  return CEasySocket::SendAll(sock_, data, length, kSendTimeoutMs, nullptr, cancel_);
}

bool CEasyHttp::Get(const char *url, std::vector<char> &body) {
  try {
    CEasyUrl parsed(url);
    if (!Open(parsed)) return false;
    HeadText head(root_);
    // The three %s take the path, the host and the cookie line, which may be empty; the last CR LF
    // ends the head.
    if (!head.Append(kGetHead, parsed.GetRequestPath().c_str(), parsed.GetParts().host,
                     CookieLine().c_str())) {
      return false;
    }
    return SendHead(head.Data(), head.Length()) && Finish(body);
  } catch (const std::bad_alloc &) {
    return false;
  }
}

bool CEasyHttp::Post(const char *url, const char *body, int length, std::vector<char> &out,
                     bool deflate) {
  // The socket layer cannot send an empty body: fail before anything goes out.
  if (!body || length < 1) {
    // Leaves no earlier connection or response state behind a failed call.
    Close();
    return false;
  }
  try {
    CEasyUrl parsed(url);
    if (!Open(parsed)) return false;
    std::vector<char> packed;
    const char *data = body;
    int size = length;
    if (deflate) {
      // The body is sent as raw deflate; its size must fit an int for the %d Content-Length and
      // for SendAll.
      if (!ZlibCompress(body, static_cast<size_t>(length), kZlibRawDeflate, packed) ||
          packed.size() > INT_MAX) {
        return false;
      }
      data = packed.data();
      size = static_cast<int>(packed.size());
    }
    HeadText head(root_);
    // kPostHead has no empty line of its own, so the head is ended by the blank line after
    // Content-Length.
    if (!head.Append(kPostHead, parsed.GetRequestPath().c_str(), parsed.GetParts().host,
                     CookieLine().c_str()) ||
        (deflate && !head.Append("Content-Encoding: deflate\r\n")) ||
        !head.Append("Content-Length: %d\r\n\r\n", size)) {
      return false;
    }
    return SendHead(head.Data(), head.Length()) &&
           CEasySocket::SendAll(sock_, data, size, PostBodyTimeoutMs(size), nullptr, cancel_) &&
           Finish(out);
  } catch (const std::bad_alloc &) {
    return false;
  }
}

std::string CEasyHttp::CookieLine() const {
  return cookie_.empty() ? std::string() : "Cookie: " + cookie_ + "\r\n";
}

bool CEasyHttp::Receive() {
  // ReceiveBlocks can leave zeroed room from RecvBody at the end of body_; it is cut off here
  // whether or not the response completed.
  const bool complete = ReceiveBlocks();
  body_.resize(body_.size() - body_room_);  // only shrinks: cannot throw
  body_room_ = 0;
  return complete;
}

bool CEasyHttp::ReceiveBlocks() {
  using Clock = std::chrono::steady_clock;
  // left is reset after every read that brings data, so the limit is on idle time, not on the
  // whole transfer.
  const auto allowance = std::chrono::milliseconds(recv_timeout_ms_);
  Clock::duration left = allowance;
  char block[kRecvBlockSize];
  while (recv_state_ != kHttpRecvComplete) {
    if (cancel_ && cancel_->IsSet()) return false;
    ssize_t n;
    // A plain body is read straight into body_ with no copy; the head and chunked bodies go
    // through block and OnRecv.
    if (recv_state_ == kHttpRecvBody && !response_.chunked) {
      n = RecvBody();
    } else {
      n = recv(sock_, block, sizeof block, MSG_DONTWAIT);
      if (n > 0) OnRecv(block, static_cast<int>(n));
    }
    if (recv_state_ == kHttpRecvError) return false;
    if (n > 0) {
      left = allowance;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A close by the peer before the response is complete, or any error other than would-block,
    // fails the receive.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (left <= Clock::duration::zero()) return false;
    // Waits on the socket rather than sleeping, so data is taken as soon as
    // it comes; only the time actually waited counts.
    const auto slice = std::min<Clock::duration>(left, std::chrono::milliseconds(kPollSliceMs));
    const auto start = Clock::now();
    const auto seen = CEasySocket::Wait(
        sock_, POLLIN,
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()), cancel_);
    if (seen == CEasySocket::WaitResult::kCancelled) return false;
    left -= Clock::now() - start;
  }
  return true;
}

ssize_t CEasyHttp::RecvBody() {
  // body_.size() less body_room_ is the count of body bytes received so far.
  const uint64_t left = response_.content_length - (body_.size() - body_room_);
  if (body_room_ == 0) {
    // Room for the next reads, zeroed once by the vector. The read that can
    // end the body has room for one byte more: a body longer than its
    // Content-Length fails as it does when it comes in a block.
    const size_t grow = left >= kBodyReadSize ? kBodyReadSize : static_cast<size_t>(left) + 1;
    try {
      body_.resize(body_.size() + grow);
    } catch (const std::exception &) {  // bad_alloc or length_error: too big to hold
      SetError();
      return -1;
    }
    body_room_ = grow;
  }
  const ssize_t n = recv(sock_, body_.data() + body_.size() - body_room_, body_room_, MSG_DONTWAIT);
  if (n <= 0) return n;
  body_room_ -= static_cast<size_t>(n);
  if (static_cast<uint64_t>(n) > left) {
    SetError();
  } else if (static_cast<uint64_t>(n) == left) {
    recv_state_ = kHttpRecvComplete;
  }
  return n;
}

bool CEasyHttp::Finish(std::vector<char> &out) {
  if (Receive() && Decode(out)) return true;
  // over_limit_ is only set when Decode or Append refuses the body for its size.
  if (over_limit_) {
    // Nothing of a body that was refused for its size is kept, nor the
    // connection it was still coming on.
    CEasySocket::Close(sock_);
    std::vector<char>().swap(body_);
    body_room_ = 0;
    out.clear();
  }
  return false;
}

bool CEasyHttp::Decode(std::vector<char> &out) {
  // An identity or empty body is moved out as it is; clear puts the moved-from body_ in a known
  // empty state.
  if (response_.encoding == kHttpIdentity || body_.empty()) {
    out = std::move(body_);
    body_.clear();
    return true;
  }
  const size_t limit = max_body_ > 0 ? max_body_ : kZlibUncompressLimit;
  std::vector<char> inflated;
  const bool ok =
      response_.encoding == kHttpDeflate
          // Servers send "deflate" both raw and zlib-wrapped.
          ? ZlibUncompress(body_.data(), body_.size(), kZlibRawDeflate, inflated, limit) ||
                ZlibUncompress(body_.data(), body_.size(), kZlibWrapped, inflated, limit)
          : ZlibUncompress(body_.data(), body_.size(), kZlibGzip, inflated, limit);
  if (!ok) {
    // Too large and damaged are one failure to the inflater.
    if (max_body_ > 0) over_limit_ = true;
    return false;
  }
  out.swap(inflated);
  return true;
}

size_t CEasyHttp::ReceivedBodyLimit() const {
  // Zero max_body_ means no limit on what is received.
  if (max_body_ == 0) return SIZE_MAX;
  if (response_.encoding == kHttpIdentity) return max_body_;
  // Deflate may make a body larger by up to an eighth (fixed codes), plus
  // its headers.
  const size_t extra = max_body_ / 8 + 64;
  // For example, max_body_ 8000 gives extra 1064, so up to 9064 compressed bytes are taken in.
  return max_body_ > SIZE_MAX - extra ? SIZE_MAX : max_body_ + extra;
}

bool CEasyHttp::OnRecv(const char *block, int length) {
  // A null block only reports whether the receive is still free of error.
  if (!block) return recv_state_ != kHttpRecvError;
  while (length > 0) {
    int used = 0;
    switch (recv_state_) {
      case kHttpRecvHead:
        used = ScanHead(block, length);
        break;
      case kHttpRecvBody:
        used = response_.chunked ? OnChunked(block, length) : OnPlainBody(block, length);
        break;
      case kHttpRecvComplete:
        // Bytes after a complete response are ignored.
        return true;
      default:
        return false;
    }
    // Each handler returns the bytes it used; after SetError, the next pass leaves through
    // default.
    block += used;
    length -= used;
  }
  return recv_state_ != kHttpRecvError;
}

int CEasyHttp::ScanHead(const char *block, int length) {
  if (recv_state_ != kHttpRecvHead || !block || length <= 0) return 0;
  // One byte is kept back for the terminating NUL.
  const int room = kHeadBufferSize - 1 - head_length_;
  const int appended = std::min(length, room);
  memcpy(head_ + head_length_, block, static_cast<size_t>(appended));
  // Scanning starts at the old length because earlier bytes are already consumed, and scan_
  // carries the state between blocks.
  const int used = ScanHttpHead(head_, head_length_, head_length_ + appended, scan_, response_);
  // Only accepted bytes are kept; when the head ends, the rest of the block goes back to OnRecv as
  // body.
  head_length_ += used;
  head_[head_length_] = '\0';
  if (scan_.done) {
    // A length that the vector cannot hold at all is an error; a length only above the caller's
    // limit is over the limit.
    if (response_.content_length > body_.max_size()) {
      SetError();
    } else if (response_.content_length > ReceivedBodyLimit()) {
      SetOverLimit();
    } else {
      recv_state_ =
          response_.chunked || response_.content_length > 0 ? kHttpRecvBody : kHttpRecvComplete;
      ReserveBody();
    }
  } else if (used < appended || head_length_ == kHeadBufferSize - 1) {
    // A malformed head, or one the buffer cannot hold: nothing more can be
    // scanned, so waiting for more would only stall.
    SetError();
  }
  return used;
}

void CEasyHttp::ReserveBody() {
  // Address space only: the pages are touched as the bytes arrive. Above the
  // cap the body grows as it comes, so a false length costs nothing. The
  // byte more is the room of the read that checks for an over-long body.
  const uint64_t room = std::min<uint64_t>(response_.content_length, kReserveMax) + 1;
  try {
    body_.reserve(static_cast<size_t>(room));
  } catch (const std::exception &) {
    return;
  }
  // A large body asks for huge pages: taking in 64 MiB then costs 32 page
  // faults instead of 16384, which otherwise take longer than the transfer.
  // Only a hint; the kernel may ignore it.
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(body_.data());
  // first rounds the start up and last rounds the end down to 2 MiB, so only whole huge pages
  // inside the buffer are advised: a start of 0x1000 with a 5 MiB capacity advises 0x200000 to
  // 0x400000.
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + body_.capacity()) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

bool CEasyHttp::Append(const char *data, size_t length) {
  const size_t limit = ReceivedBodyLimit();
  // Comparing with the room left, rather than adding size and length, cannot overflow.
  if (length > limit - body_.size()) {
    SetOverLimit();
    return false;
  }
  try {
    // Under a limit the room grows as usual but never past it.
    if (limit != SIZE_MAX && body_.size() + length > body_.capacity()) {
      // For example, capacity 1000, size 900, length 300 and limit 1500 gives max(2000, 1200),
      // capped to 1500.
      body_.reserve(std::min(std::max(2 * body_.capacity(), body_.size() + length), limit));
    }
    body_.insert(body_.end(), data, data + length);
    return true;
  } catch (const std::exception &) {  // bad_alloc or length_error: too big to hold
    SetError();
    return false;
  }
}

int CEasyHttp::OnPlainBody(const char *data, int length) {
  const uint64_t left = response_.content_length - body_.size();
  // A block running past Content-Length fails whole, with nothing appended.
  if (static_cast<uint64_t>(length) > left) {
    SetError();
    return 0;
  }
  if (!Append(data, static_cast<size_t>(length))) return 0;
  if (static_cast<uint64_t>(length) == left) recv_state_ = kHttpRecvComplete;
  return length;
}

int CEasyHttp::OnChunked(const char *data, int length) {
  int pos = 0;
  while (pos < length && recv_state_ == kHttpRecvBody) {
    if (chunk_.phase == 0) {
      const int rc = SizeLineByte(chunk_, static_cast<unsigned char>(data[pos++]));
      if (rc < 0) {
        SetError();
      } else if (rc > 0 && chunk_.size == 0) {
        recv_state_ = kHttpRecvComplete;  // a trailer is not read
      } else if (rc > 0) {
        chunk_.pending = chunk_.size;
        chunk_.phase = 1;
      }
    } else if (chunk_.phase == 1) {
      // Takes no more than the rest of the chunk and the rest of the block.
      const int n = static_cast<int>(std::min<uint32_t>(chunk_.pending, length - pos));
      // On failure pos stays, and the state Append set ends the loop in OnRecv.
      if (!Append(data + pos, static_cast<size_t>(n))) break;
      pos += n;
      chunk_.pending -= static_cast<uint32_t>(n);
      if (chunk_.pending == 0) {
        chunk_.phase = 2;
        chunk_.line_part = 0;
      }
    } else {
      // The CR LF after the data, perhaps split across blocks.
      const char expected = chunk_.line_part == 0 ? '\r' : '\n';
      if (data[pos++] != expected) {
        SetError();
      } else if (++chunk_.line_part == 2) {
        // Cleared for the next chunk-size line.
        chunk_ = HttpChunkState{};
      }
    }
  }
  // The byte that failed is counted in pos, since it was taken before the check.
  return pos;
}
