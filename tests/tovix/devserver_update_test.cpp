// The stand-in server's update roads as a real process: the connect answer's
// library and fragment fields, the version check over kvl, the published
// folder's description and files by GET, and requests in the XML envelope by
// POST. The client side is written here by hand (raw sockets, the project's
// HTTP client and readers), so that server and client cannot agree on a
// wrong form.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/easy_http.h"
#include "common/easy_sqlite.h"
#include "common/guid_md5_base64.h"
#include "common/md_object.h"
#include "devserver_process.h"
#include "devserver_recording.h"
#include "easy_config.h"
#include "easy_kvl.h"
#include "md_packages/devserver_rec.h"
#include "service_imp_test_util.h"
#include "temp_dir.h"
#include "tovix.h"

namespace devserver_update_test {
namespace {

using namespace std::chrono_literals;
using servicetest::Root;
using testsupport::DevServer;

// Fragment size in bytes that the range tests are built around: two fragments span 262144 bytes,
// and the redirect targets spell these numbers out as from=131072&to=262144.
constexpr int kFragment = 131072;
// The largest envelope body the server takes.
constexpr size_t kMaxBody = size_t{64} << 20;

// Creates the parent folders first, so nested paths such as "sub dir/b #1.bin" can be written in
// one call. An empty bytes string still creates the file, which is how the zero-size module
// "empty" is made.
void WriteFile(const std::string &path, const std::string &bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Seeded, so each seed yields the same bytes on every run. Each 32-bit engine output is cut to its
// low byte by the char cast. The seeds 1 to 4 used below give each test file its own content.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes) c = static_cast<char>(engine());
  return bytes;
}

// The hash comes back as text and is compared as a string with the md5 fields of the answers. A
// null result turns into an empty string, which then matches no 32-character hash.
std::string Md5(const std::string &bytes) {
  CEasyMD5 md5;
  const char *text = md5.Hash(bytes.data(), static_cast<int64_t>(bytes.size()));
  return text ? text : "";
}

// A TCP client of the server written by hand.
class Peer {
 public:
  // If the socket or the connect to the loopback port fails, fd_ stays -1. Every later Send,
  // ReadToEnd or ReadLine then fails instead of throwing, so a test sees false or an empty answer.
  explicit Peer(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  // Loops because send may write only part of the buffer. MSG_NOSIGNAL makes a write to a
  // connection the server already closed return an error, rather than raising SIGPIPE in the test
  // process. An invalid socket returns false at once.
  bool Send(const std::string &bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }

  // Reads until the server closes (true) or the limit passes (false).
  bool ReadToEnd(std::string &out, std::chrono::milliseconds limit = 10s) {
    // The deadline is fixed once, and each poll waits only for the time left. A recv of 0 (orderly
    // close) gives true, a recv error or a timeout gives false. Bytes read before a timeout stay
    // appended in out.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd fd{fd_, POLLIN, 0};
      if (fd_ < 0 || left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return n == 0;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // The next line without its CR LF; empty when the server closed or sent
  // nothing within the limit.
  std::string ReadLine(std::chrono::milliseconds limit = 10s) {
    // Reads one byte per recv so that it never takes bytes of a following line. Two answers sent
    // back to back on one connection can then be read line by line. A line made only of CR LF also
    // comes back empty.
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (line.empty() || line.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd fd{fd_, POLLIN, 0};
      char c = 0;
      if (fd_ < 0 || left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0 ||
          recv(fd_, &c, 1, 0) != 1) {
        return "";
      }
      line += c;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // Something (bytes or the end) is waiting to be read now.
  bool Readable() const {
    // A zero timeout means no waiting. A false result only shows that the server sent nothing, so
    // callers first wait for another request to be answered, which gives the server time to have
    // written anything it meant to.
    pollfd fd{fd_, POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
};

// An HTTP answer read to the connection's end. framed: the head ends with a
// blank line and names a Content-Length that the bytes after it equal.
struct Reply {
  // Also true when the server closed without sending a byte; the close scenarios expect complete
  // with status 0.
  bool complete = false;  // the server closed the connection
  bool framed = false;
  // Stays 0 when no head was found or its first line does not start with "HTTP/1.1 ".
  int status = 0;
  // Includes the CR LF of the last header line, so every header, the first included, can be found
  // by searching for "\r\nName: ".
  std::string head;
  std::string body;
};

// One request per fresh connection, read until the server closes, so it depends on the server
// closing after each answer. Example: "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" gives
// status 200, head up to "5\r\n", body "hello", and framed true.
Reply Exchange(int port, const std::string &request) {
  Reply reply;
  Peer peer(port);
  std::string raw;
  if (!peer.Send(request)) return reply;
  reply.complete = peer.ReadToEnd(raw);
  const size_t end = raw.find("\r\n\r\n");
  // Without a blank line there is no head. The reply keeps status 0 and an empty body, which is
  // what a closed, unanswered connection produces.
  if (end == std::string::npos) return reply;
  reply.head = raw.substr(0, end + 2);
  reply.body = raw.substr(end + 4);
  sscanf(reply.head.c_str(), "HTTP/1.1 %d", &reply.status);
  unsigned long long length = 0;
  const size_t at = reply.head.find("\r\nContent-Length: ");
  // The search starts at the CR LF before the header, and the sscanf parses from that point, so
  // the match must be a whole header name.
  reply.framed = at != std::string::npos &&
                 sscanf(reply.head.c_str() + at, "\r\nContent-Length: %llu", &length) == 1 &&
                 length == reply.body.size();
  return reply;
}

// The Content-Length comes from the body's own size. extra_head is placed before the blank line,
// which lets a test add a second Content-Length or a Content-Encoding header.
std::string Post(const std::string &body, const std::string &extra_head = "") {
  return "POST /frag HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra_head + "\r\n" + body;
}

template <class R>
std::string XmlOf(const R &record) {
  const std::unique_ptr<IEasyXML> xml = servicetest::NewXml();
  int len = 0;
  char *text = xml->ToText(&md::class_of<R>(), &record, false, &len);
  std::string out(text ? text : "", text ? static_cast<size_t>(len) : 0);
  if (text) xml->FreeText(text);
  return out;
}

std::string Envelope(const std::string &command, const std::string &xml) {
  // The head line is kvl text naming the command, content type and charset, followed by CR LF and
  // then the XML. Answers use the same form with "response" in place of "command".
  return "command = \"" + command + "\" content = \"xml\" charset = \"utf-8\"\r\n" + xml;
}

qzDownloadFrag Frag(int mod_id, int from, int to, ModType type = MOD_OF_CLIENT) {
  // Zero-initialised, so fields not set here are zero. The range is read as [pos_from, pos_to):
  // Frag(2, 7, 7) asks for no bytes.
  qzDownloadFrag frag{};
  frag.mod_type = type;
  frag.mod_id = mod_id;
  frag.pos_from = from;
  frag.pos_to = to;
  return frag;
}

// An envelope answer unwrapped: the head line's keys, the record by its root
// element.
struct Unwrapped {
  bool has_head = false;  // a CR LF ended head line with "response" and "content"
  std::string response;   // its "response" value
  // Owns the decoded object; the destructor releases it, and copying is deleted so that release
  // happens once.
  md::md_object record;
  Unwrapped() = default;
  ~Unwrapped() { record.Release(); }
  Unwrapped(const Unwrapped &) = delete;
  Unwrapped &operator=(const Unwrapped &) = delete;
};

void Unwrap(const std::string &body, Unwrapped &out) {
  // Splits at the first CR LF. A body with none, or whose first line is not kvl, leaves has_head
  // false and record empty.
  const size_t crlf = body.find("\r\n");
  if (crlf == std::string::npos) return;
  std::string head = body.substr(0, crlf);
  CEasyKvl reader;
  if (!reader.Parse(head.data(), static_cast<int>(head.size()))) return;
  const char *response = reader.GetValue("response");
  // Needs both keys to be present; the content value itself is not checked.
  out.has_head = response && reader.GetValue("content");
  out.response = response ? response : "";
  const std::unique_ptr<IEasyXML> xml = servicetest::NewXml();
  EasyXMLResult result{};
  const std::string rest = body.substr(crlf + 2);
  // The record is set only when the XML both loads and yields a result. Otherwise record.cls keeps
  // its default, and the tests' ASSERT on the class stops before the object is read.
  if (xml->LoadText(rest.data(), static_cast<int>(rest.size())) && xml->TakeResult(&result)) {
    out.record = {result.md_class, result.record};
  }
}

class DevServerUpdateTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    // The description tests load rscProject against Root(), so without it nothing further can run.
    ASSERT_NE(Root(), nullptr);
    // Orphaned descendants of this test process are reparented to it rather than to init, so
    // processes started for the server remain children of this process.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // One kvl request on a fresh connection; the answer line ("" for none).
  template <class R>
  static std::string AskKvl(const DevServer &server, const R &request) {
    // Each call opens a new connection. The server numbers connections in its "recv N" lines
    // across kvl and HTTP alike, so the tests count these calls when they predict N.
    Peer peer(server.kvl_port);
    if (!peer.Send("kvl protocol\r\n" + servicetest::KvlText(request) + "\r\n")) return "";
    return peer.ReadLine();
  }

  static kvUdpGetLastVer LastVerRequest() {
    kvUdpGetLastVer request{};
    // snprintf cuts each value to its fixed field and terminates it. These four values reappear in
    // the server's printed "recv 1 kvUdpGetLastVer" line.
    snprintf(request.project, sizeof request.project, "%s", "demo");
    snprintf(request.login, sizeof request.login, "%s", "alice");
    snprintf(request.local_ver, sizeof request.local_ver, "%s", "1.0");
    snprintf(request.prg_iden, sizeof request.prg_iden, "%s", "box-1");
    return request;
  }

  // The server printed a line starting with prefix (after those read before).
  static bool Printed(DevServer &server, const std::string &prefix) {
    // LinesUntil consumes the printed lines up to the match. Checks must therefore come in the
    // order the server prints. A missing line returns lines whose last does not start with the
    // prefix, which gives false.
    const std::vector<std::string> lines = server.LinesUntil(prefix);
    return !lines.empty() && lines.back().rfind(prefix, 0) == 0;
  }

  static std::string Base(const DevServer &server) {
    return "http://127.0.0.1:" + std::to_string(server.http_port);
  }

  // The published description as the updater fetches it.
  static bool FetchDescription(const DevServer &server, rscProject &out) {
    CEasyHttp http(nullptr);
    std::vector<char> body;
    // Fetched with the project's HTTP client and read with CEasyConfig under the root element name
    // rscProject, the same path used for the description in the version check test.
    if (!http.Get((Base(server) + "/_publish/rscProject.xml").c_str(), body)) return false;
    const std::unique_ptr<IEasyXML> xml = servicetest::NewXml();
    CEasyConfig<rscProject> description("rscProject", xml.get(), Root());
    if (!description.LoadText(body.data(), static_cast<int>(body.size()))) return false;
    out = description.GetRecord();
    return true;
  }

  static Reply Get(const DevServer &server, const std::string &target) {
    // target is the path with any query, for example a module URL with the base cut off; the
    // server's reply is read whole through Exchange.
    return Exchange(server.http_port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
};

TEST_F(DevServerUpdateTest, ConnectAnswerNamesTheLibraryAndTheFragmentAddress) {
  const std::string library = RandomBytes(5000, 1);
  WriteFile("files/libtovix.so", library);
  // 32 characters, the length of an MD5 hex text, so the switch is taken. The bad-switch test
  // shows that 48 characters are refused.
  const std::string given = "0123456789ABCDEF0123456789ABCDEF";
  struct Row {
    const char *name;
    std::vector<std::string> args;
    bool url;     // url_file_tovix_dll names the file
    bool hashed;  // md5_tovix_dll is the file's; else the given text
  } rows[] = {
      {"file", {"--tovix-file", "libtovix.so"}, true, true},
      {"text", {"--tovix-md5", given}, false, false},
      {"file and text", {"--tovix-file", "libtovix.so", "--tovix-md5", given}, true, false},
  };
  // Each row starts its own server, so the connect request is always connection 1 and every row
  // sees the same switches plus its own.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {
        "--db",         "connect.db", "--files",        "files", "--tovix-path", "lib/libtovix.so",
        "--tovix-hist", "AAAA;BBBB",  "--updater-hist", "CCCC"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    DevServer server;
    ASSERT_TRUE(server.Start(args));
    kvTovixConnect connect{};
    snprintf(connect.login, sizeof connect.login, "%s", "alice");
    kvTovixConnectResp resp{};
    ASSERT_TRUE(servicetest::FromKvl(AskKvl(server, connect), &resp));
    EXPECT_EQ(resp.err.code, 0);
    // The fragment address is the HTTP base followed by "/frag" in all three rows, whatever the
    // library switches.
    EXPECT_EQ(resp.url_download_frag, Base(server) + "/frag");
    EXPECT_EQ(resp.url_file_tovix_dll, row.url ? Base(server) + "/libtovix.so" : "");
    // When both switches are given, the given text wins over the file's hash, as the third row
    // shows.
    EXPECT_EQ(std::string(resp.md5_tovix_dll), row.hashed ? Md5(library) : given);
    EXPECT_EQ(resp.path_rlt_tovix_dll, "lib/libtovix.so");
    EXPECT_EQ(resp.hist_md5_tovix_dll, "AAAA;BBBB");
    EXPECT_EQ(resp.hist_md5_update_exe, "CCCC");
    // A download URL is given only when a file is named, and it serves that file's bytes from the
    // --files folder.
    if (row.url) {
      CEasyHttp http(nullptr);
      std::vector<char> got;
      ASSERT_TRUE(http.Get(resp.url_file_tovix_dll.c_str(), got));
      EXPECT_EQ(std::string(got.begin(), got.end()), library);
    }
    EXPECT_EQ(server.Stop(), 0);
  }
}

// The published folder as the updater reads it: the version check names the
// description, which GETs as an rscProject whose modules GET as the files.
TEST_F(DevServerUpdateTest, VersionCheckNamesADescriptionOfThePublishedFolder) {
  struct File {
    std::string rel;
    std::string bytes;
    bool close_mark;
  };
  // Listed in the description in this order, mod_id 1, 2, ...
  const std::vector<File> files = {{"a.txt", "first file\n", false},
                                   {"empty", "", false},
                                   {"sub dir/b #1.bin", RandomBytes(3 * kFragment + 17, 2), true},
                                   {"sub dir/c.txt", "third\n", false},
                                   {"z.dat", RandomBytes(kFragment, 3), true}};
  for (const File &file : files) WriteFile("pub/" + file.rel, file.bytes);
  // A folder with no files adds no module, so the description still lists exactly these five.
  ASSERT_EQ(mkdir("pub/no files here", 0755), 0);

  DevServer server;
  // The features text holds '<', '&', quotes and a newline, so the XML writer must escape each and
  // the reader must restore them exactly. Close marks are given in a different order from the file
  // list.
  ASSERT_TRUE(server.Start({"--publish", "pub", "--publish-project", "shop", "--publish-version",
                            "3.1", "--publish-features", "Faster <search> & \"tags\"\nSafer.",
                            "--publish-md5-local", "--publish-close", "z.dat", "--publish-close",
                            "sub dir/b #1.bin"}));
  kvUdpGetLastVerResp resp{};
  ASSERT_TRUE(servicetest::FromKvl(AskKvl(server, LastVerRequest()), &resp));
  EXPECT_EQ(resp.err.code, 0);
  EXPECT_EQ(resp.url_rsc_prj_xml, Base(server) + "/_publish/rscProject.xml");
  // The kvl request is the run's first connection, and the printout lists the request's fields in
  // kvl form.
  EXPECT_TRUE(Printed(server,
                      "recv 1 kvUdpGetLastVer class=kvUdpGetLastVer, project=demo, "
                      "login=alice, local_ver=1.0, prg_iden=box-1"));

  CEasyHttp http(nullptr);
  std::vector<char> body;
  ASSERT_TRUE(http.Get(resp.url_rsc_prj_xml.c_str(), body));
  EXPECT_EQ(http.GetResponse().status, 200);
  // The HTTP fetch is connection 2, so kvl and HTTP connections share one count.
  EXPECT_TRUE(Printed(server, "recv 2 http GET /_publish/rscProject.xml HTTP/1.1"));
  const std::unique_ptr<IEasyXML> xml = servicetest::NewXml();
  CEasyConfig<rscProject> description("rscProject", xml.get(), Root());
  ASSERT_TRUE(description.LoadText(body.data(), static_cast<int>(body.size())));
  const rscProject &project = description.GetRecord();
  EXPECT_STREQ(project.project, "shop");
  EXPECT_STREQ(project.version, "3.1");
  EXPECT_EQ(project.feature_list, "Faster <search> & \"tags\"\nSafer.");
  EXPECT_TRUE(project.b_md5_local_file);
  ASSERT_EQ(project.vec_resouce.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const File &file = files[i];
    const rscModule &module = project.vec_resouce[i];
    SCOPED_TRACE(file.rel);
    EXPECT_EQ(module.mod_id, static_cast<int>(i + 1));
    EXPECT_STREQ(module.module, file.rel.c_str());
    EXPECT_EQ(module.path_in_target, file.rel);
    EXPECT_EQ(std::string(module.md5), Md5(file.bytes));
    EXPECT_EQ(module.file_size, static_cast<int>(file.bytes.size()));
    // Each module carries one of the two replace masks: close-replace for the files named by
    // --publish-close, direct-replace for the rest.
    EXPECT_EQ((module.mask & RSC_CLOSE_REPLACE) != 0, file.close_mark);
    EXPECT_EQ((module.mask & RSC_DIRECT_REPLACE) != 0, !file.close_mark);
    CEasyHttp get(nullptr);
    std::vector<char> got;
    ASSERT_TRUE(get.Get(module.url_module.c_str(), got));
    EXPECT_EQ(get.GetResponse().status, 200);
    EXPECT_EQ(std::string(got.begin(), got.end()), file.bytes);
  }
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(DevServerUpdateTest, PublishedDefaultsAndPathsThatNameNoModule) {
  WriteFile("pub/a b.txt", "x");
  // A file under --files at the path a published URL maps to. The rows below check that it is not
  // served from the published prefix.
  WriteFile("files/_publish/files/other", "from the files folder");
  DevServer server;
  ASSERT_TRUE(server.Start({"--publish", "pub", "--files", "files"}));
  CEasyHttp http(nullptr);
  std::vector<char> body;
  ASSERT_TRUE(http.Get((Base(server) + "/_publish/rscProject.xml").c_str(), body));
  const std::unique_ptr<IEasyXML> xml = servicetest::NewXml();
  CEasyConfig<rscProject> description("rscProject", xml.get(), Root());
  ASSERT_TRUE(description.LoadText(body.data(), static_cast<int>(body.size())));
  EXPECT_STREQ(description.GetRecord().project, "demo");
  // With only --publish given, the project name, the version and the md5-local flag take these
  // defaults.
  EXPECT_STREQ(description.GetRecord().version, "2.0");
  EXPECT_FALSE(description.GetRecord().b_md5_local_file);
  ASSERT_EQ(description.GetRecord().vec_resouce.size(), 1u);
  // The space in the file name is written as %20 in the module URL.
  EXPECT_EQ(description.GetRecord().vec_resouce[0].url_module,
            Base(server) + "/_publish/files/a%20b.txt");

  // Under the published prefix only published files are found, escapes
  // decoded; nothing there climbs out or reaches the --files folder.
  const struct {
    const char *target;
    int status;
  } rows[] = {{"/_publish/files/a%20b.txt", 200},   {"/_publish/files/a%20B.txt", 404},
              {"/_publish/files/a%2", 404},         {"/_publish/files/%2e%2e/pub/a%20b.txt", 404},
              {"/_publish/files/other", 404},       {"/_publish/files/", 404},
              {"/_publish/rscProject.xml?x=1", 200}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.target);
    const Reply reply = Exchange(server.http_port, std::string("GET ") + row.target +
                                                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(reply.complete);
    EXPECT_TRUE(reply.framed);
    EXPECT_EQ(reply.status, row.status);
  }
  EXPECT_EQ(server.Stop(), 0);
}

// What the version check's answer is under each switch and scenario.
TEST_F(DevServerUpdateTest, VersionCheckAnswers) {
  WriteFile("pub/a.txt", "a");
  // A description file whose module path climbs out of the target. The server only names it in the
  // answer and does not read its content.
  WriteFile("files/hostile.xml",
            "<rscProject><vec_resouce><path_in_target>../../x</path_in_target>"
            "</vec_resouce></rscProject>");
  // kNoRecord: a line came back but is not a readable answer. kNoAnswer: the connection ended with
  // no line at all.
  enum Answer { kResp, kNoRecord, kNoAnswer };
  struct Row {
    std::vector<std::string> args;
    Answer answer;
    int code;
    const char *url;  // after the HTTP base; null: empty
  } rows[] = {
      {{"--publish", "pub"}, kResp, 0, "/_publish/rscProject.xml"},
      {{"--publish", "pub", "--on", "kvUdpGetLastVer=error:42"},
       kResp,
       42,
       "/_publish/rscProject.xml"},
      {{"--publish", "pub", "--on", "*=forbid:7"}, kResp, 7, "/_publish/rscProject.xml"},
      {{}, kResp, QZE_NO_PROJECT, nullptr},
      {{"--on", "kvUdpGetLastVer=error:5"}, kResp, 5, nullptr},
      {{"--publish", "pub", "--description", "hostile.xml"}, kResp, 0, "/hostile.xml"},
      {{"--description", "missing.xml"}, kResp, 0, "/missing.xml"},
      {{"--publish", "pub", "--description", ""}, kResp, 0, nullptr},
      {{"--publish", "pub", "--on", "kvUdpGetLastVer=garbage"}, kNoRecord, 0, nullptr},
      {{"--publish", "pub", "--on", "kvUdpGetLastVer=close"}, kNoAnswer, 0, nullptr},
  };
  for (const Row &row : rows) {
    std::string trace;
    for (const std::string &arg : row.args) trace += arg + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> args = {"--db", "check.db", "--files", "files"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    DevServer server;
    ASSERT_TRUE(server.Start(args));
    const std::string line = AskKvl(server, LastVerRequest());
    kvUdpGetLastVerResp resp{};
    // An answer that is not a kvUdpGetLastVerResp must fail to parse, and an empty line must come
    // back only when the connection was closed.
    EXPECT_EQ(servicetest::FromKvl(line, &resp), row.answer == kResp) << line;
    EXPECT_EQ(line.empty(), row.answer == kNoAnswer) << line;
    if (row.answer == kResp) {
      EXPECT_EQ(resp.err.code, row.code);
      EXPECT_EQ(resp.url_rsc_prj_xml, row.url ? Base(server) + row.url : "");
    }
    // The request is printed even when the answer is garbage or the connection is closed.
    EXPECT_TRUE(Printed(server, "recv 1 kvUdpGetLastVer class=kvUdpGetLastVer, project=demo"));
    EXPECT_EQ(server.Stop(), 0);
  }
}

TEST_F(DevServerUpdateTest, BadPublishSwitchesStopTheStart) {
  WriteFile("pub/a.txt", "a");
  // Every row fails to start. Exit status 1 is expected for the rows naming a folder or file that
  // the published folder lacks, or a file where a folder is needed, and 2 for the others.
  const struct {
    std::vector<std::string> args;
    int status;
  } rows[] = {
      {{"--publish", "no such folder"}, 1},
      {{"--publish", "pub", "--publish-close", "b.txt"}, 1},
      {{"--publish", "pub/a.txt"}, 1},
      {{"--publish-version", "3.0"}, 2},
      {{"--publish", "pub", "--publish-version", std::string(32, '9')}, 2},
      {{"--publish", "pub", "--publish-project", std::string(64, 'p')}, 2},
      {{"--tovix-md5", std::string(48, 'A')}, 2},
      {{"--publish", "pub", "--publish-wrong-md5", "b.txt"}, 1},
      {{"--publish", "pub", "--backup-type", "3"}, 2},
      {{"--publish", "pub", "--terminate-type", "-1"}, 2},
      {{"--publish", "pub", "--download-mode", "2"}, 2},
      {{"--publish", "pub", "--max-wait-close", "-1"}, 2},
      {{"--publish", "pub", "--pause-after-terminate", "x"}, 2},
      {{"--publish", "pub", "--backup-dir", std::string(256, 'b')}, 2},
      {{"--on", "qzDownloadFrag=short@0"}, 2},
      {{"--on", "qzDownloadFrag=short@"}, 2},
      {{"--on", "kvPing=error:0@2"}, 2},
      {{"--on", "*=close@1"}, 2},
      {{"--on", "kvPing=short"}, 2},
      {{"--on", "*=wrongbytes"}, 2},
      {{"--on-text", "mod_id=1=badret"}, 2},
  };
  for (const auto &row : rows) {
    // The last argument is the value that each row's refusal rests on, so it identifies the row in
    // a failure.
    SCOPED_TRACE(row.args.back());
    DevServer server;
    EXPECT_FALSE(server.Start(row.args));
    // WaitExit gives the server's exit status after the failed start.
    EXPECT_EQ(server.WaitExit(), row.status);
  }
}

// The description's update settings come from switches; a module published
// with a wrong MD5 is described so while its bytes stay the file's.
TEST_F(DevServerUpdateTest, DescriptionCarriesTheUpdateSettings) {
  WriteFile("pub/a.txt", "first\n");
  WriteFile("pub/b.txt", "second\n");
  // A parameter with a leading '@', a space and quotes must reach the description unchanged.
  const std::string param = "@steps.txt \"two words\"";
  const struct Row {
    const char *name;
    std::vector<std::string> args;
    DownloadMode download_mode;
    TerminateType terminate_type;
    BackupType backup_type;
    const char *backup_dir;
    int wait_close;
    int pause;
    bool restart;
    std::string restart_param;
    bool a_md5_wrong;
  } rows[] = {
      {"defaults", {}, DL_FRAG_QUEUE, TERMINATE_NONE, BACKUP_NONE, "", 0, 0, false, "", false},
      {"every switch",
       {"--download-mode", "0", "--terminate-type", "3", "--backup-type", "2", "--backup-dir",
        "old/v1", "--max-wait-close", "5", "--pause-after-terminate", "2", "--restart-host",
        "--restart-param", param, "--publish-wrong-md5", "a.txt"},
       DL_FILE_IN_URL,
       TERMINATE_ALL_BY_NAME,
       BACKUP_ZIP,
       "old/v1",
       5,
       2,
       true,
       param,
       true},
      {"by id, into a folder",
       {"--terminate-type", "1", "--backup-type", "1"},
       DL_FRAG_QUEUE,
       TERMINATE_BY_PROCESS_ID,
       BACKUP_SUB_FLODER,
       "",
       0,
       0,
       false,
       "",
       false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"--db", "describe.db", "--publish", "pub"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    DevServer server;
    ASSERT_TRUE(server.Start(args));
    rscProject project{};
    ASSERT_TRUE(FetchDescription(server, project));
    EXPECT_EQ(project.download_mode, row.download_mode);
    EXPECT_EQ(project.terminate_type, row.terminate_type);
    EXPECT_EQ(project.backup_type, row.backup_type);
    EXPECT_STREQ(project.backup_dir, row.backup_dir);
    EXPECT_EQ(project.max_sec_wait_host_close, row.wait_close);
    EXPECT_EQ(project.sec_pause_after_host_terminate, row.pause);
    EXPECT_EQ(project.b_restart_host_after_update, row.restart);
    EXPECT_EQ(project.restart_param, row.restart_param);
    ASSERT_EQ(project.vec_resouce.size(), 2u);
    const rscModule &a = project.vec_resouce[0];
    const rscModule &b = project.vec_resouce[1];
    // A wrong MD5 is still a 32-character text that differs from the file's hash, while b.txt, not
    // named, keeps its true hash.
    EXPECT_EQ(std::string(a.md5) == Md5("first\n"), !row.a_md5_wrong) << a.md5;
    EXPECT_EQ(strlen(a.md5), 32u);
    EXPECT_EQ(std::string(b.md5), Md5("second\n"));
    // The module URL with its base cut off is fetched by hand, and it must still give the file's
    // own bytes.
    const Reply bytes = Get(server, a.url_module.substr(Base(server).size()));
    EXPECT_EQ(bytes.body, "first\n");
    EXPECT_EQ(server.Stop(), 0);
  }
}

// A scenario with @N takes the n-th request of its class alone, counted per
// class over every connection of the run, before the class's own scenario.
TEST_F(DevServerUpdateTest, NthRequestOfAClassAlone) {
  const struct {
    std::vector<std::string> on;
    // In every row the version check is sent first, and each ping uses its own connection.
    std::vector<int> codes;  // of three pings, each on its own connection
  } rows[] = {
      {{"kvPing=error:4@2"}, {0, 4, 0}},
      {{"kvPing=error:6@1"}, {6, 0, 0}},  // the version check before is not counted
      {{"kvPing=error:5", "kvPing=accept@2"}, {5, 0, 5}},
      {{"kvPing=error:7@3", "kvPing=error:8@3"}, {0, 0, 8}},  // the later one holds
  };
  for (const auto &row : rows) {
    std::string trace;
    for (const std::string &on : row.on) trace += on + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> args = {"--db", "nth.db"};
    for (const std::string &on : row.on) {
      args.push_back("--on");
      args.push_back(on);
    }
    DevServer server;
    ASSERT_TRUE(server.Start(args));
    // Another class's request comes first, so the count for kvPing starts after it. The second row
    // shows the first ping is still counted as 1.
    AskKvl(server, LastVerRequest());
    std::vector<int> codes;
    for (size_t i = 0; i < row.codes.size(); ++i) {
      kvPingResp resp{};
      EXPECT_TRUE(servicetest::FromKvl(AskKvl(server, kvPing{}), &resp));
      codes.push_back(resp.err.code);
    }
    EXPECT_EQ(codes, row.codes);
    EXPECT_EQ(server.Stop(), 0);
  }
}

class DevServerFragTest : public DevServerUpdateTest {
 protected:
  // module_ is set when the fixture is built, before SetUp runs, so it can be written here. a.txt
  // comes out as mod_id 1 and m.bin as mod_id 2 in the tests below.
  void SetUp() override {
    DevServerUpdateTest::SetUp();
    WriteFile("pub/a.txt", "small");
    WriteFile("pub/m.bin", module_);
  }

  // A fragment request through the envelope by hand; the reply and what it
  // unwraps to.
  static Reply AskFrag(const DevServer &server, const qzDownloadFrag &frag, Unwrapped &out) {
    // Each call is one POST on a new connection, so it advances the server's connection count by
    // one.
    const Reply reply = Exchange(server.http_port, Post(Envelope("qzDownloadFrag", XmlOf(frag))));
    Unwrap(reply.body, out);
    return reply;
  }

  // Two fragments and a short last one; every byte value occurs.
  const std::string module_ = RandomBytes(2 * kFragment + 1000, 4);
};

// The bytes of a published module's range, the range's errors, and the
// scenarios of the fragment request.
TEST_F(DevServerFragTest, FragmentsOfAPublishedModule) {
  // In the rows, an error is still answered as HTTP 200 with a qzDownloadFragResp. Only err.code
  // and the empty data tell it apart from a good answer.
  const int size = static_cast<int>(module_.size());
  struct Row {
    const char *name;
    qzDownloadFrag frag;
    int code;  // 0: the bytes of [pos_from, pos_to) of m.bin
  } rows[] = {
      {"first", Frag(2, 0, kFragment), 0},
      {"middle", Frag(2, kFragment, 2 * kFragment), 0},
      {"last, short", Frag(2, 2 * kFragment, size), 0},
      {"one byte", Frag(2, size - 1, size), 0},
      {"empty range", Frag(2, 7, 7), 0},
      {"before the start", Frag(2, -1, 10), QZE_BAD_MOD_FRAG_IDX},
      {"past the end", Frag(2, 2 * kFragment, size + 1), QZE_BAD_MOD_FRAG_IDX},
      {"reversed", Frag(2, 10, 9), QZE_BAD_MOD_FRAG_IDX},
      {"unknown id", Frag(3, 0, 1), QZE_NO_MODULE},
      {"id 0", Frag(0, 0, 1), QZE_NO_MODULE},
      {"not a client module", Frag(2, 0, 1, MOD_CORE_QZDLL), QZE_NO_MODULE},
  };
  DevServer server;
  ASSERT_TRUE(server.Start({"--publish", "pub"}));
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Unwrapped answer;
    const Reply reply = AskFrag(server, row.frag, answer);
    EXPECT_TRUE(reply.complete);
    EXPECT_TRUE(reply.framed);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(answer.has_head);
    EXPECT_EQ(answer.response, "qzDownloadFragResp");
    ASSERT_EQ(answer.record.cls, &md::class_of<qzDownloadFragResp>()) << reply.body.substr(0, 300);
    const auto &resp = *static_cast<const qzDownloadFragResp *>(answer.record.obj);
    EXPECT_EQ(resp.err.code, row.code);
    // frag_ret is FRAG_RET_HAS_DATA even on the error rows.
    EXPECT_EQ(resp.frag_ret, FRAG_RET_HAS_DATA);
    const std::string expected =
        row.code ? ""
                 : module_.substr(static_cast<size_t>(row.frag.pos_from),
                                  static_cast<size_t>(row.frag.pos_to - row.frag.pos_from));
    EXPECT_TRUE(std::string(resp.vec_data.begin(), resp.vec_data.end()) == expected);
    // Recorded as the request's line, then under its class with its kvl text.
    const std::string conn = "recv " + std::to_string(&row - rows + 1) + " ";
    EXPECT_TRUE(Printed(server, conn + "http POST /frag HTTP/1.1"));
    // The envelope is printed twice: first as its HTTP request line, then as the decoded record
    // under its class with the same kvl text this side writes.
    EXPECT_TRUE(Printed(server, conn + "qzDownloadFrag " + servicetest::KvlText(row.frag)));
  }
  EXPECT_EQ(server.Stop(), 0);
}

// Requests written by hand in both XML forms, and the answer's bytes: the
// server writes with the project's codec, so a form both sides got wrong the
// same way would otherwise pass.
TEST_F(DevServerFragTest, HandWrittenEnvelopes) {
  // With b.bin added, the published files are a.txt, b.bin and m.bin, and the requests below ask
  // for b.bin's 5 bytes as mod_id 2. The bytes hold a control byte, a '<' and a byte above 0x7f.
  WriteFile("pub/b.bin", std::string("a\x01<b\x80", 5));
  DevServer server;
  ASSERT_TRUE(server.Start({"--publish", "pub"}));
  // The first form is the project's element form with declaration, CR LF and tabs. The second is
  // the attribute form on a head line without spaces around '=' and without a charset.
  const char *const requests[] = {
      "command = \"qzDownloadFrag\" content = \"xml\" charset = \"utf-8\"\r\n"
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<qzDownloadFrag>\r\n"
      "\t<mod_type>MOD_OF_CLIENT</mod_type>\r\n\t<mod_id>2</mod_id>\r\n"
      "\t<pos_from>0</pos_from>\r\n\t<pos_to>5</pos_to>\r\n</qzDownloadFrag>\r\n",
      "command=qzDownloadFrag content=xml\r\n<qzDownloadFrag mod_type=\"MOD_OF_CLIENT\" "
      "mod_id=\"2\" pos_from=\"0\" pos_to=\"5\"/>",
  };
  for (const char *request : requests) {
    SCOPED_TRACE(request);
    const Reply reply = Exchange(server.http_port, Post(request));
    EXPECT_TRUE(reply.framed);
    EXPECT_EQ(reply.status, 200);
    // rfind with position 0 checks that the body starts with the whole head line and the opening
    // of the answer record.
    EXPECT_EQ(reply.body.rfind("response = \"qzDownloadFragResp\" content = \"xml\" charset = "
                               "\"utf-8\"\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                               "<qzDownloadFragResp>\r\n",
                               0),
              0u)
        << reply.body;
    EXPECT_NE(reply.body.find("\t<frag_ret>FRAG_RET_HAS_DATA</frag_ret>\r\n"), std::string::npos);
    // The written data shows each byte's form: the letters as they are, 0x01 and 0x80 as '&' plus
    // two hex digits, and '<' as the entity &lt;.
    EXPECT_NE(reply.body.find("\t<vec_data>a&01&lt;b&80</vec_data>\r\n"), std::string::npos)
        << reply.body;
  }
  EXPECT_EQ(server.Stop(), 0);
}

// The project's own client: CEasyHttp's POST of the envelope, its answer read
// as the updater reads it, at the address the connect answer names.
TEST_F(DevServerFragTest, TheProjectsHttpClientFetchesAFragment) {
  DevServer server;
  ASSERT_TRUE(server.Start({"--publish", "pub"}));
  kvTovixConnectResp connect{};
  // The connect request has an empty login; only its fragment address is used here.
  ASSERT_TRUE(servicetest::FromKvl(AskKvl(server, kvTovixConnect{}), &connect));
  // Asks for the second fragment of m.bin, bytes 131072 to 262144.
  const std::string body = Envelope("qzDownloadFrag", XmlOf(Frag(2, kFragment, 2 * kFragment)));
  CEasyHttp http(nullptr);
  // Raises the client's body limit to the server's bound before the POST, so this fragment answer
  // can be taken in.
  http.SetMaxBodySize(kMaxBody);
  std::vector<char> out;
  ASSERT_TRUE(http.Post(connect.url_download_frag.c_str(), body.data(),
                        static_cast<int>(body.size()), out));
  EXPECT_EQ(http.GetResponse().status, 200);
  // The length the head named must equal the bytes the client returned.
  EXPECT_EQ(http.GetResponse().content_length, out.size());
  Unwrapped answer;
  Unwrap(std::string(out.begin(), out.end()), answer);
  ASSERT_EQ(answer.record.cls, &md::class_of<qzDownloadFragResp>());
  const auto &resp = *static_cast<const qzDownloadFragResp *>(answer.record.obj);
  EXPECT_EQ(resp.err.code, 0);
  EXPECT_TRUE(std::string(resp.vec_data.begin(), resp.vec_data.end()) ==
              module_.substr(kFragment, kFragment));
  EXPECT_EQ(server.Stop(), 0);
}

// The scenario switches on the envelope's class: the answer's code, a body
// that is no envelope, a closed connection, silence.
TEST_F(DevServerFragTest, ScenariosOfTheFragmentRequest) {
  enum Outcome { kCode, kGarbage, kClosed, kSilent };
  const struct {
    const char *on;  // --on, or --on-text for a value starting with '+'
    Outcome outcome;
    int code;
  } rows[] = {
      {"qzDownloadFrag=error:77", kCode, 77},
      {"*=forbid:3", kCode, 3},
      {"qzDownloadFrag=stop", kCode, 0},
      {"kvUdpGetLastVer=error:5", kCode, 0},  // another class's scenario
      {"+mod_id=1=error:9", kCode, 9},        // a text the request's kvl text holds
      {"+mod_id=2=error:9", kCode, 0},
      {"qzDownloadFrag=garbage", kGarbage, 0},
      {"qzDownloadFrag=close", kClosed, 0},
      {"qzDownloadFrag=silence", kSilent, 0},
  };
  // One request used by every row: the first 5 bytes of a.txt, the text "small".
  const std::string request = Post(Envelope("qzDownloadFrag", XmlOf(Frag(1, 0, 5))));
  for (const auto &row : rows) {
    SCOPED_TRACE(row.on);
    DevServer server;
    // A leading '+' selects --on-text, and the pointer skips that character when passing the
    // value.
    const bool by_text = row.on[0] == '+';
    ASSERT_TRUE(server.Start({"--db", "scenario.db", "--publish", "pub",
                              by_text ? "--on-text" : "--on", row.on + (by_text ? 1 : 0)}));
    if (row.outcome == kSilent) {
      // The silent connection has nothing to read once a later request on
      // another connection has been answered.
      Peer silent(server.http_port);
      ASSERT_TRUE(silent.Send(request));
      EXPECT_TRUE(Printed(server, "recv 1 qzDownloadFrag "));
      kvUdpGetLastVerResp resp{};
      EXPECT_TRUE(servicetest::FromKvl(AskKvl(server, LastVerRequest()), &resp));
      // The version check on another connection was answered, yet nothing arrived here, neither
      // bytes nor a close.
      EXPECT_FALSE(silent.Readable());
    } else {
      const Reply reply = Exchange(server.http_port, request);
      EXPECT_TRUE(reply.complete);
      // A closed connection yields no head, so status stays 0 and framed is false. The garbage
      // body is framed HTTP 200 but has no envelope head line.
      EXPECT_EQ(reply.status, row.outcome == kClosed ? 0 : 200);
      EXPECT_EQ(reply.framed, row.outcome != kClosed);
      Unwrapped answer;
      Unwrap(reply.body, answer);
      EXPECT_EQ(answer.has_head, row.outcome == kCode);
      if (row.outcome == kCode) {
        ASSERT_EQ(answer.record.cls, &md::class_of<qzDownloadFragResp>());
        const auto &resp = *static_cast<const qzDownloadFragResp *>(answer.record.obj);
        EXPECT_EQ(resp.err.code, row.code);
        // stop and scenarios of other classes or non-matching texts still deliver the range's
        // bytes; a nonzero code comes with none.
        EXPECT_EQ(std::string(resp.vec_data.begin(), resp.vec_data.end()), row.code ? "" : "small");
      }
    }
    EXPECT_EQ(server.Stop(), 0);
  }
}

// Requests the envelope cannot take get an HTTP error saying why; a request
// of a known class the server does not answer gets the error block alone.
TEST_F(DevServerFragTest, BadRequestsGetClearErrors) {
  const std::string frag_xml = XmlOf(Frag(1, 0, 5));
  const std::string good = Envelope("qzDownloadFrag", frag_xml);
  const struct {
    const char *name;
    std::string request;
    int status;
    const char *says;  // in the body
  } rows[] = {
      {"no command line", Post("command = \"qzDownloadFrag\" content = \"xml\""), 400,
       "no command line"},
      {"command line no kvl", Post("this is not = = kvl\r\n" + frag_xml), 400, "no kvl text"},
      {"no command", Post("content = \"xml\"\r\n" + frag_xml), 400, "names no command"},
      {"content not xml", Post("command = \"qzDownloadFrag\" content = \"json\"\r\n" + frag_xml),
       400, "content"},
      {"charset not utf-8",
       Post("command = \"qzDownloadFrag\" content = \"xml\" charset = \"latin1\"\r\n" + frag_xml),
       400, "charset"},
      {"no XML", Post(Envelope("qzDownloadFrag", "")), 400, "no XML record"},
      {"broken XML", Post(Envelope("qzDownloadFrag", frag_xml.substr(0, frag_xml.size() - 5))), 400,
       "no XML record"},
      {"unknown root", Post(Envelope("qzDownloadFrag", "<noSuchRecord><a>1</a></noSuchRecord>")),
       400, "no XML record"},
      {"command names another class", Post(Envelope("kvPing", frag_xml)), 400,
       "the command names kvPing, the XML holds qzDownloadFrag"},
      {"no Content-Length", "POST /frag HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + good, 411,
       "Content-Length"},
      {"chunked",
       "POST /frag HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411,
       "Content-Length"},
      {"two lengths", Post(good, "Content-Length: 3\r\n"), 400, "bad Content-Length"},
      {"length not a number", "POST /frag HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400,
       "bad Content-Length"},
      {"coded body", Post(good, "Content-Encoding: deflate\r\n"), 415, "Content-Encoding"},
      // Envelopes are taken at any address: this one's body is none.
      {"another address", "POST /elsewhere HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 400,
       "no command line"},
      {"another method", "PUT /frag HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 405, "GET and POST"},
      {"no request line", "just words\r\n\r\n", 400, "not a request line"},
      {"head too long", "GET /a HTTP/1.1\r\nX: " + std::string(70 << 10, 'x'), 431, "head"},
  };
  DevServer server;
  ASSERT_TRUE(server.Start({"--publish", "pub"}));
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Each row is its own connection on one server, so the rows take connections 1 to 18.
    const Reply reply = Exchange(server.http_port, row.request);
    EXPECT_TRUE(reply.complete);
    EXPECT_TRUE(reply.framed) << reply.head;
    EXPECT_EQ(reply.status, row.status) << reply.body;
    EXPECT_NE(reply.body.find(row.says), std::string::npos) << reply.body;
  }

  kvPing ping{};
  ping.idx = 4;
  // A known class that the server does not answer over HTTP gets a qzErr record with code -1.
  const Reply reply = Exchange(server.http_port, Post(Envelope("kvPing", XmlOf(ping))));
  EXPECT_TRUE(reply.framed);
  Unwrapped answer;
  Unwrap(reply.body, answer);
  EXPECT_EQ(answer.response, "qzErr");
  ASSERT_EQ(answer.record.cls, &md::class_of<qzErr>());
  EXPECT_EQ(static_cast<const qzErr *>(answer.record.obj)->code, -1);
  // The ping comes after the 18 rows, so it is printed as connection 19, with the kvl text of the
  // record it decoded.
  EXPECT_TRUE(Printed(server, "recv " + std::to_string(std::size(rows) + 1) + " kvPing " +
                                  servicetest::KvlText(ping)));
  EXPECT_EQ(server.Stop(), 0);
}

// A body over the bound is refused from its head alone: the answer comes
// while none of the body has been sent. One at the bound is waited for.
TEST_F(DevServerFragTest, ABodyOverTheBoundIsRefusedBeforeItIsRead) {
  DevServer server;
  ASSERT_TRUE(server.Start({"--publish", "pub"}));
  const auto head = [](size_t length) {
    return "POST /frag HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // The head names 67108865 bytes, yet only a few bytes of body follow. The answer must come and
  // the connection close without the rest.
  Reply over = Exchange(server.http_port, head(kMaxBody + 1) + "some of it");
  EXPECT_TRUE(over.complete);
  EXPECT_TRUE(over.framed);
  EXPECT_EQ(over.status, 413);

  Peer at_bound(server.http_port);
  // Ten bytes of a body that is 67108864 bytes long. Printed confirms the head arrived, as
  // connection 2, before the next request is sent.
  ASSERT_TRUE(at_bound.Send(head(kMaxBody) + "command = "));
  EXPECT_TRUE(Printed(server, "recv 2 http POST /frag HTTP/1.1"));
  // Answered later than the request on the first connection, yet nothing has
  // come on it: it waits for its body.
  const Reply later =
      Exchange(server.http_port, Post(Envelope("qzDownloadFrag", XmlOf(Frag(1, 0, 1)))));
  EXPECT_EQ(later.status, 200);
  EXPECT_FALSE(at_bound.Readable());
  EXPECT_EQ(server.Stop(), 0);
}

// The bytes a data fault leaves of a range, as the clients must see them.
std::string Damaged(std::string bytes, const std::string &fault) {
  // Applied to a copy. For example "abcd" becomes "abc" for short, "abcd\0" for long, and every
  // bit inverted for wrongbytes. An empty fault leaves the bytes as they were.
  if (fault == "short") bytes.pop_back();
  if (fault == "long") bytes.push_back('\0');
  if (fault == "wrongbytes") {
    for (char &c : bytes) c = static_cast<char>(~c);
  }
  return bytes;
}

// GET of a byte range answers exactly those bytes; its query's fault damages
// them; anything else is refused with a reason.
TEST_F(DevServerFragTest, ByteRangesOfAPublishedFile) {
  // 263144 for this module. It also appears in every 416 answer's Content-Range.
  const int size = static_cast<int>(module_.size());
  const std::string s = std::to_string(size);
  const struct {
    const char *name;
    std::string query;
    int status;
    int from;
    int to;
    const char *fault;
  } rows[] = {
      {"first fragment", "from=0&to=131072", 200, 0, kFragment, ""},
      {"either order", "to=131072&from=100", 200, 100, kFragment, ""},
      {"last byte", "from=" + std::to_string(size - 1) + "&to=" + s, 200, size - 1, size, ""},
      {"whole file", "from=0&to=" + s, 200, 0, size, ""},
      {"empty", "from=7&to=7", 200, 7, 7, ""},
      {"short", "from=10&to=20&fault=short", 200, 10, 20, "short"},
      {"long", "fault=long&from=10&to=20", 200, 10, 20, "long"},
      {"wrong bytes", "from=10&to=20&fault=wrongbytes", 200, 10, 20, "wrongbytes"},
      {"reversed", "from=9&to=8", 416, 0, 0, ""},
      {"past the end", "from=0&to=" + std::to_string(size + 1), 416, 0, 0, ""},
      {"before the start", "from=-1&to=4", 416, 0, 0, ""},
      {"no end", "from=1", 400, 0, 0, ""},
      {"no number", "from=a&to=2", 400, 0, 0, ""},
      {"number and more", "from=1&to=2x", 400, 0, 0, ""},
      {"another key", "from=0&to=1&x=2", 400, 0, 0, ""},
      {"a key twice", "from=0&from=1&to=2", 400, 0, 0, ""},
      {"unknown fault", "from=0&to=1&fault=slow", 400, 0, 0, ""},
  };
  DevServer server;
  ASSERT_TRUE(server.Start({"--publish", "pub"}));
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = Get(server, "/_publish/files/m.bin?" + row.query);
    EXPECT_TRUE(reply.complete);
    EXPECT_TRUE(reply.framed) << reply.head;
    ASSERT_EQ(reply.status, row.status) << reply.body;
    if (row.status == 200) {
      const std::string bytes =
          module_.substr(static_cast<size_t>(row.from), static_cast<size_t>(row.to - row.from));
      EXPECT_TRUE(reply.body == Damaged(bytes, row.fault));
    } else if (row.status == 416) {
      EXPECT_NE(reply.head.find("\r\nContent-Range: bytes */" + s + "\r\n"), std::string::npos)
          << reply.head;
    } else {
      EXPECT_FALSE(reply.body.empty());
    }
  }
  // A range on a file that is not published is answered 404, not 416.
  EXPECT_EQ(Get(server, "/_publish/files/no.bin?from=0&to=1").status, 404);
  EXPECT_EQ(server.Stop(), 0);
}

// With --frag-redirect a fragment is answered with the absolute URL of its
// range, which the project's client fetches as the updater does; a request
// the server refuses still gets its code and no URL.
TEST_F(DevServerFragTest, RedirectNamesTheRangeOfEachFragment) {
  // The file's text is its own offsets, so a range shows which bytes came: from=2&to=5 gives
  // "234".
  WriteFile("pub/sub dir/c d.bin", "0123456789");  // mod_id 3, after m.bin
  const int size = static_cast<int>(module_.size());
  const struct {
    const char *name;
    qzDownloadFrag frag;
    int code;
    std::string target;  // after the HTTP base
    std::string bytes;
  } rows[] = {
      {"first", Frag(2, 0, kFragment), 0, "/_publish/files/m.bin?from=0&to=131072",
       module_.substr(0, kFragment)},
      {"last, short", Frag(2, 2 * kFragment, size), 0,
       "/_publish/files/m.bin?from=262144&to=" + std::to_string(size),
       module_.substr(2 * kFragment)},
      {"escaped path", Frag(3, 2, 5), 0, "/_publish/files/sub%20dir/c%20d.bin?from=2&to=5", "234"},
      {"empty range", Frag(1, 3, 3), 0, "/_publish/files/a.txt?from=3&to=3", ""},
      {"past the end", Frag(2, 0, size + 1), QZE_BAD_MOD_FRAG_IDX, "", ""},
      {"unknown id", Frag(4, 0, 1), QZE_NO_MODULE, "", ""},
  };
  DevServer server;
  ASSERT_TRUE(server.Start({"--publish", "pub", "--frag-redirect"}));
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Unwrapped answer;
    // In redirect mode the answer carries no data, only a URL with the module's escaped path and
    // its range, or, on error, the code and an empty URL.
    AskFrag(server, row.frag, answer);
    ASSERT_EQ(answer.record.cls, &md::class_of<qzDownloadFragResp>());
    const auto &resp = *static_cast<const qzDownloadFragResp *>(answer.record.obj);
    EXPECT_EQ(resp.err.code, row.code);
    EXPECT_TRUE(resp.vec_data.empty());
    if (row.code) {
      EXPECT_EQ(resp.url_redirect, "");
      continue;
    }
    EXPECT_EQ(resp.frag_ret, FRAG_RET_REDIRECT);
    EXPECT_EQ(resp.url_redirect, Base(server) + row.target);
    CEasyHttp http(nullptr);
    std::vector<char> got;
    // The redirect URL is absolute, and the project's client fetches it as a plain GET.
    ASSERT_TRUE(http.Get(resp.url_redirect.c_str(), got));
    EXPECT_EQ(http.GetResponse().status, 200);
    EXPECT_TRUE(std::string(got.begin(), got.end()) == row.bytes);
  }
  EXPECT_EQ(server.Stop(), 0);
}

// Single fragment requests singled out by their place: the same range asked
// seven times, each answered as its scenario says, as data and as a redirect
// whose range carries the fault.
TEST_F(DevServerFragTest, FaultsOfSingleFragmentRequests) {
  const std::string asked = module_.substr(kFragment, kFragment);
  const struct {
    const char *fault;  // "close": no answer
    int frag_ret;       // -1: the mode's own
  } requests[] = {
      {"", -1}, {"short", -1}, {"", 7}, {"wrongbytes", -1}, {"long", -1}, {"close", -1}, {"", -1},
  };
  for (const bool redirect : {false, true}) {
    SCOPED_TRACE(redirect ? "redirect" : "data");
    std::vector<std::string> args = {"--db",      "faults.db",
                                     "--publish", "pub",
                                     "--on",      "qzDownloadFrag=short@2",
                                     "--on",      "qzDownloadFrag=badret@3",
                                     "--on",      "qzDownloadFrag=wrongbytes@4",
                                     "--on",      "qzDownloadFrag=long@5",
                                     "--on",      "qzDownloadFrag=close@6"};
    if (redirect) args.push_back("--frag-redirect");
    DevServer server;
    ASSERT_TRUE(server.Start(args));
    for (const auto &request : requests) {
      // The request's place from 1 to 7. Only qzDownloadFrag requests count toward @N, so the GETs
      // of redirect URLs in between do not shift it.
      SCOPED_TRACE(&request - requests + 1);
      Unwrapped answer;
      const Reply reply = AskFrag(server, Frag(2, kFragment, 2 * kFragment), answer);
      if (std::string(request.fault) == "close") {
        EXPECT_TRUE(reply.complete);
        // The close at place 6 gives a complete reply with no head. Place 7 is then answered
        // normally.
        EXPECT_EQ(reply.status, 0);
        continue;
      }
      ASSERT_EQ(answer.record.cls, &md::class_of<qzDownloadFragResp>());
      const auto &resp = *static_cast<const qzDownloadFragResp *>(answer.record.obj);
      EXPECT_EQ(resp.err.code, 0);
      const int mode_ret = redirect ? FRAG_RET_REDIRECT : FRAG_RET_HAS_DATA;
      EXPECT_EQ(static_cast<int>(resp.frag_ret),
                request.frag_ret < 0 ? mode_ret : request.frag_ret);
      std::string bytes(resp.vec_data.begin(), resp.vec_data.end());
      if (redirect) {
        EXPECT_TRUE(bytes.empty());
        // In redirect mode the fault travels as a query key on the URL and is applied when the
        // range is fetched. The answer's data stays empty.
        const std::string faulted = *request.fault ? std::string("&fault=") + request.fault : "";
        EXPECT_EQ(resp.url_redirect,
                  Base(server) + "/_publish/files/m.bin?from=131072&to=262144" + faulted);
        bytes = Get(server, resp.url_redirect.substr(Base(server).size())).body;
      }
      EXPECT_TRUE(bytes == Damaged(asked, request.fault));
    }
    EXPECT_EQ(server.Stop(), 0);
  }
}

// A batch of queued records and the texts inside it.
kvPostphoneMsg Batch(const std::vector<std::string> &texts) {
  // Each text is followed by a zero byte. For example {"a", "bc"} gives vec_data "a\0bc\0" and
  // total_msg 2.
  kvPostphoneMsg batch{};
  batch.login_id = 1;
  for (const std::string &text : texts) {
    batch.vec_data.insert(batch.vec_data.end(), text.begin(), text.end());
    batch.vec_data.push_back('\0');
  }
  batch.total_msg = static_cast<int>(texts.size());
  return batch;
}

struct BatchRow {
  std::string cls;
  int batch;
  std::string line;
  // The defaulted == compares all three fields, and PrintTo lets googletest show a row readably
  // when the vectors differ.
  bool operator==(const BatchRow &) const = default;
};

void PrintTo(const BatchRow &row, std::ostream *out) {
  *out << row.cls << " batch " << row.batch << " " << row.line;
}

std::vector<BatchRow> RecordedRows(const char *path) {
  std::vector<BatchRow> rows;
  // Reads the recording the server wrote, which the test opens only after Stop.
  for (const Recorded &row : ReadRecording(path)) rows.push_back({row.cls, row.batch, row.line});
  return rows;
}

// A batch's records are recorded one by one after its line, each marked with
// the batch's place in the run; the first batch, whose connection closes
// unanswered, is recorded all the same, and the later ones are answered.
TEST_F(DevServerUpdateTest, BatchRecordsAreRecordedOneByOne) {
  kvRmtLog log{};
  snprintf(log.type, sizeof log.type, "%s", "INFO");
  log.text = "started, \"quoted\"";
  kvSuggest suggest{};
  suggest.suggest = "darker";
  kvDebugPoint debug{};
  debug.debug_info = "cache 128";
  // The log text has a comma and quotes, which must pass through the kvl text of a field inside
  // the batch.
  const std::string texts[] = {servicetest::KvlText(log), servicetest::KvlText(suggest),
                               servicetest::KvlText(debug)};
  const std::string batches[] = {servicetest::KvlText(Batch({texts[0], texts[1]})),
                                 servicetest::KvlText(Batch({texts[2]})),
                                 servicetest::KvlText(Batch({texts[1], texts[2]}))};

  DevServer server;
  // close@1 applies only to the first kvPostphoneMsg of the run; the two later batches are
  // answered.
  ASSERT_TRUE(server.Start({"--db", "batch.db", "--on", "kvPostphoneMsg=close@1"}));
  {
    Peer first(server.kvl_port);
    ASSERT_TRUE(first.Send("kvl protocol\r\n" + batches[0] + "\r\n"));
    // The scope ends here, closing this connection before the second one opens, which keeps the
    // printed order fixed.
    EXPECT_EQ(first.ReadLine(), "");
  }
  Peer second(server.kvl_port);
  // Both batches are sent in one write, and ReadLine then reads one answer line for each.
  ASSERT_TRUE(second.Send("kvl protocol\r\n" + batches[1] + "\r\n" + batches[2] + "\r\n"));
  for (int i = 0; i < 2; ++i) {
    kvPostphoneMsgResp resp{};
    // Set to -1 so that an answer that parses but has no err field cannot pass as code 0.
    resp.err.code = -1;
    EXPECT_TRUE(servicetest::FromKvl(second.ReadLine(), &resp));
    EXPECT_EQ(resp.err.code, 0);
  }
  const std::vector<std::string> printed = {
      "recv 1 preface kvl protocol",
      "recv 1 kvPostphoneMsg " + batches[0],
      "recv 1 kvRmtLog batch 1 " + texts[0],
      "recv 1 kvSuggest batch 1 " + texts[1],
      "recv 2 preface kvl protocol",
      "recv 2 kvPostphoneMsg " + batches[1],
      "recv 2 kvDebugPoint batch 2 " + texts[2],
      "recv 2 kvPostphoneMsg " + batches[2],
      "recv 2 kvSuggest batch 3 " + texts[1],
      "recv 2 kvDebugPoint batch 3 " + texts[2],
  };
  // LinesUntil returns every line up to the last expected one, so equality also shows that no
  // other line came between them.
  EXPECT_EQ(server.LinesUntil(printed.back()), printed);
  EXPECT_EQ(server.Stop(), 0);

  // The recording keeps the same order. The preface lines carry batch 0, and each record carries
  // its batch's place in the run.
  const std::vector<BatchRow> rows = {
      {"preface", 0, "kvl protocol"}, {"kvPostphoneMsg", 1, batches[0]},
      {"kvRmtLog", 1, texts[0]},      {"kvSuggest", 1, texts[1]},
      {"preface", 0, "kvl protocol"}, {"kvPostphoneMsg", 2, batches[1]},
      {"kvDebugPoint", 2, texts[2]},  {"kvPostphoneMsg", 3, batches[2]},
      {"kvSuggest", 3, texts[1]},     {"kvDebugPoint", 3, texts[2]},
  };
  EXPECT_EQ(RecordedRows("batch.db"), rows);
}

// Lines written here by hand pin the forms both sides must agree on: the
// batch answer as the updater reads it (the framework's kvl reader, as its
// exchange decodes every answer), the stand-in's own answer in that form,
// and a batch line the stand-in splits into its records, a text cut short
// after the last zero byte included.
TEST_F(DevServerUpdateTest, HandWrittenBatchLines) {
  const auto answer = [](int code) {
    // Raw strings keep the backslashes as written: the err field is quoted kvl holding a qzErr XML
    // element, with escaped quotes and the literal escape \r\n.
    return R"(class=kvPostphoneMsgResp, err="<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n)"
           R"(<qzErr code = \")" +
           std::to_string(code) +
           R"(\" b_stop_srv_con = \"false\" type = \"QZET_CODE\" code_txt = \"\" )"
           R"(description = \"\" />\r\n")";
  };
  for (const int code : {0, 17, -3}) {
    kvPostphoneMsgResp resp{};
    // Preset to 99 so that each parsed code, zero included, must come from the line.
    resp.err.code = 99;
    ASSERT_TRUE(servicetest::FromKvl(answer(code), &resp)) << answer(code);
    EXPECT_EQ(resp.err.code, code);
  }

  // The zero byte is "\00" in the field's text, its backslash escaped again
  // inside the quoted kvl value.
  const std::string batch =
      R"(class=kvPostphoneMsg, login_id=7, prj_id=2, version=1.0, prg_id=3, )"
      R"(vec_data="class=kvDebugPoint, debug_info=\"x y\"\\00class=kvSuggest, suggest=s\\00)"
      R"x(class=kvBug", total_msg=3)x";
  DevServer server;
  ASSERT_TRUE(server.Start({"--db", "hand.db"}));
  Peer peer(server.kvl_port);
  ASSERT_TRUE(peer.Send("kvl protocol\r\n" + batch + "\r\n"));
  // The server's answer must equal, byte for byte, the line the parse check above accepted.
  EXPECT_EQ(peer.ReadLine(), answer(0));
  const std::vector<std::string> printed = {
      "recv 1 preface kvl protocol",
      "recv 1 kvPostphoneMsg " + batch,
      R"(recv 1 kvDebugPoint batch 1 class=kvDebugPoint, debug_info="x y")",
      "recv 1 kvSuggest batch 1 class=kvSuggest, suggest=s",
      "recv 1 ? batch 1 class=kvBug",
  };
  EXPECT_EQ(server.LinesUntil(printed.back()), printed);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace devserver_update_test
