// A small HTTP/1.1 client for one request at a time: GET or POST to an
// "http://" URL with fixed head lines, the response head read by a resumable
// scanner, the body by Content-Length or chunked coding, and a deflate or
// gzip body inflated.
//
// The connection stays open from one request until the next request on the
// same object, its Close or its destruction. Nothing is logged or thrown:
// every failure is false, and the caller's vector is filled only when the
// whole response was read (and inflated, when it was coded).
//
// How it behaves here:
// - The head lines are sent as they always were, browser line and charset
//   line included; Host carries the host without the port.
// - The heads of both requests are built in a growable text: the root's text
//   buffer when a root is given, common's CEasyStrBuf otherwise. A head of
//   any length goes out whole.
// - While the socket has nothing to read, the client waits on it in polls of
//   at most 50 ms; the request fails after SetRecvTimeout's time (5 minutes
//   unless told otherwise) actually waited without a byte. Every received
//   block starts that time afresh.
// - Any complete response counts, whatever its status code.
// - The head and chunked bodies are read 8191 bytes at a time. A
//   Content-Length body is read straight into the body vector, up to 256 KiB
//   a read, after room for it (at most kReserveMax) was set aside with huge
//   pages asked for; the read that can end the body takes one byte more, so
//   a body longer than its Content-Length fails as it would in a block. A
//   64 MiB download then costs about what the transfer itself costs.
// - A head that does not fit in 4095 bytes fails at once. A Content-Length
//   is read without overflow; one the body vector cannot hold fails.
// - A chunk size is every hexadecimal digit up to ';', a blank, a tab or CR,
//   at most 8 significant ones; a size line longer than 4 KiB fails. The CR
//   LF after a chunk's data must be there.
// - A "deflate" body is inflated as a raw stream, then as a zlib stream; a
//   "gzip" body as gzip or zlib by its header. A body that does not inflate
//   fails the request. An empty body is delivered empty, whatever its coding.
// - The status line's reason phrase may hold any visible character, so
//   "Request-URI Too Long" and "Non-Authoritative Information" are read.
// - SetCancel gives every socket wait of a request (connect, sends, head and
//   body receive) a stop signal: once it is set the request fails at once,
//   whether the server is silent or keeps sending.
// - SetMaxBodySize bounds a response body, counted after inflating (0, the
//   default: no bound beyond those above). A Content-Length over it fails
//   as soon as the head is read; a chunked body as soon as its bytes pass
//   it; a coded body may bring an eighth more (deflate's worst growth) and
//   must inflate to at most the bound. A body over the bound fails the
//   request, closes the connection, frees what was received and empties the
//   caller's vector; the received bytes never grow much past the bound. A
//   coded body that does not inflate within the bound fails so too, whether
//   it was too large or damaged. A body exactly at the bound is delivered.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CEasyUrl;
class CSocketCancel;
class IStrovaRoot;

// Content codings of a response.
enum : int { kHttpIdentity = 0, kHttpDeflate = 1, kHttpGzip = 2 };

// Receive states of CEasyHttp.
enum : int { kHttpRecvHead = 0, kHttpRecvBody = 1, kHttpRecvComplete = 2, kHttpRecvError = 3 };

// Where the head scanner stands; it can stop after any byte and go on with
// the next block.
struct HttpScanState {
  bool done = false;  // the empty line that ends the head was read
  int state = 1;      // the scanner's state; 1 at the start
  int consumed = 0;   // bytes taken by the last call
  // Registers of the line being read.
  int mark = 0;   // offset in the head text where the current value began
  int field = 0;  // which of the known header lines this is
  int count = 0;  // literal characters matched, digits read or escape digits due
};

// The parsed head, with its values before a head is read.
struct CEasyHttpResponse {
  int status = 0;
  std::string server = "Apache";           // never replaced
  std::string content_type = "text/html";  // the Content-Type value
  std::string charset = "gbk2312";         // never replaced
  int encoding = kHttpIdentity;            // Content-Encoding: deflate or gzip
  std::string location;                    // the Location value; empty when none
  uint64_t content_length = 0;
  bool chunked = false;  // Transfer-Encoding: chunked
  bool keep_alive = true;
};

// Runs the head scanner over head[begin, end), continuing from scan; values
// go to response. head holds the head from its first byte (values are taken
// from there). Returns the bytes taken, also in scan.consumed: all of them
// while the head goes on, up to just after the empty line once it is done
// (scan.done), and up to the first byte outside the grammar on a malformed
// head, after which the scanner takes nothing more.
int ScanHttpHead(const char *head, int begin, int end, HttpScanState &scan,
                 CEasyHttpResponse &response);

// Decoding state of a chunked body.
struct HttpChunkState {
  int phase = 0;       // 0 size line, 1 chunk data, 2 the CR LF after the data
  int line_bytes = 0;  // bytes of the size line so far
  int line_part = 0;   // 0 size digits, 1 extension, 2 CR seen
  int digits = 0;      // significant digits of the size
  bool any_digit = false;
  uint32_t size = 0;     // size of the current chunk
  uint32_t pending = 0;  // its bytes still to come
};

class CEasyHttp {
 public:
  static constexpr int kHeadBufferSize = 4096;  // the head may use all but one byte
  static constexpr int kRecvBlockSize = 8191;
  static constexpr int kSendTimeoutMs = 30000;
  static constexpr int kRecvTimeoutMs = 6000 * 50;
  static constexpr int kMaxSizeLine = 4096;  // bytes of a chunk-size line, extensions included
  // Reads of a Content-Length body, and the room set aside for it at most.
  static constexpr size_t kBodyReadSize = size_t{1} << 18;
  static constexpr size_t kReserveMax = size_t{256} << 20;

  // root may be null; it only lends text buffers.
  explicit CEasyHttp(IStrovaRoot *root);
  ~CEasyHttp();
  CEasyHttp(const CEasyHttp &) = delete;
  CEasyHttp &operator=(const CEasyHttp &) = delete;

  bool Get(const char *url, std::vector<char> &body);
  // Sends length bytes of body (length 0 fails before anything is sent);
  // with deflate, as a raw deflate stream with "Content-Encoding: deflate".
  bool Post(const char *url, const char *body, int length, std::vector<char> &out,
            bool deflate = false);

  // Closes the connection and forgets the last response.
  void Close();

  // Adds "name=value" to the cookie line, after "; " when it holds pairs.
  // False, with the cookie text unchanged, when either holds CR, LF or NUL.
  bool AddCookie(std::string_view name, std::string_view value);
  const std::string &GetCookie() const { return cookie_; }

  // The time a request may wait without receiving a byte; at least 1 ms.
  void SetRecvTimeout(int ms) { recv_timeout_ms_ = ms > 0 ? ms : 1; }

  // The stop signal of every later request's waits; null: none. It must
  // outlive the requests made with it.
  void SetCancel(const CSocketCancel *cancel) { cancel_ = cancel; }

  // The most bytes a response body may hold after inflating; 0: no limit.
  void SetMaxBodySize(size_t bytes) { max_body_ = bytes; }
  // The last request failed because its body was over that bound.
  bool BodyOverLimit() const { return over_limit_; }

  // Feeds one received block; false once the response is malformed (state
  // kHttpRecvError). The rest of a block after a complete response is
  // ignored.
  bool OnRecv(const char *block, int length);
  // Takes the head's part of a block; the bytes taken.
  int ScanHead(const char *block, int length);

  int GetRecvState() const { return recv_state_; }
  const CEasyHttpResponse &GetResponse() const { return response_; }
  // The body as received, before any inflate; a successful request hands it
  // over to the caller.
  const std::vector<char> &GetBody() const { return body_; }

  // The port a request to the URL connects to: its port text read as atoi
  // reads it, or 80 when it has none.
  static int PortOf(const CEasyUrl &url);
  // The send time-out of a POST body: 1 s per whole KiB once that is at
  // least 5 KiB, else 5 s.
  static int PostBodyTimeoutMs(int size);

 private:
  // Close, parse the URL, connect; false on any failure.
  bool Open(CEasyUrl &url);
  bool SendHead(const char *data, int length);
  // "Cookie: <pairs>\r\n", or nothing without cookies.
  std::string CookieLine() const;
  // Runs the receive loop, then hands the body over; a body over the limit
  // also closes the connection and empties out.
  bool Finish(std::vector<char> &out);
  // Inflates a coded body into out, or hands a plain one over.
  bool Decode(std::vector<char> &out);
  // The most bytes the body may bring before it is inflated.
  size_t ReceivedBodyLimit() const;
  void SetOverLimit() {
    over_limit_ = true;
    SetError();
  }
  bool Receive();
  bool ReceiveBlocks();
  // One read of a Content-Length body; the result of recv.
  ssize_t RecvBody();
  void ReserveBody();
  int OnChunked(const char *data, int length);
  int OnPlainBody(const char *data, int length);
  bool Append(const char *data, size_t length);
  void SetError() { recv_state_ = kHttpRecvError; }

  int sock_ = -1;
  HttpScanState scan_;
  CEasyHttpResponse response_;
  char head_[kHeadBufferSize] = {};
  int head_length_ = 0;
  int recv_state_ = kHttpRecvHead;
  std::vector<char> body_;
  size_t body_room_ = 0;  // zeroed bytes at the end of body_ that no read has filled yet
  HttpChunkState chunk_;
  std::string cookie_;
  IStrovaRoot *root_ = nullptr;
  int recv_timeout_ms_ = kRecvTimeoutMs;
  const CSocketCancel *cancel_ = nullptr;
  size_t max_body_ = 0;
  bool over_limit_ = false;  // the last response failed for its body's size
};
