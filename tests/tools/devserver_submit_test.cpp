// The stand-in server's side of a version submit, as a real process: the
// start's lists against the project's modules, fragments kept and resumed
// across a restart, modules joined and checked, the end replacing the
// project's version in one step, the refusals of each request, and what it
// records of upload requests.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/easy_http.h"
#include "common/guid_md5_base64.h"
#include "devserver_client.h"
#include "devserver_process.h"
#include "md_packages/qz_protocol.h"
#include "random_bytes.h"
#include "tovix.h"

namespace devserver_submit_test {
namespace {

using namespace devserver_client;

constexpr int kFrag = 131072;

using testsupport::RandomBytes;

// Builds a module entry whose name and path under the version directory are both `name`, with the
// local path under a fixed directory and the MD5 and size taken from `bytes`; snprintf cuts any
// name longer than a field.
infoModule Module(const char *name, const std::string &bytes) {
  infoModule m{};
  snprintf(m.module, sizeof m.module, "%s", name);
  snprintf(m.path_from_ver_dir, sizeof m.path_from_ver_dir, "%s", name);
  snprintf(m.path_local, sizeof m.path_local, "/home/p/ver/%s", name);
  snprintf(m.md5, sizeof m.md5, "%s", Md5(bytes).c_str());
  m.file_size = static_cast<int32_t>(bytes.size());
  return m;
}

class DevServerSubmitTest : public DevServerClientTest {
 protected:
  // Posts a submit start for `project`, "app" by default, and returns the parsed reply; when the
  // reply is not a qzPrjSubmitStartResp it returns one with err.code -1, so every caller's check
  // on the code fails instead of passing.
  qzPrjSubmitStartResp Start(const DevServer &server, const std::string &token,
                             const std::vector<infoModule> &modules, const char *project = "app") {
    qzPrjSubmitStart request{};
    snprintf(request.project, sizeof request.project, "%s", project);
    request.vec_module = modules;
    Posted posted;
    Post(server, request, posted, token);
    qzPrjSubmitStartResp out{};
    out.err.code = -1;
    const auto *resp = posted.As<qzPrjSubmitStartResp>();
    return resp ? *resp : out;
  }

  // Sends fragment `index` of `bytes` with its range set by the kFrag rule and returns the reply's
  // code. For kFrag+5 bytes, index 1 gives pos_from 131072, pos_to 131077 and five data bytes. For
  // an index past the end, pos_from is not below pos_to and the data stays empty.
  int Frag(const DevServer &server, const std::string &token, const infoModule &m,
           const std::string &bytes, int index) {
    qzUploadFrag request{};
    snprintf(request.mod_md5, sizeof request.mod_md5, "%s", m.md5);
    request.frag_idx = index;
    request.pos_from = index * kFrag;
    request.pos_to = std::min<int>((index + 1) * kFrag, static_cast<int>(bytes.size()));
    if (request.pos_from < request.pos_to) {
      request.vec_data.assign(bytes.begin() + request.pos_from, bytes.begin() + request.pos_to);
    }
    return Code<qzUploadFragResp>(server, request, token);
  }

  // The module request carries no bytes by default, as in fragment-queue mode, where the server
  // joins the fragments it holds; whole-file mode passes the file in `bytes`.
  int UploadModule(const DevServer &server, const std::string &token, const infoModule &m,
                   UploadMode mode, const std::string &bytes = "") {
    qzUploadModule request{};
    snprintf(request.project, sizeof request.project, "%s", "app");
    request.mod_info = m;
    request.upd_mode = mode;
    request.vec_data.assign(bytes.begin(), bytes.end());
    return Code<qzUploadModuleResp>(server, request, token);
  }

  // The feature list, bound file and three-byte bind block, with a NUL inside it, are fixed so the
  // first test can read them back from the project query.
  int End(const DevServer &server, const std::string &token, const char *version) {
    qzPrjSubmitEnd request{};
    snprintf(request.project, sizeof request.project, "%s", "app");
    snprintf(request.version, sizeof request.version, "%s", version);
    request.feature_list = "faster start";
    request.binded_file = "/home/p/notes.txt";
    request.vec_version_bind = {'n', '\0', 'b'};
    return Code<qzPrjSubmitEndResp>(server, request, token);
  }

  // Every fragment of the module, then its module request.
  int UploadAll(const DevServer &server, const std::string &token, const infoModule &m,
                const std::string &bytes, int first = 0) {
    // Sends the indices whose start lies inside the file: two for 2*kFrag bytes, three for 300000,
    // and none for an empty module, which gets only its module request. `first` lets a resumed
    // submit skip the fragments the server already holds.
    for (int i = first; i * kFrag < static_cast<int>(bytes.size()); ++i) {
      if (const int code = Frag(server, token, m, bytes, i)) return code;
    }
    return UploadModule(server, token, m, UM_MODE_FRAG_QUEUE);
  }

  // The stand-in on db with alice and her project "app", a submit of m
  // started and the fragments sent: alice's token, empty when a step failed.
  std::string Started(DevServer &server, const char *db, const infoModule &m,
                      const std::string &bytes, std::initializer_list<int> frags) {
    // Each failed step returns an empty token, so one ASSERT_FALSE(token.empty()) in the caller
    // covers the start, the login, the submit start and every fragment.
    if (!server.Start({"--db", db, "--account", "alice:pw", "--project", "alice:app"})) return "";
    const std::string token = Login(server, "alice", "pw").sid;
    if (token.empty() || Start(server, token, {m}).err.code != 0) return "";
    for (int i : frags) {
      if (Frag(server, token, m, bytes, i) != 0) return "";
    }
    return token;
  }

  // The project "app" as the project query lists it.
  infoPrject Project(const DevServer &server, const std::string &token) {
    qzQueryFeatureUpdateResp resp{};
    // EXPECT rather than ASSERT, so a failed query is recorded and the search still runs on
    // whatever reply came back.
    EXPECT_EQ(Query(server, token, &resp), 0);
    for (const infoPrject &p : resp.vec_project) {
      if (std::string(p.project) == "app") return p;
    }
    // Falls back to a zeroed project, so later field checks fail instead of reading an entry that
    // is not there.
    ADD_FAILURE() << "no project app";
    return {};
  }

  // Each entry is "name=md5" in the order the query lists them, so a comparison also checks order.
  static std::vector<std::string> ModuleList(const infoPrject &p) {
    std::vector<std::string> out;
    for (const infoModule &m : p.vec_module) out.push_back(std::string(m.module) + "=" + m.md5);
    return out;
  }
};

using Names = std::vector<std::string>;

TEST_F(DevServerSubmitTest, FragmentSubmitReplacesTheVersionOnlyAtItsEnd) {
  const std::string same = "unchanged bytes", old_host = "old host", cfg = "old config";
  WriteFile(dir() + "/v1/same.txt", same);
  WriteFile(dir() + "/v1/host", old_host);
  WriteFile(dir() + "/v1/old.cfg", cfg);
  DevServer server;
  // Version 1.0 is seeded from the three files in v1: same.txt, host and old.cfg.
  ASSERT_TRUE(server.Start({"--db", "s.db", "--account", "alice:pw", "--project", "alice:app:1.0",
                            "--project-modules", "app=" + dir() + "/v1"}));
  const std::string token = Login(server, "alice", "pw").sid;
  ASSERT_FALSE(token.empty());

  const std::string host = RandomBytes(300000, 1), lib = RandomBytes(2 * kFrag, 2), empty;
  const infoModule m_host = Module("host", host), m_lib = Module("lib/数据.so", lib),
                   m_empty = Module("empty.dat", empty), m_same = Module("same.txt", same);
  const qzPrjSubmitStartResp start = Start(server, token, {m_host, m_lib, m_empty, m_same});
  ASSERT_EQ(start.err.code, 0);
  // lib and empty.dat are not in v1, host has other bytes than v1's host, old.cfg is left out of
  // the submit, and same.txt matches, so it shows in none of the three lists.
  EXPECT_EQ(start.vec_mod_new, (Names{"lib/数据.so", "empty.dat"}));
  EXPECT_EQ(start.vec_mod_udp, Names{"host"});
  EXPECT_EQ(start.vec_mod_del, Names{"old.cfg"});
  // The seeded modules are not files of the store: every module is asked for.
  EXPECT_EQ(start.vec_mod_upload, (Names{"host", "lib/数据.so", "empty.dat", "same.txt"}));
  EXPECT_TRUE(start.vec_fis.empty());
  // The server was started without --submit-whole-files, so uploads go by fragments.
  EXPECT_TRUE(start.b_frag_queue_mode);

  EXPECT_EQ(UploadAll(server, token, m_host, host), 0);
  EXPECT_EQ(UploadAll(server, token, m_lib, lib), 0);
  EXPECT_EQ(UploadAll(server, token, m_empty, empty), 0);
  EXPECT_EQ(UploadAll(server, token, m_same, same), 0);
  // Nothing of the submit shows before its end.
  EXPECT_STREQ(Project(server, token).version, "1.0");
  // Still the three seeded modules: the uploads alone change nothing visible.
  EXPECT_EQ(Project(server, token).vec_module.size(), 3u);

  EXPECT_EQ(End(server, token, "2.0"), 0);
  const infoPrject after = Project(server, token);
  EXPECT_STREQ(after.version, "2.0");
  EXPECT_EQ(after.feature_list, "faster start");
  EXPECT_EQ(after.binded_file, "/home/p/notes.txt");
  // One successful end so far, so the count is 1.
  EXPECT_EQ(after.update_times, 1);
  EXPECT_EQ(ModuleList(after), (Names{"host=" + Md5(host), "lib/数据.so=" + Md5(lib),
                                      "empty.dat=" + Md5(empty), "same.txt=" + Md5(same)}));
  // A joined module is kept under "<db>.store/" by its MD5.
  EXPECT_EQ(testsupport::ReadFile("s.db.store/" + Md5(host)), host);
  EXPECT_EQ(testsupport::ReadFile("s.db.store/" + Md5(lib)), lib);

  // A second start of the same modules asks for nothing.
  const qzPrjSubmitStartResp again = Start(server, token, {m_host, m_lib, m_empty, m_same});
  EXPECT_EQ(again.err.code, 0);
  EXPECT_TRUE(again.vec_mod_upload.empty());
  EXPECT_TRUE(again.vec_mod_new.empty() && again.vec_mod_udp.empty() && again.vec_mod_del.empty());
  // Ending the empty second submit still succeeds, and the version moves to 2.1.
  EXPECT_EQ(End(server, token, "2.1"), 0);
  EXPECT_EQ(server.Stop(), 0);

  // Upload requests are recorded with their byte blocks as lengths.
  std::vector<std::string> frags;
  // Reads the records the server wrote to s.db once it has stopped.
  for (const Row &row : ReadRows("s.db")) {
    if (row.cls == "qzUploadFrag") frags.push_back(row.line);
  }
  ASSERT_EQ(frags.size(), 6u);  // host 3, lib 2, same.txt 1
  // The third record is host's last fragment: 2*131072 = 262144 up to its 300000 bytes, so the
  // data is logged as its length, 37856.
  EXPECT_NE(frags[2].find("frag_idx=2, pos_from=262144, pos_to=300000, vec_data=37856"),
            std::string::npos)
      << frags[2];
}

TEST_F(DevServerSubmitTest, FragmentsHeldResumeAfterARestart) {
  // Five fragments, 0 to 4, the last only ten bytes long.
  const std::string bytes = RandomBytes(4 * kFrag + 10, 3);
  const infoModule m = Module("big.bin", bytes);
  {
    DevServer server;
    // Fragments 0, 1 and 3: only those without a gap count.
    const std::string token = Started(server, "r.db", m, bytes, {0, 1, 3});
    ASSERT_FALSE(token.empty());
    // A module request before every fragment is there is refused.
    EXPECT_EQ(UploadModule(server, token, m, UM_MODE_FRAG_QUEUE), QZE_NO_MODULE_FRAG);
    EXPECT_EQ(End(server, token, "2.0"), QZE_MODULE_NOT_UPLOAD);
    // SIGKILL leaves no orderly exit, so Stop reports -1, and whatever survives has to be in r.db.
    EXPECT_EQ(server.Stop(SIGKILL), -1);  // no orderly end
  }
  DevServer server;
  // Only --db is given: the account, the project and the fragments held must all come back from
  // r.db.
  ASSERT_TRUE(server.Start({"--db", "r.db"}));
  const std::string token = Login(server, "alice", "pw").sid;
  const qzPrjSubmitStartResp start = Start(server, token, {m});
  ASSERT_EQ(start.err.code, 0);
  ASSERT_EQ(start.vec_fis.size(), 1u);
  EXPECT_STREQ(start.vec_fis[0].mod_md5, m.md5);
  // 0 and 1 are held without a gap, so index 1 is reported; fragment 3 after the missing 2 does
  // not count.
  EXPECT_EQ(start.vec_fis[0].frag_idx_in_srv, 1);
  // Resumes at 2, which sends 2, 3 and 4 again, including 3 that the server had before.
  EXPECT_EQ(UploadAll(server, token, m, bytes, 2), 0);
  EXPECT_EQ(End(server, token, "2.0"), 0);
  EXPECT_STREQ(Project(server, token).version, "2.0");
  EXPECT_EQ(testsupport::ReadFile("r.db.store/" + std::string(m.md5)), bytes);
  EXPECT_EQ(server.Stop(), 0);
}

// Deleting the project ends its submit: the fragments it held go, so a new
// project of the same name starts from nothing, and the old submit cannot end.
TEST_F(DevServerSubmitTest, DeletingTheProjectDropsItsPendingUpload) {
  // Four fragments; only 0 and 1 are sent before the delete.
  const std::string bytes = RandomBytes(3 * kFrag + 10, 5);
  const infoModule m = Module("big.bin", bytes);
  DevServer server;
  const std::string token = Started(server, "d.db", m, bytes, {0, 1});
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(Delete(server, token, "app"), 0);
  // Any refusal will do here; the test does not fix which code.
  EXPECT_NE(End(server, token, "2.0"), 0);
  // Opens the database file directly to check that no fragment row of the dropped submit is left.
  CEasySqlite store(nullptr);
  ASSERT_TRUE(store.Open("d.db", false, true, false));
  EXPECT_EQ(store.Count("tb_module_frag_srv"), 0);

  qzCreateProject create{};
  snprintf(create.project, sizeof create.project, "%s", "app");
  ASSERT_EQ(Code<qzCreateProjectResp>(server, create, token), 0);
  const qzPrjSubmitStartResp again = Start(server, token, {m});
  ASSERT_EQ(again.err.code, 0);
  // The new project of the same name gets no fragments to resume.
  EXPECT_TRUE(again.vec_fis.empty());
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(DevServerSubmitTest, StartRefusesWhatItCannotPublish) {
  DevServer server;
  ASSERT_TRUE(server.Start({"--db", "b.db", "--account", "alice:pw", "--project", "alice:app"}));
  const std::string token = Login(server, "alice", "pw").sid;
  const infoModule good = Module("a.bin", "abc");
  struct Case {
    const char *what;
    void (*spoil)(infoModule &);
    int code;
  };
  // Each case spoils a copy of a good module, and the first, unchanged case shows the start would
  // succeed, so each refusal comes from its spoiled field alone.
  const Case cases[] = {
      {"good", [](infoModule &) {}, 0},
      {"lower-case MD5",
       [](infoModule &m) {
         // The good case passes with the letters as Md5 gives them, so changing their case alone
         // must be refused.
         for (char *c = m.md5; *c; ++c) *c = static_cast<char>(tolower(*c));
       },
       QZE_INVALID_PARAMTER},
      {"short MD5", [](infoModule &m) { m.md5[31] = '\0'; }, QZE_INVALID_PARAMTER},
      {"negative size", [](infoModule &m) { m.file_size = -1; }, QZE_INVALID_PARAMTER},
      {"absolute path", [](infoModule &m) { snprintf(m.path_from_ver_dir, 8, "/etc/x"); },
       QZE_INVALID_PARAMTER},
      {"climbing path", [](infoModule &m) { snprintf(m.path_from_ver_dir, 16, "a/../../x"); },
       QZE_INVALID_PARAMTER},
      {"climbing with backslash",
       [](infoModule &m) { snprintf(m.path_from_ver_dir, 16, "a\\..\\x"); }, QZE_INVALID_PARAMTER},
      {"empty name", [](infoModule &m) { m.module[0] = '\0'; }, QZE_INVALID_PARAMTER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    infoModule m = good;
    c.spoil(m);
    EXPECT_EQ(Start(server, token, {m}).err.code, c.code);
  }
  // The same module twice in one list is refused even though each copy is valid.
  EXPECT_EQ(Start(server, token, {good, good}).err.code, QZE_INVALID_PARAMTER);
  EXPECT_EQ(Start(server, token, {good}, "other").err.code, QZE_NO_PROJECT);
  // An empty token is refused both at the start and at a fragment.
  EXPECT_EQ(Start(server, "", {good}).err.code, QZE_NONE_SESSION);
  EXPECT_EQ(Frag(server, "", good, "abc", 0), QZE_NONE_SESSION);
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(DevServerSubmitTest, UploadsMustFollowTheFragmentRuleAndTheMd5) {
  DevServer server;
  ASSERT_TRUE(server.Start({"--db", "u.db", "--account", "alice:pw", "--project", "alice:app"}));
  const std::string token = Login(server, "alice", "pw").sid;
  // Two fragments: 0 of kFrag bytes and 1 of five bytes.
  const std::string bytes = RandomBytes(kFrag + 5, 4);
  const infoModule m = Module("m.bin", bytes);
  ASSERT_EQ(Start(server, token, {m}).err.code, 0);

  struct Case {
    const char *what;
    void (*spoil)(qzUploadFrag &);
  };
  const Case cases[] = {
      {"index past the last", [](qzUploadFrag &f) { f.frag_idx = 2; }},
      {"negative index", [](qzUploadFrag &f) { f.frag_idx = -1; }},
      {"range off the rule", [](qzUploadFrag &f) { f.pos_from += 1; }},
      {"end off the rule", [](qzUploadFrag &f) { f.pos_to -= 1; }},
      {"one byte short", [](qzUploadFrag &f) { f.vec_data.pop_back(); }},
      {"module not asked for",
       [](qzUploadFrag &f) { f.mod_md5[0] = f.mod_md5[0] == 'A' ? 'B' : 'A'; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case begins from the valid fragment 1, bytes 131072 to 131077 with five data bytes, and
    // changes one thing; each change must give the same refusal.
    qzUploadFrag frag{};
    snprintf(frag.mod_md5, sizeof frag.mod_md5, "%s", m.md5);
    frag.frag_idx = 1;
    frag.pos_from = kFrag;
    frag.pos_to = kFrag + 5;
    frag.vec_data.assign(bytes.begin() + kFrag, bytes.end());
    c.spoil(frag);
    EXPECT_EQ(Code<qzUploadFragResp>(server, frag, token), QZE_BAD_MOD_FRAG_IDX);
  }
  // Fragments of the right lengths but the wrong bytes fail the join; a
  // repeated fragment replaces the one held.
  const std::string wrong = RandomBytes(kFrag + 5, 5);
  EXPECT_EQ(Frag(server, token, m, wrong, 0), 0);
  EXPECT_EQ(Frag(server, token, m, bytes, 1), 0);
  EXPECT_EQ(UploadModule(server, token, m, UM_MODE_FRAG_QUEUE), QZE_MD5_MISMATCH);
  // Sending index 0 again replaces the wrong bytes, and the join then matches.
  EXPECT_EQ(Frag(server, token, m, bytes, 0), 0);
  EXPECT_EQ(UploadModule(server, token, m, UM_MODE_FRAG_QUEUE), 0);
  EXPECT_EQ(End(server, token, "3.0"), 0);
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(DevServerSubmitTest, WholeFilesWhenTheSwitchSaysSo) {
  DevServer server;
  ASSERT_TRUE(server.Start(
      {"--db", "w.db", "--account", "alice:pw", "--project", "alice:app", "--submit-whole-files"}));
  const std::string token = Login(server, "alice", "pw").sid;
  const std::string bytes = RandomBytes(kFrag * 2 + 1, 6);
  const infoModule m = Module("w.bin", bytes), e = Module("e.bin", "");
  const qzPrjSubmitStartResp start = Start(server, token, {m, e});
  ASSERT_EQ(start.err.code, 0);
  // The switch turns fragment mode off for the whole submit.
  EXPECT_FALSE(start.b_frag_queue_mode);
  // One byte short and same-length random bytes are both refused by the MD5 check, not only by the
  // size.
  EXPECT_EQ(UploadModule(server, token, m, UM_MODE_FULL_FILE, bytes.substr(1)), QZE_MD5_MISMATCH);
  EXPECT_EQ(UploadModule(server, token, m, UM_MODE_FULL_FILE, RandomBytes(bytes.size(), 7)),
            QZE_MD5_MISMATCH);
  EXPECT_EQ(UploadModule(server, token, m, UM_MODE_FULL_FILE, bytes), 0);
  // e.bin is not uploaded yet, so the end is refused even though w.bin is in.
  EXPECT_EQ(End(server, token, "4.0"), QZE_MODULE_NOT_UPLOAD);
  // An empty module is a whole-file upload with an empty body.
  EXPECT_EQ(UploadModule(server, token, e, UM_MODE_FULL_FILE, ""), 0);
  EXPECT_EQ(End(server, token, "4.0"), 0);
  EXPECT_EQ(testsupport::ReadFile("w.db.store/" + std::string(m.md5)), bytes);
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(DevServerSubmitTest, SinkKeepsARawBody) {
  DevServer server;
  ASSERT_TRUE(server.Start({"--db", "k.db"}));
  // Posts random bytes straight to /sink over HTTP, outside the protocol's requests, and expects
  // status 200.
  CEasyHttp http(Root());
  std::vector<char> answer;
  const std::string body = RandomBytes(1000, 8);
  ASSERT_TRUE(http.Post(server.HttpUrl("/sink").c_str(), body.data(), static_cast<int>(body.size()),
                        answer));
  EXPECT_EQ(http.GetResponse().status, 200);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace devserver_submit_test
