// The stand-in server's tests as a client: one framework root with every
// record package, requests posted in the XML envelope with the project's HTTP
// client (the login cookie carrying the token), logins and project queries,
// and the server's recording read through its record.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/easy_http.h"
#include "common/easy_sqlite.h"
#include "common/guid_md5_base64.h"
#include "common/md_object.h"
#include "common/xml_envelope.h"
#include "datamodel/packages.h"
#include "devserver_process.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "md_packages/devserver_rec.h"
#include "md_packages/qz_protocol.h"
#include "platform/clock.h"
#include "strova/metadata.h"
#include "strova_root.h"
#include "temp_dir.h"

namespace devserver_client {

using testsupport::DevServer;

// The answer bodies the clients take at most.
constexpr size_t kAnswerCap = size_t{64} << 20;
constexpr char kCookie[] = "__DTYNJY__";

inline IStrovaRoot *Root() {
  static IStrovaRoot *const root = [] {
    IStrovaRoot *r = std::make_unique<CStrovaRoot>(plat::MakeRealClockSource()).release();
    for (const md::md_package *package : datamodel::Packages()) {
      EXPECT_TRUE(r->GetMetaDataManager()->RegisterPackage(package)) << package->name;
    }
    return r;
  }();
  return root;
}

inline void WriteFile(const std::string &path, const std::string &bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Md5(const std::string &bytes) {
  CEasyMD5 md5;
  const char *text = md5.Hash(bytes.data(), static_cast<int64_t>(bytes.size()));
  return text ? text : "";
}

// One request's outcome as the envelope's client saw it.
struct Posted {
  md::md_object record;
  XmlEnvelopeStep step = XmlEnvelopeStep::kNone;
  CEasyHttpResponse response;
  bool over_limit = false;
  Posted() = default;
  ~Posted() { record.Release(); }
  Posted(const Posted &) = delete;
  Posted &operator=(const Posted &) = delete;

  // The answer as an R; null when it is none or of another class.
  template <class R>
  const R *As() const {
    return record.cls == &md::class_of<R>() ? static_cast<const R *>(record.obj) : nullptr;
  }
};

// A row of the server's recording with the envelope's columns.
struct Row {
  std::string cls;
  std::string line;
  std::string path;
  std::string cookie;
  std::string head;
};

inline std::vector<Row> ReadRows(const char *db) {
  CEasySqlite store(nullptr);
  std::vector<Row> rows;
  if (!store.Open(db, false, true, false)) return rows;
  int count = 0;
  md::md_object *objects =
      store.Select(&count, "tb_recv_line", &md::class_of<DevRecvLine>(), "*", "1 ORDER BY id");
  for (int i = 0; i < count; ++i) {
    const auto *row = static_cast<const DevRecvLine *>(objects[i].obj);
    rows.push_back({row->cls, row->line, row->path, row->cookie, row->head});
  }
  md::release_objects(objects, count);
  return rows;
}

// A kvl connection to the server as a host's library holds one: the preface
// first, then request lines, each answer read as one line.
class KvlPeer {
 public:
  KvlPeer() = default;
  ~KvlPeer() { Close(); }
  KvlPeer(const KvlPeer &) = delete;
  KvlPeer &operator=(const KvlPeer &) = delete;

  bool Open(int port) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
           SendText("kvl protocol");
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    in_.clear();
  }

  // Sends the record as one line and decodes the answer line into Resp;
  // false when no answer of that class came.
  template <class R, class Resp>
  bool Ask(IEasyXML &xml, const R &record, Resp &answer) {
    CEasyKvl writer(&xml);
    const char *text = writer.Encode({&md::class_of<R>(), const_cast<R *>(&record)});
    if (!text || !SendText(text)) return false;
    std::string line = ReadLine();
    CEasyKvl reader(&xml);
    md::md_object got;
    md::md_object_guard release(&got);
    reader.Decode(&got, Root(), line.data(), static_cast<int>(line.size()));
    if (got.cls != &md::class_of<Resp>() || !got.obj) return false;
    answer = *static_cast<const Resp *>(got.obj);
    return true;
  }

 private:
  bool SendText(const std::string &text) {
    const std::string line = text + "\r\n";
    return send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  // The next answer line without its CR LF; empty when none came.
  std::string ReadLine() {
    char buf[4096];
    for (pollfd p{fd_, POLLIN, 0}; in_.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      in_.append(buf, static_cast<size_t>(n));
    }
    const size_t lf = in_.find('\n');
    if (lf == std::string::npos) return "";
    std::string line = in_.substr(0, lf);
    in_.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  int fd_ = -1;
  std::string in_;
};

class DevServerClientTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NE(Root(), nullptr);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    IEasyXML *xml = nullptr;
    ASSERT_TRUE(NewEasyXML(Root(), &xml));
    xml_.reset(xml);
  }

  // Posts the request to path with the login cookie when token is given, on
  // a new client, as the administration program does.
  template <class R>
  void Post(const DevServer &server, const R &request, Posted &out, const std::string &token = "",
            const std::string &path = "/api") {
    CEasyHttp http(Root());
    http.SetMaxBodySize(kAnswerCap);
    if (!token.empty()) {
      ASSERT_TRUE(http.AddCookie(kCookie, token));
    }
    const std::string url = server.HttpUrl(path);
    out.record = PostXmlEnvelope(*xml_, http, md::class_of<R>().name, url.c_str(),
                                 &md::class_of<R>(), &request, &out.step);
    out.response = http.GetResponse();
    out.over_limit = http.BodyOverLimit();
  }

  // The answer's error code; -1 when no answer of class Resp came. out gets
  // the answer when given.
  template <class Resp, class R>
  int Code(const DevServer &server, const R &request, const std::string &token,
           Resp *out = nullptr) {
    Posted posted;
    Post(server, request, posted, token);
    const Resp *resp = posted.As<Resp>();
    if (resp && out) *out = *resp;
    return resp ? resp->err.code : -1;
  }
  int Delete(const DevServer &server, const std::string &token, const char *name) {
    qzDeleteProject request{};
    snprintf(request.project, sizeof request.project, "%s", name);
    return Code<qzDeleteProjectResp>(server, request, token);
  }
  int Grant(const DevServer &server, const std::string &token, const char *name,
            const char *version, const char *pattern) {
    qzAUdpToPrg request{};
    snprintf(request.project, sizeof request.project, "%s", name);
    snprintf(request.version, sizeof request.version, "%s", version);
    request.reg_allow = pattern;
    return Code<qzAUdpToPrgResp>(server, request, token);
  }

  // A login's answer: its code, and its token and user id when it succeeded.
  struct LoginResult {
    int code = -1;
    std::string sid;
    int user_id = 0;
    std::string hist_tovix;
    std::string hist_updater;
  };
  LoginResult Login(const DevServer &server, const char *login, const char *password) {
    qzLogin request{};
    snprintf(request.login, sizeof request.login, "%s", login);
    snprintf(request.password, sizeof request.password, "%s", password);
    snprintf(request.terminal, sizeof request.terminal, "%s", "box");
    Posted posted;
    Post(server, request, posted);
    LoginResult result;
    if (const qzLoginResp *resp = posted.As<qzLoginResp>()) {
      result = {resp->err.code, resp->sid, resp->user_id, resp->hist_md5_tovix_dll,
                resp->hist_md5_update_exe};
    }
    return result;
  }

  // The project query under a token: its code and the answer.
  int Query(const DevServer &server, const std::string &token,
            qzQueryFeatureUpdateResp *out = nullptr) {
    qzQueryFeatureUpdate request{};
    request.wants_info = "all";
    Posted posted;
    Post(server, request, posted, token);
    const auto *resp = posted.As<qzQueryFeatureUpdateResp>();
    if (resp && out) *out = *resp;
    return resp ? resp->err.code : -1;
  }

  std::unique_ptr<IEasyXML> xml_;
};

}  // namespace devserver_client
