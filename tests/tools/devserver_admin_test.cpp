// The stand-in server's part for the administration program, as a real
// process: accounts, projects and modules seeded from the command line, the
// introduction, login, registration, log-out and project query posted in the
// XML envelope with the project's HTTP client (the cookie carrying the
// token), what it records of each request, and the faults of the answer's
// form, each read by the envelope's client as the administration program
// reads it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
#include "devserver_client.h"
#include "devserver_process.h"
#include "easy_xml.h"
#include "md_packages/devserver_rec.h"
#include "md_packages/qz_database.h"
#include "md_packages/qz_protocol.h"
#include "platform/clock.h"
#include "strova/metadata.h"
#include "strova_root.h"
#include "temp_dir.h"
#include "tovix.h"

namespace devserver_admin_test {
namespace {

using namespace devserver_client;

// Adds registration and log-out to the client fixture, both posted to the default path on a fresh
// HTTP client the way Post builds one. The fixture starts no server itself; each test starts and
// stops its own DevServer on a file of the temporary folder.
class DevServerAdminTest : public DevServerClientTest {
 protected:
  // Registration always carries the same company text, which the table check later reads back. It
  // is posted without a cookie, so no token is needed.
  qzRegisterResp Register(const DevServer &server, const char *login, const char *password) {
    qzRegister request{};
    snprintf(request.login, sizeof request.login, "%s", login);
    snprintf(request.password, sizeof request.password, "%s", password);
    snprintf(request.company, sizeof request.company, "%s", "Small Tools Ltd");
    Posted posted;
    Post(server, request, posted);
    const qzRegisterResp *resp = posted.As<qzRegisterResp>();
    // When no qzRegisterResp came back (a closed connection, a fault of form, or another class),
    // the caller gets a zeroed answer with err.code -1. The sid is then empty, so a missing answer
    // cannot be told from a refusal by its token alone.
    qzRegisterResp out{};
    out.err.code = -1;
    return resp ? *resp : out;
  }

  // Ends the session of token by sending it in the cookie. An empty token sends no cookie at all,
  // and the server answers that with QZE_NONE_SESSION.
  int LogOut(const DevServer &server, const std::string &token) {
    qzLogOut request{};
    Posted posted;
    Post(server, request, posted, token);
    const auto *resp = posted.As<qzLogOutResp>();
    // -1 marks that no qzLogOutResp came back; every other value is the server's own err.code.
    return resp ? resp->err.code : -1;
  }
};

// Three accounts are seeded in order, so their ids are 1, 2 and 3. The disabled bob still takes id
// 2, which is why carol expects 3. The digest lists are given as switches and must come back
// unchanged in every accepted login.
TEST_F(DevServerAdminTest, LoginAnswersFromTheSeededAccounts) {
  DevServer server;
  ASSERT_TRUE(server.Start({"--db", "login.db", "--account", "alice:pw-alice", "--account-disabled",
                            "bob:pw-bob", "--account", "carol:pw:with:colons", "--tovix-hist",
                            "AAA;BBB", "--updater-hist", "CCC"}));
  // user_id is expected as 0 on each refused row, because a refused login leaves LoginResult at
  // its default.
  const struct {
    const char *login;
    const char *password;
    int code;
    int user_id;
  } rows[] = {
      {"alice", "pw-alice", 0, 1},
      {"carol", "pw:with:colons", 0, 3},
      {"nobody", "pw-alice", QZE_NONE_ACCOUNT, 0},
      {"Alice", "pw-alice", QZE_NONE_ACCOUNT, 0},  // logins are compared as they are
      {"alice", "pw-alic", QZE_INVALID_PASSWORD, 0},
      {"alice", "", QZE_INVALID_PASSWORD, 0},
      {"bob", "pw-bob", QZE_ACCOUNT_DISABLE, 0},
  };
  // The tokens of the accepted rows, in row order, so index 0 holds alice's first token.
  std::vector<std::string> tokens;
  for (const auto &row : rows) {
    // The trace names the login and password, so a failing row can be found among the seven.
    SCOPED_TRACE(std::string(row.login) + " / " + row.password);
    const LoginResult result = Login(server, row.login, row.password);
    EXPECT_EQ(result.code, row.code);
    EXPECT_EQ(result.user_id, row.user_id);
    if (row.code == 0) {
      // A token is expected as 36 characters of text.
      EXPECT_EQ(result.sid.size(), 36u) << result.sid;
      EXPECT_EQ(result.hist_tovix, "AAA;BBB");
      EXPECT_EQ(result.hist_updater, "CCC");
      tokens.push_back(result.sid);
    } else {
      // A refused login must hand out no token.
      EXPECT_EQ(result.sid, "");
    }
  }
  // A second login of one account gets a token of its own.
  const LoginResult again = Login(server, "alice", "pw-alice");
  EXPECT_EQ(again.code, 0);
  // Two logins of the same account must not share one token.
  EXPECT_NE(again.sid, tokens.at(0));
  EXPECT_EQ(server.Stop(), 0);

  // Without the switches the digest lists are sample texts, not empty.
  DevServer plain;
  // A separate file, with no digest switches and one account.
  ASSERT_TRUE(plain.Start({"--db", "plain.db", "--account", "alice:pw"}));
  const LoginResult sample = Login(plain, "alice", "pw");
  EXPECT_EQ(sample.code, 0);
  EXPECT_FALSE(sample.hist_tovix.empty());
  EXPECT_FALSE(sample.hist_updater.empty());
  EXPECT_EQ(plain.Stop(), 0);
}

// A new account is a row of tb_qz_user that later logins and later runs on
// the same file find; a token does not outlive its run.
TEST_F(DevServerAdminTest, RegistrationThenLogin) {
  // alice is seeded as id 1, so the first registration is expected to get id 2.
  DevServer server;
  ASSERT_TRUE(server.Start({"--db", "reg.db", "--account", "alice:pw-alice"}));
  const qzRegisterResp fresh = Register(server, "dave", "pw-dave");
  EXPECT_EQ(fresh.err.code, 0);
  EXPECT_EQ(fresh.user_id, 2);
  EXPECT_EQ(std::string(fresh.sid).size(), 36u);
  // The token a registration returns opens the project query at once, with no login needed in
  // between.
  EXPECT_EQ(Query(server, fresh.sid), 0);  // the registration's token is live

  // Refusals: a login already taken, whether registered or seeded, and an empty login or empty
  // password. Each must return no token.
  const struct {
    const char *login;
    const char *password;
    int code;
  } refused[] = {
      {"dave", "other", QZE_ACCOUNT_EXIST},
      {"alice", "pw", QZE_ACCOUNT_EXIST},
      {"", "pw", QZE_INVALID_PARAMTER},
      {"erin", "", QZE_INVALID_PARAMTER},
  };
  for (const auto &row : refused) {
    SCOPED_TRACE(row.login);
    const qzRegisterResp resp = Register(server, row.login, row.password);
    EXPECT_EQ(resp.err.code, row.code);
    EXPECT_EQ(std::string(resp.sid), "");
  }
  // After the refusals the account still holds its first password, and login gives the id from the
  // registration.
  const LoginResult login = Login(server, "dave", "pw-dave");
  EXPECT_EQ(login.code, 0);
  EXPECT_EQ(login.user_id, 2);
  // A refused registration of dave with "other" must not have changed his password.
  EXPECT_EQ(Login(server, "dave", "other").code, QZE_INVALID_PASSWORD);
  EXPECT_EQ(server.Stop(), 0);

  // The same file with the same seed. alice is seeded again but must not become a second row,
  // since erin is expected to be id 3.
  DevServer restarted;
  ASSERT_TRUE(restarted.Start({"--db", "reg.db", "--account", "alice:pw-alice"}));
  // Tokens are not kept across runs, even though the accounts are.
  EXPECT_EQ(Query(restarted, login.sid), QZE_NONE_SESSION);
  EXPECT_EQ(Login(restarted, "dave", "pw-dave").code, 0);
  // Ids go on after the rows of the earlier run: alice 1, dave 2, so erin gets 3.
  EXPECT_EQ(Register(restarted, "erin", "pw-erin").user_id, 3);
  EXPECT_EQ(restarted.Stop(), 0);

  // The account table holds the registration's texts.
  CEasySqlite store(nullptr);
  // The table is read only after Stop, so the server has finished with the file.
  ASSERT_TRUE(store.Open("reg.db", false, true, false));
  int count = 0;
  // Select takes the where clause as text. "1 ORDER BY id" matches every row and orders them by
  // id, so users[1] is dave.
  md::md_object *users =
      store.Select(&count, "tb_qz_user", &md::class_of<tb_qz_user>(), "*", "1 ORDER BY id");
  ASSERT_EQ(count, 3);
  const auto *dave = static_cast<const tb_qz_user *>(users[1].obj);
  EXPECT_STREQ(dave->login, "dave");
  EXPECT_STREQ(dave->company, "Small Tools Ltd");
  EXPECT_EQ(dave->status, QZUSR_ENABLE);
  // The two accepted logins of dave, one in each run, are expected to count. The refused password
  // adds nothing.
  EXPECT_EQ(dave->login_times, 2);
  // Select hands back an array of count objects, and it is released here once the checks are done.
  md::release_objects(users, count);
}

// The project query answers only a live token given in the cookie.
TEST_F(DevServerAdminTest, TheTokensCookieOpensTheProjectQuery) {
  // A project is seeded, so the accepted query has a project to answer about.
  DevServer server;
  ASSERT_TRUE(server.Start({"--db", "cookie.db", "--account", "alice:pw", "--project", "alice:P"}));
  const std::string token = Login(server, "alice", "pw").sid;
  ASSERT_FALSE(token.empty());
  const struct {
    const char *name;
    std::string token;
    int code;
  } before[] = {
      {"no cookie", "", QZE_NONE_SESSION},
      {"a token never given", CreateGuidText(), QZE_NONE_SESSION},
      {"the login's token", token, 0},
  };
  // Only the row with the login's own token is answered. Both an absent cookie and a well-formed
  // but never issued GUID get QZE_NONE_SESSION.
  for (const auto &row : before) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Query(server, row.token), row.code);
  }
  // Log-out without a cookie is refused before the real token is used, so the token is still live
  // for the next step.
  EXPECT_EQ(LogOut(server, ""), QZE_NONE_SESSION);
  EXPECT_EQ(LogOut(server, token), 0);
  // After log-out the same token no longer opens the query.
  EXPECT_EQ(Query(server, token), QZE_NONE_SESSION);
  // A second log-out of the same token finds no session.
  EXPECT_EQ(LogOut(server, token), QZE_NONE_SESSION);
  EXPECT_EQ(server.Stop(), 0);
}

// Each account sees its own projects in id order (not by name), each with its
// folder's files as modules in id order: relative path, size and MD5.
TEST_F(DevServerAdminTest, ProjectsAndModulesInIdOrder) {
  // WriteFile creates the parent folders, so "zeta/a/c.bin" gives a module with a relative path
  // one level deep.
  WriteFile("zeta/b.txt", "bee\n");
  // The length 3 keeps the leading NUL byte that a plain C-string constructor would stop at.
  WriteFile("zeta/a/c.bin", std::string("\x00\x01\x02", 3));
  // An empty file is still a module, with size 0.
  WriteFile("zeta/empty", "");
  WriteFile("alpha/only.txt", "only");
  DevServer server;
  // Zeta is seeded before Alpha, so it gets the smaller id even though its name sorts later. Alpha
  // is seeded with no version and is expected to get "1.0". bob's project is seeded between them
  // and must not show up in alice's list.
  ASSERT_TRUE(server.Start({"--db",
                            "prj.db",
                            "--account",
                            "alice:pw",
                            "--account",
                            "bob:pw",
                            "--project",
                            "alice:Zeta:3.1",
                            "--project",
                            "bob:Other",
                            "--project",
                            "alice:Alpha",
                            "--project-modules",
                            "Zeta=zeta",
                            "--project-modules",
                            "Alpha=alpha",
                            "--max-prjs",
                            "7",
                            "--max-fsize-bind-ver",
                            "4096"}));
  qzQueryFeatureUpdateResp resp{};
  // The login is made inline, and its token is used only for this one query.
  ASSERT_EQ(Query(server, Login(server, "alice", "pw").sid, &resp), 0);
  EXPECT_EQ(resp.max_prjs, 7);
  EXPECT_EQ(resp.max_fsize_bind_ver, 4096);
  // No switch sets these two limits; the test only expects them to be positive.
  EXPECT_GT(resp.max_prj_modules, 0);
  EXPECT_GT(resp.max_mod_fsize, 0);
  ASSERT_EQ(resp.vec_project.size(), 2u);
  // The order follows the ids: Zeta, then Alpha. This proves the list is not sorted by name.
  const infoPrject &zeta = resp.vec_project[0];
  const infoPrject &alpha = resp.vec_project[1];
  EXPECT_STREQ(zeta.project, "Zeta");
  EXPECT_STREQ(zeta.version, "3.1");
  EXPECT_STREQ(alpha.project, "Alpha");
  EXPECT_STREQ(alpha.version, "1.0");
  EXPECT_LT(zeta.id, alpha.id);

  // The expected modules, in the order of their ids, each with its bytes so its size and MD5 can
  // be worked out here.
  const struct {
    const char *name;
    std::string bytes;
  } modules[] = {{"a/c.bin", std::string("\x00\x01\x02", 3)}, {"b.txt", "bee\n"}, {"empty", ""}};
  ASSERT_EQ(zeta.vec_module.size(), std::size(modules));
  for (size_t i = 0; i < std::size(modules); ++i) {
    SCOPED_TRACE(modules[i].name);
    const infoModule &m = zeta.vec_module[i];
    EXPECT_STREQ(m.module, modules[i].name);
    EXPECT_EQ(m.file_size, static_cast<int>(modules[i].bytes.size()));
    // The MD5 is worked out on the client with CEasyMD5 from the same bytes that were written to
    // the file.
    EXPECT_STREQ(m.md5, Md5(modules[i].bytes).c_str());
    if (i > 0) {
      // Each module's id must be larger than the id before it.
      EXPECT_LT(zeta.vec_module[i - 1].id, m.id);
    }
  }
  ASSERT_EQ(alpha.vec_module.size(), 1u);
  EXPECT_STREQ(alpha.vec_module[0].module, "only.txt");

  qzQueryFeatureUpdateResp bobs{};
  ASSERT_EQ(Query(server, Login(server, "bob", "pw").sid, &bobs), 0);
  ASSERT_EQ(bobs.vec_project.size(), 1u);
  EXPECT_STREQ(bobs.vec_project[0].project, "Other");
  // bob's project was given no folder, so it lists no modules.
  EXPECT_TRUE(bobs.vec_project[0].vec_module.empty());
  EXPECT_EQ(server.Stop(), 0);
}

// The project's open-to text and update count as seeded, its counters from
// its installed copies, texts given with \\xNN escapes as their bytes, and a
// second seeding on the same file replacing the copies, not adding to them.
TEST_F(DevServerAdminTest, ProjectCountersComeFromTheInstalledCopies) {
  // Inside a C++ literal, "\\x" is a backslash followed by x. The server therefore gets the escape
  // as text and must turn it into bytes itself. The three programs give a total of 3; the two
  // marked today count as new today, and the one marked online counts as online.
  const std::vector<std::string> seeds = {
      "--account",         "carol:pw",
      "--project",         "carol:\\xC4\\xE3\\xBA\\xC3:2.0",
      "--project",         "carol:Plain",
      "--project-open",    "\\xC4\\xE3\\xBA\\xC3=.+",
      "--project-updates", "\\xC4\\xE3\\xBA\\xC3=4",
      "--program",         "\\xC4\\xE3\\xBA\\xC3=old",
      "--program",         "\\xC4\\xE3\\xBA\\xC3=new:today",
      "--program",         "\\xC4\\xE3\\xBA\\xC3=busy:today:online"};
  // The same file is seeded twice. The second run must still count 3 copies, which shows that
  // seeding replaces the copies rather than adding 3 more.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    DevServer server;
    std::vector<std::string> args = {"--db", "counters.db"};
    args.insert(args.end(), seeds.begin(), seeds.end());
    ASSERT_TRUE(server.Start(args));
    qzQueryFeatureUpdateResp resp{};
    ASSERT_EQ(Query(server, Login(server, "carol", "pw").sid, &resp), 0);
    ASSERT_EQ(resp.vec_project.size(), 2u);
    const infoPrject &gb = resp.vec_project[0];
    // Here the literal uses single backslashes, so these are the raw bytes the escaped seed is
    // expected to become.
    EXPECT_STREQ(gb.project, "\xC4\xE3\xBA\xC3");  // GB2312 bytes, not UTF-8
    EXPECT_EQ(gb.reg_open_to, ".+");
    EXPECT_EQ(gb.update_times, 4);
    EXPECT_EQ(gb.prg_total, 3);
    EXPECT_EQ(gb.prg_today_new, 2);
    EXPECT_EQ(gb.prg_online, 1);
    const infoPrject &plain = resp.vec_project[1];
    // A project with no open-to seed gets an empty text and no installed copies.
    EXPECT_EQ(plain.reg_open_to, "");
    EXPECT_EQ(plain.prg_total, 0);
    EXPECT_EQ(server.Stop(), 0);
  }
}

// What is kept of each request: the address, the cookie and the command line
// beside the class and its text, and never a plain password.
TEST_F(DevServerAdminTest, RequestsAreRecordedWithPasswordsBlanked) {
  // The password has a part, "s3cret", that the checks below look for in every recorded text.
  DevServer server;
  ASSERT_TRUE(server.Start({"--db", "rec.db", "--account", "alice:s3cret-pw"}));
  const std::string token = Login(server, "alice", "s3cret-pw").sid;
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Register(server, "newbie", "n3w-secret").err.code, 0);
  qzQueryFeatureUpdate query{};
  query.wants_info = "all";
  Posted posted;
  // The third post goes to "/feature" with the cookie, so the recording of path and cookie can be
  // told apart from the first two posts.
  Post(server, query, posted, token, "/feature");
  ASSERT_NE(posted.As<qzQueryFeatureUpdateResp>(), nullptr);

  // The server's output lines are read until the line of the third post, which comes last in the
  // vector.
  std::vector<std::string> out = server.LinesUntil("post 3 ");
  ASSERT_FALSE(out.empty());
  // A post line gives its number, its path, and then either "cookie NAME=TOKEN" or "no cookie".
  EXPECT_EQ(out.back(), "post 3 /feature cookie " + std::string(kCookie) + "=" + token);
  std::string printed;
  for (const std::string &line : out) printed += line + "\n";
  // The recv line prints the request's fields. Each password is shown as ***.
  EXPECT_NE(printed.find("recv 1 qzLogin class=qzLogin, login=alice, password=***,"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("post 1 /api no cookie\n"), std::string::npos) << printed;
  // The post lines name no class: a count of a class's lines is one per request.
  size_t logins = 0;
  // The recv line holds " qzLogin " before "class=". The post lines give a path instead of a
  // class, so exactly one line matches.
  for (const std::string &line : out) logins += line.find(" qzLogin ") != std::string::npos;
  EXPECT_EQ(logins, 1u) << printed;
  EXPECT_NE(printed.find("login=newbie, password=***,"), std::string::npos) << printed;
  EXPECT_EQ(server.Stop(), 0);

  // The rows of tb_recv_line are read from the file after Stop, in id order.
  const std::vector<Row> rows = ReadRows("rec.db");
  std::vector<const Row *> posts;
  for (const Row &row : rows) {
    // No column of any row may hold either plain password.
    EXPECT_EQ(row.line.find("s3cret"), std::string::npos) << row.line;
    EXPECT_EQ(row.line.find("n3w-secret"), std::string::npos) << row.line;
    EXPECT_EQ(row.head.find("secret"), std::string::npos) << row.head;
    // Only rows of posts have a path; the others are skipped when the posts are counted.
    if (!row.path.empty()) posts.push_back(&row);
  }
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0]->cls, "qzLogin");
  EXPECT_EQ(posts[0]->path, "/api");
  EXPECT_EQ(posts[0]->cookie, "");
  // The head is the envelope's command, content and charset, as the server recorded it from the
  // login's request.
  EXPECT_EQ(posts[0]->head, "command = \"qzLogin\" content = \"xml\" charset = \"utf-8\"");
  EXPECT_EQ(posts[1]->cls, "qzRegister");
  EXPECT_EQ(posts[2]->cls, "qzQueryFeatureUpdate");
  EXPECT_EQ(posts[2]->path, "/feature");
  EXPECT_EQ(posts[2]->cookie, std::string(kCookie) + "=" + token);
}

// Each fault of the answer's form once, each on its own request of one class
// (@N), the requests between them answered as usual; the client reads each as
// the administration program's requests do.
TEST_F(DevServerAdminTest, FaultsOfTheAnswerForm) {
  // kAnswer expects an answer of the request class with the status, encoding and chunking of the
  // row. kFails expects no record, and the client step at which the read stopped. kBareErr expects
  // an answer decoded as qzErr and not as qzIntroduceResp.
  enum Check { kAnswer, kFails, kBareErr };
  // Each row names a fault mode of the server's "--on" switch and what the client must see when it
  // meets it.
  const struct {
    const char *mode;
    Check check;
    XmlEnvelopeStep step;  // of kFails
    int status;            // of kAnswer
    int encoding;
    bool chunked;
    int code;  // err.code of the answer
  } rows[] = {
      {"noresponse", kFails, XmlEnvelopeStep::kHead, 0, 0, false, 0},
      {"nocontent", kFails, XmlEnvelopeStep::kHead, 0, 0, false, 0},
      {"nocrlf", kFails, XmlEnvelopeStep::kNoLineEnd, 0, 0, false, 0},
      {"emptybody", kFails, XmlEnvelopeStep::kEmpty, 0, 0, false, 0},
      {"wrongtype", kBareErr, XmlEnvelopeStep::kNone, 200, kHttpIdentity, false, 0},
      {"http404", kAnswer, XmlEnvelopeStep::kNone, 404, kHttpIdentity, false, 0},
      {"gzip", kAnswer, XmlEnvelopeStep::kNone, 200, kHttpGzip, false, 0},
      {"deflate", kAnswer, XmlEnvelopeStep::kNone, 200, kHttpDeflate, false, 0},
      {"chunked", kAnswer, XmlEnvelopeStep::kNone, 200, kHttpIdentity, true, 0},
      {"errcode", kAnswer, XmlEnvelopeStep::kNone, 200, kHttpIdentity, false, QZE_DATABASE_ERROR},
      {"errcode:44", kAnswer, XmlEnvelopeStep::kNone, 200, kHttpIdentity, false, 44},
      {"overcap", kFails, XmlEnvelopeStep::kPost, 0, 0, false, 0},
  };
  // Request 2k + 1 is the k-th row's; the even ones between are plain.
  std::vector<std::string> args = {"--db", "faults.db", "--introduce-ret", "3"};
  // Row i is put on request 2i+1 of qzIntroduce. Row 0 is on @1 and row 1 on @3, which leaves
  // requests 2, 4 and so on for plain().
  for (size_t i = 0; i < std::size(rows); ++i) {
    args.push_back("--on");
    args.push_back(std::string("qzIntroduce=") + rows[i].mode + "@" + std::to_string(2 * i + 1));
  }
  DevServer server;
  ASSERT_TRUE(server.Start(args));
  qzIntroduce request{};
  snprintf(request.project, sizeof request.project, "%s", "admin");
  // ASSERT_NE inside the lambda returns from the lambda only, so a failed plain request is
  // reported but the loop goes on to the next row.
  const auto plain = [&] {
    Posted posted;
    Post(server, request, posted, "", "/introduce");
    const auto *resp = posted.As<qzIntroduceResp>();
    ASSERT_NE(resp, nullptr) << XmlEnvelopeStepName(posted.step);
    EXPECT_EQ(resp->srv_ret, QZE_ITR_ASSIGN);
    EXPECT_EQ(resp->err.code, 0);
    // A plain answer must not carry the encoding of the fault just before it. Each fault applies
    // to its own request only.
    EXPECT_EQ(posted.response.encoding, kHttpIdentity);
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.mode);
    Posted posted;
    // Each pass of the loop posts the odd-numbered, faulted request, then plain() posts the even
    // one. The order matches the numbers set up above.
    Post(server, request, posted, "", "/introduce");
    switch (row.check) {
      case kFails:
        // A fault of form leaves the record empty. The client's step names where reading stopped.
        EXPECT_EQ(posted.record.obj, nullptr);
        EXPECT_STREQ(XmlEnvelopeStepName(posted.step), XmlEnvelopeStepName(row.step));
        // Only the overcap row must exceed the body cap, which is kAnswerCap as set by Post.
        EXPECT_EQ(posted.over_limit, row.step == XmlEnvelopeStep::kPost);
        break;
      case kBareErr:
        // "wrongtype" answers as another class. The row checks only that a qzErr was decoded.
        EXPECT_NE(posted.As<qzErr>(), nullptr);
        break;
      case kAnswer: {
        const auto *resp = posted.As<qzIntroduceResp>();
        ASSERT_NE(resp, nullptr) << XmlEnvelopeStepName(posted.step);
        EXPECT_EQ(resp->err.code, row.code);
        EXPECT_EQ(posted.response.status, row.status);
        // The gzip and deflate rows must come back decoded all the same. Their encoding is
        // reported as it was received.
        EXPECT_EQ(posted.response.encoding, row.encoding);
        EXPECT_EQ(posted.response.chunked, row.chunked);
        break;
      }
    }
    plain();
  }
  EXPECT_EQ(server.Stop(), 0);
}

// A fault of the answer's form under "*" reaches the envelope's requests
// only: a kvl request gets its answer line as usual.
TEST_F(DevServerAdminTest, AFaultOfTheHttpFormUnderStarLeavesKvlAlone) {
  DevServer server;
  // "*" puts the chunked fault on every request class. The kvl port must still answer plain lines.
  ASSERT_TRUE(server.Start({"--db", "star.db", "--on", "*=chunked"}));
  // A raw socket is used rather than KvlPeer, so the exact answer bytes are read with no decoding.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.kvl_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  // The preface line, then one request line, both ended with CR LF as the kvl protocol expects.
  const std::string request = "kvl protocol\r\nclass=kvPing\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string line;
  char c = 0;
  pollfd ready{fd, POLLIN, 0};
  // Bytes are read one at a time until the first CR LF. Each wait is up to 10 seconds, and the
  // loop also stops on a timeout or a closed socket.
  while (line.find("\r\n") == std::string::npos && poll(&ready, 1, 10000) == 1 &&
         recv(fd, &c, 1, 0) == 1) {
    line += c;
  }
  close(fd);
  // rfind with position 0 checks that the line starts with the answer class. A chunked HTTP answer
  // would not.
  EXPECT_EQ(line.rfind("class=kvPingResp, ", 0), 0u) << line;

  qzIntroduce introduce{};
  Posted posted;
  Post(server, introduce, posted);
  EXPECT_NE(posted.As<qzIntroduceResp>(), nullptr);
  // The same "*" fault does reach the envelope's requests, so this answer is chunked.
  EXPECT_TRUE(posted.response.chunked);
  EXPECT_EQ(server.Stop(), 0);
}

// @N on a request class of the envelope singles out that request alone; an
// error answer changes nothing, so the login it answers gives no token.
TEST_F(DevServerAdminTest, NthScenariosOfThePostClasses) {
  // Each @N counts requests of its own class only. The first query is @1 even though three logins
  // came before it. The close mode drops the connection, so the first registration gets no answer.
  DevServer server;
  ASSERT_TRUE(
      server.Start({"--db", "nth.db", "--account", "alice:pw", "--on", "qzLogin=errcode@2", "--on",
                    "qzQueryFeatureUpdate=errcode:7@1", "--on", "qzRegister=close@1"}));
  const LoginResult first = Login(server, "alice", "pw");
  const LoginResult second = Login(server, "alice", "pw");
  const LoginResult third = Login(server, "alice", "pw");
  EXPECT_EQ(first.code, 0);
  // The faulted second login answers QZE_DATABASE_ERROR and no token, while the logins before and
  // after it are accepted.
  EXPECT_EQ(second.code, QZE_DATABASE_ERROR);
  EXPECT_EQ(second.sid, "");
  EXPECT_EQ(third.code, 0);
  // The first login's token still works. Its first query gets code 7 from the scenario and its
  // second is answered as usual.
  EXPECT_EQ(Query(server, first.sid), 7);
  EXPECT_EQ(Query(server, first.sid), 0);
  // The closed registration wrote no account: the next one of that login is new.
  EXPECT_EQ(Register(server, "dave", "pw").err.code, -1);
  EXPECT_EQ(Register(server, "dave", "pw").err.code, 0);
  EXPECT_EQ(server.Stop(), 0);
}

// Switches the server cannot act on stop it before it serves (2), a seed
// naming no account stops its start (1).
TEST_F(DevServerAdminTest, BadSeedsAndScenariosStopTheStart) {
  // The folder exists, so the row for "P=mods" fails on the unseeded project and not on a missing
  // folder.
  WriteFile("mods/a.txt", "a");
  // status is the exit status expected of the server process for each set of switches.
  const struct {
    std::vector<std::string> args;
    int status;
  } rows[] = {
      {{"--account", "alice"}, 2},
      {{"--account", ":pw"}, 2},
      {{"--account", "alice:" + std::string(16, 'p')}, 2},
      {{"--account", std::string(32, 'a') + ":pw"}, 2},
      {{"--project", "alice"}, 2},
      {{"--project", "alice::1.0"}, 2},
      {{"--project", "alice:" + std::string(32, 'n')}, 2},
      {{"--project-modules", "P=mods"}, 2},
      {{"--project-open", "P=.+"}, 2},
      {{"--project", "alice:P", "--project-updates", "P=-1"}, 2},
      {{"--project", "alice:P", "--program", "P=x:yesterday"}, 2},
      {{"--project", "alice:P", "--program", "P="}, 2},
      {{"--project", "alice:P", "--project-modules", "P="}, 2},
      {{"--introduce-ret", "4"}, 2},
      {{"--max-prjs", "many"}, 2},
      {{"--on", "kvPing=gzip"}, 2},
      {{"--on", "qzLogin=errcode:0"}, 2},
      {{"--on", "qzLogin=wrongtype:3"}, 2},
      {{"--project", "nobody:P"}, 1},
      {{"--account", "alice:pw", "--project", "alice:P", "--project-modules", "P=missing"}, 1},
  };
  // Each row runs the server program straight as a child process and expects it to exit without
  // serving.
  for (const auto &row : rows) {
    std::string trace;
    for (const std::string &arg : row.args) trace += arg + " ";
    SCOPED_TRACE(trace);
    // The vector is the whole argument list, so the program's path comes first.
    std::vector<std::string> args = {DEVSERVER_PATH, "--db", "bad.db"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    testsupport::ChildProcess child;
    ASSERT_TRUE(child.Run(args));
    // WaitExit gives the exit status compared with the row's value.
    EXPECT_EQ(child.WaitExit(), row.status);
  }
}

// ---- Project creation, deletion and the grant -------------------------------

// The rows of one table of the server's file whose prj_id is id.
int CountProjectRows(const char *db, const char *table, int prj_id) {
  // Gives -1 when the file cannot be opened, which is never a real count.
  CEasySqlite store(nullptr);
  if (!store.Open(db, false, true, false)) return -1;
  // The where clause is built as text from an int, so the id needs no binding.
  const std::string where = "`prj_id` = " + std::to_string(prj_id);
  return store.Count(table, where.c_str(), {});
}

// Adds project creation and listing to the admin fixture. Delete and Grant come from the client
// fixture.
class DevServerProjectsTest : public DevServerAdminTest {
 protected:
  // Every field except the name is fixed, and the listing checks prj_local_dir against it. When
  // the answer is missing, the zeroed resp leaves *id at 0 and the returned code is -1.
  int Create(const DevServer &server, const std::string &token, const std::string &name,
             long *id = nullptr) {
    qzCreateProject request{};
    snprintf(request.project, sizeof request.project, "%s", name.c_str());
    snprintf(request.prj_local_dir, sizeof request.prj_local_dir, "%s", "/work/app/");
    snprintf(request.platform, sizeof request.platform, "%s", "linux");
    snprintf(request.comment, sizeof request.comment, "%s", "first");
    request.type = 1;
    qzCreateProjectResp resp{};
    const int code = Code(server, request, token, &resp);
    if (id) *id = resp.project_id;
    return code;
  }
  // Listing also expects the query to be accepted. A failed query yields an empty vector and a
  // reported failure.
  std::vector<infoPrject> Listed(const DevServer &server, const std::string &token) {
    qzQueryFeatureUpdateResp resp{};
    EXPECT_EQ(Query(server, token, &resp), 0);
    return resp.vec_project;
  }
};

// bob's project named "Shared" shows whether names are unique per account or across the whole
// server.
TEST_F(DevServerProjectsTest, CreationAddsARowForTheTokensAccount) {
  DevServer server;
  ASSERT_TRUE(server.Start({"--db", "create.db", "--account", "alice:pw", "--account", "bob:pw",
                            "--project", "bob:Shared"}));
  const std::string token = Login(server, "alice", "pw").sid;
  ASSERT_FALSE(token.empty());
  // 31 bytes is accepted and 32 is refused, so the project name may be 31 bytes long at most.
  const std::string longest(31, 'n');
  const struct {
    const char *name;
    std::string token;
    std::string project;
    int code;
  } rows[] = {
      {"no token", "", "Fresh", QZE_NONE_SESSION},
      {"empty name", token, "", QZE_INVALID_PARAMTER},
      {"a byte over the column", token, longest + "x", QZE_INVALID_PARAMTER},
      {"the column's size", token, longest, 0},
      {"new", token, "Fresh", 0},
      {"again", token, "Fresh", QZE_DB_RECORD_EXIST},
      {"another account's name", token, "Shared", 0},
  };
  // The rows run in order. "again" comes after "new", so the duplicate finds the earlier Fresh.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Create(server, row.token, row.project), row.code);
  }
  const std::vector<infoPrject> listed = Listed(server, token);
  ASSERT_EQ(listed.size(), 3u);
  // The list follows creation order: the 31-byte name, Fresh, then Shared.
  EXPECT_EQ(std::string(listed[0].project), longest);
  EXPECT_STREQ(listed[1].project, "Fresh");
  // A created project has no version until one is submitted.
  EXPECT_STREQ(listed[1].version, "");
  EXPECT_EQ(listed[1].prj_local_dir, "/work/app/");
  EXPECT_STREQ(listed[2].project, "Shared");
  // bob's token lists only his seeded project, not alice's copy of its name.
  EXPECT_EQ(Listed(server, Login(server, "bob", "pw").sid).size(), 1u);
  EXPECT_EQ(server.Stop(), 0);

  // The rows outlive the run; ids go on after them.
  DevServer restarted;
  // No seeds are given; accounts and projects come only from the file.
  ASSERT_TRUE(restarted.Start({"--db", "create.db"}));
  const std::string again = Login(restarted, "alice", "pw").sid;
  EXPECT_EQ(Listed(restarted, again).size(), 3u);
  long id = 0;
  EXPECT_EQ(Create(restarted, again, "Later", &id), 0);
  // The new id follows the last id of the earlier run.
  EXPECT_EQ(id, listed[2].id + 1);
  EXPECT_EQ(restarted.Stop(), 0);
}

TEST_F(DevServerProjectsTest, DeletionTakesTheProjectsRowsAndOnlyThose) {
  // Gone and Kept share one folder, so each gets two modules of its own. The deletion must take
  // only Gone's rows.
  WriteFile("files/a.txt", "a");
  WriteFile("files/b.txt", "b");
  DevServer server;
  ASSERT_TRUE(server.Start(
      {"--db",       "delete.db",  "--account",         "alice:pw",   "--account",
       "bob:pw",     "--project",  "alice:Gone",        "--project",  "alice:Kept",
       "--project",  "bob:Theirs", "--project-modules", "Gone=files", "--project-modules",
       "Kept=files", "--program",  "Gone=one",          "--program",  "Kept=two"}));
  const std::string token = Login(server, "alice", "pw").sid;
  const std::vector<infoPrject> before = Listed(server, token);
  ASSERT_EQ(before.size(), 2u);
  const int gone = before[0].id;
  const int kept = before[1].id;

  // Deletion needs a token, may only act on the account's own projects, and matches names exactly
  // as written.
  EXPECT_EQ(Delete(server, "", "Gone"), QZE_NONE_SESSION);
  EXPECT_EQ(Delete(server, token, "Theirs"), QZE_NO_PROJECT);
  EXPECT_EQ(Delete(server, token, "gone"), QZE_NO_PROJECT);
  EXPECT_EQ(Delete(server, token, "Gone"), 0);
  EXPECT_EQ(Delete(server, token, "Gone"), QZE_NO_PROJECT);

  const std::vector<infoPrject> after = Listed(server, token);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_STREQ(after[0].project, "Kept");
  // Kept's modules and its one program copy remain after Gone is deleted.
  EXPECT_EQ(after[0].vec_module.size(), 2u);
  EXPECT_EQ(after[0].prg_total, 1);
  EXPECT_EQ(Listed(server, Login(server, "bob", "pw").sid).size(), 1u);
  EXPECT_EQ(server.Stop(), 0);
  // The server is stopped before its file is counted. Gone's modules and program copies are gone,
  // while Kept keeps its 2 modules.
  EXPECT_EQ(CountProjectRows("delete.db", "tb_qz_module", gone), 0);
  EXPECT_EQ(CountProjectRows("delete.db", "tb_qz_prg_acc", gone), 0);
  EXPECT_EQ(CountProjectRows("delete.db", "tb_qz_module", kept), 2);
}

// App's current version is 2.1, so only grants for 2.1 may succeed. Unsubmitted has no version at
// all.
TEST_F(DevServerProjectsTest, TheGrantOfTheCurrentVersionBecomesRegOpenTo) {
  DevServer server;
  ASSERT_TRUE(server.Start({"--db", "grant.db", "--account", "alice:pw", "--account", "bob:pw",
                            "--project", "alice:App:2.1", "--project", "bob:Theirs:1.0"}));
  const std::string token = Login(server, "alice", "pw").sid;
  ASSERT_EQ(Create(server, token, "Unsubmitted"), 0);
  // Accepted patterns are ".+" or decimal ids joined by single bars, with no leading zeros. Every
  // other form is refused.
  const struct {
    const char *name;
    const char *project;
    const char *version;
    const char *pattern;
    int code;
  } rows[] = {
      {"every program", "App", "2.1", ".+", 0},
      {"program ids", "App", "2.1", "3|17|250", 0},
      {"one id", "App", "2.1", "42", 0},
      {"an older version", "App", "2.0", ".+", QZE_INVALID_PARAMTER},
      {"no version yet", "Unsubmitted", "", ".+", QZE_INVALID_PARAMTER},
      {"empty pattern", "App", "2.1", "", QZE_INVALID_PARAMTER},
      {"another expression", "App", "2.1", ".*", QZE_INVALID_PARAMTER},
      {"an empty id", "App", "2.1", "3||4", QZE_INVALID_PARAMTER},
      {"a trailing bar", "App", "2.1", "3|", QZE_INVALID_PARAMTER},
      {"a leading zero", "App", "2.1", "03", QZE_INVALID_PARAMTER},
      {"a name", "App", "2.1", "3|box", QZE_INVALID_PARAMTER},
      {"another account's project", "Theirs", "1.0", ".+", QZE_NO_PROJECT},
  };
  // The grants run in order, so the last accepted pattern, "42", is the one that remains.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Grant(server, token, row.project, row.version, row.pattern), row.code);
  }
  EXPECT_EQ(Grant(server, "", "App", "2.1", ".+"), QZE_NONE_SESSION);
  // The last accepted grant holds; the refused ones changed nothing.
  const std::vector<infoPrject> listed = Listed(server, token);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].reg_open_to, "42");
  // listed[1] is Unsubmitted, whose grant was refused.
  EXPECT_EQ(listed[1].reg_open_to, "");
  EXPECT_EQ(server.Stop(), 0);
}

// Under an error scenario each request answers the code and changes nothing.
TEST_F(DevServerProjectsTest, AnErrorScenarioChangesNothing) {
  // These scenarios have no @N, so each one applies to every request of its class.
  DevServer server;
  ASSERT_TRUE(server.Start({"--db", "scenario.db", "--account", "alice:pw", "--project",
                            "alice:App:1.0", "--on", "qzCreateProject=errcode:22", "--on",
                            "qzDeleteProject=errcode:23", "--on", "qzAUdpToPrg=errcode:24"}));
  const std::string token = Login(server, "alice", "pw").sid;
  EXPECT_EQ(Create(server, token, "New"), 22);
  EXPECT_EQ(Delete(server, token, "App"), 23);
  EXPECT_EQ(Grant(server, token, "App", "1.0", ".+"), 24);
  // The listing class has no scenario, so it shows App unchanged: not deleted, with no grant, and
  // with no new project added.
  const std::vector<infoPrject> listed = Listed(server, token);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_STREQ(listed[0].project, "App");
  EXPECT_EQ(listed[0].reg_open_to, "");
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace devserver_admin_test
