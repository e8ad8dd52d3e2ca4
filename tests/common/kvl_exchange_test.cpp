// The kvl exchange's bytes: the preface and request line a peer sees, and
// the answer line's cap, at a small cap so each boundary shows.
#include "common/kvl_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback_peer.h"

namespace kvl_exchange_test {
namespace {

using testsupport::LoopbackPeer;
using testsupport::PeerStep;

// The peer's script expects the preface, then one line, then sends its answer; the request is
// passed with no line end, and the exchange adds "\r\n" on the wire.
TEST(KvlExchangeOnce, SendsThePrefaceAndOneLineAndKeepsTheRequestText) {
  LoopbackPeer peer({{PeerStep::Expect(kKvlPreface), PeerStep::ExpectLine(),
                      PeerStep::Send("class=Answer\r\n")}});
  ASSERT_TRUE(peer.Listening());
  std::string request = "class=Ask, a=1";
  std::string line;
  // A cap of 100 is well above the 12-byte answer, so only the line itself is under test here.
  EXPECT_EQ(KvlExchangeOnce(peer.Address().c_str(), request, 100, 5000, nullptr, line),
            KvlAnswer::kOk);
  EXPECT_EQ(line, "class=Answer");
  EXPECT_EQ(request, "class=Ask, a=1") << "the line end is taken off again";
  ASSERT_TRUE(peer.WaitDone()) << peer.Failures();
  // Received(0) is everything the first connection got: the preface and then the request with
  // "\r\n" appended.
  EXPECT_EQ(peer.Received(0), std::string(kKvlPreface) + "class=Ask, a=1\r\n");
}

TEST(KvlExchangeOnce, AnswerLineCap) {
  // A cap of 10 keeps each boundary case short: 10 bytes fit, 11 do not.
  constexpr int kCap = 10;
  struct Case {
    const char *name;
    std::string sent;
    KvlAnswer result;
    std::string line;
  };
  // A trailing "\r" before "\n" is not counted against the cap, so 10 'a' plus "\r\n" still gives
  // kOk with 10 'a'; 11 'a' give kTooLong, and "abc" with no line end gives kFailed.
  const Case cases[] = {
      {"at the cap", std::string(kCap, 'a') + "\n", KvlAnswer::kOk, std::string(kCap, 'a')},
      {"at the cap with CR", std::string(kCap, 'a') + "\r\n", KvlAnswer::kOk,
       std::string(kCap, 'a')},
      {"one past the cap", std::string(kCap + 1, 'a') + "\n", KvlAnswer::kTooLong, ""},
      {"far past the cap", std::string(10 * kCap, 'a') + "\n", KvlAnswer::kTooLong, ""},
      {"no line end", "abc", KvlAnswer::kFailed, ""},
  };
  for (const Case &c : cases) {
    LoopbackPeer peer(
        {{PeerStep::Expect(kKvlPreface), PeerStep::ExpectLine(), PeerStep::Send(c.sent)}});
    ASSERT_TRUE(peer.Listening());
    std::string request = "class=Ask";
    std::string line;
    EXPECT_EQ(KvlExchangeOnce(peer.Address().c_str(), request, kCap, 5000, nullptr, line), c.result)
        << c.name;
    // The line is compared only on kOk, since these cases pin no content for the other results.
    if (c.result == KvlAnswer::kOk) {
      EXPECT_EQ(line, c.line) << c.name;
    }
  }
}

TEST(KvlExchangeOnce, RefusesWhatCannotBeSentBeforeConnecting) {
  // One empty script: the peer listens but expects nothing, and Accepted() at the end shows that
  // none of the three calls connected.
  LoopbackPeer peer{std::vector<testsupport::PeerScript>(1)};
  ASSERT_TRUE(peer.Listening());
  std::string empty;
  std::string request = "class=Ask";
  // The line starts as "old" so the test can see that a refused call clears it.
  std::string line = "old";
  EXPECT_EQ(KvlExchangeOnce(peer.Address().c_str(), empty, 10, 5000, nullptr, line),
            KvlAnswer::kFailed);
  EXPECT_EQ(line, "");
  // An address with no port and a null address are both refused as well.
  EXPECT_EQ(KvlExchangeOnce("no port here", request, 10, 5000, nullptr, line), KvlAnswer::kFailed);
  EXPECT_EQ(KvlExchangeOnce(nullptr, request, 10, 5000, nullptr, line), KvlAnswer::kFailed);
  EXPECT_EQ(peer.Accepted(), 0u);
}

}  // namespace
}  // namespace kvl_exchange_test
