#include "devserver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <sstream>

#include "common/easy_sqlite.h"
#include "common/guid_md5_base64.h"
#include "common/md_text.h"
#include "datamodel/packages.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "md_packages/devserver_rec.h"
#include "md_packages/qz_protocol.h"
#include "platform/clock.h"
#include "strova/metadata.h"
#include "strova_root.h"

namespace devserver {
namespace {

constexpr char kTable[] = "tb_recv_line";
constexpr char kPreface[] = "kvl protocol";
// A peer that sends this much without an LF is dropped: more than the
// longest record the service library queues, with its session fields.
constexpr size_t kLineMax = 20u << 20;
// The answer of the garbage scenario: no entry names a class.
constexpr char kGarbage[] = "this line is no record\r\n";

bool ReadInt(const std::string &text, int &out) {
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end || errno || value < INT_MIN || value > INT_MAX) return false;
  out = static_cast<int>(value);
  return true;
}

// "accept", "forbid[:code]", "stop", "redirect", "garbage", "error[:code]",
// "silence", "close".
bool ReadScenario(const std::string &text, Scenario &out) {
  static const std::map<std::string, Scenario::Mode> kModes = {
      {"accept", Scenario::kAccept},   {"forbid", Scenario::kForbid},
      {"stop", Scenario::kStop},       {"redirect", Scenario::kRedirect},
      {"garbage", Scenario::kGarbage}, {"error", Scenario::kError},
      {"silence", Scenario::kSilence}, {"close", Scenario::kClose}};
  const size_t colon = text.find(':');
  const auto mode = kModes.find(text.substr(0, colon));
  if (mode == kModes.end()) return false;
  out.mode = mode->second;
  out.code = 1;
  if (colon == std::string::npos) return true;
  if (out.mode != Scenario::kForbid && out.mode != Scenario::kError) return false;
  return ReadInt(text.substr(colon + 1), out.code) && out.code != 0;
}

template <size_t N>
void CopyText(char (&field)[N], const std::string &text) {
  snprintf(field, N, "%s", text.c_str());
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
std::string ServedPath(const std::string &dir, std::string target) {
  target = target.substr(0, target.find('?'));
  if (target.size() < 2 || target[0] != '/') return "";
  std::stringstream parts(target.substr(1));
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty() || part == "." || part == "..") return "";
  }
  if (target.back() == '/') return "";
  return dir + target;
}

const sigset_t &StopSignals() {
  static const sigset_t signals = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
  }();
  return signals;
}

struct Conn {
  int fd = -1;
  int number = 0;
  bool http = false;
  bool preface_seen = false;
  bool silent = false;
  std::string in;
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
  using AnswerFn = std::function<std::string(const qzErr &)>;

  template <class R>
  std::string Line(const R &record) {
    CEasyKvl writer(xml_.get());
    const char *text = writer.Encode({&md::class_of<R>(), const_cast<R *>(&record)});
    return std::string(text ? text : "") + "\r\n";
  }
  template <class Resp>
  void AddErrAnswer(const char *request) {
    answers_[request] = [this](const qzErr &err) {
      Resp resp{};
      resp.err = err;
      return Line(resp);
    };
  }

  kvTovixConnectResp ConnectAnswer(const qzErr &err);
  void Accept(int listen_fd, bool http);
  // Reads what the connection has; false when it is to be closed.
  bool Read(Conn &conn);
  bool OnKvlLine(Conn &conn, const std::string &line);
  bool OnHttpRequest(Conn &conn);
  std::string ClassOf(const std::string &line);
  void Record(int conn, const char *cls, const std::string &line);

  const Options &options_;
  CStrovaRoot root_;
  std::unique_ptr<IEasyXML> xml_;
  CEasySqlite store_{&root_};
  std::map<std::string, AnswerFn> answers_;
  GUID sid_{};
  int kvl_fd_ = -1;
  int http_fd_ = -1;
  int signal_fd_ = -1;
  int kvl_port_ = 0;
  int http_port_ = 0;
  int32_t next_id_ = 1;
  int conn_count_ = 0;
  std::list<Conn> conns_;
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
  // the mode cannot be had, the default journal serves as before.
  store_.Exec("PRAGMA journal_mode = WAL;");
  const md::md_class *cls = &md::class_of<DevRecvLine>();
  if (!store_.IsTableExist(kTable) && !store_.CreateTable(kTable, cls, md::find_fld(cls, "id"))) {
    fprintf(stderr, "tvx-devserver: %s\n", store_.GetLastError());
    return false;
  }
  // Ids go on after the rows of earlier runs.
  const int rows = store_.Count(kTable);
  if (rows < 0) return false;
  next_id_ = rows + 1;

  kvl_port_ = options_.kvl_port;
  http_port_ = options_.http_port;
  if ((signal_fd_ = signalfd(-1, &StopSignals(), SFD_CLOEXEC)) < 0 ||
      (kvl_fd_ = Listen(kvl_port_)) < 0 || (http_fd_ = Listen(http_port_)) < 0) {
    perror("tvx-devserver");
    return false;
  }

  sid_ = CEasyGuidText::Parse((options_.sid.empty() ? CreateGuidText() : options_.sid).c_str());
  answers_["kvTovixConnect"] = [this](const qzErr &err) { return Line(ConnectAnswer(err)); };
  answers_["kvPing"] = [this](const qzErr &err) {
    kvPingResp resp{};
    resp.srv_time = static_cast<int32_t>(time(nullptr));
    resp.err = err;
    return Line(resp);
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
  if (!o.updater_file.empty()) {
    resp.url_file_update_exe =
        "http://127.0.0.1:" + std::to_string(http_port_) + "/" + o.updater_file;
    // Hashed per answer, so a test may replace the file between connections.
    char md5[CEasyMD5::kTextSize] = {};
    if (o.updater_md5.empty()) CEasyMD5::HashFile(o.files_dir + "/" + o.updater_file, md5);
    CopyText(resp.md5_update_exe, o.updater_md5.empty() ? std::string(md5) : o.updater_md5);
  } else {
    CopyText(resp.md5_update_exe, o.updater_md5);
  }
  if (o.wrong_md5) {
    if (!resp.md5_update_exe[0]) CopyText(resp.md5_update_exe, std::string(32, '0'));
    resp.md5_update_exe[0] = resp.md5_update_exe[0] == '0' ? '1' : '0';
  }
  resp.path_rlt_update_exe = o.updater_path;
  resp.b_keep_online = true;
  resp.ping_period_sec = o.ping_period_sec;
  resp.sleep_sec_conn = o.sleep_sec_conn;
  resp.retry_delay_sec = o.retry_delay_sec;
  resp.ipc_timeout_sec = o.ipc_timeout_sec;
  resp.err = err;
  return resp;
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
    if (fds[0].revents) return 0;
    if (fds[1].revents) Accept(kvl_fd_, false);
    if (fds[2].revents) Accept(http_fd_, true);
    size_t i = 3;
    for (auto it = conns_.begin(); it != conns_.end() && i < fds.size(); ++i) {
      if (it->fd == fds[i].fd && fds[i].revents && !Read(*it)) {
        close(it->fd);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Server::Accept(int listen_fd, bool http) {
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  Conn conn;
  conn.fd = fd;
  conn.number = ++conn_count_;
  conn.http = http;
  conns_.push_back(std::move(conn));
}

bool Server::Read(Conn &conn) {
  char buf[65536];
  const ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  conn.in.append(buf, static_cast<size_t>(n));
  if (conn.http) {
    if (conn.in.find("\r\n\r\n") != std::string::npos ||
        conn.in.find("\n\n") != std::string::npos) {
      OnHttpRequest(conn);
      return false;
    }
    return conn.in.size() <= kLineMax;
  }
  size_t begin = 0;
  for (size_t end; (end = conn.in.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::string line = conn.in.substr(begin, end - begin);
    std::erase(line, '\r');
    if (!OnKvlLine(conn, line)) return false;
  }
  conn.in.erase(0, begin);
  return conn.in.size() <= kLineMax;
}

std::string Server::ClassOf(const std::string &line) {
  std::string text = line;  // decoded in place
  CEasyKvl reader(xml_.get());
  md::md_object record;
  md::md_object_guard release(&record);
  reader.Decode(&record, &root_, text.data(), static_cast<int>(text.size()));
  return record.cls ? record.cls->name : "?";
}

bool Server::OnKvlLine(Conn &conn, const std::string &line) {
  if (!conn.preface_seen) {
    // Anything but the preface first ends the connection.
    conn.preface_seen = line == kPreface;
    Record(conn.number, conn.preface_seen ? "preface" : "?", line);
    return conn.preface_seen;
  }
  const std::string cls = ClassOf(line);
  Record(conn.number, cls.c_str(), line);
  if (conn.silent) return true;

  Scenario s;
  const auto by_text = std::find_if(
      options_.text_scenarios.begin(), options_.text_scenarios.end(),
      [&line](const auto &entry) { return line.find(entry.first) != std::string::npos; });
  if (by_text != options_.text_scenarios.end()) {
    s = by_text->second;
  } else {
    auto scenario = options_.scenarios.find(cls);
    if (scenario == options_.scenarios.end()) scenario = options_.scenarios.find("*");
    if (scenario != options_.scenarios.end()) s = scenario->second;
  }
  qzErr err{};
  std::string answer;
  switch (s.mode) {
    case Scenario::kClose:
      return false;
    case Scenario::kSilence:
      conn.silent = true;
      return true;
    case Scenario::kGarbage:
      answer = kGarbage;
      break;
    case Scenario::kRedirect: {
      kvRedirect redirect{};
      CopyText(redirect.redirect_prot, "kvl");
      redirect.redirect_addr = "127.0.0.1:" + std::to_string(kvl_port_);
      answer = Line(redirect);
      break;
    }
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
      break;
  }
  if (answer.empty()) {
    const auto make = answers_.find(cls);
    if (make != answers_.end()) {
      answer = make->second(err);
    } else {
      // No request this server knows: the error block alone.
      err.code = err.code ? err.code : -1;
      err.description = "no answer for this request";
      answer = Line(err);
    }
  }
  return SendAll(conn.fd, answer);
}

bool Server::OnHttpRequest(Conn &conn) {
  const std::string line = conn.in.substr(0, conn.in.find_first_of("\r\n"));
  Record(conn.number, "http", line);
  std::istringstream words(line);
  std::string method, target;
  words >> method >> target;
  const std::string path = method == "GET" ? ServedPath(options_.files_dir, target) : "";
  struct stat st {};
  std::ifstream file;
  if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    file.open(path, std::ios::binary);
  }
  if (!file.is_open()) {
    return SendAll(conn.fd,
                   "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  const std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return SendAll(conn.fd,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 "Content-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

void Server::Record(int conn, const char *cls, const std::string &line) {
  printf("recv %d %s %s\n", conn, cls, line.c_str());
  fflush(stdout);
  DevRecvLine row{};
  row.id = next_id_++;
  row.conn = conn;
  CopyText(row.cls, cls);
  row.line = line;
  if (store_.Insert(kTable, &md::class_of<DevRecvLine>(), &row, 1) != 1) {
    fprintf(stderr, "tvx-devserver: recording failed: %s\n", store_.GetLastError());
  }
}

}  // namespace

const char *Usage() {
  return "usage: tvx-devserver [switches]\n"
         "  --port N            kvl port (0: any free one)\n"
         "  --http-port N       HTTP port (0: any free one)\n"
         "  --db PATH           SQLite file of the received lines (devserver.db)\n"
         "  --files DIR         folder served by HTTP GET (.)\n"
         "  --sid GUID          session id of the connect answer (new per run)\n"
         "  --login-id N  --prj-id N  --prg-id N  --life-cycle N\n"
         "  --allow-mode N      allow_mode bits\n"
         "  --ping-period N  --sleep-conn N  --retry-delay N  --sec-alive N\n"
         "  --ipc-name TEXT  --ipc-size N  --ipc-timeout N\n"
         "  --updater-path REL  path_rlt_update_exe\n"
         "  --updater-file NAME a file of --files named as the updater (URL, MD5)\n"
         "  --updater-md5 TEXT  the MD5 sent for it\n"
         "  --wrong-md5         send an MD5 that does not match\n"
         "  --on CLASS=MODE     scenario of a request class (CLASS * for all others);\n"
         "                      MODE accept, forbid[:code], stop, redirect, garbage,\n"
         "                      error[:code], silence, close\n"
         "  --on-text TEXT=MODE scenario of every request line holding TEXT, before\n"
         "                      the class scenarios\n";
}

bool ParseOptions(const std::vector<std::string> &args, Options &o, std::string &error) {
  const std::map<std::string, int *> numbers = {{"--port", &o.kvl_port},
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
                                                {"--ipc-timeout", &o.ipc_timeout_sec}};
  const std::map<std::string, std::string *> texts = {{"--db", &o.db_path},
                                                      {"--files", &o.files_dir},
                                                      {"--sid", &o.sid},
                                                      {"--ipc-name", &o.ipc_name},
                                                      {"--updater-path", &o.updater_path},
                                                      {"--updater-file", &o.updater_file},
                                                      {"--updater-md5", &o.updater_md5}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &name = args[i];
    if (name == "--wrong-md5") {
      o.wrong_md5 = true;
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
    } else if (name == "--on" || name == "--on-text") {
      const bool by_class = name == "--on";
      // A text may hold '='; a mode never does.
      const size_t eq = by_class ? value.find('=') : value.rfind('=');
      Scenario scenario;
      if (eq == std::string::npos || eq == 0 || !ReadScenario(value.substr(eq + 1), scenario)) {
        error = name + (by_class ? ": not CLASS=MODE: " : ": not TEXT=MODE: ") + value;
        return false;
      }
      if (by_class) {
        o.scenarios[value.substr(0, eq)] = scenario;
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
  return true;
}

int Run(const Options &options) {
  // Blocked before the root starts any thread, so that no thread takes the
  // signal's default action: it is read from the signal descriptor instead.
  if (pthread_sigmask(SIG_BLOCK, &StopSignals(), nullptr) != 0) return 1;
  Server server(options);
  if (!server.Setup()) {
    fprintf(stderr, "tvx-devserver: set-up failed\n");
    return 1;
  }
  return server.Serve();
}

}  // namespace devserver
