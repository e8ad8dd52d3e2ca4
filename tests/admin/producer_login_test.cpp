// Login, registration and log-out of the producer machine against the
// stand-in server as a real process: the automatic login, the saved login
// list and what a failed login leaves of it, each failure's code, the refused
// logins, registration followed by login, the password cut, log-out with the
// server gone, and the launcher's login.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_size_limit.h"
#include "loopback_peer.h"
#include "producer_account_support.h"
#include "tovix.h"

namespace producer_login_test {
namespace {

using testsupport::Login;
using testsupport::Register;
using testsupport::SavedRow;

// Builds a login list from value-initialised fields, so anything not set here is zero; snprintf
// cuts last_login to the field's size and always ends it with a terminator, and the rows are moved
// in.
QZLoginList List(const char *last_login, std::vector<QZAccSaved> rows) {
  QZLoginList list{};
  snprintf(list.last_login, sizeof list.last_login, "%s", last_login);
  list.vec_list = std::move(rows);
  return list;
}

// A linear search for the first row whose login matches; the pointer points into list.vec_list, so
// it is valid only while that list lives unchanged, and it is nullptr when no row matches.
const QZAccSaved *Row(const QZLoginList &list, const std::string &login) {
  for (const QZAccSaved &row : list.vec_list) {
    if (login == row.login) return &row;
  }
  return nullptr;
}

// Adds a per-machine instance name to the account fixture, for tests that start several machines
// one after another.
class ProducerLoginTest : public testsupport::ProducerAccountTest {
 protected:
  // A project (the single-instance name) of its own for each machine of a
  // test.
  void NextInstance(int n) {
    // The pid keeps the names of different test processes apart and n keeps apart those of one
    // test's machines; the loop below calls this with n++ before each machine starts.
    snprintf(config_.project, sizeof config_.project, "plogin-%d-%d", static_cast<int>(getpid()),
             n);
  }
};

// Without a saved automatic login nothing is asked until the login button is
// pressed; a failed automatic login asks at once.
TEST_F(ProducerLoginTest, LogsInAutomaticallyOnlyWithASavedPasswordAndTheFlag) {
  Serve({"--account", "alice:pw-alice", "--account", "bob:pw-bob"});
  // `asked` is both the expected number of login dialogs and the expected number of
  // EVT_LOGIN_FAILED events, because only a failed automatic login makes the machine ask at once.
  struct Case {
    const char *what;
    QZLoginList saved;
    bool automatic;
    int asked;
  } const cases[] = {
      {"no last login", List("", {SavedRow("alice", "pw-alice", true, true)}), false, 0},
      {"the last login has no row", List("carol", {SavedRow("alice", "pw-alice", true, true)}),
       false, 0},
      {"automatic without the saved password",
       List("alice", {SavedRow("alice", "pw-alice", false, true)}), false, 0},
      {"saved password only", List("alice", {SavedRow("alice", "pw-alice", true, false)}), false,
       0},
      {"another row has the flags",
       List("bob",
            {SavedRow("alice", "pw-alice", true, true), SavedRow("bob", "pw-bob", true, false)}),
       false, 0},
      {"the server refuses the saved password",
       List("alice", {SavedRow("alice", "outdated", true, true)}), false, 1},
      {"both flags",
       List("alice",
            {SavedRow("bob", "pw-bob", false, false), SavedRow("alice", "pw-alice", true, true)}),
       true, 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    NextInstance(n++);
    ASSERT_TRUE(WriteSaved(c.saved));
    // port_ and listener_ outlive each case's machine, so the counts are taken before the machine
    // starts and only the differences are checked.
    const int asked_before = port_.login_calls();
    const int failed_before = listener_.Count(EVT_LOGIN_FAILED);
    CBizProducerMain &machine = StartAndInitialize();
    EXPECT_EQ(machine.IsLoggedIn(), c.automatic);
    EXPECT_EQ(port_.login_calls() - asked_before, c.asked);
    EXPECT_EQ(listener_.Count(EVT_LOGIN_FAILED) - failed_before, c.asked);
    // An automatic login rests at the idle node; every other case rests logged out, whether or not
    // the dialog was shown.
    EXPECT_EQ(Node(), c.automatic ? producer::kNodeIdle : producer::kNodeLoggedOut);
    if (c.automatic) {
      EXPECT_STREQ(machine.Session().account.login, "alice");
    }
    // Destroys this case's machine so the next StartAndInitialize builds a fresh one that reads
    // the next saved list under the next instance name.
    machine_.reset();
  }
}

TEST_F(ProducerLoginTest, AFirstLoginAgainstAnUnreachableServerSavesTheAccount) {
  Serve({});
  config_.url_qz_api = "http://127.0.0.1:1/api";  // nothing listens there
  // save_pw set and auto_login cleared: the row checked below must keep the password but not the
  // automatic flag.
  port_.QueueLogin(Login("carol", "pw-carol", true, false));
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();

  EXPECT_EQ(Node(), producer::kNodeLoggedOut);
  EXPECT_FALSE(machine.IsLoggedIn());
  // No EVT_LOGIN_OK: the row is saved even though the request never got an answer.
  EXPECT_EQ(listener_.codes(), (std::vector<int>{EVT_INIT_OK, EVT_LOGIN_START, EVT_LOGIN_FAILED}));
  EXPECT_EQ(listener_.failed_codes(), std::vector<int>{QZE_NETWORK_PROBLEM});
  QZLoginList saved{};
  ASSERT_TRUE(ReadSaved(saved));
  EXPECT_STREQ(saved.last_login, "carol");
  const QZAccSaved *row = Row(saved, "carol");
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->password, "pw-carol");
  EXPECT_TRUE(row->b_save_pw);
  // FileMode keeps only the permission bits, so 0600 means the secret file is readable and
  // writable by its owner alone.
  EXPECT_EQ(testsupport::FileMode(testsupport::kLoginListPath), 0600u);
}

TEST_F(ProducerLoginTest, ASuccessfulLoginSetsTheSessionAndWritesTheExistingRowThen) {
  Serve({"--account", "alice:pw-alice", "--tovix-hist", "md5-of-a-library"});
  // alice's existing row holds a stale password and both flags, and the list's last login is bob;
  // the login below clears both flags.
  ASSERT_TRUE(WriteSaved(
      List("bob", {SavedRow("alice", "old", true, true), SavedRow("bob", "pw-bob", true, false)})));
  port_.QueueLogin(Login("alice", "pw-alice", false, false));
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();

  EXPECT_EQ(Node(), producer::kNodeIdle);
  EXPECT_TRUE(machine.IsLoggedIn());
  EXPECT_NE(machine.Session().user_id, 0);
  EXPECT_EQ(machine.Session().hist_md5_tovix_dll, "md5-of-a-library");
  EXPECT_FALSE(machine.Session().hist_md5_update_exe.empty());
  // EVT_FEATURE_UPDATE follows EVT_LOGIN_OK, from the feature-update query that runs after a
  // successful login.
  EXPECT_EQ(listener_.codes(),
            (std::vector<int>{EVT_INIT_OK, EVT_LOGIN_START, EVT_LOGIN_OK, EVT_FEATURE_UPDATE}));
  QZLoginList saved{};
  ASSERT_TRUE(ReadSaved(saved));
  EXPECT_STREQ(saved.last_login, "alice");
  const QZAccSaved *alice = Row(saved, "alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_STREQ(alice->password, "") << "no password is kept without b_save_pw";
  EXPECT_FALSE(alice->b_save_pw);
  EXPECT_FALSE(alice->b_auto_login);
  // Only the logged-in account's row is rewritten; bob's row keeps its saved password.
  const QZAccSaved *bob = Row(saved, "bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_STREQ(bob->password, "pw-bob");
}

// A failed login must not change a saved row, not even through the later
// write of another account's new row.
TEST_F(ProducerLoginTest, AFailedLoginLeavesTheSavedRowAsItWas) {
  Serve({"--account", "alice:pw-alice"});
  ASSERT_TRUE(WriteSaved(List("alice", {SavedRow("alice", "pw-alice", true, false)})));
  // A wrong password for the saved account with auto_login set; if the failure reached alice's row
  // it would gain the flag and lose its password.
  port_.QueueLogin(Login("alice", "wrong", false, true));
  port_.QueueLogin(Login("dave", "pw-dave", true, false));  // unknown to the server
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();
  PressLogin();

  EXPECT_FALSE(machine.IsLoggedIn());
  EXPECT_EQ(listener_.failed_codes(), (std::vector<int>{QZE_INVALID_PASSWORD, QZE_NONE_ACCOUNT}));
  QZLoginList saved{};
  ASSERT_TRUE(ReadSaved(saved));
  EXPECT_STREQ(saved.last_login, "dave") << "the new account's row is written before its request";
  ASSERT_NE(Row(saved, "dave"), nullptr);
  const QZAccSaved *alice = Row(saved, "alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_STREQ(alice->password, "pw-alice");
  EXPECT_TRUE(alice->b_save_pw);
  EXPECT_FALSE(alice->b_auto_login);
  // The dialog was offered the unchanged row too.
  const std::vector<QZLoginList> offered = port_.saved_lists();
  ASSERT_EQ(offered.size(), 2u);
  ASSERT_NE(Row(offered[1], "alice"), nullptr);
  EXPECT_STREQ(Row(offered[1], "alice")->password, "pw-alice");
}

TEST_F(ProducerLoginTest, EachFailurePostsItsCode) {
  // Each extra account gets a scripted answer through --on-text, so every row of cases below meets
  // a different failure on the same server.
  Serve({"--account", "alice:pw", "--account-disabled", "dis:pw", "--account", "typewrong:pw",
         "--account", "codeerr:pw", "--account", "noanswer:pw", "--on-text", "typewrong=wrongtype",
         "--on-text", "codeerr=errcode:21", "--on-text", "noanswer=close"});
  struct Case {
    LoginAnswer answer;
    int code;
  } const cases[] = {
      {Login("zed", "pw"), QZE_NONE_ACCOUNT},
      {Login("alice", "nope"), QZE_INVALID_PASSWORD},
      {Login("dis", "pw"), QZE_ACCOUNT_DISABLE},
      {Login("typewrong", "pw"), QZE_BAD_RESPONSE},  // a bare qzErr
      {Login("codeerr", "pw"), QZE_DATABASE_ERROR},  // the answer's own block
      {Login("noanswer", "pw"), QZE_NETWORK_PROBLEM},
  };
  // All answers are queued before start-up, and each PressLogin takes the next one in order, so
  // the failure codes line up with expected.
  std::vector<int> expected;
  for (const Case &c : cases) {
    port_.QueueLogin(c.answer);
    expected.push_back(c.code);
  }
  CBizProducerMain &machine = StartAndInitialize();
  for (size_t i = 0; i < std::size(cases); ++i) PressLogin();

  EXPECT_EQ(listener_.failed_codes(), expected);
  // Every case reached EVT_LOGIN_START, so each was refused by the server's answer and not before
  // the request.
  EXPECT_EQ(listener_.Count(EVT_LOGIN_START), static_cast<int>(std::size(cases)));
  EXPECT_EQ(listener_.Count(EVT_LOGIN_OK), 0);
  EXPECT_FALSE(machine.IsLoggedIn());
  EXPECT_EQ(Node(), producer::kNodeLoggedOut);
}

// The token goes into a head line of every later request: one that could
// break it out of its cookie is a bad response, and no session starts.
TEST_F(ProducerLoginTest, AnUnusableTokenCountsAsABadResponse) {
  Serve({});
  // An empty token, a cookie separator, a CRLF that would add a head line, and a control byte.
  const char *const tokens[] = {"", "a;b", "line\r\nInjected: 1", "del\x7f"};
  std::vector<testsupport::PeerScript> scripts;
  for (const char *token : tokens) {
    // An answer that would otherwise pass: user_id 7 with the token as sid, written out as XML;
    // `length` receives the text's size.
    qzLoginResp answer{};
    answer.user_id = 7;
    snprintf(answer.sid, sizeof answer.sid, "%s", token);
    int length = 0;
    char *xml = xml_->ToText(&md::class_of<qzLoginResp>(), &answer, false, &length);
    ASSERT_NE(xml, nullptr);
    // The envelope's own head line before the XML; the text is copied into the body before
    // FreeText releases it.
    const std::string body =
        "response = \"qzLoginResp\" content = \"xml\" charset = \"utf-8\"\r\n" +
        std::string(xml, static_cast<size_t>(length));
    xml_->FreeText(xml);
    // One script for each login: read the request line, send a complete 200 answer that closes the
    // connection, then stay silent for 500 ms.
    scripts.push_back({testsupport::PeerStep::ExpectLine(),
                       testsupport::PeerStep::Send(
                           "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body),
                       testsupport::PeerStep::Silent(std::chrono::milliseconds(500))});
  }
  testsupport::LoopbackPeer api(std::move(scripts));
  ASSERT_TRUE(api.Listening());
  config_.url_qz_api = "http://" + api.Address() + "/api";
  for (size_t i = 0; i < std::size(tokens); ++i) port_.QueueLogin(Login("alice", "pw"));
  CBizProducerMain &machine = StartAndInitialize();
  for (size_t i = 0; i < std::size(tokens); ++i) PressLogin();

  EXPECT_EQ(listener_.failed_codes(), std::vector<int>(std::size(tokens), QZE_BAD_RESPONSE));
  EXPECT_FALSE(machine.IsLoggedIn());
  // user_id stays 0 although each answer carried 7: no part of a refused answer reaches the
  // session.
  EXPECT_EQ(machine.Session().user_id, 0);
}

TEST_F(ProducerLoginTest, ANewAccountsRowThatCannotBeWrittenFailsBeforeTheRequest) {
  Serve({"--account", "alice:pw"});
  // One empty script, so the peer would accept one connection; Accepted() staying 0 proves no
  // request was sent.
  testsupport::LoopbackPeer api{
      std::vector<testsupport::PeerScript>(1)};  // counts a request, should one come
  ASSERT_TRUE(api.Listening());
  config_.url_qz_api = "http://" + api.Address() + "/api";
  // A plain file named like the list's folder, so the list's path under it cannot be created.
  FILE *blocker = fopen("blocker", "w");  // a file where the list's folder should be
  ASSERT_NE(blocker, nullptr);
  fclose(blocker);
  config_.xml_login_list = "./blocker/login_list.xml";
  port_.QueueLogin(Login("alice", "pw", true, false));
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();

  EXPECT_FALSE(machine.IsLoggedIn());
  EXPECT_EQ(listener_.failed_codes(), std::vector<int>{QZE_FILE_WRITE_ERROR});
  // No EVT_LOGIN_START: the failure comes from writing the new row, before any request.
  EXPECT_EQ(listener_.Count(EVT_LOGIN_START), 0);
  EXPECT_EQ(api.Accepted(), 0u);
}

TEST_F(ProducerLoginTest, AnExistingRowThatCannotBeWrittenFailsTheLogin) {
  Serve({"--account", "alice:pw"});
  ASSERT_TRUE(WriteSaved(List("alice", {SavedRow("alice", "old", true, false)})));
  // No automatic login is saved, so start-up rests logged out without asking; the answer is queued
  // only afterwards, for the button.
  CBizProducerMain &machine = StartAndInitialize();  // nothing asked yet
  ASSERT_EQ(Node(), producer::kNodeLoggedOut);
  port_.QueueLogin(Login("alice", "pw", true, true));
  {
    // The limit lasts only for this block, so ReadSaved below runs without it.
    testsupport::FileSizeLimit limit(16);  // the list no longer fits
    PressLogin();
  }
  EXPECT_FALSE(machine.IsLoggedIn());
  EXPECT_EQ(Node(), producer::kNodeLoggedOut);
  EXPECT_EQ(listener_.codes(), (std::vector<int>{EVT_INIT_OK, EVT_LOGIN_START, EVT_LOGIN_FAILED}));
  EXPECT_EQ(listener_.failed_codes(), std::vector<int>{QZE_FILE_WRITE_ERROR});
  QZLoginList saved{};
  ASSERT_TRUE(ReadSaved(saved));
  ASSERT_NE(Row(saved, "alice"), nullptr);
  // The failed write left the old row whole: the old password and no automatic flag.
  EXPECT_STREQ(Row(saved, "alice")->password, "old");
  EXPECT_FALSE(Row(saved, "alice")->b_auto_login);
}

TEST_F(ProducerLoginTest, LoginsThatCannotNameAFolderAreRefusedBeforeAnythingIsWrittenOrSent) {
  Serve({});
  testsupport::LoopbackPeer api{
      std::vector<testsupport::PeerScript>(1)};  // takes one request and closes it
  ASSERT_TRUE(api.Listening());
  config_.url_qz_api = "http://" + api.Address() + "/api";
  // Each of these logins is empty, ".", "..", or contains a separator or a control byte, and two
  // of them are registrations.
  const LoginAnswer refused[] = {
      Login("", "pw"),        Login(".", "pw"),        Login("..", "pw"),
      Login("a/b", "pw"),     Login("a\\b", "pw"),     Login("tab\there", "pw"),
      Login("del\x7f", "pw"), Register("../up", "pw"), Register("", "pw"),
  };
  for (const LoginAnswer &answer : refused) port_.QueueLogin(answer);
  // An acceptable login after the refused ones; the peer closes it unanswered, so it fails with a
  // network problem.
  port_.QueueLogin(Login("fine", "pw"));  // sent, to show the peer counts
  CBizProducerMain &machine = StartAndInitialize();
  // <= gives one press more than the refused rows, the last one for "fine".
  for (size_t i = 0; i <= std::size(refused); ++i) PressLogin();

  std::vector<int> expected(std::size(refused), QZE_INVALID_PARAMTER);
  expected.push_back(QZE_NETWORK_PROBLEM);
  EXPECT_EQ(listener_.failed_codes(), expected);
  // Only "fine" reached EVT_LOGIN_START, and it was the only request the peer took.
  EXPECT_EQ(listener_.Count(EVT_LOGIN_START), 1);
  EXPECT_TRUE(api.WaitFinished(1));
  EXPECT_EQ(api.Accepted(), 1u);
  EXPECT_FALSE(machine.IsLoggedIn());
  QZLoginList saved{};
  ASSERT_TRUE(ReadSaved(saved));
  // None of the refused logins left a row; only "fine" was written.
  ASSERT_EQ(saved.vec_list.size(), 1u);
  EXPECT_STREQ(saved.vec_list[0].login, "fine");
}

TEST_F(ProducerLoginTest, ARegistrationIsFollowedByALoginWithTheSameAccount) {
  Serve({"--account", "alice:pw-alice"});
  // A failed login leaves its flags in the session's account; a new account
  // must not inherit them.
  port_.QueueLogin(Login("alice", "wrong", true, true));
  // Registering a name the server already has posts no failure event, so failed_codes keeps only
  // the first login's code.
  port_.QueueLogin(Register("alice", "taken"));  // the server has it: no event
  port_.QueueLogin(Register("erin", "pw-erin"));
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();
  PressLogin();
  EXPECT_EQ(Node(), producer::kNodeLoggedOut);
  EXPECT_EQ(listener_.failed_codes(), std::vector<int>{QZE_INVALID_PASSWORD});
  PressLogin();

  EXPECT_TRUE(machine.IsLoggedIn());
  EXPECT_EQ(Node(), producer::kNodeIdle);
  EXPECT_EQ(PostedUntil("qzQueryFeatureUpdate"),
            (std::vector<std::string>{"qzIntroduce", "qzLogin", "qzRegister", "qzRegister",
                                      "qzLogin", "qzQueryFeatureUpdate"}));
  QZLoginList saved{};
  ASSERT_TRUE(ReadSaved(saved));
  const QZAccSaved *erin = Row(saved, "erin");
  ASSERT_NE(erin, nullptr);
  // erin's row has neither a password nor the flags, although the failed alice login had both
  // flags set.
  EXPECT_STREQ(erin->password, "");
  EXPECT_FALSE(erin->b_save_pw);
  EXPECT_FALSE(erin->b_auto_login);
  EXPECT_EQ(saved.vec_list.size(), 2u) << "alice from the failed login, erin";
}

TEST_F(ProducerLoginTest, ALongPasswordLogsInToTheAccountStoredWithItsCutForm) {
  // The login request holds 15 bytes of the password, cut on a character.
  Serve({"--account", "frank:abcdefghijklmno", "--account", "gina:abcdefghijklmn"});
  // The first 15 bytes of this password are frank's stored password.
  port_.QueueLogin(Login("frank", "abcdefghijklmnopqrstuvwxyz"));
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();
  EXPECT_TRUE(machine.IsLoggedIn());
  machine.LogOut();
  // 16 bytes cannot be cut to 15 inside the two-byte character, so the cut keeps 14 bytes, which
  // is gina's stored password.
  port_.QueueLogin(Login("gina", "abcdefghijklmn\xc3\xa9"));  // 16 bytes, the last two one 'é'
  PressLogin();
  EXPECT_TRUE(machine.IsLoggedIn());
  EXPECT_EQ(listener_.Count(EVT_LOGIN_FAILED), 0);
}

TEST_F(ProducerLoginTest, LogOutWithTheServerGoneStillEndsTheSession) {
  Serve({"--account", "alice:pw", "--project", "alice:P1"});
  port_.QueueLogin(Login("alice", "pw"));
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();
  ASSERT_TRUE(machine.IsLoggedIn());
  std::vector<std::string> names;
  ASSERT_EQ(machine.GetProjectNames(names), 1);
  // The server stops before log-out, so the log-out is checked to end the session without an
  // answer from the server.
  server_.Stop();

  EXPECT_EQ(machine.LogOut(), 0);
  hub().Dispatch();
  EXPECT_EQ(listener_.Count(EVT_LOG_OUT), 1);
  EXPECT_EQ(Node(), producer::kNodeLoggedOut);
  EXPECT_FALSE(machine.IsLoggedIn());
  EXPECT_EQ(machine.Session().user_id, 0);
  EXPECT_STREQ(machine.Session().account.login, "");
  EXPECT_TRUE(machine.Session().hist_md5_tovix_dll.empty());
  // The project names went with the session: the count is now 0.
  EXPECT_EQ(machine.GetProjectNames(names), 0);
  const int asked = port_.login_calls();
  PressLogin();
  EXPECT_EQ(port_.login_calls(), asked + 1) << "the login button asks again";
}

TEST_F(ProducerLoginTest, TheLaunchersLoginActsOnAcLoginOnlyAndKeepsTheRows) {
  Serve({"--account", "alice:pw"});
  ASSERT_TRUE(WriteSaved(List("bob", {SavedRow("bob", "pw-bob", true, false)})));
  CBizProducerMain &machine = StartAndInitialize();  // nothing asked yet
  ASSERT_EQ(Node(), producer::kNodeLoggedOut);
  const size_t events = listener_.codes().size();

  qzLogin other{};
  snprintf(other.login, sizeof other.login, "alice");
  // A launcher call with another class, and an acLogin with no data, each return 0, post no event
  // and log nothing in.
  EXPECT_EQ(machine.OnLauncherRun(&md::class_of<qzLogin>(), &other), 0);
  EXPECT_EQ(machine.OnLauncherRunWithCode(1, &md::class_of<acLogin>(), nullptr), 0);
  hub().Dispatch();
  EXPECT_EQ(listener_.codes().size(), events);
  EXPECT_FALSE(machine.IsLoggedIn());

  acLogin request{};
  request.b_save_login_list = true;
  snprintf(request.cmd.login, sizeof request.cmd.login, "alice");
  snprintf(request.cmd.password, sizeof request.cmd.password, "wrong");
  // A wrong password returns -1 from the call itself; the failed event is checked below.
  EXPECT_EQ(machine.OnLauncherRun(&md::class_of<acLogin>(), &request), -1);
  snprintf(request.cmd.password, sizeof request.cmd.password, "pw");
  EXPECT_EQ(machine.OnLauncherRun(&md::class_of<acLogin>(), &request), 0);
  hub().Dispatch();

  EXPECT_TRUE(machine.IsLoggedIn());
  EXPECT_EQ(listener_.failed_codes(), std::vector<int>{QZE_INVALID_PASSWORD});
  EXPECT_EQ(listener_.Count(EVT_LOGIN_OK), 1);
  QZLoginList saved{};
  ASSERT_TRUE(ReadSaved(saved));
  // b_save_login_list is set, yet last_login and the rows stay as written before: the launcher's
  // login adds no row for alice.
  EXPECT_STREQ(saved.last_login, "bob");
  ASSERT_EQ(saved.vec_list.size(), 1u);
  EXPECT_STREQ(saved.vec_list[0].login, "bob");
  EXPECT_EQ(testsupport::FileMode(testsupport::kLoginListPath), 0600u) << "written again";
}

}  // namespace
}  // namespace producer_login_test
