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
#include "common/guid_md5_base64.h"
#include "common/md_object.h"
#include "devserver_process.h"
#include "easy_config.h"
#include "easy_kvl.h"
#include "service_imp_test_util.h"
#include "temp_dir.h"
#include "tovix.h"

namespace {

using namespace std::chrono_literals;
using servicetest::Root;
using testsupport::DevServer;

constexpr int kFragment = 131072;
// The largest envelope body the server takes.
constexpr size_t kMaxBody = size_t{64} << 20;

void WriteFile(const std::string &path, const std::string &bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes) c = static_cast<char>(engine());
  return bytes;
}

std::string Md5(const std::string &bytes) {
  CEasyMD5 md5;
  const char *text = md5.Hash(bytes.data(), static_cast<int64_t>(bytes.size()));
  return text ? text : "";
}

// A TCP client of the server written by hand.
class Peer {
 public:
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
    pollfd fd{fd_, POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
};

// An HTTP answer read to the connection's end. framed: the head ends with a
// blank line and names a Content-Length that the bytes after it equal.
struct Reply {
  bool complete = false;  // the server closed the connection
  bool framed = false;
  int status = 0;
  std::string head;
  std::string body;
};

Reply Exchange(int port, const std::string &request) {
  Reply reply;
  Peer peer(port);
  std::string raw;
  if (!peer.Send(request)) return reply;
  reply.complete = peer.ReadToEnd(raw);
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.head = raw.substr(0, end + 2);
  reply.body = raw.substr(end + 4);
  sscanf(reply.head.c_str(), "HTTP/1.1 %d", &reply.status);
  unsigned long long length = 0;
  const size_t at = reply.head.find("\r\nContent-Length: ");
  reply.framed = at != std::string::npos &&
                 sscanf(reply.head.c_str() + at, "\r\nContent-Length: %llu", &length) == 1 &&
                 length == reply.body.size();
  return reply;
}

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
  return "command = \"" + command + "\" content = \"xml\" charset = \"utf-8\"\r\n" + xml;
}

qzDownloadFrag Frag(int mod_id, int from, int to, ModType type = MOD_OF_CLIENT) {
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
  md::md_object record;
  Unwrapped() = default;
  ~Unwrapped() { record.Release(); }
  Unwrapped(const Unwrapped &) = delete;
  Unwrapped &operator=(const Unwrapped &) = delete;
};

void Unwrap(const std::string &body, Unwrapped &out) {
  const size_t crlf = body.find("\r\n");
  if (crlf == std::string::npos) return;
  std::string head = body.substr(0, crlf);
  CEasyKvl reader;
  if (!reader.Parse(head.data(), static_cast<int>(head.size()))) return;
  const char *response = reader.GetValue("response");
  out.has_head = response && reader.GetValue("content");
  out.response = response ? response : "";
  const std::unique_ptr<IEasyXML> xml = servicetest::NewXml();
  EasyXMLResult result{};
  const std::string rest = body.substr(crlf + 2);
  if (xml->LoadText(rest.data(), static_cast<int>(rest.size())) && xml->TakeResult(&result)) {
    out.record = {result.md_class, result.record};
  }
}

class DevServerUpdateTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NE(Root(), nullptr);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // One kvl request on a fresh connection; the answer line ("" for none).
  template <class R>
  static std::string AskKvl(const DevServer &server, const R &request) {
    Peer peer(server.kvl_port);
    if (!peer.Send("kvl protocol\r\n" + servicetest::KvlText(request) + "\r\n")) return "";
    return peer.ReadLine();
  }

  static kvUdpGetLastVer LastVerRequest() {
    kvUdpGetLastVer request{};
    snprintf(request.project, sizeof request.project, "%s", "demo");
    snprintf(request.login, sizeof request.login, "%s", "alice");
    snprintf(request.local_ver, sizeof request.local_ver, "%s", "1.0");
    snprintf(request.prg_iden, sizeof request.prg_iden, "%s", "box-1");
    return request;
  }

  // The server printed a line starting with prefix (after those read before).
  static bool Printed(DevServer &server, const std::string &prefix) {
    const std::vector<std::string> lines = server.LinesUntil(prefix);
    return !lines.empty() && lines.back().rfind(prefix, 0) == 0;
  }

  static std::string Base(const DevServer &server) {
    return "http://127.0.0.1:" + std::to_string(server.http_port);
  }
};

TEST_F(DevServerUpdateTest, ConnectAnswerNamesTheLibraryAndTheFragmentAddress) {
  const std::string library = RandomBytes(5000, 1);
  WriteFile("files/libtovix.so", library);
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
    EXPECT_EQ(resp.url_download_frag, Base(server) + "/frag");
    EXPECT_EQ(resp.url_file_tovix_dll, row.url ? Base(server) + "/libtovix.so" : "");
    EXPECT_EQ(std::string(resp.md5_tovix_dll), row.hashed ? Md5(library) : given);
    EXPECT_EQ(resp.path_rlt_tovix_dll, "lib/libtovix.so");
    EXPECT_EQ(resp.hist_md5_tovix_dll, "AAAA;BBBB");
    EXPECT_EQ(resp.hist_md5_update_exe, "CCCC");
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
  ASSERT_EQ(mkdir("pub/no files here", 0755), 0);

  DevServer server;
  ASSERT_TRUE(server.Start({"--publish", "pub", "--publish-project", "shop", "--publish-version",
                            "3.1", "--publish-features", "Faster <search> & \"tags\"\nSafer.",
                            "--publish-md5-local", "--publish-close", "z.dat", "--publish-close",
                            "sub dir/b #1.bin"}));
  kvUdpGetLastVerResp resp{};
  ASSERT_TRUE(servicetest::FromKvl(AskKvl(server, LastVerRequest()), &resp));
  EXPECT_EQ(resp.err.code, 0);
  EXPECT_EQ(resp.url_rsc_prj_xml, Base(server) + "/_publish/rscProject.xml");
  EXPECT_TRUE(Printed(server,
                      "recv 1 kvUdpGetLastVer class=kvUdpGetLastVer, project=demo, "
                      "login=alice, local_ver=1.0, prg_iden=box-1"));

  CEasyHttp http(nullptr);
  std::vector<char> body;
  ASSERT_TRUE(http.Get(resp.url_rsc_prj_xml.c_str(), body));
  EXPECT_EQ(http.GetResponse().status, 200);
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
  EXPECT_STREQ(description.GetRecord().version, "2.0");
  EXPECT_FALSE(description.GetRecord().b_md5_local_file);
  ASSERT_EQ(description.GetRecord().vec_resouce.size(), 1u);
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
  WriteFile("files/hostile.xml",
            "<rscProject><vec_resouce><path_in_target>../../x</path_in_target>"
            "</vec_resouce></rscProject>");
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
    EXPECT_EQ(servicetest::FromKvl(line, &resp), row.answer == kResp) << line;
    EXPECT_EQ(line.empty(), row.answer == kNoAnswer) << line;
    if (row.answer == kResp) {
      EXPECT_EQ(resp.err.code, row.code);
      EXPECT_EQ(resp.url_rsc_prj_xml, row.url ? Base(server) + row.url : "");
    }
    EXPECT_TRUE(Printed(server, "recv 1 kvUdpGetLastVer class=kvUdpGetLastVer, project=demo"));
    EXPECT_EQ(server.Stop(), 0);
  }
}

TEST_F(DevServerUpdateTest, BadPublishSwitchesStopTheStart) {
  WriteFile("pub/a.txt", "a");
  const struct {
    std::vector<std::string> args;
    int status;
  } rows[] = {
      {{"--publish", "no such folder"}, 1},
      {{"--publish", "pub", "--publish-close", "b.txt"}, 1},
      {{"--publish", "pub/a.txt"}, 1},
      {{"--publish-version", "3.0"}, 2},
      {{"--publish-md5-local"}, 2},
      {{"--publish", "pub", "--publish-version", std::string(32, '9')}, 2},
      {{"--publish", "pub", "--publish-project", std::string(64, 'p')}, 2},
      {{"--tovix-md5", std::string(48, 'A')}, 2},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.args[0] + " " + (row.args.size() > 1 ? row.args[1] : ""));
    DevServer server;
    EXPECT_FALSE(server.Start(row.args));
    EXPECT_EQ(server.WaitExit(), row.status);
  }
}

class DevServerFragTest : public DevServerUpdateTest {
 protected:
  void SetUp() override {
    DevServerUpdateTest::SetUp();
    WriteFile("pub/a.txt", "small");
    WriteFile("pub/m.bin", module_);
  }

  // A fragment request through the envelope by hand; the reply and what it
  // unwraps to.
  static Reply AskFrag(const DevServer &server, const qzDownloadFrag &frag, Unwrapped &out) {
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
    EXPECT_EQ(resp.frag_ret, FRAG_RET_HAS_DATA);
    const std::string expected =
        row.code ? ""
                 : module_.substr(static_cast<size_t>(row.frag.pos_from),
                                  static_cast<size_t>(row.frag.pos_to - row.frag.pos_from));
    EXPECT_TRUE(std::string(resp.vec_data.begin(), resp.vec_data.end()) == expected);
    // Recorded as the request's line, then under its class with its kvl text.
    const std::string conn = "recv " + std::to_string(&row - rows + 1) + " ";
    EXPECT_TRUE(Printed(server, conn + "http POST /frag HTTP/1.1"));
    EXPECT_TRUE(Printed(server, conn + "qzDownloadFrag " + servicetest::KvlText(row.frag)));
  }
  EXPECT_EQ(server.Stop(), 0);
}

// Requests written by hand in both XML forms, and the answer's bytes: the
// server writes with the project's codec, so a form both sides got wrong the
// same way would otherwise pass.
TEST_F(DevServerFragTest, HandWrittenEnvelopes) {
  WriteFile("pub/b.bin", std::string("a\x01<b\x80", 5));
  DevServer server;
  ASSERT_TRUE(server.Start({"--publish", "pub"}));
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
    EXPECT_EQ(reply.body.rfind("response = \"qzDownloadFragResp\" content = \"xml\" charset = "
                               "\"utf-8\"\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                               "<qzDownloadFragResp>\r\n",
                               0),
              0u)
        << reply.body;
    EXPECT_NE(reply.body.find("\t<frag_ret>FRAG_RET_HAS_DATA</frag_ret>\r\n"), std::string::npos);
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
  ASSERT_TRUE(servicetest::FromKvl(AskKvl(server, kvTovixConnect{}), &connect));
  const std::string body = Envelope("qzDownloadFrag", XmlOf(Frag(2, kFragment, 2 * kFragment)));
  CEasyHttp http(nullptr);
  http.SetMaxBodySize(kMaxBody);
  std::vector<char> out;
  ASSERT_TRUE(http.Post(connect.url_download_frag.c_str(), body.data(),
                        static_cast<int>(body.size()), out));
  EXPECT_EQ(http.GetResponse().status, 200);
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
  const std::string request = Post(Envelope("qzDownloadFrag", XmlOf(Frag(1, 0, 5))));
  for (const auto &row : rows) {
    SCOPED_TRACE(row.on);
    DevServer server;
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
      EXPECT_FALSE(silent.Readable());
    } else {
      const Reply reply = Exchange(server.http_port, request);
      EXPECT_TRUE(reply.complete);
      EXPECT_EQ(reply.status, row.outcome == kClosed ? 0 : 200);
      EXPECT_EQ(reply.framed, row.outcome != kClosed);
      Unwrapped answer;
      Unwrap(reply.body, answer);
      EXPECT_EQ(answer.has_head, row.outcome == kCode);
      if (row.outcome == kCode) {
        ASSERT_EQ(answer.record.cls, &md::class_of<qzDownloadFragResp>());
        const auto &resp = *static_cast<const qzDownloadFragResp *>(answer.record.obj);
        EXPECT_EQ(resp.err.code, row.code);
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
      {"another address", "POST /elsewhere HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 404, "/frag"},
      {"another method", "PUT /frag HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 405, "GET and POST"},
      {"no request line", "just words\r\n\r\n", 400, "not a request line"},
      {"head too long", "GET /a HTTP/1.1\r\nX: " + std::string(70 << 10, 'x'), 431, "head"},
  };
  DevServer server;
  ASSERT_TRUE(server.Start({"--publish", "pub"}));
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = Exchange(server.http_port, row.request);
    EXPECT_TRUE(reply.complete);
    EXPECT_TRUE(reply.framed) << reply.head;
    EXPECT_EQ(reply.status, row.status) << reply.body;
    EXPECT_NE(reply.body.find(row.says), std::string::npos) << reply.body;
  }

  kvPing ping{};
  ping.idx = 4;
  const Reply reply = Exchange(server.http_port, Post(Envelope("kvPing", XmlOf(ping))));
  EXPECT_TRUE(reply.framed);
  Unwrapped answer;
  Unwrap(reply.body, answer);
  EXPECT_EQ(answer.response, "qzErr");
  ASSERT_EQ(answer.record.cls, &md::class_of<qzErr>());
  EXPECT_EQ(static_cast<const qzErr *>(answer.record.obj)->code, -1);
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
  Reply over = Exchange(server.http_port, head(kMaxBody + 1) + "some of it");
  EXPECT_TRUE(over.complete);
  EXPECT_TRUE(over.framed);
  EXPECT_EQ(over.status, 413);

  Peer at_bound(server.http_port);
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

}  // namespace
