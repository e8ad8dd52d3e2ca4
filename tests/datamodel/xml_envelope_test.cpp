// The request envelope against a scripted loopback peer: the bytes it posts,
// and how each kind of answer comes back (a record of the XML's class, or the
// null object with the step that failed).
//
// These tests live with the data model because they need the protocol
// package's records and a framework root with it registered.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec_test_support.h"
#include "common/easy_http.h"
#include "common/xml_envelope.h"
#include "loopback_peer.h"
#include "md_packages/qz_protocol.h"
#include "temp_dir.h"
#include "zlib_stream.h"

namespace xml_envelope_test {
namespace {

using testsupport::LoopbackPeer;
using testsupport::PeerScript;
using testsupport::PeerStep;

// Lines of CEasyHttp's POST head, the empty line included, without a cookie.
constexpr int kPostHeadLines = 10;

// The request as the server must see it, written by hand.
const std::string kRequestBody =
    "command = \"qzDownloadFrag\" content = \"xml\" charset = \"utf-8\"\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<qzDownloadFrag>\r\n"
    "\t<mod_type>MOD_OF_CLIENT</mod_type>\r\n"
    "\t<mod_id>7</mod_id>\r\n"
    "\t<pos_from>131072</pos_from>\r\n"
    "\t<pos_to>262144</pos_to>\r\n"
    "</qzDownloadFrag>\r\n";

// The head line of a well-formed answer; every answer case that needs a valid head puts this in
// front of the XML, with the keys in the order response, content, charset.
const std::string kHead =
    "response = \"qzDownloadFragResp\" content = \"xml\" charset = \"utf-8\"\r\n";

// Each field here matches one element line of kRequestBody, so a change to either must be made to
// both or every exchange fails at the peer's body check.
qzDownloadFrag Request() {
  qzDownloadFrag request;
  request.mod_type = MOD_OF_CLIENT;
  request.mod_id = 7;
  request.pos_from = 131072;
  request.pos_to = 262144;
  return request;
}

// An answer whose bytes take every value, several times over.
qzDownloadFragResp Answer() {
  qzDownloadFragResp answer;
  answer.frag_ret = FRAG_RET_HAS_DATA;
  // Since 7 is odd it shares no factor with 256, so i * 7 taken as a byte runs through all 256
  // values every 256 steps: i = 0..255 gives 256 distinct bytes, and 3000 steps cover them about
  // eleven times.
  for (int i = 0; i < 3000; ++i) answer.vec_data.push_back(static_cast<char>(i * 7));
  return answer;
}

std::string AnswerXml() {
  const qzDownloadFragResp answer = Answer();
  // The reference answer text; AnswerTable asserts it ends in CR LF, which the "XML ends at the
  // body's last byte" case strips.
  return XmlText(md::class_of<qzDownloadFragResp>(), &answer, false);
}

// Content-Length is taken from body.size(), so the peer sends exactly that many bytes after the
// blank line; each extra header must bring its own CR LF, and an empty body gives "Content-Length:
// 0".
std::string Response(const std::string &body, const std::string &headers = "") {
  return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Reads the request (head lines, then exactly the body), then answers.
PeerScript Exchange(const std::string &response, int head_lines = kPostHeadLines) {
  // One ExpectLine step per head line, then the body read as exact bytes, then the answer: if the
  // head has a different number of lines, the body expectation starts at the wrong place and the
  // peer records a failure.
  PeerScript script(static_cast<size_t>(head_lines), PeerStep::ExpectLine());
  script.push_back(PeerStep::Expect(kRequestBody));
  script.push_back(PeerStep::Send(response));
  return script;
}

// The path /frag is what the first test checks on the POST line.
std::string Url(const LoopbackPeer &peer) {
  return "http://" + peer.Address() + "/frag";
}

class XmlEnvelopeTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    prototype_ = NewXml();
    ASSERT_TRUE(prototype_);
  }

  // A fresh request is built on each call, so cases cannot leak changes to it into one another.
  md::md_object Post(CEasyHttp &http, const std::string &url, XmlEnvelopeStep *step,
                     const char *command = "qzDownloadFrag") {
    const qzDownloadFrag request = Request();
    return PostXmlEnvelope(*prototype_, http, command, url.c_str(), &md::class_of<qzDownloadFrag>(),
                           &request, step);
  }

  // Only lent to PostXmlEnvelope; the first test checks that its own result record stays null
  // afterwards.
  std::unique_ptr<IEasyXML> prototype_;
};

TEST_F(XmlEnvelopeTest, RequestIsTheCommandLineAndElementFormXml) {
  CEasyHttp http(Root());
  // The caller's cookie goes with the request: one head line more.
  ASSERT_TRUE(http.AddCookie("__DTYNJY__", "sid-1"));
  // The extra head line is the Cookie header added above.
  LoopbackPeer peer({Exchange(Response(kHead + AnswerXml()), kPostHeadLines + 1)});
  ASSERT_TRUE(peer.Listening());
  // Preset to a failing step so the test sees PostXmlEnvelope overwrite it with "none".
  XmlEnvelopeStep step = XmlEnvelopeStep::kXml;
  md::md_object got = Post(http, Url(peer), &step);
  // Frees the returned object when the test ends, whatever it holds.
  md::md_object_guard guard(&got);
  ASSERT_TRUE(peer.WaitDone()) << peer.Failures();
  EXPECT_STREQ(XmlEnvelopeStepName(step), "none");
  EXPECT_NE(got.obj, nullptr);

  const std::string received = peer.Received(0);
  const size_t head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // head_end + 2 keeps the last header's CR LF, so every header, the last one included, can be
  // found as "\r\n...\r\n"; the body starts after the four bytes of the blank line.
  const std::string head = received.substr(0, head_end + 2);
  EXPECT_EQ(received.substr(head_end + 4), kRequestBody);
  // rfind with a start of 0 only matches at offset 0, so this is a prefix test.
  EXPECT_EQ(head.rfind("POST /frag HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(kRequestBody.size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nCookie: __DTYNJY__=sid-1\r\n"), std::string::npos) << head;
  // The request goes out without any content coding.
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  // The prototype only lent itself to a clone.
  EXPECT_EQ(prototype_->GetResult()->record, nullptr);
}

TEST_F(XmlEnvelopeTest, AnswerTable) {
  const std::string xml = AnswerXml();
  ASSERT_FALSE(xml.empty());
  ASSERT_EQ(xml.substr(xml.size() - 2), "\r\n");
  kvUdpGetLastVerResp other;
  other.url_rsc_prj_xml = "http://h/prj.xml";
  const std::string other_xml = XmlText(md::class_of<kvUdpGetLastVerResp>(), &other, false);
  const std::string body = kHead + xml;
  std::string lf_only = xml;
  // Erasing one byte at each CR LF match removes the CR, leaving the same XML with LF-only line
  // ends.
  for (size_t at; (at = lf_only.find("\r\n")) != std::string::npos;) lf_only.erase(at, 1);
  std::string unregistered = xml;
  for (size_t at; (at = unregistered.find("qzDownloadFragResp")) != std::string::npos;) {
    // 18 is the length of "qzDownloadFragResp", and the replacement has the same length; every
    // match is replaced, so the open and close tags both change and the XML stays well formed.
    unregistered.replace(at, 18, "qzNoSuchRecordType");
  }

  struct Case {
    const char *name;
    std::string response;
    size_t max_body;  // 0: no bound
    XmlEnvelopeStep step;
    const md::md_class *cls;  // the class that comes back; null with the step
  };
  const md::md_class *frag = &md::class_of<qzDownloadFragResp>();
  // The first seven cases must decode; the rest each stop at one step with the null object, the
  // bound cases differing only in max_body (body.size() passes, one byte less fails in the post).
  const Case cases[] = {
      {"good answer", Response(body), 0, XmlEnvelopeStep::kNone, frag},
      {"head in another key order, no charset",
       Response("content=xml response=qzDownloadFragResp\r\n" + xml), 0, XmlEnvelopeStep::kNone,
       frag},
      {"XML ends at the body's last byte", Response(body.substr(0, body.size() - 2)), 0,
       XmlEnvelopeStep::kNone, frag},
      {"gzip-coded", Response(testsupport::ZlibDeflate(body, 31), "Content-Encoding: gzip\r\n"), 0,
       XmlEnvelopeStep::kNone, frag},
      {"deflate-coded",
       Response(testsupport::ZlibDeflate(body, -15), "Content-Encoding: deflate\r\n"), 0,
       XmlEnvelopeStep::kNone, frag},
      {"body exactly at the bound", Response(body), body.size(), XmlEnvelopeStep::kNone, frag},
      {"head names one class, XML is of another", Response(kHead + other_xml), 0,
       XmlEnvelopeStep::kNone, &md::class_of<kvUdpGetLastVerResp>()},
      {"body one byte over the bound", Response(body), body.size() - 1, XmlEnvelopeStep::kPost,
       nullptr},
      {"peer closes without answering", "", 0, XmlEnvelopeStep::kPost, nullptr},
      {"empty body", Response(""), 0, XmlEnvelopeStep::kEmpty, nullptr},
      {"no CR LF", Response("response=qzDownloadFragResp content=xml\n" + lf_only), 0,
       XmlEnvelopeStep::kNoLineEnd, nullptr},
      {"head without content",
       Response("response = \"qzDownloadFragResp\" charset = \"utf-8\"\r\n" + xml), 0,
       XmlEnvelopeStep::kHead, nullptr},
      {"head without response", Response("content = \"xml\" charset = \"utf-8\"\r\n" + xml), 0,
       XmlEnvelopeStep::kHead, nullptr},
      {"empty head line", Response("\r\n" + xml), 0, XmlEnvelopeStep::kHead, nullptr},
      {"head that is no kvl text",
       Response("response = \"qzDownloadFragResp content=xml\r\n" + xml), 0, XmlEnvelopeStep::kHead,
       nullptr},
      {"nothing after the head", Response(kHead), 0, XmlEnvelopeStep::kXml, nullptr},
      {"XML that does not parse", Response(kHead + xml.substr(0, xml.size() / 2)), 0,
       XmlEnvelopeStep::kXml, nullptr},
      {"root names no registered class", Response(kHead + unregistered), 0, XmlEnvelopeStep::kXml,
       nullptr},
  };
  const qzDownloadFragResp want = Answer();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PeerScript script = Exchange(c.response);
    // Without its Send step the script ends after reading the request, so the peer closes with no
    // answer.
    if (c.response.empty()) script.pop_back();  // the script ends: the peer closes
    LoopbackPeer peer({script});
    ASSERT_TRUE(peer.Listening());
    CEasyHttp http(Root());
    // A fresh CEasyHttp per case, so a bound set by one case never carries into the next.
    http.SetMaxBodySize(c.max_body);
    // No case in this table expects kWrite, so a step the envelope never set shows up as a
    // mismatch.
    XmlEnvelopeStep step = XmlEnvelopeStep::kWrite;
    md::md_object got = Post(http, Url(peer), &step);
    md::md_object_guard guard(&got);
    EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
    EXPECT_STREQ(XmlEnvelopeStepName(step), XmlEnvelopeStepName(c.step));
    EXPECT_EQ(got.cls, c.cls);
    // An object comes back exactly when a class is expected: a class alone, or an object without
    // one, fails here.
    EXPECT_EQ(got.obj != nullptr, c.cls != nullptr);
    // The decoded record is compared field by field with the one its XML was made from.
    if (got.cls == frag && got.obj) {
      EXPECT_TRUE(Same(want, *static_cast<const qzDownloadFragResp *>(got.obj)));
    } else if (got.cls == &md::class_of<kvUdpGetLastVerResp>() && got.obj) {
      EXPECT_TRUE(Same(other, *static_cast<const kvUdpGetLastVerResp *>(got.obj)));
    }
  }
}

// Requests that cannot be written fail before anything is sent.
TEST_F(XmlEnvelopeTest, UnwritableRequestSendsNothing) {
  // Each case spoils one input the request needs; every one must stop at the write step.
  struct Case {
    const char *name;
    const char *command;
    bool with_record;
  };
  const Case cases[] = {
      {"no command", nullptr, true},
      {"empty command", "", true},
      {"command with a quote", "qz\"DownloadFrag", true},
      {"command with a line end", "qzDownloadFrag\r\nx", true},
      {"no record", "qzDownloadFrag", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The peer only keeps silent; Accepted() below proves no connection was even opened.
    LoopbackPeer peer({{PeerStep::Silent()}});
    ASSERT_TRUE(peer.Listening());
    CEasyHttp http(Root());
    // Preset to kNone so the expected "write" must have been stored by the call.
    XmlEnvelopeStep step = XmlEnvelopeStep::kNone;
    const qzDownloadFrag request = Request();
    md::md_object got =
        PostXmlEnvelope(*prototype_, http, c.command, Url(peer).c_str(),
                        &md::class_of<qzDownloadFrag>(), c.with_record ? &request : nullptr, &step);
    md::md_object_guard guard(&got);
    EXPECT_STREQ(XmlEnvelopeStepName(step), "write");
    EXPECT_EQ(got.obj, nullptr);
    EXPECT_EQ(got.cls, nullptr);
    EXPECT_EQ(peer.Accepted(), 0u);
  }
}

// The step out-parameter is optional.
TEST_F(XmlEnvelopeTest, WorksWithoutAStepToReport) {
  // Two scripts: the first answers the first post with the full XML, the second answers with an
  // empty body, so the post after Close returns the null object; both pass a null step pointer.
  LoopbackPeer peer({Exchange(Response(kHead + AnswerXml())), Exchange(Response(""))});
  ASSERT_TRUE(peer.Listening());
  CEasyHttp http(Root());
  md::md_object got = Post(http, Url(peer), nullptr);
  md::md_object_guard guard(&got);
  EXPECT_EQ(got.cls, &md::class_of<qzDownloadFragResp>());
  http.Close();
  md::md_object none = Post(http, Url(peer), nullptr);
  EXPECT_EQ(none.obj, nullptr);
  EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
}

}  // namespace
}  // namespace xml_envelope_test
