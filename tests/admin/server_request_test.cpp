// The administration program's server requests against a scripted loopback
// peer: the body a login posts, when the session cookie goes along, how each
// kind of answer comes back, and which session texts are refused.
#include "admin/server_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "loopback_bind.h"
#include "loopback_peer.h"
#include "md_packages/qz_protocol.h"
#include "package_root.h"
#include "xml_text.h"
#include "temp_dir.h"
#include "zlib_stream.h"

namespace server_request_test {
namespace {

using testsupport::LoopbackPeer;
using testsupport::PeerScript;
using testsupport::PeerStep;

// Renders a record as XML through a fresh package prototype, so the answers built here and the
// request line counts follow whatever the serializer actually writes rather than text typed by
// hand.
std::string XmlText(const md::md_class &cls, const void *record) {
  return testsupport::XmlTextOf(testsupport::NewPackageXml().get(), cls, record);
}

// Picks the md class from the record's C++ type, so callers pass only the record.
template <class R>
std::string XmlText(const R &record) {
  return XmlText(md::class_of<R>(), &record);
}

// Lines of CEasyHttp's POST head, the empty line included, without a cookie.
constexpr size_t kPostHeadLines = 10;

// The request as the server must see it, written by hand.
const std::string kLoginBody =
    "command = \"qzLogin\" content = \"xml\" charset = \"utf-8\"\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<qzLogin>\r\n"
    "\t<login>producer</login>\r\n"
    "\t<password>secret</password>\r\n"
    "\t<terminal>Tovix Admin</terminal>\r\n"
    "</qzLogin>\r\n";

// These three values must stay in step with kLoginBody, which spells out the same login, password
// and terminal as the server must receive them.
qzLogin Login() {
  qzLogin login;
  std::strcpy(login.login, "producer");
  std::strcpy(login.password, "secret");
  std::strcpy(login.terminal, "Tovix Admin");
  return login;
}

// Builds the first body line of an answer; for example, Head("qzErr") gives response = "qzErr"
// content = "xml" charset = "utf-8" followed by CR LF.
std::string Head(const char *response) {
  return std::string("response = \"") + response + "\" content = \"xml\" charset = \"utf-8\"\r\n";
}

// Each extra header line must end in CR LF itself; Content-Length counts the body's bytes, so
// Response("no head") carries Content-Length: 7.
std::string Response(const std::string &body, const std::string &headers = "",
                     const std::string &status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A whole answer in the envelope.
template <class R>
std::string Answer(const R &record) {
  // The response key takes the class name, so the head and the XML root always name the same
  // record.
  return Response(Head(md::class_of<R>().name) + XmlText(record));
}

// One connection: the request's head and body read line by line, then the
// answer steps.
PeerScript Exchange(size_t request_lines, std::vector<PeerStep> answer) {
  // One ExpectLine step for each request line comes first, so the count passed in must be the
  // exact number of lines the client sends: the head, an optional Cookie line, the command line
  // and the XML.
  PeerScript script(request_lines, PeerStep::ExpectLine());
  script.insert(script.end(), answer.begin(), answer.end());
  return script;
}

// Every request goes to the /api path on the peer's loopback address; the tests check that path in
// the request line.
std::string Url(const LoopbackPeer &peer) {
  return "http://" + peer.Address() + "/api";
}

// The head's Cookie line of a received request; empty when it has none.
std::string CookieLine(const std::string &received) {
  // The head is cut just after its last CR LF, so the search for the end of the Cookie line finds
  // one; for "POST /api HTTP/1.1\r\nCookie: a=b\r\n\r\n" the match is at 18 and the result is
  // "Cookie: a=b".
  const std::string head = received.substr(0, received.find("\r\n\r\n") + 2);
  const size_t at = head.find("\r\nCookie: ");
  if (at == std::string::npos) return {};
  const size_t end = head.find("\r\n", at + 2);
  return head.substr(at + 2, end - at - 2);
}

// session_ starts unset for each test and carries over from one Send to the next within a test,
// which is what the cookie test relies on.
class ServerRequestTest : public testsupport::TempDirTest {
 protected:
  // Each Send dereferences prototype_, so a missing prototype stops the test here.
  void SetUp() override {
    prototype_ = testsupport::NewPackageXml();
    ASSERT_TRUE(prototype_);
  }

  // The class name goes in as the command; the returned object is owned by the caller, which is
  // why every test wraps it in an md_object_guard.
  template <class R>
  md::md_object Send(const std::string &url, const R &record, int timeout_ms = 0) {
    const md::md_class &cls = md::class_of<R>();
    return SendKvlRequest(session_, *prototype_, cls.name, url.c_str(), &cls, &record, timeout_ms);
  }

  CSessionId session_;
  std::unique_ptr<IEasyXML> prototype_;
};

TEST_F(ServerRequestTest, LoginPostsTheCommandLineAndXmlWithoutCookie) {
  // A session of an earlier login never goes with a new one.
  ASSERT_TRUE(session_.Set("earlier-token"));
  qzLoginResp answer;
  answer.user_id = 42;
  std::strcpy(answer.sid, "token-1");
  // No Cookie line is counted, because a login is expected to go without one even though a session
  // was set just before.
  LoopbackPeer peer({Exchange(kPostHeadLines + testsupport::CountLines(kLoginBody),
                              {PeerStep::Send(Answer(answer))})});
  ASSERT_TRUE(peer.Listening());
  md::md_object got = Send(Url(peer), Login());
  md::md_object_guard guard(&got);
  // WaitDone is awaited before Received is read, so the whole request is in the peer's buffer.
  ASSERT_TRUE(peer.WaitDone()) << peer.Failures();

  const std::string received = peer.Received(0);
  const size_t head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(received.substr(head_end + 4), kLoginBody);
  // rfind with position 0 only matches at the very start, so this checks the request line is the
  // first line.
  EXPECT_EQ(received.rfind("POST /api HTTP/1.1\r\n", 0), 0u) << received;
  EXPECT_EQ(CookieLine(received), "");
  EXPECT_FALSE(session_.IsSet());  // cleared before the request; the caller sets it

  // The class pointer tells which record came back; obj is cast only after that check.
  ASSERT_EQ(got.cls, &md::class_of<qzLoginResp>());
  const auto *resp = static_cast<const qzLoginResp *>(got.obj);
  EXPECT_EQ(resp->user_id, 42);
  EXPECT_STREQ(resp->sid, "token-1");
}

// A run of requests on one peer, each on a new connection, and the Cookie
// line each carried.
TEST_F(ServerRequestTest, CookieGoesOnlyWhileTheSessionIsSet) {
  qzLoginResp login1;
  std::strcpy(login1.sid, "token-1");
  qzLoginResp login2;
  std::strcpy(login2.sid, "token-2");
  const qzQueryFeatureUpdateResp features;
  const qzLogOutResp logged_out;
  const qzLogin login = Login();
  qzQueryFeatureUpdate query;
  qzLogOut log_out;
  log_out.user_id = 42;
  std::strcpy(log_out.login, "producer");
  const md::md_class *login_cls = &md::class_of<qzLogin>();
  const md::md_class *query_cls = &md::class_of<qzQueryFeatureUpdate>();
  const md::md_class *log_out_cls = &md::class_of<qzLogOut>();
  const std::string cookie1 = "Cookie: __DTYNJY__=token-1";
  const std::string cookie2 = "Cookie: __DTYNJY__=token-2";

  // Rows run in order against one peer, and the session state each row leaves behind is the state
  // the next row starts with.
  const struct Row {
    const char *name;
    const md::md_class *cls;
    const void *record;
    std::string answer;  // the whole HTTP answer
    std::string cookie;  // the Cookie line expected; empty: none
    const char *set_to;  // the answer's sid, which the caller then sets
    bool set_after;      // the session is set after the request
  } rows[] = {
      {"login", login_cls, &login, Answer(login1), "", "token-1", true},
      {"feature query", query_cls, &query, Answer(features), cookie1, nullptr, true},
      {"second login", login_cls, &login, Answer(login2), "", "token-2", true},
      {"feature query", query_cls, &query, Answer(features), cookie2, nullptr, true},
      // No parsed answer: the session stays for the caller to clear.
      {"log-out, no usable answer", log_out_cls, &log_out, Response("no head"), cookie2, nullptr,
       true},
      {"log-out", log_out_cls, &log_out, Answer(logged_out), cookie2, nullptr, false},
      {"feature query after log-out", query_cls, &query, Answer(features), "", nullptr, false},
  };
  // All connection scripts are built up front, one per row, since the peer takes the whole list
  // when it is constructed.
  std::vector<PeerScript> scripts;
  for (const Row &row : rows) {
    // The head, the command line, the XML.
    const size_t lines = kPostHeadLines + !row.cookie.empty() + 1 +
                         testsupport::CountLines(XmlText(*row.cls, row.record));
    scripts.push_back(Exchange(lines, {PeerStep::Send(row.answer)}));
  }
  LoopbackPeer peer(scripts);
  ASSERT_TRUE(peer.Listening());

  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE(row.name);
    md::md_object got = SendKvlRequest(session_, *prototype_, row.cls->name, Url(peer).c_str(),
                                       row.cls, row.record);
    md::md_object_guard guard(&got);
    // Waiting for i + 1 finished connections makes sure request i has been read whole before its
    // Cookie line is checked.
    ASSERT_TRUE(peer.WaitFinished(i + 1));
    EXPECT_EQ(CookieLine(peer.Received(i)), row.cookie);
    // Only the login rows store a session, standing in for the caller that takes the sid from the
    // answer.
    if (row.set_to) {
      ASSERT_EQ(got.cls, &md::class_of<qzLoginResp>());
      EXPECT_STREQ(static_cast<const qzLoginResp *>(got.obj)->sid, row.set_to);
      EXPECT_TRUE(session_.Set(row.set_to));
    }
    EXPECT_EQ(session_.IsSet(), row.set_after);
  }
  // Each row must have used its own connection, one accept per request.
  EXPECT_EQ(peer.Accepted(), std::size(rows));
  EXPECT_EQ(peer.Failures(), "");
}

// These values are the ones AnswerTable checks whenever the features class comes back.
qzQueryFeatureUpdateResp Features() {
  qzQueryFeatureUpdateResp features;
  features.max_prjs = 20;
  infoPrject project;
  project.id = 3;
  std::strcpy(project.project, "Demo");
  features.vec_project.push_back(project);
  return features;
}

// Chunks of at most size bytes, then the last chunk.
std::string Chunked(const std::string &body, size_t size) {
  // Each chunk's size is written in hex; a 250-byte body with size 100 gives "64", "64" and "32",
  // then the zero chunk and the empty line.
  std::string out;
  for (size_t at = 0; at < body.size(); at += size) {
    const std::string part = body.substr(at, size);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", part.size());
    out += line + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Every kind of answer to one feature query: the record back, or the null
// pair.
TEST_F(ServerRequestTest, AnswerTable) {
  const std::string xml = XmlText(Features());
  ASSERT_FALSE(xml.empty());
  const std::string envelope = Head("qzQueryFeatureUpdateResp") + xml;
  std::string lf_only = envelope;
  // Erasing one character at each CR LF removes the CR, leaving lines that end in a bare LF for
  // the "no CR LF" case.
  for (size_t at; (at = lf_only.find("\r\n")) != std::string::npos;) lf_only.erase(at, 1);
  qzErr bare_err;
  // This code is read back through the qzErr branch of the loop below.
  bare_err.code = 20;
  // Far over the cap once inflated, about 64 KiB on the wire.
  const std::string inflates_over =
      testsupport::ZlibDeflate(envelope + std::string(kMaxAnswerBytes, ' '), -15);
  // 0x8000 is 32768, matching the chunk's size line, so the chunk is well formed and only its
  // running total can pass the cap.
  const std::string endless_chunk = "8000\r\n" + std::string(0x8000, 'c') + "\r\n";

  const md::md_class *features_cls = &md::class_of<qzQueryFeatureUpdateResp>();
  const struct {
    const char *name;
    std::vector<PeerStep> answer;
    // The other columns are the answer steps the peer plays after reading the request, and the
    // class the request should come back with.
    const md::md_class *cls;  // the class that comes back; null: the null pair
  } cases[] = {
      {"in the envelope", {PeerStep::Send(Response(envelope))}, features_cls},
      {"head keys in another order",
       {PeerStep::Send(Response(
           "charset = \"utf-8\" content = \"xml\" response = \"qzQueryFeatureUpdateResp\"\r\n" +
           xml))},
       features_cls},
      {"no response key",
       {PeerStep::Send(Response("content = \"xml\" charset = \"utf-8\"\r\n" + xml))},
       nullptr},
      {"no content key",
       {PeerStep::Send(
           Response("response = \"qzQueryFeatureUpdateResp\" charset = \"utf-8\"\r\n" + xml))},
       nullptr},
      {"no CR LF", {PeerStep::Send(Response(lf_only))}, nullptr},
      {"empty body", {PeerStep::Send(Response(""))}, nullptr},
      {"bad XML",
       {PeerStep::Send(Response(Head("qzQueryFeatureUpdateResp") + "<qzQueryFeatureUpdateResp>"))},
       nullptr},
      {"gzip",
       {PeerStep::Send(
           Response(testsupport::ZlibDeflate(envelope, 31), "Content-Encoding: gzip\r\n"))},
       features_cls},
      {"deflate",
       {PeerStep::Send(
           Response(testsupport::ZlibDeflate(envelope, -15), "Content-Encoding: deflate\r\n"))},
       features_cls},
      {"chunked",
       {PeerStep::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       Chunked(envelope, 100))},
       features_cls},
      {"404 with a valid body",
       {PeerStep::Send(Response(envelope, "", "404 Not Found"))},
       features_cls},
      // The caller judges the type: a bare error block comes back as one.
      {"bare qzErr",
       {PeerStep::Send(Response(Head("qzErr") + XmlText(bare_err)))},
       &md::class_of<qzErr>()},
      // A valid answer padded past the cap: refused from its head.
      {"Content-Length over the cap",
       {PeerStep::Send(
           Response(envelope + std::string(kMaxAnswerBytes + 1 - envelope.size(), ' ')))},
       nullptr},
      {"chunks past the cap",
       {PeerStep::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
        PeerStep::Stream(endless_chunk)},
       nullptr},
      {"inflating past the cap",
       {PeerStep::Send(Response(inflates_over, "Content-Encoding: deflate\r\n")),
        PeerStep::Silent()},
       nullptr},
  };
  const qzQueryFeatureUpdate query;
  // No Cookie line is counted, because this test never sets the session.
  const size_t request_lines = kPostHeadLines + 1 + testsupport::CountLines(XmlText(query));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own peer and connection, so a case that ends the exchange early cannot
    // disturb the next.
    LoopbackPeer peer({Exchange(request_lines, c.answer)});
    ASSERT_TRUE(peer.Listening());
    md::md_object got = Send(Url(peer), query);
    md::md_object_guard guard(&got);
    EXPECT_EQ(got.cls, c.cls);
    // The object and the class are set together or both left null; the null pair is how an
    // unusable answer comes back.
    EXPECT_EQ(got.obj != nullptr, c.cls != nullptr);
    if (got.cls == features_cls) {
      const auto *features = static_cast<const qzQueryFeatureUpdateResp *>(got.obj);
      EXPECT_EQ(features->max_prjs, 20);
      ASSERT_EQ(features->vec_project.size(), 1u);
      EXPECT_STREQ(features->vec_project[0].project, "Demo");
    } else if (got.cls == &md::class_of<qzErr>()) {
      EXPECT_EQ(static_cast<const qzErr *>(got.obj)->code, 20);
    }
    // An empty failure text means the peer read exactly the lines its script expected.
    EXPECT_EQ(peer.Failures(), "");
  }
}

TEST_F(ServerRequestTest, NoAnswerFromAClosedPortOrASilentServer) {
  const qzQueryFeatureUpdate query;
  {
    SCOPED_TRACE("refused connection");
    int port = 0;
    // The port is bound but nothing listens on it, so the connection is refused; the descriptor is
    // kept open until after Send so the port stays taken meanwhile.
    const int fd = testsupport::BindLoopback(&port);  // bound, never listening
    ASSERT_GE(fd, 0);
    md::md_object got = Send("http://127.0.0.1:" + std::to_string(port) + "/api", query);
    close(fd);
    EXPECT_EQ(got.obj, nullptr);
    EXPECT_EQ(got.cls, nullptr);
  }
  {
    // The caller's wait ends the request while the server still holds it.
    SCOPED_TRACE("silent server");
    // This peer accepts the connection and then sends nothing, so only the 100 ms wait passed
    // below can end the request.
    LoopbackPeer peer({{PeerStep::Silent()}});
    ASSERT_TRUE(peer.Listening());
    md::md_object got = Send(Url(peer), query, 100);
    EXPECT_EQ(got.obj, nullptr);
    EXPECT_EQ(got.cls, nullptr);
    // The accept count shows the request reached the server and was ended by the wait, not by a
    // failed connect.
    EXPECT_EQ(peer.Accepted(), 1u);
  }
}

TEST(SessionIdTest, RefusesTextsThatCannotSitInAHeadLine) {
  const struct {
    const char *name;
    const char *sid;
    bool usable;
  } cases[] = {
      {"null", nullptr, false},
      {"empty", "", false},
      {"CR LF", "tok\r\nX-Evil: 1", false},
      {"tab", "tok\ten", false},
      {"control byte", "tok\x01", false},
      {"DEL", "tok\x7f", false},
      {"semicolon", "tok; other=1", false},
      {"GUID text", "6F9619FF-8B86-D011-B42D-00C04FC964FF", true},
      {"blank inside", "tok en", true},
      {"UTF-8", "令牌", true},
  };
  // Each session starts out holding "before", so a refused text can be shown to leave the stored
  // value and the set state untouched.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUsableSessionText(c.sid), c.usable);
    CSessionId session;
    ASSERT_TRUE(session.Set("before"));
    EXPECT_EQ(session.Set(c.sid), c.usable);
    // A refused text changes nothing.
    EXPECT_EQ(session.Get(), c.usable ? std::string(c.sid) : "before");
    EXPECT_TRUE(session.IsSet());
  }
}

TEST(SessionIdTest, LongTextsAreCutOnACharacter) {
  const std::string ascii(70, 'a');
  // 62 bytes, then a two-byte character that would end at byte 64.
  const std::string split = std::string(62, 'b') + "é" + "c";
  const struct {
    const char *name;
    std::string sid;
    std::string kept;
  } cases[] = {
      {"63 bytes", ascii.substr(0, 63), ascii.substr(0, 63)},
      {"70 bytes", ascii, ascii.substr(0, 63)},
      {"character over the cut", split, std::string(62, 'b')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CSessionId session;
    ASSERT_TRUE(session.Set(c.sid.c_str()));
    EXPECT_EQ(session.Get(), c.kept);
  }
  // Clear is expected to leave the session unset with Get returning an empty string.
  CSessionId session;
  ASSERT_TRUE(session.Set("x"));
  session.Clear();
  EXPECT_FALSE(session.IsSet());
  EXPECT_EQ(session.Get(), "");
}

// Answers written by hand, as the server writes them (CR LF lines, names for
// enumerations or plain numbers), read whole through the request function.
TEST_F(ServerRequestTest, HandWrittenAnswersAreReadWhole) {
  std::string history;
  // Forty groups of 32 equal hex digits joined by ';' make 40 × 32 + 39 = 1319 bytes, checking
  // that a long text field comes back whole.
  for (int i = 0; i < 40; ++i) {
    if (i) history += ';';
    history += std::string(32, "0123456789ABCDEF"[i % 16]);
  }
  const std::string login_answer = Head("qzLoginResp") +
                                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                   "<qzLoginResp>\r\n"
                                   "\t<user_id>42</user_id>\r\n"
                                   "\t<sid>5C1B6A3E-0F8B-4C1E-9E51-0123456789AB</sid>\r\n"
                                   "\t<hist_md5_tovix_dll>" +
                                   history +
                                   "</hist_md5_tovix_dll>\r\n"
                                   "\t<hist_md5_update_exe>" +
                                   history.substr(0, 65) +
                                   "</hist_md5_update_exe>\r\n"
                                   "\t<err>\r\n"
                                   "\t\t<code>15</code>\r\n"
                                   "\t\t<b_stop_srv_con>true</b_stop_srv_con>\r\n"
                                   "\t\t<type>QZET_MSGBOX</type>\r\n"
                                   "\t\t<code_txt>invalid password</code_txt>\r\n"
                                   "\t\t<description>the password does not match</description>\r\n"
                                   "\t</err>\r\n"
                                   "</qzLoginResp>\r\n";
  // srv_ret is filled in either as an enumeration name or as a plain number, to check that both
  // forms are read.
  const auto introduction = [](const char *srv_ret) {
    return Head("qzIntroduceResp") +
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
           "<qzIntroduceResp>\r\n"
           "\t<srv_ret>" +
           srv_ret +
           "</srv_ret>\r\n"
           "\t<enc_dec_alg>none</enc_dec_alg>\r\n"
           "\t<charset>utf-8</charset>\r\n"
           "\t<srv_assign_val>7</srv_assign_val>\r\n"
           "\t<err_desc></err_desc>\r\n"
           "\t<comment>welcome</comment>\r\n"
           "\t<err>\r\n\t\t<code>0</code>\r\n\t</err>\r\n"
           "</qzIntroduceResp>\r\n";
  };
  qzIntroduce request{};
  std::strcpy(request.project, "demo");
  const size_t intro_lines = kPostHeadLines + testsupport::CountLines(XmlText(request)) + 1;
  // The three connections are served in order: the login first, then the two introductions in the
  // order the loop below sends them.
  LoopbackPeer peer(
      {Exchange(kPostHeadLines + testsupport::CountLines(XmlText(Login())) + 1,
                {PeerStep::Send(Response(login_answer))}),
       Exchange(intro_lines, {PeerStep::Send(Response(introduction("QZE_ITR_DELAY")))}),
       Exchange(intro_lines, {PeerStep::Send(Response(introduction("3")))})});
  ASSERT_TRUE(peer.Listening());

  md::md_object login = Send(Url(peer), Login());
  md::md_object_guard release_login(&login);
  ASSERT_EQ(login.cls, &md::class_of<qzLoginResp>());
  const auto &answer = *static_cast<const qzLoginResp *>(login.obj);
  EXPECT_EQ(answer.user_id, 42);
  EXPECT_STREQ(answer.sid, "5C1B6A3E-0F8B-4C1E-9E51-0123456789AB");
  EXPECT_EQ(answer.hist_md5_tovix_dll, history);
  EXPECT_EQ(answer.hist_md5_update_exe, history.substr(0, 65));
  EXPECT_EQ(answer.err.code, 15);
  EXPECT_TRUE(answer.err.b_stop_srv_con);
  EXPECT_EQ(answer.err.type, QZET_MSGBOX);
  EXPECT_STREQ(answer.err.code_txt, "invalid password");
  EXPECT_EQ(answer.err.description, "the password does not match");

  // The answer with the name QZE_ITR_DELAY comes first; the plain number 3 that follows is
  // expected to read as QZE_ITR_ASSIGN.
  for (const int expected : {static_cast<int>(QZE_ITR_DELAY), static_cast<int>(QZE_ITR_ASSIGN)}) {
    md::md_object got = Send(Url(peer), request);
    md::md_object_guard release(&got);
    ASSERT_EQ(got.cls, &md::class_of<qzIntroduceResp>());
    const auto &intro = *static_cast<const qzIntroduceResp *>(got.obj);
    EXPECT_EQ(intro.srv_ret, expected);
    EXPECT_EQ(intro.srv_assign_val, 7);
    EXPECT_EQ(intro.comment, "welcome");
  }
}

}  // namespace
}  // namespace server_request_test
