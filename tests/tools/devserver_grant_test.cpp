// The stand-in server serving a granted version to the updater, as a real
// process (and, on one road, to the updater's own version check): the grant's frozen copy answers
// the version check (for the login, the project and the program --prg-id) with a description and
// files made from it, a later submit shows only once granted, a grant that does not admit the
// program falls back to the published version, a deleted project leaves nothing served, and all of
// it survives a restart on the same file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/easy_http.h"
#include "common/easy_sqlite.h"
#include "common/md_text.h"
#include "devserver_client.h"
#include "devserver_process.h"
#include "easy_config.h"
#include "easy_kvl.h"
#include "md_packages/qz_database.h"
#include "md_packages/qz_protocol.h"
#include "random_bytes.h"
#include "tovix.h"
#include "updater/version_check.h"

namespace devserver_grant_test {
namespace {

using namespace devserver_client;
using testsupport::RandomBytes;

constexpr int kFrag = 131072;
// The version's files by relative path.
using Files = std::map<std::string, std::string>;

infoModule ModuleOf(const std::string &rel, const std::string &bytes) {
  infoModule m{};
  snprintf(m.module, sizeof m.module, "%s", rel.c_str());
  snprintf(m.path_from_ver_dir, sizeof m.path_from_ver_dir, "%s", rel.c_str());
  snprintf(m.path_local, sizeof m.path_local, "/home/p/ver/%s", rel.c_str());
  snprintf(m.md5, sizeof m.md5, "%s", Md5(bytes).c_str());
  m.file_size = static_cast<int32_t>(bytes.size());
  return m;
}

// One kvl exchange on a new connection: the answer line, empty when none
// came.
std::string AskKvlLine(int port, const std::string &line) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  const std::string sent = "kvl protocol\r\n" + line + "\r\n";
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size())) {
    char buf[4096];
    for (pollfd p{fd, POLLIN, 0}; out.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out.substr(0, out.find_first_of("\r\n"));
}

class DevServerGrantTest : public DevServerClientTest {
 protected:
  int Create(const DevServer &server, const std::string &token, const char *name) {
    qzCreateProject request{};
    snprintf(request.project, sizeof request.project, "%s", name);
    snprintf(request.platform, sizeof request.platform, "%s", "linux");
    return Code<qzCreateProjectResp>(server, request, token);
  }

  // A whole submit of the files as the version; 0 or the failing code.
  int Submit(const DevServer &server, const std::string &token, const char *project,
             const char *version, const Files &files, const char *features = "") {
    qzPrjSubmitStart start{};
    snprintf(start.project, sizeof start.project, "%s", project);
    for (const auto &[rel, bytes] : files) start.vec_module.push_back(ModuleOf(rel, bytes));
    qzPrjSubmitStartResp started{};
    if (const int code = Code(server, start, token, &started)) return code;
    for (const auto &[rel, bytes] : files) {
      if (std::find(started.vec_mod_upload.begin(), started.vec_mod_upload.end(), rel) ==
          started.vec_mod_upload.end()) {
        continue;
      }
      qzUploadModule upload{};
      snprintf(upload.project, sizeof upload.project, "%s", project);
      upload.mod_info = ModuleOf(rel, bytes);
      upload.upd_mode = UM_MODE_FULL_FILE;
      upload.vec_data.assign(bytes.begin(), bytes.end());
      if (const int code = Code<qzUploadModuleResp>(server, upload, token)) return code;
    }
    qzPrjSubmitEnd end{};
    snprintf(end.project, sizeof end.project, "%s", project);
    snprintf(end.version, sizeof end.version, "%s", version);
    end.feature_list = features;
    end.vec_version_bind = {'b', '\0', 'v'};
    return Code<qzPrjSubmitEndResp>(server, end, token);
  }

  // Logs alice in, creates "app", submits the files as the version and
  // grants it to the pattern: the token, empty when a step failed.
  std::string GrantedApp(const DevServer &server, const Files &files, const char *version,
                         const char *pattern) {
    const std::string token = Login(server, "alice", "pw").sid;
    const bool done = !token.empty() && Create(server, token, "app") == 0 &&
                      Submit(server, token, "app", version, files) == 0 &&
                      Grant(server, token, "app", version, pattern) == 0;
    return done ? token : "";
  }

  // The version check as the updater asks it; err.code -1 when no answer
  // record came.
  kvUdpGetLastVerResp AskVersion(const DevServer &server, const char *login, const char *project) {
    kvUdpGetLastVer request{};
    snprintf(request.login, sizeof request.login, "%s", login);
    snprintf(request.project, sizeof request.project, "%s", project);
    snprintf(request.local_ver, sizeof request.local_ver, "%s", "0.1");
    snprintf(request.prg_iden, sizeof request.prg_iden, "%s", "box-1");
    CEasyKvl writer(xml_.get());
    const char *text = writer.Encode({&md::class_of<kvUdpGetLastVer>(), &request});
    std::string line = AskKvlLine(server.kvl_port, text ? text : "");
    kvUdpGetLastVerResp out{};
    out.err.code = -1;
    CEasyKvl reader(xml_.get());
    md::md_object record;
    md::md_object_guard release(&record);
    reader.Decode(&record, Root(), line.data(), static_cast<int>(line.size()));
    if (record.cls == &md::class_of<kvUdpGetLastVerResp>() && record.obj) {
      out = *static_cast<const kvUdpGetLastVerResp *>(record.obj);
    }
    return out;
  }

  // A GET's status and body.
  static int Get(const std::string &url, std::string &body) {
    CEasyHttp http(Root());
    std::vector<char> got;
    if (!http.Get(url.c_str(), got)) return -1;
    body.assign(got.begin(), got.end());
    return http.GetResponse().status;
  }

  // The description the version check names, parsed; false when it is none.
  bool Described(const DevServer &server, const char *login, const char *project, rscProject &out) {
    const kvUdpGetLastVerResp resp = AskVersion(server, login, project);
    EXPECT_EQ(resp.err.code, 0);
    std::string body;
    if (resp.err.code != 0 || Get(resp.url_rsc_prj_xml, body) != 200) return false;
    CEasyConfig<rscProject> description("rscProject", xml_.get(), Root());
    if (!description.LoadText(body.data(), static_cast<int>(body.size()))) return false;
    out = description.GetRecord();
    return true;
  }

  // A module's bytes asked in fragments with qzDownloadFrag; the first
  // failing code in code.
  std::string Fragments(const DevServer &server, const rscModule &m, int &code) {
    std::string bytes;
    code = 0;
    for (int32_t from = 0; code == 0 && (from < m.file_size || from == 0);) {
      qzDownloadFrag request{};
      request.mod_type = MOD_OF_CLIENT;
      request.mod_id = m.mod_id;
      request.pos_from = from;
      request.pos_to = std::min(from + kFrag, m.file_size);
      qzDownloadFragResp resp{};
      code = Code(server, request, "", &resp);
      bytes.append(resp.vec_data.begin(), resp.vec_data.end());
      from = request.pos_to;
      if (from >= m.file_size) break;
    }
    return bytes;
  }

  // The description holds exactly the files (by name, size and MD5), and
  // each one's bytes come whole by GET and in fragments.
  void ExpectServes(const DevServer &server, const rscProject &project, const Files &files) {
    ASSERT_EQ(project.vec_resouce.size(), files.size());
    for (const rscModule &m : project.vec_resouce) {
      SCOPED_TRACE(m.module);
      const auto file = files.find(m.module);
      ASSERT_NE(file, files.end());
      EXPECT_EQ(m.path_in_target, file->first);
      EXPECT_EQ(std::string(m.md5), Md5(file->second));
      EXPECT_EQ(m.file_size, static_cast<int>(file->second.size()));
      std::string whole;
      EXPECT_EQ(Get(m.url_module, whole), 200);
      EXPECT_TRUE(whole == file->second);
      int code = -1;
      const std::string joined = Fragments(server, m, code);
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(joined == file->second);
    }
  }

  // The number of frozen project rows and of their module rows in the file.
  static std::pair<int, int> FrozenRows(const std::string &db) {
    CEasySqlite store(nullptr);
    if (!store.Open(db.c_str(), false, true, false)) return {-1, -1};
    const int32_t frozen = PRJ_FREEZE;
    const SqlBind bind[] = {{md::find_fld(&md::class_of<tb_qz_project>(), "status"), &frozen}};
    const int projects = store.Count("tb_qz_project", "`status` = ?", bind);
    const int modules = store.Count(
        "tb_qz_module", "`prj_id` IN (SELECT `id` FROM `tb_qz_project` WHERE `status` = ?)", bind);
    return {projects, modules};
  }
};

const Files kVersion1 = {{"host", "the first host program"},
                         {"lib/数据.so", RandomBytes(2 * kFrag + 77, 11)},
                         {"empty.dat", ""}};

TEST_F(DevServerGrantTest, TheGrantedVersionIsServedUntilTheNextGrant) {
  DevServer server;
  const std::string db = dir() + "/g.db";
  ASSERT_TRUE(server.Start({"--db", db, "--account", "alice:pw", "--account", "bob:pw"}));
  const std::string token = Login(server, "alice", "pw").sid;
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(Create(server, token, "app"), 0);
  ASSERT_EQ(Submit(server, token, "app", "1.0", kVersion1, "first"), 0);

  // Submitted, not granted: nothing for the updater yet.
  EXPECT_EQ(AskVersion(server, "alice", "app").err.code, QZE_NONE_DATA);
  ASSERT_EQ(Grant(server, token, "app", "1.0", ".+"), 0);
  rscProject granted{};
  ASSERT_TRUE(Described(server, "alice", "app", granted));
  EXPECT_STREQ(granted.project, "app");
  EXPECT_STREQ(granted.version, "1.0");
  EXPECT_EQ(granted.feature_list, "first");
  EXPECT_EQ(granted.vec_version_bind, (std::vector<char>{'b', '\0', 'v'}));
  ExpectServes(server, granted, kVersion1);
  // Another account's or another project's name gets none of it.
  EXPECT_EQ(AskVersion(server, "bob", "app").err.code, QZE_NO_PROJECT);
  EXPECT_EQ(AskVersion(server, "alice", "ap").err.code, QZE_NO_PROJECT);

  // The project query lists the project once, the frozen copy not at all.
  qzQueryFeatureUpdateResp listed{};
  ASSERT_EQ(Query(server, token, &listed), 0);
  ASSERT_EQ(listed.vec_project.size(), 1u);
  EXPECT_STREQ(listed.vec_project[0].version, "1.0");
  EXPECT_EQ(listed.vec_project[0].status, PRJ_ENABLE);

  // A later submit changes nothing the updater sees until it is granted.
  Files version2 = kVersion1;
  version2["host"] = "the second host program";
  version2["new/extra.txt"] = RandomBytes(kFrag, 12);
  version2.erase("empty.dat");
  ASSERT_EQ(Submit(server, token, "app", "2.0", version2, "second"), 0);
  rscProject still{};
  ASSERT_TRUE(Described(server, "alice", "app", still));
  EXPECT_STREQ(still.version, "1.0");
  ExpectServes(server, still, kVersion1);

  ASSERT_EQ(Grant(server, token, "app", "2.0", ".+"), 0);
  rscProject second{};
  ASSERT_TRUE(Described(server, "alice", "app", second));
  EXPECT_STREQ(second.version, "2.0");
  EXPECT_EQ(second.feature_list, "second");
  ExpectServes(server, second, version2);
  // The first grant's files are still served at their own addresses.
  std::string first_host;
  for (const rscModule &m : granted.vec_resouce) {
    if (std::string(m.module) == "host") {
      EXPECT_EQ(Get(m.url_module, first_host), 200);
    }
  }
  EXPECT_EQ(first_host, kVersion1.at("host"));

  // Granting 2.0 again to another program replaces its copy: the newest
  // grant admitting this program (--prg-id 3) is 1.0's again.
  ASSERT_EQ(Grant(server, token, "app", "2.0", "9"), 0);
  rscProject regranted{};
  ASSERT_TRUE(Described(server, "alice", "app", regranted));
  EXPECT_STREQ(regranted.version, "1.0");
  EXPECT_EQ(FrozenRows(db), std::make_pair(2, 6));
  ASSERT_EQ(Query(server, token, &listed), 0);
  ASSERT_EQ(listed.vec_project.size(), 1u);
  EXPECT_STREQ(listed.vec_project[0].version, "2.0");
  EXPECT_EQ(listed.vec_project[0].reg_open_to, "9");
  EXPECT_EQ(server.Stop(), 0);
}

// Each row a restart on the same file with its program id and switches.
TEST_F(DevServerGrantTest, OnlyAnAdmittedProgramGetsTheGrantAfterARestart) {
  const std::string db = dir() + "/p.db";
  WriteFile(dir() + "/pub/readme.txt", "published");
  {
    DevServer server;
    ASSERT_TRUE(server.Start({"--db", db, "--account", "alice:pw"}));
    ASSERT_FALSE(GrantedApp(server, kVersion1, "1.0", "5|7").empty());
    EXPECT_EQ(server.Stop(), 0);
  }
  enum Answer { kGranted, kPublished, kNone };
  const struct {
    const char *program;
    bool publish;
    Answer answer;
  } rows[] = {
      {"7", false, kGranted},   {"5", false, kGranted}, {"71", false, kNone},
      {"17", false, kNone},     {"57", false, kNone},   {"3", true, kPublished},
      {"71", true, kPublished}, {"7", true, kGranted},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string("--prg-id ") + row.program + (row.publish ? " --publish" : ""));
    std::vector<std::string> args = {"--db", db, "--prg-id", row.program};
    if (row.publish) args.insert(args.end(), {"--publish", dir() + "/pub"});
    DevServer server;
    ASSERT_TRUE(server.Start(args));
    const kvUdpGetLastVerResp resp = AskVersion(server, "alice", "app");
    switch (row.answer) {
      case kGranted: {
        rscProject project{};
        ASSERT_TRUE(Described(server, "alice", "app", project));
        EXPECT_STREQ(project.version, "1.0");
        ExpectServes(server, project, kVersion1);
        break;
      }
      case kPublished:
        EXPECT_EQ(resp.err.code, 0);
        EXPECT_EQ(resp.url_rsc_prj_xml, server.HttpUrl("/_publish/rscProject.xml"));
        break;
      case kNone:
        EXPECT_EQ(resp.err.code, QZE_NONE_DATA);
        EXPECT_EQ(resp.url_rsc_prj_xml, "");
        break;
    }
    EXPECT_EQ(server.Stop(), 0);
  }
}

TEST_F(DevServerGrantTest, FragmentFaultsAndRedirectsApplyToGrantedModules) {
  const std::string db = dir() + "/f.db";
  const std::string bytes = kVersion1.at("lib/数据.so");
  {
    DevServer server;
    ASSERT_TRUE(server.Start({"--db", db, "--account", "alice:pw"}));
    ASSERT_FALSE(GrantedApp(server, kVersion1, "1.0", ".+").empty());
    EXPECT_EQ(server.Stop(), 0);
  }
  const struct {
    std::vector<std::string> args;
    std::string want;  // the first fragment's bytes as answered
    bool redirect;
  } rows[] = {
      {{}, bytes.substr(0, kFrag), false},
      {{"--on", "qzDownloadFrag=short"}, bytes.substr(0, kFrag - 1), false},
      {{"--on", "qzDownloadFrag=long"}, bytes.substr(0, kFrag) + '\0', false},
      {{"--frag-redirect"}, bytes.substr(0, kFrag), true},
      {{"--frag-redirect", "--on", "qzDownloadFrag=short"}, bytes.substr(0, kFrag - 1), true},
  };
  for (const auto &row : rows) {
    std::string trace;
    for (const std::string &arg : row.args) trace += arg + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> args = {"--db", db};
    args.insert(args.end(), row.args.begin(), row.args.end());
    DevServer server;
    ASSERT_TRUE(server.Start(args));
    rscProject project{};
    ASSERT_TRUE(Described(server, "alice", "app", project));
    const auto module =
        std::find_if(project.vec_resouce.begin(), project.vec_resouce.end(),
                     [](const rscModule &m) { return std::string(m.module) == "lib/数据.so"; });
    ASSERT_NE(module, project.vec_resouce.end());
    qzDownloadFrag request{};
    request.mod_type = MOD_OF_CLIENT;
    request.mod_id = module->mod_id;
    request.pos_to = kFrag;
    qzDownloadFragResp resp{};
    ASSERT_EQ(Code(server, request, "", &resp), 0);
    std::string got(resp.vec_data.begin(), resp.vec_data.end());
    EXPECT_EQ(resp.frag_ret, row.redirect ? FRAG_RET_REDIRECT : FRAG_RET_HAS_DATA);
    if (row.redirect) {
      EXPECT_EQ(resp.url_redirect.rfind(module->url_module + "?from=0&to=", 0), 0u)
          << resp.url_redirect;
      EXPECT_EQ(Get(resp.url_redirect, got), 200);
    }
    EXPECT_TRUE(got == row.want) << got.size();
    // A range beyond the file is refused, not cut.
    request.pos_from = 0;
    request.pos_to = module->file_size + 1;
    EXPECT_EQ(Code(server, request, "", &resp), QZE_BAD_MOD_FRAG_IDX);
    EXPECT_EQ(server.Stop(), 0);
  }
}

// The description's switches shape a granted version as they shape a
// published one: the update road's close mark, backup and restart.
TEST_F(DevServerGrantTest, TheDescriptionSwitchesShapeAGrantedVersion) {
  const std::string db = dir() + "/d.db";
  {
    DevServer server;
    ASSERT_TRUE(server.Start({"--db", db, "--account", "alice:pw"}));
    ASSERT_FALSE(GrantedApp(server, kVersion1, "1.0", ".+").empty());
    EXPECT_EQ(server.Stop(), 0);
  }
  DevServer server;
  ASSERT_TRUE(server.Start({"--db", db, "--publish-close", "host", "--publish-md5-local",
                            "--download-mode", "0", "--backup-type", "2", "--backup-dir", "bk",
                            "--restart-host", "--restart-param", "again"}));
  rscProject project{};
  ASSERT_TRUE(Described(server, "alice", "app", project));
  EXPECT_EQ(project.download_mode, static_cast<DownloadMode>(0));
  EXPECT_TRUE(project.b_md5_local_file);
  EXPECT_EQ(project.backup_type, static_cast<BackupType>(2));
  EXPECT_STREQ(project.backup_dir, "bk");
  EXPECT_TRUE(project.b_restart_host_after_update);
  EXPECT_EQ(project.restart_param, "again");
  for (const rscModule &m : project.vec_resouce) {
    SCOPED_TRACE(m.module);
    const bool close = std::string(m.module) == "host";
    EXPECT_EQ((m.mask & RSC_CLOSE_REPLACE) != 0, close);
    EXPECT_EQ((m.mask & RSC_DIRECT_REPLACE) != 0, !close);
  }
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(DevServerGrantTest, DeletingTheProjectLeavesNothingServed) {
  const std::string db = dir() + "/d.db";
  DevServer server;
  ASSERT_TRUE(server.Start({"--db", db, "--account", "alice:pw"}));
  const std::string token = GrantedApp(server, kVersion1, "1.0", ".+");
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(Submit(server, token, "app", "1.1", kVersion1), 0);
  ASSERT_EQ(Grant(server, token, "app", "1.1", ".+"), 0);
  const kvUdpGetLastVerResp before = AskVersion(server, "alice", "app");
  ASSERT_EQ(before.err.code, 0);
  rscProject project{};
  ASSERT_TRUE(Described(server, "alice", "app", project));
  ASSERT_FALSE(project.vec_resouce.empty());
  EXPECT_EQ(FrozenRows(db), std::make_pair(2, 6));

  ASSERT_EQ(Delete(server, token, "app"), 0);
  EXPECT_EQ(FrozenRows(db), std::make_pair(0, 0));
  EXPECT_EQ(AskVersion(server, "alice", "app").err.code, QZE_NO_PROJECT);
  std::string body;
  EXPECT_EQ(Get(before.url_rsc_prj_xml, body), 404);
  EXPECT_EQ(Get(project.vec_resouce[0].url_module, body), 404);
  int code = 0;
  Fragments(server, project.vec_resouce[0], code);
  EXPECT_EQ(code, QZE_NO_MODULE);

  // A new project of the same name starts with no grant.
  ASSERT_EQ(Create(server, token, "app"), 0);
  EXPECT_EQ(AskVersion(server, "alice", "app").err.code, QZE_NONE_DATA);
  EXPECT_EQ(server.Stop(), 0);
}

// The road: a folder submitted and granted; the updater's own version check
// (its request, its kvl exchange, its description reading and sorting
// against a host folder of version 1) finds the new and changed modules, and
// their fragments come with the MD5 the description names.
TEST_F(DevServerGrantTest, TheUpdatersCheckReadsTheGrantedFolder) {
  namespace fs = std::filesystem;
  const Files v1 = {{"host", "host program 1"}, {"data.txt", "the same data"}};
  const Files v2 = {{"host", "host program 2"},
                    {"data.txt", "the same data"},
                    {"empty.dat", ""},
                    {"big.bin", RandomBytes(3 * kFrag + 5, 21)},
                    {"sub/新しい.txt", "a new file in a new folder"}};
  for (const auto &[rel, bytes] : v1) WriteFile(dir() + "/host/" + rel, bytes);
  for (const auto &[rel, bytes] : v2) WriteFile(dir() + "/v2/" + rel, bytes);
  // The submit reads the folder, as the producer's job does.
  Files folder;
  for (const auto &entry : fs::recursive_directory_iterator(dir() + "/v2")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    folder[entry.path().lexically_relative(dir() + "/v2").generic_string()].assign(
        std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(folder, v2);

  DevServer server;
  ASSERT_TRUE(server.Start({"--db", dir() + "/r.db", "--account", "alice:pw"}));
  ASSERT_FALSE(GrantedApp(server, folder, "2.0", ".+").empty());

  QZHostProgram host{};
  snprintf(host.login, sizeof host.login, "%s", "alice");
  snprintf(host.project, sizeof host.project, "%s", "app");
  snprintf(host.version, sizeof host.version, "%s", "1.0");
  snprintf(host.iden_prog, sizeof host.iden_prog, "%s", "box-1");
  snprintf(host.dir_host_bin, sizeof host.dir_host_bin, "%s", (dir() + "/host").c_str());
  std::vector<QZHostModMD5> old_list;
  for (const auto &[rel, bytes] : v1) {
    QZHostModMD5 entry{};
    snprintf(entry.module, sizeof entry.module, "%s", rel.c_str());
    snprintf(entry.md5, sizeof entry.md5, "%s", Md5(bytes).c_str());
    old_list.push_back(entry);
  }
  const kvUdpGetLastVer request = updater::VersionRequest(host);
  md::md_object answer =
      updater::RequestKvlOnce(Root(), server.KvlAddress().c_str(), &md::class_of<kvUdpGetLastVer>(),
                              &request, 10000, nullptr);
  md::md_object_guard release(&answer);
  rscProject description{};
  std::vector<std::string> log;
  const updater::ModuleSort sort =
      updater::CheckVersion(Root(), answer, host, old_list, &description, nullptr,
                            [&log](bool, const std::string &line) { log.push_back(line); });
  ASSERT_EQ(sort.outcome, updater::kVerDirectReplace) << testing::PrintToString(log);
  EXPECT_STREQ(description.version, "2.0");
  std::vector<std::string> fresh, changed;
  for (const rscModule *m : sort.new_modules) fresh.push_back(m->module);
  for (const rscModule *m : sort.updated_modules) changed.push_back(m->module);
  std::sort(fresh.begin(), fresh.end());
  EXPECT_EQ(fresh, (std::vector<std::string>{"big.bin", "empty.dat", "sub/新しい.txt"}));
  EXPECT_EQ(changed, std::vector<std::string>{"host"});

  for (const auto *list : {&sort.new_modules, &sort.updated_modules}) {
    for (const rscModule *m : *list) {
      SCOPED_TRACE(m->module);
      int code = -1;
      const std::string bytes = Fragments(server, *m, code);
      EXPECT_EQ(code, 0);
      EXPECT_EQ(Md5(bytes), std::string(m->md5));
      EXPECT_TRUE(bytes == v2.at(m->module));
    }
  }
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace devserver_grant_test
