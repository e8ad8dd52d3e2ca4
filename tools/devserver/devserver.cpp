#include "devserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "common/easy_sqlite.h"
#include "common/guid_md5_base64.h"
#include "common/md_object.h"
#include "common/md_text.h"
#include "common/zlib_file.h"
#include "datamodel/packages.h"
#include "devserver_accounts.h"
#include "devserver_submit.h"
#include "devserver_projects.h"
#include "devserver_stats.h"
#include "devserver_store.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "md_packages/devserver_rec.h"
#include "md_packages/qz_protocol.h"
#include "platform/clock.h"
#include "strova/metadata.h"
#include "strova_root.h"
#include "tovix.h"

namespace devserver {
namespace {

constexpr char kTable[] = "tb_recv_line";
constexpr char kPreface[] = "kvl protocol";
// A peer that sends this much without an LF is dropped: more than the
// longest record the service library queues, with its session fields.
constexpr size_t kLineMax = 20u << 20;
// An HTTP head longer than this is refused.
constexpr size_t kHeadMax = 64u << 10;
// After refusing a request whose body it did not read, the server reads and
// drops at most this much more before it closes: closing on unread bytes
// would reset the connection and could take the answer with it.
constexpr size_t kDrainMax = 4u << 20;
// The answer of the garbage scenario: no entry names a class.
constexpr char kGarbage[] = "this line is no record\r\n";
// Where the published version is served by GET, and the envelope's address.
constexpr char kDescriptionTarget[] = "/_publish/rscProject.xml";
constexpr char kModulePrefix[] = "/_publish/files/";
// A granted version's frozen copy N is served under "/_grant/N/": its
// description "rscProject.xml" and its files "files/<path>".
constexpr char kGrantPrefix[] = "/_grant/";
constexpr char kGrantDescription[] = "rscProject.xml";
constexpr char kGrantFiles[] = "files/";
// A frozen module row's mod_id is its row id plus this, so that it never
// meets a published module's (1, 2, ...).
constexpr int32_t kGrantedModuleBase = 1 << 30;
constexpr char kEnvelopeTarget[] = "/frag";
// A raw body posted here is kept as a fragment row (a yardstick's target).
constexpr char kSinkTarget[] = "/sink";

bool ReadInt(const std::string &text, int &out) {
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end || errno || value < INT_MIN || value > INT_MAX) return false;
  out = static_cast<int>(value);
  return true;
}

// The frag_ret of the badret fault: no FragRet item has it.
constexpr int kUnknownFragRet = 7;

// The names of the faults that damage a fragment's bytes.
const std::map<std::string, Scenario::Mode> &DataFaults() {
  static const std::map<std::string, Scenario::Mode> faults = {
      {"short", Scenario::kShort},
      {"long", Scenario::kLong},
      {"wrongbytes", Scenario::kWrongBytes}};
  return faults;
}

bool IsFragmentFault(Scenario::Mode mode) {
  return mode == Scenario::kShort || mode == Scenario::kLong || mode == Scenario::kWrongBytes ||
         mode == Scenario::kBadRet;
}

// The faults of an answer's HTTP form: a kvl line has none of them.
bool IsHttpFault(Scenario::Mode mode) {
  return mode >= Scenario::kNoResponse;
}

// The bytes of a range as a data fault gives them.
void Damage(Scenario::Mode fault, std::string &bytes) {
  switch (fault) {
    case Scenario::kShort:
      if (!bytes.empty()) bytes.pop_back();
      break;
    case Scenario::kLong:
      bytes.push_back('\0');
      break;
    case Scenario::kWrongBytes:
      for (char &c : bytes) c = static_cast<char>(~c);
      break;
    default:
      break;
  }
}

// "accept", "forbid[:code]", "stop", "redirect", "garbage", "error[:code]",
// "errcode[:code]" (error with QZE_DATABASE_ERROR unless told), "silence",
// "close", the fragment faults "short", "long", "wrongbytes", "badret", the
// envelope's faults "noresponse", "nocontent", "nocrlf", "emptybody",
// "wrongtype", "http404", "gzip", "deflate", "chunked", "overcap", and the
// statistics requests' "late".
bool ReadScenario(const std::string &text, Scenario &out) {
  static const std::map<std::string, Scenario::Mode> kModes = {
      {"accept", Scenario::kAccept},
      {"forbid", Scenario::kForbid},
      {"stop", Scenario::kStop},
      {"redirect", Scenario::kRedirect},
      {"garbage", Scenario::kGarbage},
      {"error", Scenario::kError},
      {"silence", Scenario::kSilence},
      {"close", Scenario::kClose},
      {"short", Scenario::kShort},
      {"long", Scenario::kLong},
      {"wrongbytes", Scenario::kWrongBytes},
      {"badret", Scenario::kBadRet},
      {"errcode", Scenario::kError},
      {"noresponse", Scenario::kNoResponse},
      {"nocontent", Scenario::kNoContent},
      {"nocrlf", Scenario::kNoCrLf},
      {"emptybody", Scenario::kEmptyBody},
      {"wrongtype", Scenario::kWrongType},
      {"http404", Scenario::kNotFound},
      {"gzip", Scenario::kGzip},
      {"deflate", Scenario::kDeflate},
      {"chunked", Scenario::kChunked},
      {"overcap", Scenario::kOverCap},
      {"late", Scenario::kLate}};
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const auto mode = kModes.find(name);
  if (mode == kModes.end()) return false;
  out.mode = mode->second;
  out.code = name == "errcode" ? QZE_DATABASE_ERROR : 1;
  if (colon == std::string::npos) return true;
  if (out.mode != Scenario::kForbid && out.mode != Scenario::kError) return false;
  return ReadInt(text.substr(colon + 1), out.code) && out.code != 0;
}

template <size_t N>
void CopyText(char (&field)[N], const std::string &text) {
  snprintf(field, N, "%s", text.c_str());
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool SendAll(int fd, const std::string &data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A listening socket on 127.0.0.1:port with address reuse; -1 on failure.
// port becomes the one bound.
int Listen(int &port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(fd, 64) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// The file a GET target names inside dir; empty when the target climbs out,
// names a folder or is not a plain path.
std::string ServedPath(const std::string &dir, const std::string &target) {
  if (target.size() < 2 || target[0] != '/') return "";
  std::stringstream parts(target.substr(1));
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty() || part == "." || part == "..") return "";
  }
  if (target.back() == '/') return "";
  return dir + target;
}

// A relative path as a URL path: every byte but letters, digits, "-._~" and
// '/' as %XX.
std::string PercentEncode(const std::string &path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The bytes %XX escapes stand for; false for a '%' not followed by two
// hexadecimal digits.
bool PercentDecode(std::string_view text, std::string &out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const auto digit = [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
             : std::isxdigit(static_cast<unsigned char>(c))
                 ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                 : -1;
    };
    const int high = digit(text[i + 1]);
    const int low = digit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// SIGTERM and SIGINT stop the server; SIGUSR1 sends the answers the late
// scenario holds.
const sigset_t &ServerSignals() {
  static const sigset_t signals = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    return set;
  }();
  return signals;
}

// The statistics requests: the only classes the late scenario holds.
bool IsStatsRequest(const std::string &cls) {
  static const std::set<std::string> kClasses = {
      md::class_of<qzReqCommon>().name,       md::class_of<qzReqAccount>().name,
      md::class_of<qzReqOnlineAcc>().name,    md::class_of<qzReqProgHistory>().name,
      md::class_of<qzReqFeaturePoint>().name, md::class_of<qzReqCrashReport>().name,
      md::class_of<qzReqPrgLog>().name};
  return kClasses.count(cls) != 0;
}

// One HTTP answer with a Content-Length equal to its body, closing the
// connection; every answer is made here but those of the envelope's chunked
// and over-cap faults (Server::EnvelopeHttp).
std::string HttpAnswer(int status, const std::string &body,
                       const char *type = "text/plain; charset=utf-8",
                       const char *extra_lines = "") {
  static const std::map<int, const char *> kReasons = {{200, "OK"},
                                                       {400, "Bad Request"},
                                                       {404, "Not Found"},
                                                       {405, "Method Not Allowed"},
                                                       {411, "Length Required"},
                                                       {413, "Content Too Large"},
                                                       {415, "Unsupported Media Type"},
                                                       {416, "Range Not Satisfiable"},
                                                       {431, "Request Header Fields Too Large"},
                                                       {500, "Internal Server Error"}};
  const auto reason = kReasons.find(status);
  return "HTTP/1.1 " + std::to_string(status) + " " +
         (reason != kReasons.end() ? reason->second : "Error") + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_lines +
         "Connection: close\r\n\r\n" + body;
}

// What the head of an HTTP request says.
struct HttpHead {
  std::string request_line;
  std::string method;
  std::string target;  // without its query
  std::string query;   // after the '?', when there is one
  bool has_length = false;
  uint64_t length = 0;
  bool transfer_coded = false;
  std::string content_encoding;
  std::string cookie;  // the Cookie lines' values, joined by "; "
};

// The offset just past the blank line that ends the head; npos while it has
// not come.
size_t HeadEnd(const std::string &in) {
  const size_t crlf = in.find("\r\n\r\n");
  const size_t lf = in.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  return crlf < lf ? crlf + 4 : lf + 2;
}

// False, with the reason, for a head that is not one request line followed by
// "name: value" lines, or whose Content-Length is not one number.
bool ParseHead(std::string_view text, HttpHead &out, std::string &why) {
  std::vector<std::string> lines;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(begin, end - begin));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    begin = end + 1;
  }
  if (lines.empty()) {
    why = "no request line";
    return false;
  }
  out.request_line = lines[0];
  std::istringstream words(lines[0]);
  std::string version, more;
  words >> out.method >> out.target >> version;
  if (out.method.empty() || out.target.empty() || version.rfind("HTTP/", 0) != 0 ||
      (words >> more)) {
    why = "not a request line: " + lines[0];
    return false;
  }
  if (const size_t mark = out.target.find('?'); mark != std::string::npos) {
    out.query = out.target.substr(mark + 1);
    out.target.resize(mark);
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      why = "not a header line: " + line;
      return false;
    }
    const std::string name = line.substr(0, colon);
    const size_t first = line.find_first_not_of(" \t", colon + 1);
    const size_t last = line.find_last_not_of(" \t");
    const std::string value =
        first == std::string::npos ? "" : line.substr(first, last - first + 1);
    if (EqualNoCase(name, "Content-Length")) {
      uint64_t length = 0;
      const bool digits = !value.empty() && value.size() <= 19 &&
                          value.find_first_not_of("0123456789") == std::string::npos;
      if (digits) length = std::stoull(value);
      if (!digits || (out.has_length && out.length != length)) {
        why = "bad Content-Length: " + value;
        return false;
      }
      out.has_length = true;
      out.length = length;
    } else if (EqualNoCase(name, "Transfer-Encoding")) {
      out.transfer_coded = true;
    } else if (EqualNoCase(name, "Content-Encoding")) {
      out.content_encoding = value;
    } else if (EqualNoCase(name, "Cookie")) {
      out.cookie += (out.cookie.empty() ? "" : "; ") + value;
    }
  }
  return true;
}

// The command line: kvl text with "command" naming the class, "content" =
// "xml" and, when given, "charset" = "utf-8"; blanks around '=' allowed.
bool ReadCommandLine(std::string line, std::string &command, std::string &why) {
  CEasyKvl reader;
  if (!reader.Parse(line.data(), static_cast<int>(line.size()))) {
    why = "the command line is no kvl text";
    return false;
  }
  const char *name = reader.GetValue("command");
  const char *content = reader.GetValue("content");
  const char *charset = reader.GetValue("charset");
  if (!name || !*name) {
    why = "the command line names no command";
  } else if (!content || !EqualNoCase(content, "xml")) {
    why = "the command line's content is not \"xml\"";
  } else if (charset && !EqualNoCase(charset, "utf-8")) {
    why = "the command line's charset is not \"utf-8\"";
  } else {
    command = name;
    return true;
  }
  return false;
}

// Exactly the bytes [from, to) of the file at path; false when they cannot
// all be read.
bool ReadRange(const std::string &path, int64_t from, int64_t to, std::string &out) {
  out.assign(static_cast<size_t>(to - from), '\0');
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  while (fd >= 0 && got < out.size()) {
    const ssize_t n = pread(fd, out.data() + got, out.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (fd >= 0) close(fd);
  return got == out.size();
}

// The query of a byte range GET: "from=A&to=B" in either order, optionally
// with "fault=NAME" of a data fault. False with the reason for anything else.
bool ReadRangeQuery(const std::string &query, int64_t &from, int64_t &to, Scenario::Mode &fault,
                    std::string &why) {
  std::map<std::string, std::string> values;
  std::stringstream parts(query);
  for (std::string part; std::getline(parts, part, '&');) {
    const size_t eq = part.find('=');
    const std::string key = part.substr(0, eq);
    if (eq == std::string::npos || (key != "from" && key != "to" && key != "fault") ||
        !values.emplace(key, part.substr(eq + 1)).second) {
      why = "the query is not from=A&to=B: " + query;
      return false;
    }
  }
  for (auto [key, out] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    const auto value = values.find(key);
    char *end = nullptr;
    errno = 0;
    if (value == values.end() || value->second.empty() ||
        value->second.find_first_not_of("-0123456789") != std::string::npos) {
      why = "the query is not from=A&to=B: " + query;
      return false;
    }
    *out = std::strtoll(value->second.c_str(), &end, 10);
    if (*end || errno) {
      why = std::string(key) + " is not a number: " + value->second;
      return false;
    }
  }
  fault = Scenario::kAccept;
  if (const auto name = values.find("fault"); name != values.end()) {
    const auto found = DataFaults().find(name->second);
    if (found == DataFaults().end()) {
      why = "no such fault: " + name->second;
      return false;
    }
    fault = found->second;
  }
  return true;
}

// The first line of a text without its line end, at most 200 bytes: what is
// recorded of a request that does not decode.
std::string FirstLine(std::string_view text) {
  text = text.substr(0, std::min(text.find_first_of("\r\n"), size_t{200}));
  return std::string(text);
}

// One module served to the updater: a published file or a granted one.
struct Module {
  int32_t mod_id = 0;
  std::string rel;   // relative path, '/' between parts
  std::string path;  // where it is read
  int32_t size = 0;
  std::string url;  // where GET serves it
  std::string md5;  // as described (a wrong one under --publish-wrong-md5)
  int32_t t_update = 0;
  bool close_mark = false;  // RSC_CLOSE_REPLACE
};

// What a description names besides its modules.
struct VersionHead {
  std::string project;
  std::string version;
  std::string features;
  std::vector<char> bind;
};

struct Conn {
  int fd = -1;
  int number = 0;
  bool http = false;
  bool preface_seen = false;
  bool silent = false;  // input is read and dropped; no answer comes
  std::string held;     // HTTP: a late answer, sent on SIGUSR1
  std::string in;
  // HTTP: the head of a request whose body is still coming.
  bool have_head = false;
  size_t head_size = 0;
  size_t body_size = 0;
  uint32_t ip = 0;     // the peer's address as in_addr.s_addr
  uint16_t port = 0;   // the peer's port
  std::string target;  // the address posted to
  std::string cookie;  // its Cookie header; empty without one
  // HTTP: answered; input is dropped up to kDrainMax, then closed.
  bool draining = false;
  size_t drained = 0;
};

class Server {
 public:
  explicit Server(const Options &options) : options_(options), root_(plat::MakeRealClockSource()) {}
  ~Server() {
    for (Conn &conn : conns_) close(conn.fd);
    for (int fd : {kvl_fd_, http_fd_, signal_fd_}) {
      if (fd >= 0) close(fd);
    }
    store_.Close();
  }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  bool Setup();
  int Serve();

 private:
  // A kvl request's answer from the scenario's error block and the request's
  // line.
  using AnswerFn = std::function<std::string(const qzErr &, const std::string &)>;

  template <class R>
  std::string Line(const R &record) {
    CEasyKvl writer(xml_.get());
    const char *text = writer.Encode({&md::class_of<R>(), const_cast<R *>(&record)});
    return std::string(text ? text : "") + "\r\n";
  }
  template <class R>
  std::string Xml(const R &record) {
    return XmlText(&md::class_of<R>(), &record);
  }
  // The record's XML after head, in one string made once: a big answer is
  // not copied again.
  std::string XmlText(const md::md_class *cls, const void *record, std::string_view head = {});
  // The record in the envelope of an answer: the head line naming its class,
  // then its XML.
  template <class R>
  std::string Envelope(const R &record) {
    const std::string head = std::string("response = \"") + md::class_of<R>().name +
                             "\" content = \"xml\" charset = \"utf-8\"\r\n";
    return XmlText(&md::class_of<R>(), &record, head);
  }
  // A statistics answer in its envelope, timed when --stats-timing asks.
  template <class Answer>
  std::string TimedEnvelope(Answer answer) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto resp = answer();
    const auto read = Clock::now();
    std::string text = Envelope(resp);
    if (options_.stats_timing) {
      const auto us = [](Clock::duration d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(d).count());
      };
      printf("stats-time %s select_us=%lld write_us=%lld bytes=%zu\n",
             md::class_of<std::decay_t<decltype(resp)>>().name, us(read - start),
             us(Clock::now() - read), text.size());
      fflush(stdout);
    }
    return text;
  }
  template <class Resp>
  void AddErrAnswer(const char *request) {
    answers_[request] = [this](const qzErr &err, const std::string &) {
      Resp resp{};
      resp.err = err;
      return Line(resp);
    };
  }

  std::string HttpBase() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  // The URL and MD5 of a file of files_dir named in the connect answer: the
  // given MD5, else the file's, hashed per answer so a test may replace the
  // file between connections.
  template <size_t N>
  void NameServedFile(const std::string &file, const std::string &md5, std::string &url,
                      char (&md5_out)[N]);
  kvTovixConnectResp ConnectAnswer(const qzErr &err);
  // The connect answer taken from the tables when the request names a seeded
  // login and project (the connection then carries that copy's run), else
  // from the switches.
  std::string ConnectLine(Conn &conn, const qzErr &err, const std::string &line);
  // The record a kvl text decodes to (the caller frees it).
  void DecodeLine(const std::string &line, md::md_object &record);
  // The reports and run records of a kvl line (alone or in a batch) as rows.
  void Deliver(const std::string &line);
  // The newest grant admitting --prg-id for the login and project the line
  // names, else the published version.
  kvUdpGetLastVerResp LastVerAnswer(const std::string &line, const qzErr &err);
  bool Publish();
  // The description of a version: the head, the modules in order and the
  // update settings of the switches, as XML; empty when it cannot be written.
  std::string Description(const VersionHead &head, const std::vector<Module> &modules);
  // A frozen copy's module row as it is served.
  Module GrantedModule(const tb_qz_module &row) const;
  // The module a fragment request names; nothing (code set) when there is
  // none or it cannot be read.
  std::optional<Module> FragModule(int32_t mod_id, int &code, const char *&why);
  qzDownloadFragResp FragAnswer(const qzDownloadFrag &request, const qzErr &err,
                                Scenario::Mode fault);
  // The scenario of the nth request of class cls, whose text is text.
  Scenario ScenarioFor(const std::string &cls, const std::string &text, int nth) const;
  // What a request gets under its scenario s: the garbage line, a kvRedirect
  // (made by redirect) or the answer (made by answer with the scenario's
  // error block and its fault); nullopt when nothing is sent, with
  // conn.silent set when the connection stays open.
  std::optional<std::string> ScenarioAnswer(
      Conn &conn, const Scenario &s, const std::function<std::string()> &redirect,
      const std::function<std::string(const qzErr &, Scenario::Mode)> &answer);

  // A signal from the descriptor: SIGUSR1 sends the held answers (true);
  // false for a stop.
  bool OnSignal();
  void Accept(int listen_fd, bool http);
  // Reads what the connection has; false when it is to be closed.
  bool Read(Conn &conn);
  bool OnKvlLine(Conn &conn, const std::string &line);
  bool OnHttpInput(Conn &conn);
  bool OnGet(Conn &conn, const std::string &target, const std::string &query);
  // GET of the bytes [from, to) of a published module the query names.
  bool OnRangeGet(Conn &conn, const Module &module, const std::string &query);
  // GET below kGrantPrefix: a frozen copy's description or files.
  bool OnGrantGet(Conn &conn, std::string_view rest, const std::string &query);
  // The whole file at path, 404 when it is none or cannot be read.
  bool SendFile(Conn &conn, const std::string &path);
  bool OnEnvelope(Conn &conn);
  bool OnSink(Conn &conn);
  // The request record of an envelope body (the caller frees it, also on
  // failure); false with the reason.
  bool DecodeEnvelope(std::string_view body, md::md_object &record, std::string &why);
  // The answer to a decoded request, in the envelope; token: the request's
  // login cookie.
  std::string RequestAnswer(const md::md_object &request, const std::string &token, qzErr err,
                            Scenario::Mode fault);
  // The envelope's answer body as HTTP bytes, in the form the fault gives.
  static std::string EnvelopeHttp(Scenario::Mode fault, std::string body);
  // A request's kvl text as it is recorded and printed: passwords blanked.
  std::string RecordedText(const md::md_object &request);
  // Sends an answer to a request whose body was not read, then drops what
  // more comes before closing; false when the connection is to close now.
  bool Refuse(Conn &conn, int status, const std::string &why, const char *extra_lines = "");
  // The class a kvl line decodes to ("?" when it does not); for a batch of
  // queued records, the texts inside it go to records.
  std::string ClassOf(const std::string &line, std::vector<std::string> &records);
  // What is kept of a request in the envelope besides its record.
  struct Posted {
    std::string path;
    std::string cookie;
    std::string head;  // the command line
  };
  void Record(int conn, const char *cls, const std::string &line, int batch = 0,
              const Posted *posted = nullptr);

  const Options &options_;
  CStrovaRoot root_;
  std::unique_ptr<IEasyXML> xml_;
  CEasySqlite store_{&root_};
  Accounts accounts_{store_, options_};
  Submits submits_{store_, options_, accounts_};
  Projects projects_{store_, accounts_};
  Deliveries deliveries_{store_, accounts_};
  std::map<std::string, AnswerFn> answers_;
  GUID sid_{};
  int kvl_fd_ = -1;
  int http_fd_ = -1;
  int signal_fd_ = -1;
  int kvl_port_ = 0;
  int http_port_ = 0;
  int32_t next_id_ = 1;
  int conn_count_ = 0;
  std::map<std::string, int> requests_;  // per class, the requests received
  std::list<Conn> conns_;
  std::vector<Module> modules_;  // mod_id i + 1 at index i
  std::string description_;      // the published rscProject as XML
};

bool Server::Setup() {
  IMetaDataManager *metadata = root_.GetMetaDataManager();
  if (!metadata) return false;
  for (const md::md_package *package : datamodel::Packages()) {
    if (!metadata->RegisterPackage(package)) return false;
  }
  IEasyXML *xml = nullptr;
  if (!NewEasyXML(&root_, &xml)) return false;
  xml_.reset(xml);

  if (!store_.Open(options_.db_path.c_str(), true, false, false)) {
    fprintf(stderr, "tvx-devserver: %s: %s\n", options_.db_path.c_str(), store_.GetLastError());
    return false;
  }
  // Each line is still its own committed transaction, readable at once by
  // another process; a write-ahead log makes that an append instead of a
  // journal file made and removed per line, which held delivery back. Where
  // the mode cannot be had, the default journal serves as before. With the
  // log, a commit needs no sync of its own: a killed stand-in still keeps every
  // committed line, and only a power cut could lose the last ones.
  store_.Exec("PRAGMA journal_mode = WAL;");
  store_.Exec("PRAGMA synchronous = NORMAL;");
  const md::md_class *cls = &md::class_of<DevRecvLine>();
  if (!store_.IsTableExist(kTable) && !store_.CreateTable(kTable, cls, md::find_fld(cls, "id"))) {
    fprintf(stderr, "tvx-devserver: %s\n", store_.GetLastError());
    return false;
  }
  // Ids go on after the rows of earlier runs.
  const int rows = store_.Count(kTable);
  if (rows < 0) return false;
  next_id_ = rows + 1;
  std::string error;
  static constexpr const char *kCounted[] = {kUsers, kProjects, kModules, kPrograms,
                                             "tb_module_frag_srv"};
  if (!MakeCounter(store_, kCounted, error)) {
    fprintf(stderr, "tvx-devserver: %s\n", error.c_str());
    return false;
  }
  if (!accounts_.Setup(error)) {
    fprintf(stderr, "tvx-devserver: %s\n", error.c_str());
    return false;
  }
  if (!submits_.Setup(error) || !deliveries_.Setup(error)) {
    fprintf(stderr, "tvx-devserver: %s\n", error.c_str());
    return false;
  }

  kvl_port_ = options_.kvl_port;
  http_port_ = options_.http_port;
  if ((signal_fd_ = signalfd(-1, &ServerSignals(), SFD_CLOEXEC)) < 0 ||
      (kvl_fd_ = Listen(kvl_port_)) < 0 || (http_fd_ = Listen(http_port_)) < 0) {
    perror("tvx-devserver");
    return false;
  }
  // The description names URLs on the HTTP port, known only now.
  if (!Publish()) return false;

  sid_ = CEasyGuidText::Parse((options_.sid.empty() ? CreateGuidText() : options_.sid).c_str());
  answers_["kvTovixConnect"] = [this](const qzErr &err, const std::string &) {
    return Line(ConnectAnswer(err));
  };
  answers_["kvPing"] = [this](const qzErr &err, const std::string &) {
    kvPingResp resp{};
    resp.srv_time = static_cast<int32_t>(time(nullptr));
    resp.err = err;
    return Line(resp);
  };
  answers_["kvUdpGetLastVer"] = [this](const qzErr &err, const std::string &line) {
    return Line(LastVerAnswer(line, err));
  };
  AddErrAnswer<kvProgBehaviorResp>("kvProgBehavior");
  AddErrAnswer<kvSuggestResp>("kvSuggest");
  AddErrAnswer<kvBugReportResp>("kvBugReport");
  AddErrAnswer<kvFeaturePointResp>("kvFeaturePoint");
  AddErrAnswer<kvCodePointResp>("kvCodePoint");
  AddErrAnswer<kvDebugPointResp>("kvDebugPoint");
  AddErrAnswer<kvRmtLogResp>("kvRmtLog");
  AddErrAnswer<kvCoreModLogResp>("kvCoreModLog");
  AddErrAnswer<kvPostphoneMsgResp>("kvPostphoneMsg");

  printf("kvl port %d\nhttp port %d\n", kvl_port_, http_port_);
  fflush(stdout);
  return true;
}

std::string Server::XmlText(const md::md_class *cls, const void *record, std::string_view head) {
  int len = 0;
  char *text = xml_->ToText(cls, record, false, &len);
  std::string out;
  out.reserve(head.size() + static_cast<size_t>(text ? len : 0));
  out.append(head);
  if (!text) return out;
  out.append(text, static_cast<size_t>(len));
  xml_->FreeText(text);
  return out;
}

// Reads the published folder: every regular file below it (links followed),
// sorted by relative path, hashed now. A file the description cannot
// describe (larger than its int file_size, a path longer than a module
// name) or a close mark naming no file fails the start.
bool Server::Publish() {
  const Options &o = options_;
  if (o.publish_dir.empty()) return true;
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<Module> found;
  for (fs::recursive_directory_iterator it(o.publish_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const uintmax_t size = it->file_size(ec);
    if (ec) break;
    Module module;
    module.path = it->path().string();
    module.rel = it->path().lexically_relative(o.publish_dir).generic_string();
    if (size > static_cast<uintmax_t>(INT32_MAX)) {
      fprintf(stderr, "tvx-devserver: %s: larger than a module's file_size can say\n",
              module.path.c_str());
      return false;
    }
    if (module.rel.size() >= sizeof rscModule::module) {
      fprintf(stderr, "tvx-devserver: %s: path longer than a module name\n", module.rel.c_str());
      return false;
    }
    module.size = static_cast<int32_t>(size);
    found.push_back(std::move(module));
  }
  if (ec) {
    fprintf(stderr, "tvx-devserver: --publish %s: %s\n", o.publish_dir.c_str(),
            ec.message().c_str());
    return false;
  }
  std::sort(found.begin(), found.end(),
            [](const Module &a, const Module &b) { return a.rel < b.rel; });
  for (const auto &[name, rels] : {std::pair{"--publish-close", &o.publish_close},
                                   std::pair{"--publish-wrong-md5", &o.publish_wrong_md5}}) {
    for (const std::string &rel : *rels) {
      if (std::none_of(found.begin(), found.end(),
                       [&rel](const Module &m) { return m.rel == rel; })) {
        fprintf(stderr, "tvx-devserver: %s %s: no such file published\n", name, rel.c_str());
        return false;
      }
    }
  }

  for (Module &m : found) {
    m.mod_id = static_cast<int32_t>(&m - found.data() + 1);
    m.url = HttpBase() + kModulePrefix + PercentEncode(m.rel);
    struct stat st {};
    if (stat(m.path.c_str(), &st) == 0) m.t_update = static_cast<int32_t>(st.st_mtime);
    // HashFile has no digest for an empty file: that of no bytes is taken.
    CEasyMD5 md5;
    const char *text = m.size > 0 ? md5.HashFile(m.path) : md5.Hash("", 0);
    if (!text) {
      fprintf(stderr, "tvx-devserver: %s: cannot be read\n", m.path.c_str());
      return false;
    }
    m.md5 = text;
    if (std::find(o.publish_wrong_md5.begin(), o.publish_wrong_md5.end(), m.rel) !=
        o.publish_wrong_md5.end()) {
      m.md5[0] = m.md5[0] == '0' ? '1' : '0';
    }
    m.close_mark =
        std::find(o.publish_close.begin(), o.publish_close.end(), m.rel) != o.publish_close.end();
  }
  description_ = Description({o.publish_project, o.publish_version, o.publish_features, {}}, found);
  if (description_.empty()) {
    fprintf(stderr, "tvx-devserver: the description cannot be written\n");
    return false;
  }
  modules_ = std::move(found);
  return true;
}

std::string Server::Description(const VersionHead &head, const std::vector<Module> &modules) {
  const Options &o = options_;
  rscProject project{};
  CopyText(project.project, head.project);
  CopyText(project.version, head.version);
  project.feature_list = head.features;
  project.vec_version_bind = head.bind;
  project.download_mode = static_cast<DownloadMode>(o.download_mode);
  project.b_md5_local_file = o.publish_md5_local;
  project.terminate_type = static_cast<TerminateType>(o.terminate_type);
  project.backup_type = static_cast<BackupType>(o.backup_type);
  CopyText(project.backup_dir, o.backup_dir);
  project.max_sec_wait_host_close = o.max_wait_close;
  project.sec_pause_after_host_terminate = o.pause_after_terminate;
  project.b_restart_host_after_update = o.restart_host;
  project.restart_param = o.restart_param;
  for (const Module &m : modules) {
    rscModule module{};
    module.mod_id = m.mod_id;
    CopyText(module.module, m.rel);
    module.path_in_target = m.rel;
    module.url_module = m.url;
    module.t_update = m.t_update;
    CopyText(module.md5, m.md5);
    module.file_size = m.size;
    module.mask = static_cast<ResourceMask>(
        (m.close_mark ? RSC_CLOSE_REPLACE : RSC_DIRECT_REPLACE) | RSC_PATH_RELATIVE);
    project.vec_resouce.push_back(module);
  }
  return Xml(project);
}

Module Server::GrantedModule(const tb_qz_module &row) const {
  Module m;
  m.mod_id = kGrantedModuleBase + row.id;
  m.rel = row.path_from_ver_dir;
  m.path = submits_.StoredPath(row.md5);
  m.size = row.file_size;
  m.url = HttpBase() + kGrantPrefix + std::to_string(row.prj_id) + "/" + kGrantFiles +
          PercentEncode(m.rel);
  m.md5 = row.md5;
  m.t_update = row.t_last_update;
  m.close_mark = std::find(options_.publish_close.begin(), options_.publish_close.end(), m.rel) !=
                 options_.publish_close.end();
  return m;
}

template <size_t N>
void Server::NameServedFile(const std::string &file, const std::string &md5, std::string &url,
                            char (&md5_out)[N]) {
  if (!file.empty()) url = HttpBase() + "/" + file;
  char hashed[CEasyMD5::kTextSize] = {};
  if (md5.empty() && !file.empty()) CEasyMD5::HashFile(options_.files_dir + "/" + file, hashed);
  CopyText(md5_out, md5.empty() ? std::string(hashed) : md5);
}

kvTovixConnectResp Server::ConnectAnswer(const qzErr &err) {
  const Options &o = options_;
  kvTovixConnectResp resp{};
  resp.sid = sid_;
  resp.qz_life_cycle = o.qz_life_cycle;
  resp.sec_alive = o.sec_alive;
  CopyText(resp.server, "tvx-devserver");
  CopyText(resp.server_ver, "1");
  resp.t_srv_time = static_cast<int32_t>(time(nullptr));
  resp.allow_mode = static_cast<AllowUpdateFlags>(o.allow_mode);
  resp.login_id = o.login_id;
  resp.prj_id = o.prj_id;
  resp.prg_id = o.prg_id;
  CopyText(resp.ipc_tovix_srv, o.ipc_name);
  resp.ipc_mem_size = o.ipc_mem_size;
  CopyText(resp.srv_addr_kvl_updater, "127.0.0.1:" + std::to_string(kvl_port_));
  resp.url_download_frag = HttpBase() + kEnvelopeTarget;
  NameServedFile(o.updater_file, o.updater_md5, resp.url_file_update_exe, resp.md5_update_exe);
  if (o.wrong_md5) {
    if (!resp.md5_update_exe[0]) CopyText(resp.md5_update_exe, std::string(32, '0'));
    resp.md5_update_exe[0] = resp.md5_update_exe[0] == '0' ? '1' : '0';
  }
  NameServedFile(o.tovix_file, o.tovix_md5, resp.url_file_tovix_dll, resp.md5_tovix_dll);
  resp.hist_md5_tovix_dll = o.tovix_hist;
  resp.hist_md5_update_exe = o.updater_hist;
  resp.path_rlt_update_exe = o.updater_path;
  resp.path_rlt_tovix_dll = o.tovix_path;
  resp.b_keep_online = true;
  resp.ping_period_sec = o.ping_period_sec;
  resp.sleep_sec_conn = o.sleep_sec_conn;
  resp.retry_delay_sec = o.retry_delay_sec;
  resp.ipc_timeout_sec = o.ipc_timeout_sec;
  resp.err = err;
  return resp;
}

void Server::DecodeLine(const std::string &line, md::md_object &record) {
  std::string text = line;  // decoded in place
  CEasyKvl reader(xml_.get());
  reader.Decode(&record, &root_, text.data(), static_cast<int>(text.size()));
}

std::string Server::ConnectLine(Conn &conn, const qzErr &err, const std::string &line) {
  kvTovixConnectResp resp = ConnectAnswer(err);
  if (err.code) return Line(resp);
  md::md_object record;
  md::md_object_guard release(&record);
  DecodeLine(line, record);
  if (record.cls != &md::class_of<kvTovixConnect>() || !record.obj) return Line(resp);
  std::string sid;
  const std::optional<CopyIds> ids =
      deliveries_.Connect(*static_cast<const kvTovixConnect *>(record.obj), sid);
  if (!ids) return Line(resp);
  resp.sid = CEasyGuidText::Parse(sid.c_str());
  resp.login_id = ids->login_id;
  resp.prj_id = ids->prj_id;
  resp.prg_id = ids->prg_id;
  resp.qz_life_cycle = ids->qz_life_cycle;
  deliveries_.Online(conn.number, *ids, conn.ip, conn.port);
  return Line(resp);
}

kvUdpGetLastVerResp Server::LastVerAnswer(const std::string &line, const qzErr &err) {
  kvUdpGetLastVerResp resp{};
  resp.err = err;
  std::string text = line;  // decoded in place
  CEasyKvl reader(xml_.get());
  md::md_object record;
  md::md_object_guard release(&record);
  reader.Decode(&record, &root_, text.data(), static_cast<int>(text.size()));
  bool known = false;  // a project of the login, granted or not
  if (record.cls == &md::class_of<kvUdpGetLastVer>() && record.obj) {
    const auto &request = *static_cast<const kvUdpGetLastVer *>(record.obj);
    bool failed = false;
    // The copy the program identity names when there is one, so a grant to
    // an id the account page shows reaches that copy.
    const std::optional<int32_t> copy =
        request.prg_iden[0] ? deliveries_.CopyOf(request.login, request.project, request.prg_iden)
                            : std::nullopt;
    const std::optional<Granted> granted = projects_.NewestGrant(
        request.login, request.project, copy.value_or(options_.prg_id), failed);
    if (granted) {
      resp.url_rsc_prj_xml =
          HttpBase() + kGrantPrefix + std::to_string(granted->project.id) + "/" + kGrantDescription;
      return resp;
    }
    if (!failed) known = projects_.Knows(request.login, request.project, failed);
    if (failed && !resp.err.code) {
      resp.err = Failure(QZE_DATABASE_ERROR, "QZE_DATABASE_ERROR", "the grants cannot be read");
      return resp;
    }
  }
  if (options_.description) {
    if (!options_.description->empty())
      resp.url_rsc_prj_xml = HttpBase() + "/" + *options_.description;
  } else if (!options_.publish_dir.empty()) {
    resp.url_rsc_prj_xml = HttpBase() + kDescriptionTarget;
  } else if (!resp.err.code && known) {
    resp.err.code = QZE_NONE_DATA;
    resp.err.type = QZET_CODE;
    resp.err.description = "no version of the project is granted to this program";
  } else if (!resp.err.code) {
    resp.err.code = QZE_NO_PROJECT;
    resp.err.type = QZET_CODE;
    resp.err.description = "no version is published or granted";
  }
  return resp;
}

std::optional<Module> Server::FragModule(int32_t mod_id, int &code, const char *&why) {
  code = QZE_NO_MODULE;
  why = "no such module published or granted";
  if (mod_id > kGrantedModuleBase) {
    bool failed = false;
    const std::optional<tb_qz_module> row =
        projects_.FrozenModule(mod_id - kGrantedModuleBase, failed);
    if (failed) {
      code = QZE_DATABASE_ERROR;
      why = "the grants cannot be read";
    }
    if (!row) return std::nullopt;
    return GrantedModule(*row);
  }
  if (mod_id < 1 || static_cast<size_t>(mod_id) > modules_.size()) return std::nullopt;
  return modules_[static_cast<size_t>(mod_id) - 1];
}

// Codes: QZE_NO_MODULE for an id or kind of module not published,
// QZE_BAD_MOD_FRAG_IDX for a range outside the file (or longer than
// kMaxFragment), QZE_FILE_READ_ERROR when the bytes cannot be read. A fault
// damages the answer of a good range only.
qzDownloadFragResp Server::FragAnswer(const qzDownloadFrag &request, const qzErr &err,
                                      Scenario::Mode fault) {
  qzDownloadFragResp resp{};
  resp.err = err;
  resp.frag_ret = FRAG_RET_HAS_DATA;
  if (err.code) return resp;
  const auto fail = [&resp](int code, const char *why) {
    resp.err.code = code;
    resp.err.type = QZET_CODE;
    resp.err.description = why;
    return resp;
  };
  if (request.mod_type != MOD_OF_CLIENT) return fail(QZE_NO_MODULE, "no such kind of module");
  int code = 0;
  const char *why = "";
  const std::optional<Module> found = FragModule(request.mod_id, code, why);
  if (!found) return fail(code, why);
  const Module &module = *found;
  if (request.pos_from < 0 || request.pos_from > request.pos_to || request.pos_to > module.size) {
    return fail(QZE_BAD_MOD_FRAG_IDX, "range outside the module");
  }
  if (request.pos_to - request.pos_from > kMaxFragment) {
    return fail(QZE_BAD_MOD_FRAG_IDX, "range longer than a fragment may be");
  }
  if (fault == Scenario::kBadRet) resp.frag_ret = static_cast<FragRet>(kUnknownFragRet);
  if (options_.frag_redirect) {
    if (fault != Scenario::kBadRet) resp.frag_ret = FRAG_RET_REDIRECT;
    resp.url_redirect = module.url + "?from=" + std::to_string(request.pos_from) +
                        "&to=" + std::to_string(request.pos_to);
    for (const auto &[name, mode] : DataFaults()) {
      if (mode == fault) resp.url_redirect += "&fault=" + name;
    }
    return resp;
  }
  std::string bytes;
  if (!ReadRange(module.path, request.pos_from, request.pos_to, bytes)) {
    return fail(QZE_FILE_READ_ERROR, "the module's bytes cannot be read");
  }
  Damage(fault, bytes);
  resp.vec_data.assign(bytes.begin(), bytes.end());
  return resp;
}

// The scenario of this very request, else the first text scenario whose text
// the request holds, else its class's, else that of "*", else accept.
Scenario Server::ScenarioFor(const std::string &cls, const std::string &text, int nth) const {
  if (const auto single = options_.nth_scenarios.find({cls, nth});
      single != options_.nth_scenarios.end()) {
    return single->second;
  }
  const auto by_text = std::find_if(
      options_.text_scenarios.begin(), options_.text_scenarios.end(),
      [&text](const auto &entry) { return text.find(entry.first) != std::string::npos; });
  if (by_text != options_.text_scenarios.end()) return by_text->second;
  auto scenario = options_.scenarios.find(cls);
  if (scenario == options_.scenarios.end()) scenario = options_.scenarios.find("*");
  return scenario != options_.scenarios.end() ? scenario->second : Scenario{};
}

std::optional<std::string> Server::ScenarioAnswer(
    Conn &conn, const Scenario &s, const std::function<std::string()> &redirect,
    const std::function<std::string(const qzErr &, Scenario::Mode)> &answer) {
  qzErr err{};
  switch (s.mode) {
    case Scenario::kClose:
      return std::nullopt;
    case Scenario::kSilence:
      conn.silent = true;
      return std::nullopt;
    case Scenario::kGarbage:
      return kGarbage;
    case Scenario::kRedirect:
      return redirect();
    case Scenario::kForbid:
    case Scenario::kError:
      err.code = s.code;
      err.type = QZET_CODE;
      CopyText(err.code_txt, s.mode == Scenario::kForbid ? "FORBID" : "ERROR");
      err.description = "answer of the stand-in server's scenario";
      break;
    case Scenario::kStop:
      err.b_stop_srv_con = true;
      break;
    case Scenario::kAccept:
    case Scenario::kShort:
    case Scenario::kLong:
    case Scenario::kWrongBytes:
    case Scenario::kBadRet:
    case Scenario::kNoResponse:
    case Scenario::kNoContent:
    case Scenario::kNoCrLf:
    case Scenario::kEmptyBody:
    case Scenario::kWrongType:
    case Scenario::kNotFound:
    case Scenario::kGzip:
    case Scenario::kDeflate:
    case Scenario::kChunked:
    case Scenario::kOverCap:
    case Scenario::kLate:
      break;
  }
  return answer(err, s.mode);
}

int Server::Serve() {
  for (;;) {
    std::vector<pollfd> fds = {
        {signal_fd_, POLLIN, 0}, {kvl_fd_, POLLIN, 0}, {http_fd_, POLLIN, 0}};
    for (const Conn &conn : conns_) fds.push_back({conn.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      perror("tvx-devserver: poll");
      return 1;
    }
    if (fds[0].revents && !OnSignal()) return 0;
    if (fds[1].revents) Accept(kvl_fd_, false);
    if (fds[2].revents) Accept(http_fd_, true);
    size_t i = 3;
    for (auto it = conns_.begin(); it != conns_.end() && i < fds.size(); ++i) {
      if (it->fd == fds[i].fd && fds[i].revents && !Read(*it)) {
        deliveries_.Offline(it->number);
        close(it->fd);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

bool Server::OnSignal() {
  signalfd_siginfo info{};
  const ssize_t n = read(signal_fd_, &info, sizeof info);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n != static_cast<ssize_t>(sizeof info) || info.ssi_signo != SIGUSR1) return false;
  // The held answers go out as they would have at once, ending their
  // connections.
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->held.empty()) {
      ++it;
      continue;
    }
    SendAll(it->fd, it->held);
    deliveries_.Offline(it->number);
    close(it->fd);
    it = conns_.erase(it);
  }
  return true;
}

void Server::Accept(int listen_fd, bool http) {
  sockaddr_in peer{};
  socklen_t peer_size = sizeof peer;
  const int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &peer_size, SOCK_CLOEXEC);
  if (fd < 0) return;
  Conn conn;
  conn.fd = fd;
  conn.ip = peer.sin_addr.s_addr;
  conn.port = ntohs(peer.sin_port);
  conn.number = ++conn_count_;
  conn.http = http;
  conns_.push_back(std::move(conn));
}

bool Server::Read(Conn &conn) {
  char buf[65536];
  const ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  if (conn.draining) {
    conn.drained += static_cast<size_t>(n);
    return conn.drained <= kDrainMax;
  }
  if (conn.silent && conn.http) return true;
  conn.in.append(buf, static_cast<size_t>(n));
  if (conn.http) return OnHttpInput(conn);
  size_t begin = 0;
  for (size_t end; (end = conn.in.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::string line = conn.in.substr(begin, end - begin);
    std::erase(line, '\r');
    if (!OnKvlLine(conn, line)) return false;
  }
  conn.in.erase(0, begin);
  return conn.in.size() <= kLineMax;
}

std::string Server::ClassOf(const std::string &line, std::vector<std::string> &records) {
  std::string text = line;  // decoded in place
  CEasyKvl reader(xml_.get());
  md::md_object record;
  md::md_object_guard release(&record);
  reader.Decode(&record, &root_, text.data(), static_cast<int>(text.size()));
  records.clear();
  if (record.cls == &md::class_of<kvPostphoneMsg>() && record.obj) {
    // Each text ends with a zero byte; bytes after the last one are a text
    // cut short, kept so that it shows.
    const auto &data = static_cast<const kvPostphoneMsg *>(record.obj)->vec_data;
    for (auto begin = data.begin(); begin != data.end();) {
      const auto end = std::find(begin, data.end(), '\0');
      records.emplace_back(begin, end);
      begin = end == data.end() ? end : end + 1;
    }
  }
  return record.cls ? record.cls->name : "?";
}

void Server::Deliver(const std::string &line) {
  md::md_object record;
  md::md_object_guard release(&record);
  DecodeLine(line, record);
  bool written = true;
  if (record.cls == &md::class_of<kvPostphoneMsg>() && record.obj) {
    const auto *batch = static_cast<const kvPostphoneMsg *>(record.obj);
    std::vector<std::string> texts;
    ClassOf(line, texts);
    for (const std::string &text : texts) {
      md::md_object inner;
      md::md_object_guard release_inner(&inner);
      DecodeLine(text, inner);
      written = deliveries_.Take(inner, batch) && written;
    }
  } else {
    written = deliveries_.Take(record, nullptr);
  }
  if (!written)
    fprintf(stderr, "tvx-devserver: a delivered record was not kept: %s\n", store_.GetLastError());
}

bool Server::OnKvlLine(Conn &conn, const std::string &line) {
  if (!conn.preface_seen) {
    // Anything but the preface first ends the connection.
    conn.preface_seen = line == kPreface;
    Record(conn.number, conn.preface_seen ? "preface" : "?", line);
    return conn.preface_seen;
  }
  std::vector<std::string> records;
  const std::string cls = ClassOf(line, records);
  const int nth = ++requests_[cls];
  const int batch = cls == md::class_of<kvPostphoneMsg>().name ? nth : 0;
  Record(conn.number, cls.c_str(), line, batch);
  for (const std::string &record : records) {
    std::vector<std::string> none;
    Record(conn.number, ClassOf(record, none).c_str(), record, batch);
  }
  if (conn.silent) return true;

  // A fault of the HTTP form ("*" names kvl classes too) leaves a kvl
  // request its normal answer.
  Scenario scenario = ScenarioFor(cls, line, nth);
  if (IsHttpFault(scenario.mode)) scenario = Scenario{};
  deliveries_.Touch(conn.number);
  // What a request answered without an error code delivered becomes rows
  // before the answer goes, so whoever reads the answer finds them.
  if (scenario.mode == Scenario::kAccept || scenario.mode == Scenario::kStop) Deliver(line);
  const std::optional<std::string> answer = ScenarioAnswer(
      conn, scenario,
      [this] {
        kvRedirect redirect{};
        CopyText(redirect.redirect_prot, "kvl");
        redirect.redirect_addr = "127.0.0.1:" + std::to_string(kvl_port_);
        return Line(redirect);
      },
      [this, &cls, &line, &conn](qzErr err, Scenario::Mode) {
        if (cls == md::class_of<kvTovixConnect>().name) return ConnectLine(conn, err, line);
        const auto make = answers_.find(cls);
        if (make != answers_.end()) return make->second(err, line);
        // No request this server knows: the error block alone.
        err.code = err.code ? err.code : -1;
        err.description = "no answer for this request";
        return Line(err);
      });
  return answer ? SendAll(conn.fd, *answer) : conn.silent;
}

bool Server::Refuse(Conn &conn, int status, const std::string &why, const char *extra_lines) {
  if (!SendAll(conn.fd, HttpAnswer(status, why + "\n", "text/plain; charset=utf-8", extra_lines))) {
    return false;
  }
  shutdown(conn.fd, SHUT_WR);
  conn.draining = true;
  conn.in.clear();
  conn.in.shrink_to_fit();
  return true;
}

bool Server::OnHttpInput(Conn &conn) {
  if (!conn.have_head) {
    const size_t end = HeadEnd(conn.in);
    if (end == std::string::npos) {
      if (conn.in.size() <= kHeadMax) return true;
      Record(conn.number, "http", FirstLine(conn.in));
      return Refuse(conn, 431, "the request head is longer than " + std::to_string(kHeadMax));
    }
    HttpHead head;
    std::string why;
    const bool parsed = ParseHead(std::string_view(conn.in).substr(0, end), head, why);
    Record(conn.number, "http", parsed ? head.request_line : FirstLine(conn.in));
    if (!parsed) return Refuse(conn, 400, why);
    if (head.method == "GET") {
      OnGet(conn, head.target, head.query);
      return false;
    }
    if (head.method != "POST")
      return Refuse(conn, 405, "only GET and POST", "Allow: GET, POST\r\n");
    if (head.transfer_coded || !head.has_length) {
      return Refuse(conn, 411, "a request needs a Content-Length and no Transfer-Encoding");
    }
    if (head.length > kMaxPostBody) {
      return Refuse(conn, 413, "the body is longer than " + std::to_string(kMaxPostBody));
    }
    if (!head.content_encoding.empty() && !EqualNoCase(head.content_encoding, "identity")) {
      return Refuse(conn, 415, "the body is taken as sent, without Content-Encoding");
    }
    conn.have_head = true;
    conn.target = head.target;
    conn.cookie = head.cookie;
    conn.head_size = end;
    conn.body_size = static_cast<size_t>(head.length);
  }
  if (conn.in.size() < conn.head_size + conn.body_size) return true;
  if (conn.target == kSinkTarget) return OnSink(conn);
  return OnEnvelope(conn);
}

bool Server::OnRangeGet(Conn &conn, const Module &module, const std::string &query) {
  int64_t from = 0, to = 0;
  Scenario::Mode fault = Scenario::kAccept;
  std::string why;
  if (!ReadRangeQuery(query, from, to, fault, why)) {
    return SendAll(conn.fd, HttpAnswer(400, why + "\n"));
  }
  if (from < 0 || from > to || to > module.size) {
    return SendAll(
        conn.fd,
        HttpAnswer(416,
                   "the range is outside the file's " + std::to_string(module.size) + " bytes\n",
                   "text/plain; charset=utf-8",
                   ("Content-Range: bytes */" + std::to_string(module.size) + "\r\n").c_str()));
  }
  std::string bytes;
  if (!ReadRange(module.path, from, to, bytes)) {
    return SendAll(conn.fd, HttpAnswer(404, "the file cannot be read\n"));
  }
  Damage(fault, bytes);
  return SendAll(conn.fd, HttpAnswer(200, bytes, "application/octet-stream"));
}

bool Server::OnGet(Conn &conn, const std::string &target, const std::string &query) {
  if (target.rfind(kGrantPrefix, 0) == 0) {
    return OnGrantGet(conn, std::string_view(target).substr(strlen(kGrantPrefix)), query);
  }
  if (!options_.publish_dir.empty() && target == kDescriptionTarget) {
    return SendAll(conn.fd, HttpAnswer(200, description_, "text/xml; charset=utf-8"));
  }
  std::string path, rel;
  if (!options_.publish_dir.empty() && target.rfind(kModulePrefix, 0) == 0 &&
      PercentDecode(std::string_view(target).substr(strlen(kModulePrefix)), rel)) {
    const auto module = std::find_if(modules_.begin(), modules_.end(),
                                     [&rel](const Module &m) { return m.rel == rel; });
    if (module != modules_.end() && !query.empty()) return OnRangeGet(conn, *module, query);
    if (module != modules_.end()) path = module->path;
  } else {
    path = ServedPath(options_.files_dir, target);
  }
  return SendFile(conn, path);
}

bool Server::OnGrantGet(Conn &conn, std::string_view rest, const std::string &query) {
  // "<id>/rscProject.xml" or "<id>/files/<path>".
  const size_t slash = rest.find('/');
  int id = 0;
  if (slash == std::string_view::npos || slash == 0 || slash > 9 ||
      rest.substr(0, slash).find_first_not_of("0123456789") != std::string_view::npos ||
      !ReadInt(std::string(rest.substr(0, slash)), id)) {
    return SendAll(conn.fd, HttpAnswer(404, ""));
  }
  rest.remove_prefix(slash + 1);
  bool failed = false;
  const std::optional<Granted> granted = projects_.FrozenCopy(id, failed);
  if (!granted) return SendAll(conn.fd, HttpAnswer(failed ? 500 : 404, ""));
  std::vector<Module> modules;
  for (const tb_qz_module &row : granted->modules) modules.push_back(GrantedModule(row));
  if (rest == kGrantDescription) {
    const tb_qz_project &p = granted->project;
    const std::string xml =
        Description({p.project, p.version, p.feature_list, p.vec_version_bind}, modules);
    return SendAll(conn.fd, xml.empty() ? HttpAnswer(500, "the description cannot be written\n")
                                        : HttpAnswer(200, xml, "text/xml; charset=utf-8"));
  }
  std::string rel;
  if (rest.rfind(kGrantFiles, 0) != 0 || !PercentDecode(rest.substr(strlen(kGrantFiles)), rel)) {
    return SendAll(conn.fd, HttpAnswer(404, ""));
  }
  const auto module = std::find_if(modules.begin(), modules.end(),
                                   [&rel](const Module &m) { return m.rel == rel; });
  if (module == modules.end()) return SendAll(conn.fd, HttpAnswer(404, ""));
  if (!query.empty()) return OnRangeGet(conn, *module, query);
  return SendFile(conn, module->path);
}

bool Server::SendFile(Conn &conn, const std::string &path) {
  struct stat st {};
  std::ifstream file;
  if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    file.open(path, std::ios::binary);
  }
  std::string body;
  bool found = false;
  if (file.is_open()) {
    body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    found = !file.bad();
  }
  return SendAll(conn.fd,
                 found ? HttpAnswer(200, body, "application/octet-stream") : HttpAnswer(404, ""));
}

bool Server::DecodeEnvelope(std::string_view body, md::md_object &record, std::string &why) {
  const size_t crlf = body.find("\r\n");
  std::string command;
  if (crlf == std::string_view::npos) {
    why = "the body has no command line ended by CR LF";
    return false;
  }
  if (!ReadCommandLine(std::string(body.substr(0, crlf)), command, why)) return false;
  const std::string_view xml = body.substr(crlf + 2);
  EasyXMLResult result{};
  const bool loaded = !xml.empty() && xml.size() <= INT_MAX &&
                      xml_->LoadText(xml.data(), static_cast<int>(xml.size())) &&
                      xml_->TakeResult(&result);
  record = {result.md_class, result.record};
  if (!loaded || !record.cls || !record.obj) {
    xml_->FreeResult();
    why = "the body after the command line is no XML record of a known class";
    return false;
  }
  if (command != record.cls->name) {
    why = "the command names " + command + ", the XML holds " + record.cls->name;
    return false;
  }
  return true;
}

std::string Server::RequestAnswer(const md::md_object &request, const std::string &token, qzErr err,
                                  Scenario::Mode fault) {
  if (fault == Scenario::kWrongType) {
    err.description = "an error block alone in place of the answer";
    return Envelope(err);
  }
  const md::md_class *cls = request.cls;
  if (const auto file = options_.answer_files.find(cls->name);
      file != options_.answer_files.end() && !err.code) {
    // Bytes written by hand: the client must take or refuse them as they are.
    std::ifstream in(file->second, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  if (cls == &md::class_of<qzDownloadFrag>()) {
    return Envelope(FragAnswer(*static_cast<const qzDownloadFrag *>(request.obj), err, fault));
  }
  if (cls == &md::class_of<qzIntroduce>()) return Envelope(accounts_.Introduce(err));
  if (cls == &md::class_of<qzLogin>()) {
    return Envelope(accounts_.Login(*static_cast<const qzLogin *>(request.obj), err));
  }
  if (cls == &md::class_of<qzRegister>()) {
    return Envelope(accounts_.Register(*static_cast<const qzRegister *>(request.obj), err));
  }
  if (cls == &md::class_of<qzLogOut>()) return Envelope(accounts_.LogOut(token, err));
  if (cls == &md::class_of<qzQueryFeatureUpdate>()) {
    return Envelope(accounts_.QueryFeatureUpdate(token, err));
  }
  if (cls == &md::class_of<qzPrjSubmitStart>()) {
    return Envelope(
        submits_.Start(*static_cast<const qzPrjSubmitStart *>(request.obj), token, err));
  }
  if (cls == &md::class_of<qzUploadFrag>()) {
    return Envelope(
        submits_.UploadFrag(*static_cast<const qzUploadFrag *>(request.obj), token, err));
  }
  if (cls == &md::class_of<qzUploadModule>()) {
    return Envelope(
        submits_.UploadModule(*static_cast<const qzUploadModule *>(request.obj), token, err));
  }
  if (cls == &md::class_of<qzPrjSubmitEnd>()) {
    return Envelope(submits_.End(*static_cast<const qzPrjSubmitEnd *>(request.obj), token, err));
  }
  if (cls == &md::class_of<qzCreateProject>()) {
    return Envelope(
        projects_.Create(*static_cast<const qzCreateProject *>(request.obj), token, err));
  }
  if (cls == &md::class_of<qzDeleteProject>()) {
    const auto &deleted = *static_cast<const qzDeleteProject *>(request.obj);
    qzDeleteProjectResp resp = projects_.Delete(deleted, token, err);
    // A submit of the project under way goes with it.
    if (resp.err.code == QZE_OK && !submits_.Forget(token, deleted.project)) {
      resp.err = Failure(QZE_DATABASE_ERROR, "QZE_DATABASE_ERROR",
                         "the deleted project's pending uploads cannot be dropped");
    }
    return Envelope(resp);
  }
  if (cls == &md::class_of<qzReqCommon>()) {
    return TimedEnvelope([&] {
      return deliveries_.Common(*static_cast<const qzReqCommon *>(request.obj), token, err);
    });
  }
  if (cls == &md::class_of<qzReqAccount>()) {
    return TimedEnvelope([&] {
      return deliveries_.Account(*static_cast<const qzReqAccount *>(request.obj), token, err);
    });
  }
  if (cls == &md::class_of<qzReqOnlineAcc>()) {
    return TimedEnvelope([&] {
      return deliveries_.OnlineAcc(*static_cast<const qzReqOnlineAcc *>(request.obj), token, err);
    });
  }
  if (cls == &md::class_of<qzReqProgHistory>()) {
    return TimedEnvelope([&] {
      return deliveries_.History(*static_cast<const qzReqProgHistory *>(request.obj), token, err);
    });
  }
  if (cls == &md::class_of<qzReqFeaturePoint>()) {
    return TimedEnvelope([&] {
      return deliveries_.Features(*static_cast<const qzReqFeaturePoint *>(request.obj), token, err);
    });
  }
  if (cls == &md::class_of<qzReqCrashReport>()) {
    return TimedEnvelope([&] {
      return deliveries_.Crashes(*static_cast<const qzReqCrashReport *>(request.obj), token, err);
    });
  }
  if (cls == &md::class_of<qzReqPrgLog>()) {
    return TimedEnvelope([&] {
      return deliveries_.Logs(*static_cast<const qzReqPrgLog *>(request.obj), token, err);
    });
  }
  if (cls == &md::class_of<qzAUdpToPrg>()) {
    return Envelope(projects_.Grant(*static_cast<const qzAUdpToPrg *>(request.obj), token, err));
  }
  // No request this server answers: the error block alone.
  err.code = err.code ? err.code : -1;
  err.description = "no answer for this request";
  return Envelope(err);
}

std::string Server::EnvelopeHttp(Scenario::Mode fault, std::string body) {
  static constexpr char kXmlType[] = "text/xml; charset=utf-8";
  const size_t crlf = body.find("\r\n");
  switch (fault) {
    case Scenario::kNoResponse:
    case Scenario::kNoContent: {
      // The head line loses one key with its quoted value and the blank after.
      const size_t at =
          body.find(fault == Scenario::kNoResponse ? "response = \"" : "content = \"");
      const size_t open = at == std::string::npos ? at : body.find('"', at);
      const size_t close = open == std::string::npos ? open : body.find('"', open + 1);
      if (close != std::string::npos && close < crlf) body.erase(at, close + 2 - at);
      break;
    }
    case Scenario::kNoCrLf:
      std::erase(body, '\r');
      break;
    case Scenario::kEmptyBody:
      body.clear();
      break;
    case Scenario::kNotFound:
      return HttpAnswer(404, body, kXmlType);
    case Scenario::kGzip:
    case Scenario::kDeflate: {
      std::vector<char> coded;
      const bool gzip = fault == Scenario::kGzip;
      if (!ZlibCompress(body.data(), body.size(), gzip ? kZlibGzip : kZlibRawDeflate, coded)) {
        return HttpAnswer(500, "the answer cannot be coded\n");
      }
      return HttpAnswer(200, std::string(coded.begin(), coded.end()), kXmlType,
                        gzip ? "Content-Encoding: gzip\r\n" : "Content-Encoding: deflate\r\n");
    }
    case Scenario::kChunked: {
      std::string out = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + kXmlType +
                        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      // Three chunks: a reader that keeps only the first is caught.
      const size_t step = body.size() / 3 + 1;
      for (size_t at = 0; at < body.size(); at += step) {
        const std::string_view piece = std::string_view(body).substr(at, step);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out.append(size).append(piece).append("\r\n");
      }
      return out + "0\r\n\r\n";
    }
    case Scenario::kOverCap:
      // The length alone must fail the client: the connection ends after the
      // answer's real bytes.
      return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + kXmlType +
             "\r\nContent-Length: " + std::to_string(kClientAnswerCap + 1) +
             "\r\nConnection: close\r\n\r\n" + body;
    default:
      break;
  }
  return HttpAnswer(200, body, kXmlType);
}

// A copy of the record with its password field blanked ("***", when it held
// any), standing in for it in shown; false when the record is not an R.
template <class R>
bool BlankPassword(const md::md_object &record, R &copy, md::md_object &shown) {
  if (record.cls != &md::class_of<R>()) return false;
  copy = *static_cast<const R *>(record.obj);
  if (copy.password[0]) CopyText(copy.password, "***");
  shown.obj = &copy;
  return true;
}

// The byte block of an upload request.
std::vector<char> &BytesOf(qzUploadFrag &r) {
  return r.vec_data;
}
std::vector<char> &BytesOf(qzUploadModule &r) {
  return r.vec_data;
}
std::vector<char> &BytesOf(qzPrjSubmitEnd &r) {
  return r.vec_version_bind;
}

// A copy of the record with its byte block replaced by the block's length
// written as text, standing in for it in shown; false when the record is not
// an R.
template <class R>
bool BlockAsLength(const md::md_object &record, R &copy, md::md_object &shown) {
  if (record.cls != &md::class_of<R>()) return false;
  copy = *static_cast<const R *>(record.obj);
  std::vector<char> &block = BytesOf(copy);
  const std::string length = std::to_string(block.size());
  block.assign(length.begin(), length.end());
  shown.obj = &copy;
  return true;
}
std::string Server::RecordedText(const md::md_object &request) {
  md::md_object shown = request;
  qzLogin login;
  qzRegister registration;
  qzUpdateProfile profile;
  BlankPassword(request, login, shown) || BlankPassword(request, registration, shown) ||
      BlankPassword(request, profile, shown);
  // Upload requests are recorded with their byte blocks as lengths.
  qzUploadFrag frag;
  qzUploadModule module;
  qzPrjSubmitEnd end;
  BlockAsLength(request, frag, shown) || BlockAsLength(request, module, shown) ||
      BlockAsLength(request, end, shown);
  CEasyKvl writer(xml_.get());
  const char *kvl = writer.Encode(shown);
  return kvl ? kvl : "";
}

bool Server::OnSink(Conn &conn) {
  const bool kept = submits_.Sink(conn.in.data() + conn.head_size, conn.body_size);
  SendAll(conn.fd, kept ? HttpAnswer(200, "") : HttpAnswer(500, "the body cannot be kept\n"));
  return false;
}

bool Server::OnEnvelope(Conn &conn) {
  const std::string_view body = std::string_view(conn.in).substr(conn.head_size, conn.body_size);
  const Posted posted{conn.target, conn.cookie, FirstLine(body)};
  md::md_object record;
  md::md_object_guard release(&record);
  std::string why;
  if (!DecodeEnvelope(body, record, why)) {
    Record(conn.number, "?", FirstLine(body), 0, &posted);
    SendAll(conn.fd, HttpAnswer(400, why + "\n"));
    return false;
  }
  const std::string text = RecordedText(record);
  const std::string cls = record.cls->name;
  Record(conn.number, cls.c_str(), text, 0, &posted);
  const int nth = ++requests_[cls];
  conn.in.clear();
  conn.in.shrink_to_fit();

  const Scenario scenario = ScenarioFor(cls, text, nth);
  const std::string token = LoginToken(conn.cookie);
  std::optional<std::string> answer = ScenarioAnswer(
      conn, scenario,
      [this] {
        kvRedirect redirect{};
        CopyText(redirect.redirect_prot, "http");
        redirect.redirect_addr = HttpBase() + kEnvelopeTarget;
        return Envelope(redirect);
      },
      [this, &record, &token](const qzErr &err, Scenario::Mode fault) {
        return RequestAnswer(record, token, err, fault);
      });
  if (!answer) return conn.silent;
  if (scenario.mode == Scenario::kLate) {
    // Made now, sent when the signal comes; the connection waits silent.
    conn.held = EnvelopeHttp(scenario.mode, std::move(*answer));
    conn.silent = true;
    return true;
  }
  SendAll(conn.fd, EnvelopeHttp(scenario.mode, std::move(*answer)));
  return false;
}

void Server::Record(int conn, const char *cls, const std::string &line, int batch,
                    const Posted *posted) {
  const bool inner = batch && md::class_of<kvPostphoneMsg>().name != std::string_view(cls);
  if (inner) {
    printf("recv %d %s batch %d %s\n", conn, cls, batch, line.c_str());
  } else {
    printf("recv %d %s %s\n", conn, cls, line.c_str());
  }
  if (posted) {
    // The class stays off this line: readers count the lines that name one.
    printf("post %d %s %s%s\n", conn, posted->path.c_str(),
           posted->cookie.empty() ? "no cookie" : "cookie ", posted->cookie.c_str());
  }
  fflush(stdout);
  DevRecvLine row{};
  row.id = next_id_++;
  row.conn = conn;
  CopyText(row.cls, cls);
  row.line = line;
  row.batch = batch;
  if (posted) {
    row.path = posted->path;
    row.cookie = posted->cookie;
    row.head = posted->head;
  }
  if (store_.Insert(kTable, &md::class_of<DevRecvLine>(), &row, 1) != 1) {
    fprintf(stderr, "tvx-devserver: recording failed: %s\n", store_.GetLastError());
  }
}

}  // namespace

const char *Usage() {
  return "usage: tvx-devserver [switches]\n"
         "  --port N            kvl port (0: any free one)\n"
         "  --http-port N       HTTP port (0: any free one)\n"
         "  --db PATH           SQLite file of the received lines and of the\n"
         "                      accounts, projects and modules (devserver.db)\n"
         "  --files DIR         folder served by HTTP GET (.)\n"
         "  --sid GUID          session id of the connect answer (new per run)\n"
         "  --login-id N  --prj-id N  --prg-id N  --life-cycle N\n"
         "                      (--prg-id is also the program a grant must admit\n"
         "                      for the version check to answer it)\n"
         "  --allow-mode N      allow_mode bits\n"
         "  --ping-period N  --sleep-conn N  --retry-delay N  --sec-alive N\n"
         "  --ipc-name TEXT  --ipc-size N  --ipc-timeout N\n"
         "  --updater-path REL  path_rlt_update_exe\n"
         "  --updater-file NAME a file of --files named as the updater (URL, MD5)\n"
         "  --updater-md5 TEXT  the MD5 sent for it\n"
         "  --wrong-md5         send an updater MD5 that does not match\n"
         "  --updater-hist TEXT hist_md5_update_exe (connect and login answers)\n"
         "  --tovix-path REL    path_rlt_tovix_dll\n"
         "  --tovix-file NAME   a file of --files named as the library (URL, MD5);\n"
         "                      the updater needs an MD5 from this or --tovix-md5\n"
         "  --tovix-md5 TEXT    the MD5 sent for it\n"
         "  --tovix-hist TEXT   hist_md5_tovix_dll (connect and login answers; the\n"
         "                      login answer has sample texts without them)\n"
         "  --publish DIR       publish the files of DIR (read at start) as a version,\n"
         "                      answered when no grant admits --prg-id:\n"
         "                      its description and files served by GET, its modules'\n"
         "                      fragments answered by POST\n"
         "  --publish-project TEXT   its project (demo)\n"
         "  --publish-version TEXT   its version (2.0)\n"
         "  --publish-features TEXT  its feature text\n"
         "  --publish-md5-local      b_md5_local_file true\n"
         "  --publish-close REL      mark that file RSC_CLOSE_REPLACE (repeatable)\n"
         "  --publish-wrong-md5 REL  describe that file with a wrong MD5 (repeatable)\n"
         "  --download-mode N        download_mode, 0 whole files, 1 fragments (1)\n"
         "  --terminate-type N       terminate_type 0..3\n"
         "  --backup-type N          backup_type 0 none, 1 folder, 2 ZIP\n"
         "  --backup-dir TEXT        backup_dir\n"
         "  --max-wait-close SECONDS max_sec_wait_host_close\n"
         "  --pause-after-terminate SECONDS  sec_pause_after_host_terminate\n"
         "  --restart-host           b_restart_host_after_update true\n"
         "  --restart-param TEXT     restart_param\n"
         "  --frag-redirect     answer fragments with FRAG_RET_REDIRECT to the URL of\n"
         "                      their byte range (GET .../files/REL?from=A&to=B)\n"
         "  --submit-whole-files  a version submit's start asks for whole modules,\n"
         "                      not fragments\n"
         "  --submit-fis N      the submit start says it holds every module asked for\n"
         "                      up to fragment N, whatever it holds (a client's clamp)\n"
         "  --submit-ask NAME   the submit start also asks for a module NAME the\n"
         "                      request did not list (repeatable)\n"
         "  --description NAME  a file of --files named as the description instead\n"
         "                      (need not exist; empty: no address at all)\n"
         "  --account LOGIN:PASSWORD  a producer account (tb_qz_user; repeatable)\n"
         "  --account-disabled LOGIN:PASSWORD  the same, disabled\n"
         "  --project LOGIN:NAME[:VERSION]  a project of an account (tb_qz_project;\n"
         "                      version 1.0 unless told; repeatable)\n"
         "  --project-open NAME=TEXT  the project's reg_open_to (.+ all, empty none,\n"
         "                      else program ids joined by |)\n"
         "  --project-updates NAME=N  the project's update_times\n"
         "  --program NAME=PRG[:today][:online]  an installed copy of the project's\n"
         "                      program (tb_qz_prg_acc): the project query's counters\n"
         "                      count them (first run today, last run within a minute)\n"
         "  Seeded texts take \\xNN for the byte NN (texts that are not UTF-8).\n"
         "  --project-modules NAME=DIR  the regular files below DIR become the modules\n"
         "                      of the projects named NAME (tb_qz_module: relative path,\n"
         "                      size, MD5)\n"
         "  --introduce-ret N   srv_ret of the introduction's answer, 0..3 (0)\n"
         "  --max-prjs N  --max-prj-modules N  --max-prj-fsize N  --max-mod-fsize N\n"
         "  --max-len-desc-feature N  --max-fsize-bind-ver N\n"
         "                      limits of the project query's answer\n"
         "  --on CLASS=MODE     scenario of a request class (CLASS * for all others);\n"
         "                      MODE accept, forbid[:code], stop, redirect, garbage,\n"
         "                      error[:code], errcode[:code] (QZE_DATABASE_ERROR unless\n"
         "                      told), silence, close; for qzDownloadFrag also short,\n"
         "                      long, wrongbytes, badret; for requests in the envelope\n"
         "                      (not kv... classes) also noresponse, nocontent, nocrlf,\n"
         "                      emptybody, wrongtype (a bare qzErr), http404, gzip,\n"
         "                      deflate, chunked, overcap (a Content-Length over 64 MiB);\n"
         "                      for the statistics requests (qzReq...) also late (the\n"
         "                      answer made at once, sent when the server gets SIGUSR1)\n"
         "  --on CLASS=MODE@N   the same for the N-th request of the class only\n"
         "                      (from 1, over the run), before all other scenarios\n"
         "  --on-text TEXT=MODE scenario of every request holding TEXT (in its kvl\n"
         "                      text), before the class scenarios\n"
         "  --answer-file CLASS=FILE  a request in the envelope of that class gets the\n"
         "                      file's bytes, read per request, as its answer body\n"
         "  --stats-timing      print \"stats-time CLASS select_us=N write_us=N bytes=N\"\n"
         "                      for each statistics answer\n"
         "The version check (login and project of the request) is answered with the\n"
         "newest grant (qzAUdpToPrg) admitting --prg-id: its frozen copy's description\n"
         "at /_grant/N/rscProject.xml, its files at /_grant/N/files/REL from the store\n"
         "folder, fragments by POST; a later submit shows once granted. Without such\n"
         "a grant, --publish or --description answers; without them QZE_NONE_DATA\n"
         "for a project of the login, else QZE_NO_PROJECT. The description's\n"
         "switches (--download-mode ... --frag-redirect, --publish-md5-local,\n"
         "--publish-close) apply to granted versions too. Requests in the envelope are\n"
         "POSTed to any address of the HTTP port (the fragment address named in\n"
         "answers is /frag). Login tokens live for the run; the cookie\n"
         "__DTYNJY__=<token> carries them.\n";
}

std::string DecodeSeedText(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto hex = [&text](size_t at) {
      return at < text.size() && isxdigit(static_cast<unsigned char>(text[at]));
    };
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'x' && hex(i + 2) && hex(i + 3)) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool ParseOptions(const std::vector<std::string> &args, Options &o, std::string &error) {
  int submit_fis = 0;
  const std::map<std::string, int *> numbers = {
      {"--port", &o.kvl_port},
      {"--http-port", &o.http_port},
      {"--login-id", &o.login_id},
      {"--prj-id", &o.prj_id},
      {"--prg-id", &o.prg_id},
      {"--life-cycle", &o.qz_life_cycle},
      {"--allow-mode", &o.allow_mode},
      {"--ping-period", &o.ping_period_sec},
      {"--sleep-conn", &o.sleep_sec_conn},
      {"--retry-delay", &o.retry_delay_sec},
      {"--sec-alive", &o.sec_alive},
      {"--ipc-size", &o.ipc_mem_size},
      {"--ipc-timeout", &o.ipc_timeout_sec},
      {"--download-mode", &o.download_mode},
      {"--terminate-type", &o.terminate_type},
      {"--backup-type", &o.backup_type},
      {"--max-wait-close", &o.max_wait_close},
      {"--pause-after-terminate", &o.pause_after_terminate},
      {"--introduce-ret", &o.introduce_ret},
      {"--max-prjs", &o.max_prjs},
      {"--max-prj-modules", &o.max_prj_modules},
      {"--max-prj-fsize", &o.max_prj_fsize},
      {"--max-mod-fsize", &o.max_mod_fsize},
      {"--max-len-desc-feature", &o.max_len_desc_feature},
      {"--max-fsize-bind-ver", &o.max_fsize_bind_ver},
      {"--submit-fis", &submit_fis}};
  const std::map<std::string, std::string *> texts = {{"--db", &o.db_path},
                                                      {"--files", &o.files_dir},
                                                      {"--sid", &o.sid},
                                                      {"--ipc-name", &o.ipc_name},
                                                      {"--updater-path", &o.updater_path},
                                                      {"--updater-file", &o.updater_file},
                                                      {"--updater-md5", &o.updater_md5},
                                                      {"--updater-hist", &o.updater_hist},
                                                      {"--tovix-path", &o.tovix_path},
                                                      {"--tovix-file", &o.tovix_file},
                                                      {"--tovix-md5", &o.tovix_md5},
                                                      {"--tovix-hist", &o.tovix_hist},
                                                      {"--publish", &o.publish_dir},
                                                      {"--publish-project", &o.publish_project},
                                                      {"--publish-version", &o.publish_version},
                                                      {"--publish-features", &o.publish_features},
                                                      {"--backup-dir", &o.backup_dir},
                                                      {"--restart-param", &o.restart_param}};
  const std::map<std::string, bool *> flags = {{"--wrong-md5", &o.wrong_md5},
                                               {"--publish-md5-local", &o.publish_md5_local},
                                               {"--restart-host", &o.restart_host},
                                               {"--frag-redirect", &o.frag_redirect},
                                               {"--submit-whole-files", &o.submit_whole_files},
                                               {"--stats-timing", &o.stats_timing}};
  // Switches of the published version alone: nothing to say without one.
  // The description's other switches (--download-mode ... --frag-redirect,
  // --publish-md5-local, --publish-close) shape granted versions too.
  const std::set<std::string> of_publish = {"--publish-project", "--publish-version",
                                            "--publish-features", "--publish-wrong-md5"};
  std::set<std::string> publish_switches;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &name = args[i];
    if (of_publish.count(name)) publish_switches.insert(name);
    if (const auto flag = flags.find(name); flag != flags.end()) {
      *flag->second = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      error = name + ": unknown switch or missing value";
      return false;
    }
    const std::string &value = args[++i];
    if (const auto number = numbers.find(name); number != numbers.end()) {
      if (!ReadInt(value, *number->second)) {
        error = name + ": not a number: " + value;
        return false;
      }
    } else if (const auto text = texts.find(name); text != texts.end()) {
      *text->second = value;
    } else if (name == "--submit-ask") {
      o.submit_ask.push_back(value);
    } else if (name == "--publish-close" || name == "--publish-wrong-md5") {
      (name == "--publish-close" ? o.publish_close : o.publish_wrong_md5).push_back(value);
    } else if (name == "--description") {
      o.description = value;
    } else if (name == "--answer-file") {
      const size_t eq = value.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == value.size()) {
        error = name + ": not CLASS=FILE: " + value;
        return false;
      }
      o.answer_files[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (name == "--account" || name == "--account-disabled") {
      const size_t colon = value.find(':');
      if (colon == 0 || colon == std::string::npos) {
        error = name + ": not LOGIN:PASSWORD: " + value;
        return false;
      }
      o.accounts.push_back({DecodeSeedText(value.substr(0, colon)),
                            DecodeSeedText(value.substr(colon + 1)), name == "--account-disabled"});
    } else if (name == "--project") {
      const size_t first = value.find(':');
      const size_t second = first == std::string::npos ? first : value.find(':', first + 1);
      ProjectSeed seed;
      if (first != std::string::npos) {
        seed.login = value.substr(0, first);
        seed.name =
            value.substr(first + 1, second == std::string::npos ? second : second - first - 1);
        if (second != std::string::npos) seed.version = value.substr(second + 1);
      }
      if (seed.login.empty() || seed.name.empty() || seed.version.empty()) {
        error = name + ": not LOGIN:NAME[:VERSION]: " + value;
        return false;
      }
      seed.login = DecodeSeedText(seed.login);
      seed.name = DecodeSeedText(seed.name);
      seed.version = DecodeSeedText(seed.version);
      o.projects.push_back(seed);
    } else if (name == "--project-open" || name == "--project-updates" || name == "--program") {
      const size_t eq = value.find('=');
      if (eq == 0 || eq == std::string::npos) {
        error = name + ": not NAME=VALUE: " + value;
        return false;
      }
      const std::string project = DecodeSeedText(value.substr(0, eq));
      const std::string rest = value.substr(eq + 1);
      if (name == "--project-open") {
        o.project_open_to.emplace_back(project, DecodeSeedText(rest));
      } else if (name == "--project-updates") {
        int n = 0;
        if (!ReadInt(rest, n) || n < 0) {
          error = name + ": not a count: " + value;
          return false;
        }
        o.project_updates.emplace_back(project, n);
      } else {
        ProgramSeed program{project, "", false, false};
        size_t colon = rest.find(':');
        program.name = DecodeSeedText(rest.substr(0, colon));
        while (colon != std::string::npos) {
          const size_t next = rest.find(':', colon + 1);
          const std::string flag =
              rest.substr(colon + 1, next == std::string::npos ? next : next - colon - 1);
          if (flag == "today") {
            program.today = true;
          } else if (flag == "online") {
            program.online = true;
          } else {
            error = name + ": not NAME=PRG[:today][:online]: " + value;
            return false;
          }
          colon = next;
        }
        if (program.name.empty()) {
          error = name + ": not NAME=PRG[:today][:online]: " + value;
          return false;
        }
        o.programs.push_back(program);
      }
    } else if (name == "--project-modules") {
      const size_t eq = value.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == value.size()) {
        error = name + ": not NAME=DIR: " + value;
        return false;
      }
      o.project_modules.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (name == "--on" || name == "--on-text") {
      const bool by_class = name == "--on";
      // A text may hold '='; a mode never does.
      const size_t eq = by_class ? value.find('=') : value.rfind('=');
      // Only a class's request may be singled out by its place.
      const size_t at =
          by_class && eq != std::string::npos ? value.find('@', eq) : std::string::npos;
      const std::string cls = value.substr(0, eq);
      Scenario scenario;
      int nth = 0;
      if (eq == std::string::npos || eq == 0 ||
          !ReadScenario(value.substr(eq + 1, at == std::string::npos ? at : at - eq - 1),
                        scenario) ||
          (at != std::string::npos && (!ReadInt(value.substr(at + 1), nth) || nth < 1))) {
        error =
            name + (by_class ? ": not CLASS=MODE or CLASS=MODE@N: " : ": not TEXT=MODE: ") + value;
        return false;
      }
      if (IsFragmentFault(scenario.mode) && cls != md::class_of<qzDownloadFrag>().name) {
        error = name + ": a fragment fault is for qzDownloadFrag only: " + value;
        return false;
      }
      // kvl requests are the classes named "kv...".
      if (IsHttpFault(scenario.mode) && by_class && cls.rfind("kv", 0) == 0) {
        error = name + ": a fault of the HTTP form is for requests in the envelope: " + value;
        return false;
      }
      if (scenario.mode == Scenario::kLate && (!by_class || !IsStatsRequest(cls))) {
        error = name + ": late is for the statistics requests only: " + value;
        return false;
      }
      if (nth && cls == "*") {
        error = name + ": @N needs a class: " + value;
        return false;
      }
      if (nth) {
        o.nth_scenarios[{cls, nth}] = scenario;
      } else if (by_class) {
        o.scenarios[cls] = scenario;
      } else {
        o.text_scenarios.emplace_back(value.substr(0, eq), scenario);
      }
    } else {
      error = name + ": unknown switch";
      return false;
    }
  }
  for (int port : {o.kvl_port, o.http_port}) {
    if (port < 0 || port > 65535) {
      error = "port outside 0..65535: " + std::to_string(port);
      return false;
    }
  }
  if (o.publish_dir.empty() && !publish_switches.empty()) {
    error = *publish_switches.begin() + ": needs --publish DIR";
    return false;
  }
  if (std::find(args.begin(), args.end(), "--submit-fis") != args.end()) {
    o.submit_fis = submit_fis;
  }
  // Values the description's enums have no item for are refused: a
  // description with another value is served with --description.
  const struct {
    const char *name;
    int value;
    int low;
    int high;
  } ranges[] = {{"--download-mode", o.download_mode, DL_FILE_IN_URL, DL_FRAG_QUEUE},
                {"--terminate-type", o.terminate_type, TERMINATE_NONE, TERMINATE_ALL_BY_NAME},
                {"--backup-type", o.backup_type, BACKUP_NONE, BACKUP_ZIP},
                {"--max-wait-close", o.max_wait_close, 0, INT_MAX},
                {"--pause-after-terminate", o.pause_after_terminate, 0, INT_MAX},
                {"--introduce-ret", o.introduce_ret, QZE_ITR_OK, QZE_ITR_ASSIGN}};
  for (const auto &r : ranges) {
    if (r.value < r.low || r.value > r.high) {
      error = std::string(r.name) + ": outside " + std::to_string(r.low) + ".." +
              std::to_string(r.high) + ": " + std::to_string(r.value);
      return false;
    }
  }
  // Texts the records would cut are refused rather than sent cut.
  const struct {
    const char *name;
    const std::string &value;
    size_t width;
  } widths[] = {{"--publish-project", o.publish_project, sizeof rscProject::project},
                {"--publish-version", o.publish_version, sizeof rscProject::version},
                {"--backup-dir", o.backup_dir, sizeof rscProject::backup_dir},
                {"--updater-md5", o.updater_md5, sizeof kvTovixConnectResp::md5_update_exe},
                {"--tovix-md5", o.tovix_md5, sizeof kvTovixConnectResp::md5_tovix_dll}};
  for (const auto &w : widths) {
    if (w.value.size() >= w.width) {
      error = std::string(w.name) + ": longer than " + std::to_string(w.width - 1) + " bytes";
      return false;
    }
  }
  const auto too_long = [&error](const char *name, const std::string &value, size_t width) {
    if (value.size() < width) return false;
    error =
        std::string(name) + ": " + value + ": longer than " + std::to_string(width - 1) + " bytes";
    return true;
  };
  for (const AccountSeed &a : o.accounts) {
    if (too_long("--account", a.login, sizeof tb_qz_user::login) ||
        too_long("--account", a.password, sizeof tb_qz_user::password)) {
      return false;
    }
  }
  for (const ProjectSeed &p : o.projects) {
    if (too_long("--project", p.login, sizeof tb_qz_user::login) ||
        too_long("--project", p.name, sizeof tb_qz_project::project) ||
        too_long("--project", p.version, sizeof tb_qz_project::version)) {
      return false;
    }
  }
  const auto seeded = [&o, &error](const char *name, const std::string &project) {
    if (std::any_of(o.projects.begin(), o.projects.end(),
                    [&project](const ProjectSeed &p) { return p.name == project; })) {
      return true;
    }
    error = std::string(name) + " " + project + ": no --project of that name";
    return false;
  };
  for (const auto &seed : o.project_modules) {
    if (!seeded("--project-modules", seed.first)) return false;
  }
  for (const auto &seed : o.project_open_to) {
    if (!seeded("--project-open", seed.first)) return false;
  }
  for (const auto &seed : o.project_updates) {
    if (!seeded("--project-updates", seed.first)) return false;
  }
  for (const ProgramSeed &program : o.programs) {
    if (!seeded("--program", program.project) ||
        too_long("--program", program.name, sizeof tb_qz_prg_acc::name)) {
      return false;
    }
  }
  return true;
}

int Run(const Options &options) {
  // Blocked before the root starts any thread, so that no thread takes the
  // signal's default action: it is read from the signal descriptor instead.
  if (pthread_sigmask(SIG_BLOCK, &ServerSignals(), nullptr) != 0) return 1;
  Server server(options);
  if (!server.Setup()) {
    fprintf(stderr, "tvx-devserver: set-up failed\n");
    return 1;
  }
  return server.Serve();
}

}  // namespace devserver
