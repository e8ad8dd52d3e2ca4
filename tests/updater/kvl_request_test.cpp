// The version check's kvl exchange against scripted peers: one connection per
// request, every failure a null answer, and nothing left open.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/easy_socket.h"
#include "common/md_object.h"
#include "common/text_cut.h"
#include "loopback_peer.h"
#include "temp_dir.h"
#include "updater/version_check.h"
#include "vercheck_support.h"

namespace kvl_request_test {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackPeer;
using testsupport::PeerScript;
using testsupport::PeerStep;
using vercheck_test::KvlText;
using vercheck_test::Root;

const std::string kPreface = "kvl protocol\r\n";

kvUdpGetLastVer Request() {
  kvUdpGetLastVer request{};
  CopyCut(request.project, "demo");
  CopyCut(request.login, "alice");
  CopyCut(request.local_ver, "1.2");
  CopyCut(request.prg_iden, "box-1");
  return request;
}

kvUdpGetLastVerResp Answer(const std::string &url) {
  kvUdpGetLastVerResp answer{};
  answer.url_rsc_prj_xml = url;
  return answer;
}

// The length of an answer's kvl line without its URL.
size_t BareAnswerLength() {
  return KvlText(Answer("u")).size() - 1;
}

// An answer whose kvl line is exactly `bytes` long (the URL pads it).
std::string AnswerLineOf(size_t bytes) {
  return KvlText(Answer(std::string(bytes - BareAnswerLength(), 'u')));
}

PeerScript Answering(const std::string &line) {
  return {PeerStep::Expect(kPreface), PeerStep::ExpectLine(), PeerStep::Send(line)};
}

// The request sent to address; the answer's URL, or "(none)" for no answer.
std::string Ask(const std::string &address, int timeout_ms = 5000,
                const CSocketCancel *cancel = nullptr) {
  const kvUdpGetLastVer request = Request();
  md::md_object answer = updater::RequestKvlOnce(
      Root(), address.c_str(), &md::class_of<kvUdpGetLastVer>(), &request, timeout_ms, cancel);
  md::md_object_guard release(&answer);
  if (!answer.cls) return "(none)";
  if (answer.cls != &md::class_of<kvUdpGetLastVerResp>()) return "(other class)";
  return static_cast<const kvUdpGetLastVerResp *>(answer.obj)->url_rsc_prj_xml;
}

// In a folder of its own: the framework's logs land there.
class RequestKvlOnceTest : public testsupport::TempDirTest {};

TEST_F(RequestKvlOnceTest, EachRequestHasAConnectionOfItsOwn) {
  LoopbackPeer peer({Answering(KvlText(Answer("http://h/one.xml")) + "\n"),
                     Answering(KvlText(Answer("http://h/two.xml")) + "\r\n")});
  ASSERT_TRUE(peer.Listening());
  EXPECT_EQ(Ask(peer.Address()), "http://h/one.xml");
  EXPECT_EQ(Ask(peer.Address()), "http://h/two.xml");
  ASSERT_TRUE(peer.WaitDone()) << peer.Failures();
  EXPECT_EQ(peer.Accepted(), 2u);
  const std::string sent = kPreface + KvlText(Request()) + "\r\n";
  EXPECT_EQ(peer.Received(0), sent);
  EXPECT_EQ(peer.Received(1), sent);
}

TEST_F(RequestKvlOnceTest, TheAnswerLineIsTakenUpToItsCapAndRefusedPastIt) {
  const int cap = updater::kKvlAnswerMaxBytes;
  const std::string at_cap = AnswerLineOf(cap);
  const std::string past_cap = AnswerLineOf(cap + 1);
  ASSERT_EQ(at_cap.size(), static_cast<size_t>(cap));
  LoopbackPeer peer(
      {Answering(at_cap + "\n"), Answering(at_cap + "\r\n"), Answering(past_cap + "\n")});
  ASSERT_TRUE(peer.Listening());
  const std::string whole_url(cap - BareAnswerLength(), 'u');
  EXPECT_EQ(Ask(peer.Address()), whole_url);
  EXPECT_EQ(Ask(peer.Address()), whole_url) << "the CR before the LF does not count";
  // A cut line would still decode, with a cut URL.
  EXPECT_EQ(Ask(peer.Address()), "(none)");
}

TEST_F(RequestKvlOnceTest, FailuresGiveNoAnswer) {
  vercheck_test::DeadPort dead;
  ASSERT_TRUE(dead.Valid());
  CSocketCancel cancelled;
  cancelled.Set();
  struct Case {
    const char *name;
    PeerScript script;  // empty: the closed port
    int timeout_ms;
    const CSocketCancel *cancel;
  };
  const Case cases[] = {
      {"closed port", {}, 5000, nullptr},
      {"silent server",
       {PeerStep::Expect(kPreface), PeerStep::ExpectLine(), PeerStep::Silent()},
       300,
       nullptr},
      {"cancelled", {PeerStep::Silent()}, 5000, &cancelled},
      {"closed without an answer",
       {PeerStep::Expect(kPreface), PeerStep::ExpectLine()},
       5000,
       nullptr},
      {"over-long line", Answering(AnswerLineOf(updater::kKvlAnswerMaxBytes + 1) + "\n"), 5000,
       nullptr},
      {"garbage line", Answering("this is = = no kvl\n"), 5000, nullptr},
      {"no line end", Answering(KvlText(Answer("http://h/x.xml"))), 5000, nullptr},
      {"unknown class", Answering("class=NoSuchRecord, a=1\n"), 5000, nullptr},
  };
  for (const Case &c : cases) {
    LoopbackPeer peer({c.script});
    ASSERT_TRUE(peer.Listening());
    const std::string address = c.script.empty() ? dead.Address() : peer.Address();
    EXPECT_EQ(Ask(address, c.timeout_ms, c.cancel), "(none)") << c.name;
  }
}

TEST_F(RequestKvlOnceTest, FailuresLeaveNoDescriptorOpen) {
  vercheck_test::DeadPort dead;
  ASSERT_TRUE(dead.Valid());
  {
    // What the framework opens for good (its error log, at the first text
    // that does not decode) is open before the count.
    LoopbackPeer peer({Answering("garbage = = line\n")});
    ASSERT_TRUE(peer.Listening());
    EXPECT_EQ(Ask(peer.Address()), "(none)");
  }
  const int before = vercheck_test::OpenDescriptors();
  {
    std::vector<PeerScript> scripts;
    for (int i = 0; i < 10; ++i) {
      scripts.push_back(Answering("garbage = = line\n"));
      scripts.push_back(Answering(AnswerLineOf(updater::kKvlAnswerMaxBytes + 1) + "\n"));
      scripts.push_back({PeerStep::Expect(kPreface), PeerStep::ExpectLine(), PeerStep::Close()});
    }
    LoopbackPeer peer(scripts);
    ASSERT_TRUE(peer.Listening());
    for (size_t i = 0; i < scripts.size(); ++i) {
      EXPECT_EQ(Ask(peer.Address()), "(none)") << i;
      EXPECT_EQ(Ask(dead.Address()), "(none)") << i;
    }
    EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
  }
  EXPECT_EQ(vercheck_test::OpenDescriptors(), before);
}

}  // namespace
}  // namespace kvl_request_test
