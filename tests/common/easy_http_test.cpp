/*
 * Tests the HTTP client CEasyHttp at three levels: raw response bytes fed straight to OnRecv,
 * small helpers such as the port, the post time-out and cookies, and whole Get and Post exchanges
 * with a scripted LoopbackPeer over loopback. The helpers build the exact request heads the peer
 * compares byte for byte, responses with a Content-Length, chunked bodies and repetitive text that
 * compresses well. Each loopback test gives its peer one script per connection it should accept,
 * and WaitDone with Failures reports any step that did not match. The later groups check
 * cancelling through CSocketCancel, a caller's body size limit and the inflater's own bound, and
 * that a failed request leaves the caller's vector as it was.
 */
#include "common/easy_http.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cancel_during.h"
#include "common/easy_socket.h"
#include "common/easy_url.h"
#include "common/zlib_file.h"
#include "loopback_peer.h"
#include "zlib_stream.h"
#include "strova_root.h"
#include "test_clock.h"

namespace easy_http_test {
namespace {

using testsupport::LoopbackPeer;
using testsupport::PeerScript;
using testsupport::PeerStep;

// The heads as the server has always seen them, written out by hand.
std::string GetHead(const std::string &path, const std::string &cookie_line = "") {
  // The head ends with the empty line after cookie_line, so a non-empty cookie_line must carry its
  // own CRLF, e.g. "Cookie: c=1\r\n".
  return "GET /" + path +
         " HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "User-Agent: Mozilla/5.0 (Windows NT 5.1; rv:2.0.1) Gecko/20100101 Firefox/4.0.1\r\n"
         "Accept: */*\r\n"
         "Accept-Encoding: gzip, deflate\r\n"
         "Accept-Charset: GB2312,utf-8;q=0.7,*;q=0.7\r\n"
         "Keep-Alive: 600\r\n"
         "Connection: keep-alive\r\n" +
         cookie_line + "\r\n";
}

std::string PostHead(const std::string &path, const std::string &cookie_line = "") {
  // Unlike GetHead this stops before the empty line: callers append Content-Encoding,
  // Content-Length, the empty line and the body themselves.
  return "POST /" + path +
         " HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "User-Agent: Mozilla/5.0 (Windows NT 5.1; rv:2.0.1) Gecko/20100101 Firefox/4.0.1\r\n"
         "Accept: */*\r\n"
         "Accept-Encoding: gzip, deflate\r\n"
         "Accept-Charset: GB2312,utf-8;q=0.7,*;q=0.7\r\n"
         "Keep-Alive: 1200\r\n"
         "Connection: close\r\n" +
         cookie_line;
}

std::string Response(const std::string &body, const std::string &headers = "",
                     const std::string &status = "200 OK") {
  // Content-Length always follows the caller's headers, which must each end in CRLF;
  // Response("ok") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok".
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string RawInflate(const std::string &data) {
  z_stream z{};
  // Window bits of -15 select raw deflate with no zlib or gzip wrapper. The output buffer is fixed
  // at 1 MiB, so only data that inflates to at most that much can reach Z_STREAM_END here.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::string Text(const std::vector<char> &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A body in chunked coding, chunk_size bytes a chunk, with its last chunk.
std::string Chunked(const std::string &body, size_t chunk_size) {
  std::string out;
  for (size_t pos = 0; pos < body.size(); pos += chunk_size) {
    const std::string part = body.substr(pos, chunk_size);
    char size[16];
    // The size line is lower-case hex without leading zeros, e.g. a 100000-byte part gives
    // "186a0\r\n". The last part may be shorter than chunk_size.
    snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  // The zero-size chunk followed by an empty trailer line ends the body, even for an empty input.
  return out + "0\r\n\r\n";
}

// Some text that compresses, long enough to need several blocks.
std::string Sample(size_t size) {
  std::string data;
  for (size_t i = 0; data.size() < size; ++i)
    data += "line " + std::to_string(i * 7919 % 1000) + ";";
  data.resize(size);
  return data;
}

std::string Describe(const CEasyHttpResponse &r) {
  // Every response field goes into one string so a case can compare the whole parsed head in a
  // single check; the coding is printed as its number.
  return "status:" + std::to_string(r.status) + " type:" + r.content_type +
         " enc:" + std::to_string(r.encoding) + " len:" + std::to_string(r.content_length) +
         " chunked:" + std::to_string(r.chunked) + " keep:" + std::to_string(r.keep_alive) +
         " loc:" + r.location + " server:" + r.server + " charset:" + r.charset;
}

// ---------------------------------------------------------------------------
// Canned responses fed to OnRecv

struct CannedCase {
  std::string name;
  std::string wire;
  int state;
  std::string body;
  std::string response;  // Describe of the head; empty: not compared
};

const std::string kOkHead = "HTTP/1.1 200 OK\r\n";
const std::string kChunkedHead = kOkHead + "Transfer-Encoding: chunked\r\n\r\n";

// Every wire must give the same state and body however it is cut. The expected Describe strings
// also show what fields the head leaves unset read back as: type text/html, server Apache, charset
// gbk2312.
std::vector<CannedCase> CannedCases() {
  return {
      {"ContentLength",
       kOkHead + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello",
       kHttpRecvComplete, "hello",
       "status:200 type:text/plain; charset=utf-8 enc:0 len:5 chunked:0 keep:1 loc: "
       "server:Apache charset:gbk2312"},
      {"ContentLengthZero", kOkHead + "Content-Length: 0\r\n\r\n", kHttpRecvComplete, "",
       "status:200 type:text/html enc:0 len:0 chunked:0 keep:1 loc: server:Apache "
       "charset:gbk2312"},
      {"NoLengthMeansNoBody", "HTTP/1.X 204 No Content\r\n\r\n", kHttpRecvComplete, "", ""},
      {"ChunkedWithExtension",
       kChunkedHead + "5;name=\"v\"\r\nhello\r\n6 \r\n world\r\n0\r\nTrailer: x\r\n\r\n",
       kHttpRecvComplete, "hello world",
       "status:200 type:text/html enc:0 len:0 chunked:1 keep:1 loc: server:Apache "
       "charset:gbk2312"},
      {"ChunkedZeroPaddedSize",
       kChunkedHead + "00000005\r\nhello\r\n000000000000001A\r\n" + std::string(26, 'z') +
           "\r\n0000\r\n\r\n",
       kHttpRecvComplete, "hello" + std::string(26, 'z'), ""},
      {"ChunkedListedCoding",
       kOkHead + "Transfer-Encoding: gzip, Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", kHttpRecvComplete,
       "ab", ""},
      {"UnknownHeaderSkipped",
       kOkHead + "X-Odd: a:b \x01\x80 \"q\"\r\nCONTENT-LENGTH: 2\r\nconnection: close\r\n\r\nok",
       kHttpRecvComplete, "ok",
       "status:200 type:text/html enc:0 len:2 chunked:0 keep:0 loc: server:Apache "
       "charset:gbk2312"},
      {"NotFoundWithBodyCompletes", Response("not found", "", "404 Not Found"), kHttpRecvComplete,
       "not found", ""},
      {"ReasonWithHyphen", "HTTP/1.1 414 Request-URI Too Long\r\nContent-Length: 0\r\n\r\n",
       kHttpRecvComplete, "", ""},
      {"LocationAndCoding",
       "HTTP/1.1 302 Found\r\nLocation:  http://h/a%20b?x=1 \r\nContent-Encoding: "
       "gzip\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
       kHttpRecvComplete, "",
       "status:302 type:text/html enc:2 len:0 chunked:0 keep:1 loc:http://h/a%20b?x=1 "
       "server:Apache charset:gbk2312"},
      {"BodyStillComing", kOkHead + "Content-Length: 5\r\n\r\nhel", kHttpRecvBody, "hel", ""},
      {"HeadStillComing", kOkHead + "Content-Le", kHttpRecvHead, "", ""},
      // Malformed answers: the same error wherever the blocks are cut.
      {"OtherVersion", "HTTP/2.0 200 OK\r\n\r\n", kHttpRecvError, "", ""},
      {"UnknownStatusCode", "HTTP/1.1 299 Odd\r\n\r\n", kHttpRecvError, "", ""},
      {"NoSpaceAfterCode", "HTTP/1.1 200\r\n\r\n", kHttpRecvError, "", ""},
      {"LengthWithLetter", kOkHead + "Content-Length: 1x\r\n\r\n", kHttpRecvError, "", ""},
      {"LengthWithInnerBlank", kOkHead + "Content-Length: 1 2\r\n\r\n", kHttpRecvError, "", ""},
      {"LengthOverflows", kOkHead + "Content-Length: 99999999999999999999999\r\n\r\n",
       kHttpRecvError, "", ""},
      {"LocationBrokenEscape", kOkHead + "Location: http://h/%g1\r\n\r\n", kHttpRecvError, "", ""},
      {"BlankInHeaderName", kOkHead + "Bad Name: x\r\n\r\n", kHttpRecvError, "", ""},
      {"HeadLongerThanBuffer", kOkHead + "X-Long: " + std::string(5000, 'a'), kHttpRecvError, "",
       ""},
      {"ChunkSizeNineDigits", kChunkedHead + "100000000\r\n", kHttpRecvError, "", ""},
      {"ChunkSizeWithoutDigits", kChunkedHead + ";x\r\n", kHttpRecvError, "", ""},
      {"ChunkSizeLineOver4KiB", kChunkedHead + "5;" + std::string(5000, 'e') + "\r\nhello",
       kHttpRecvError, "", ""},
      {"ChunkDataWithoutCrLf", kChunkedHead + "5\r\nhelloXY0\r\n\r\n", kHttpRecvError, "hello", ""},
  };
}

// Outcome of one feed: the receive state, the body so far and the Describe of the head.
struct Fed {
  int state;
  std::string body;
  std::string response;
};

// Feeds the blocks one after another until OnRecv refuses one.
Fed FeedBlocks(const std::string &wire, const std::vector<size_t> &sizes) {
  CEasyHttp http(nullptr);
  size_t pos = 0;
  for (size_t size : sizes) {
    // Feeding stops at the first refused block, so the state and body are those at the error;
    // later blocks are never offered.
    if (!http.OnRecv(wire.data() + pos, static_cast<int>(size))) break;
    pos += size;
  }
  return {http.GetRecvState(), Text(http.GetBody()), Describe(http.GetResponse())};
}

// Lets gtest print a case by its name instead of dumping the whole wire.
void PrintTo(const CannedCase &c, std::ostream *os) {
  *os << c.name;
}

class CannedTest : public testing::TestWithParam<CannedCase> {};

TEST_P(CannedTest, SameOutcomeWholeSplitAndBytewise) {
  const CannedCase &c = GetParam();
  std::vector<std::pair<std::string, std::vector<size_t>>> feeds;
  feeds.push_back({"whole", {c.wire.size()}});
  // One-byte blocks cut every status line, header and chunk size in the middle of a token.
  feeds.push_back({"bytewise", std::vector<size_t>(c.wire.size(), 1)});
  for (unsigned seed = 1; seed <= 20; ++seed) {
    // Fixed seeds make each split reproducible. Blocks are 1 to 23 bytes and the last one shrinks
    // to what is left: for a 30-byte wire, draws of 17 and 20 give blocks of 17 and 13.
    std::mt19937 random(seed);
    std::vector<size_t> sizes;
    for (size_t left = c.wire.size(); left > 0;) {
      const size_t size = std::min<size_t>(left, 1 + random() % 23);
      sizes.push_back(size);
      left -= size;
    }
    feeds.push_back({"split seed " + std::to_string(seed), sizes});
  }
  for (const auto &[how, sizes] : feeds) {
    SCOPED_TRACE(how);
    const Fed fed = FeedBlocks(c.wire, sizes);
    EXPECT_EQ(fed.state, c.state);
    EXPECT_EQ(fed.body, c.body);
    if (!c.response.empty()) {
      EXPECT_EQ(fed.response, c.response);
    }
  }
}

// The case name becomes the test name suffix, so each name must be letters and digits only.
INSTANTIATE_TEST_SUITE_P(Responses, CannedTest, testing::ValuesIn(CannedCases()),
                         [](const testing::TestParamInfo<CannedCase> &info) {
                           return info.param.name;
                         });

TEST(EasyHttpRecvTest, BodyPastContentLengthInOneBlockFails) {
  CEasyHttp http(nullptr);
  // "EXTRA" comes in the same block as the body and goes past Content-Length, which OnRecv
  // refuses. The second half shows that bytes coming in a later block, after the body is complete,
  // are accepted and ignored.
  const std::string wire = Response("ok") + "EXTRA";
  EXPECT_FALSE(http.OnRecv(wire.data(), static_cast<int>(wire.size())));
  EXPECT_EQ(http.GetRecvState(), kHttpRecvError);

  // Once the body is whole, what follows in later blocks is ignored.
  CEasyHttp done(nullptr);
  const std::string exact = Response("ok");
  ASSERT_TRUE(done.OnRecv(exact.data(), static_cast<int>(exact.size())));
  EXPECT_TRUE(done.OnRecv("EXTRA", 5));
  EXPECT_EQ(done.GetRecvState(), kHttpRecvComplete);
  EXPECT_EQ(Text(done.GetBody()), "ok");
}

TEST(EasyHttpRecvTest, ChunkOf16MiBIsReadWhole) {
  // Seven hex digits: more than a six-digit reader would take.
  const size_t size = size_t{16} << 20;
  CEasyHttp http(nullptr);
  // 0x1000000 is 16777216 bytes, exactly 16 MiB, which the 256 blocks of 64 KiB below supply.
  const std::string head = kChunkedHead + "1000000\r\n";
  ASSERT_TRUE(http.OnRecv(head.data(), static_cast<int>(head.size())));
  const std::string block(65536, 'd');
  for (size_t sent = 0; sent < size; sent += block.size()) {
    ASSERT_TRUE(http.OnRecv(block.data(), static_cast<int>(block.size())));
  }
  // Seven bytes: the CRLF closing the chunk data, the last chunk "0\r\n" and the empty trailer
  // line.
  ASSERT_TRUE(http.OnRecv("\r\n0\r\n\r\n", 7));
  EXPECT_EQ(http.GetRecvState(), kHttpRecvComplete);
  EXPECT_EQ(http.GetBody().size(), size);
}

TEST(EasyHttpRecvTest, CloseForgetsTheResponse) {
  CEasyHttp http(nullptr);
  const std::string wire = Response("body", "Content-Encoding: gzip\r\n", "404 Not Found");
  ASSERT_TRUE(http.OnRecv(wire.data(), static_cast<int>(wire.size())));
  // Close must bring the state back to kHttpRecvHead and the response back to its defaults, so the
  // next OnRecv reads a status line again.
  http.Close();
  EXPECT_EQ(http.GetRecvState(), kHttpRecvHead);
  EXPECT_TRUE(http.GetBody().empty());
  EXPECT_EQ(Describe(http.GetResponse()), Describe(CEasyHttpResponse{}));
  // A fresh head is read from its start again.
  const std::string next = Response("x");
  EXPECT_TRUE(http.OnRecv(next.data(), static_cast<int>(next.size())));
  EXPECT_EQ(Text(http.GetBody()), "x");
}

TEST(EasyHttpRecvTest, ScannerStopsAtTheEmptyLineAndAfterAnError) {
  const std::string head = kOkHead + "Content-Length: 3\r\n\r\nabc";
  HttpScanState scan;
  CEasyHttpResponse response;
  // The scanner returns the offset just past the empty line, which here is the head length minus
  // the three body bytes.
  EXPECT_EQ(ScanHttpHead(head.data(), 0, static_cast<int>(head.size()), scan, response),
            static_cast<int>(head.size()) - 3);
  EXPECT_TRUE(scan.done);
  EXPECT_EQ(response.content_length, 3u);

  const std::string bad = "HTTP/1.1 200 OK\r\nX\x01: y\r\n";
  HttpScanState bad_scan;
  // The line "X\x01: y" fails at its second byte, so the result is the offset of \x01: kOkHead is
  // 17 bytes, 'X' sits at 17 and \x01 at 18.
  EXPECT_EQ(ScanHttpHead(bad.data(), 0, static_cast<int>(bad.size()), bad_scan, response),
            static_cast<int>(kOkHead.size()) + 1);
  // The same scan state is reused: after an error it takes no more bytes, returns 0 and never
  // reports done.
  EXPECT_EQ(ScanHttpHead(bad.data(), 0, static_cast<int>(bad.size()), bad_scan, response), 0);
  EXPECT_FALSE(bad_scan.done);
}

// ---------------------------------------------------------------------------
// Pure pieces

TEST(EasyHttpTest, PortFromUrlOr80) {
  const CEasyUrl plain("http://a.b/x");
  // With no port in the URL, PortOf gives 80.
  EXPECT_EQ(CEasyHttp::PortOf(plain), 80);
  CEasyUrl with_port("http://a.b:8080/a");
  EXPECT_EQ(CEasyHttp::PortOf(with_port), 8080);
  // The request path comes back without its leading slash.
  EXPECT_EQ(with_port.GetRequestPath(), "a");
}

// The table fits max(5000, size / 1024 * 1000) in milliseconds with whole KiB rounded down: 6143
// bytes is 5 KiB and stays at 5000, 6144 gives 6000, 1 MiB gives 1024000, and INT32_MAX is 2097151
// KiB, giving 2097151000, which still fits an int.
TEST(EasyHttpTest, PostBodyTimeout) {
  const struct {
    int size;
    int timeout_ms;
  } cases[] = {
      {1, 5000},          {3 * 1024, 5000},     {5 * 1024 - 1, 5000},
      {5 * 1024, 5000},   {6 * 1024 - 1, 5000}, {6 * 1024, 6000},
      {10 * 1024, 10000}, {1 << 20, 1024000},   {INT32_MAX, 2097151000},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(CEasyHttp::PostBodyTimeoutMs(c.size), c.timeout_ms) << c.size;
  }
}

TEST(EasyHttpTest, CookiesJoinAndRefuseLineBreaks) {
  CEasyHttp http(nullptr);
  EXPECT_TRUE(http.AddCookie("__DTYNJY__", "s1"));
  EXPECT_TRUE(http.AddCookie("lang", "zh"));
  EXPECT_EQ(http.GetCookie(), "__DTYNJY__=s1; lang=zh");
  // Each refused text holds a CR, an LF or a NUL; the three-argument string keeps the NUL that a C
  // string would drop.
  const std::string refused[] = {"a\rb", "a\nb", std::string("a\0b", 3), "x\r\nSet: y"};
  for (const std::string &bad : refused) {
    EXPECT_FALSE(http.AddCookie("n", bad));
    EXPECT_FALSE(http.AddCookie(bad, "v"));
  }
  // Refused cookies, whether bad in the name or the value, leave the joined list unchanged.
  EXPECT_EQ(http.GetCookie(), "__DTYNJY__=s1; lang=zh");
}

// ---------------------------------------------------------------------------
// Over loopback with the scripted peer

class HttpLoopbackTest : public testing::Test {
 protected:
  static std::string Url(const LoopbackPeer &peer, const std::string &path) {
    return "http://127.0.0.1:" + std::to_string(peer.Port()) + "/" + path;
  }
  // Reads the whole GET head, then answers.
  static PeerScript Answer(const std::string &path, const std::string &response) {
    // The script expects the exact default GET head, with no Cookie line, and then sends response
    // once the head has arrived.
    return {PeerStep::Expect(GetHead(path)), PeerStep::Send(response)};
  }
};

struct WireCase {
  std::string name;
  bool with_root;
  std::string path;
  std::vector<std::pair<std::string, std::string>> cookies;
  // The exact Cookie header line the peer expects, CRLF included, or empty for none.
  std::string cookie_line;
};

void PrintTo(const WireCase &c, std::ostream *os) {
  *os << c.name;
}

class GetWireTest : public testing::TestWithParam<WireCase> {};

TEST_P(GetWireTest, PeerReceivesTheHeadByteForByte) {
  const WireCase &c = GetParam();
  auto owned = testsupport::MakeTestClock();
  CStrovaRoot root(std::move(owned.owner));
  // with_root decides whether the client gets the root or a null pointer; the head on the wire
  // must be the same either way.
  CEasyHttp http(c.with_root ? &root : nullptr);
  for (const auto &[name, value] : c.cookies) ASSERT_TRUE(http.AddCookie(name, value));

  // The peer compares the head byte for byte, so any extra, missing or reordered header makes
  // WaitDone fail and shows up in Failures.
  LoopbackPeer peer({{PeerStep::Expect(GetHead(c.path, c.cookie_line)),
                      PeerStep::Send(Response("hello", "Content-Type: text/plain\r\n"))}});
  ASSERT_TRUE(peer.Listening());
  std::vector<char> body;
  EXPECT_TRUE(
      http.Get(("http://127.0.0.1:" + std::to_string(peer.Port()) + "/" + c.path).c_str(), body));
  EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
  EXPECT_EQ(Text(body), "hello");
  EXPECT_EQ(http.GetResponse().content_type, "text/plain");
}

INSTANTIATE_TEST_SUITE_P(
    Heads, GetWireTest,
    testing::Values(WireCase{"NoRoot", false, "a/b.txt?k=v", {}, ""},
                    WireCase{"RootTextBuffer", true, "a/b.txt?k=v", {}, ""},
                    WireCase{"HostOnly", false, "", {}, ""},
                    WireCase{"Cookies",
                             true,
                             "a",
                             {{"__DTYNJY__", "abc"}, {"k", "v"}},
                             "Cookie: __DTYNJY__=abc; k=v\r\n"},
                    // Far beyond the 2047 characters a fixed head buffer would hold.
                    WireCase{"LongUrlNoRoot",
                             false,
                             std::string(6000, 'p') + "?q=1",
                             {{"c", "1"}},
                             "Cookie: c=1\r\n"},
                    WireCase{"LongUrlRoot", true, std::string(6000, 'p') + "?q=1", {}, ""}),
    [](const testing::TestParamInfo<WireCase> &info) { return info.param.name; });

TEST_F(HttpLoopbackTest, PostSendsHeadAndBodyAndReadsChunkedAnswer) {
  auto owned = testsupport::MakeTestClock();
  CStrovaRoot root(std::move(owned.owner));
  CEasyHttp http(&root);
  ASSERT_TRUE(http.AddCookie("__DTYNJY__", "s"));
  const std::string request = "<req a=\"1\"/>";
  // Content-Length 12 is the length of request; the chunked answer "<ok/" plus ">" must come back
  // joined as "<ok/>".
  LoopbackPeer peer({{PeerStep::Expect(PostHead("kvl?x=1", "Cookie: __DTYNJY__=s\r\n") +
                                       "Content-Length: 12\r\n\r\n" + request),
                      PeerStep::Send(kChunkedHead + "4\r\n<ok/\r\n1\r\n>\r\n0\r\n\r\n")}});
  ASSERT_TRUE(peer.Listening());
  std::vector<char> answer;
  EXPECT_TRUE(http.Post(Url(peer, "kvl?x=1").c_str(), request.data(),
                        static_cast<int>(request.size()), answer));
  EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
  EXPECT_EQ(Text(answer), "<ok/>");
}

TEST_F(HttpLoopbackTest, PostWithDeflateSendsARawStream) {
  CEasyHttp http(nullptr);
  const std::string request = Sample(20000);
  std::vector<char> packed;
  // The peer expects exactly these packed bytes, so Post with deflate set has to produce the same
  // raw stream that ZlibCompress gives with kZlibRawDeflate.
  ASSERT_TRUE(ZlibCompress(request.data(), request.size(), kZlibRawDeflate, packed));
  const std::string packed_text = Text(packed);
  // Checks the packed text really is a raw deflate stream before the peer compares it.
  ASSERT_EQ(RawInflate(packed_text), request);  // what the server will make of it
  LoopbackPeer peer(
      {{PeerStep::Expect(PostHead("up") + "Content-Encoding: deflate\r\n" + "Content-Length: " +
                         std::to_string(packed.size()) + "\r\n\r\n" + packed_text),
        PeerStep::Send(Response("done"))}});
  ASSERT_TRUE(peer.Listening());
  std::vector<char> answer;
  EXPECT_TRUE(http.Post(Url(peer, "up").c_str(), request.data(), static_cast<int>(request.size()),
                        answer, true));
  EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
  EXPECT_EQ(Text(answer), "done");
}

TEST_F(HttpLoopbackTest, CompressedBodiesAreInflated) {
  const std::string plain = Sample(100000);
  const struct {
    const char *coding;
    int window_bits;
  } cases[] = {{"gzip", 31}, {"deflate", -15}, {"deflate", 15}, {"Gzip", 15}};
  std::vector<PeerScript> scripts;
  for (const auto &c : cases) {
    scripts.push_back(Answer("f", Response(testsupport::ZlibDeflate(plain, c.window_bits),
                                           std::string("Content-Encoding: ") + c.coding + "\r\n")));
  }
  LoopbackPeer peer(scripts);
  ASSERT_TRUE(peer.Listening());
  CEasyHttp http(nullptr);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.coding) + " " + std::to_string(c.window_bits));
    std::vector<char> body;
    EXPECT_TRUE(http.Get(Url(peer, "f").c_str(), body));
    EXPECT_TRUE(Text(body) == plain);
  }
  EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
  EXPECT_EQ(peer.Accepted(), 4u);  // every request opened its own connection
}

TEST_F(HttpLoopbackTest, LargeBodiesArriveWhole) {
  // Three MiB of random bytes, so every byte value including NUL turns up and the body cannot be
  // packed smaller.
  std::string large(3 << 20, '\0');
  std::mt19937 random(5);
  for (char &c : large) c = static_cast<char>(random());
  LoopbackPeer peer(
      {Answer("plain", Response(large)), Answer("chunked", kChunkedHead + Chunked(large, 100000))});
  ASSERT_TRUE(peer.Listening());
  CEasyHttp http(nullptr);
  for (const char *path : {"plain", "chunked"}) {
    SCOPED_TRACE(path);
    std::vector<char> body;
    ASSERT_TRUE(http.Get(Url(peer, path).c_str(), body));
    EXPECT_TRUE(Text(body) == large);
  }
  EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
}

TEST_F(HttpLoopbackTest, FailuresLeaveTheCallersVectorUntouched) {
  const std::string plain = Sample(5000);
  std::string corrupt_gzip = testsupport::ZlibDeflate(plain, 31);
  // XOR with 0x55 changes bits in the middle of the stream so that inflating it fails.
  corrupt_gzip[corrupt_gzip.size() / 2] ^= 0x55;
  const struct {
    const char *name;
    std::string response;
  } cases[] = {
      {"cut short by the peer closing", kOkHead + "Content-Length: 100\r\n\r\nonly ten.."},
      {"longer than Content-Length", Response("ok") + "EXTRA"},
      // Bodies of many reads, where the last read must still see the excess.
      {"large body longer than Content-Length", Response(Sample(300001)) + "EXTRA"},
      {"large body cut short", kOkHead + "Content-Length: 400000\r\n\r\n" + Sample(300001)},
      {"corrupt gzip", Response(corrupt_gzip, "Content-Encoding: gzip\r\n")},
      {"deflate that is neither raw nor zlib",
       Response("not compressed at all", "Content-Encoding: deflate\r\n")},
      {"malformed status line", "HTTP/1.1 OK\r\n\r\n"},
      {"closed before any answer", ""},
  };
  std::vector<PeerScript> scripts;
  for (const auto &c : cases) scripts.push_back(Answer("f", c.response));
  LoopbackPeer peer(scripts);
  ASSERT_TRUE(peer.Listening());
  CEasyHttp http(nullptr);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The vector is filled first so each case can show that a failed Get leaves it exactly as it
    // was.
    std::vector<char> body = {'k', 'e', 'p', 't'};
    EXPECT_FALSE(http.Get(Url(peer, "f").c_str(), body));
    EXPECT_EQ(Text(body), "kept");
  }
  EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
}

TEST_F(HttpLoopbackTest, HeadLongerThanTheBufferFailsWhileThePeerStaysConnected) {
  // The head never reaches its empty line and the peer stays silent and connected, so the failure
  // must come from the head being too long, not from the connection closing.
  LoopbackPeer peer(
      {{PeerStep::Expect(GetHead("f")),
        PeerStep::Send(kOkHead + "X-Long: " + std::string(6000, 'a')), PeerStep::Silent()}});
  ASSERT_TRUE(peer.Listening());
  CEasyHttp http(nullptr);
  // Long enough that a client waiting for the rest would end in another state.
  http.SetRecvTimeout(60000);
  std::vector<char> body;
  EXPECT_FALSE(http.Get(Url(peer, "f").c_str(), body));
  EXPECT_EQ(http.GetRecvState(), kHttpRecvError);
  // A zero wait checks at once that the peer still holds its connection.
  EXPECT_FALSE(peer.WaitFinished(1, std::chrono::milliseconds(0)));  // still connected
  EXPECT_EQ(peer.Failures(), "");
}

TEST_F(HttpLoopbackTest, SilentPeerFailsAfterTheReceiveTimeout) {
  LoopbackPeer peer(
      {{PeerStep::Expect(GetHead("f")), PeerStep::Send(kOkHead + "Content-Length: 9\r\n\r\npart"),
        PeerStep::Silent()}});
  ASSERT_TRUE(peer.Listening());
  CEasyHttp http(nullptr);
  // Only 4 of the 9 promised bytes arrive, so after 200 ms the state is still kHttpRecvBody and
  // GetBody holds "part".
  http.SetRecvTimeout(200);
  std::vector<char> body;
  EXPECT_FALSE(http.Get(Url(peer, "f").c_str(), body));
  EXPECT_EQ(http.GetRecvState(), kHttpRecvBody);
  EXPECT_EQ(Text(http.GetBody()), "part");
}

TEST_F(HttpLoopbackTest, RefusedBeforeConnecting) {
  // One empty script: the peer would accept a single connection and run no steps.
  LoopbackPeer peer(std::vector<PeerScript>(1));
  ASSERT_TRUE(peer.Listening());
  CEasyHttp http(nullptr);
  std::vector<char> out = {'k'};
  EXPECT_FALSE(http.Get(("127.0.0.1:" + std::to_string(peer.Port()) + "/x").c_str(), out));
  EXPECT_FALSE(http.Get(nullptr, out));
  EXPECT_FALSE(http.Post(Url(peer, "x").c_str(), "", 0, out));
  EXPECT_FALSE(http.Post(Url(peer, "x").c_str(), nullptr, 5, out));
  EXPECT_EQ(Text(out), "k");
  EXPECT_EQ(peer.Accepted(), 0u);
}

// ---------------------------------------------------------------------------
// Cancel

// A chunk of 32 KiB, again and again: a body without end.
const std::string kEndlessChunk = "8000\r\n" + std::string(0x8000, 's') + "\r\n";

TEST_F(HttpLoopbackTest, CancelSetDuringAGetEndsIt) {
  const struct {
    const char *name;
    PeerScript script;
  } cases[] = {
      {"peer silent after the request", {PeerStep::Expect(GetHead("f")), PeerStep::Silent()}},
      {"body without end",
       {PeerStep::Expect(GetHead("f")), PeerStep::Send(kChunkedHead),
        PeerStep::Stream(kEndlessChunk)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer({c.script});
    ASSERT_TRUE(peer.Listening());
    CEasyHttp http(nullptr);
    http.SetRecvTimeout(600000);  // beyond the harness: only the cancel can end the Get
    CSocketCancel cancel;
    std::vector<char> body = {'k'};
    const std::string url = Url(peer, "f");
    // CancelDuring sets the cancel once the peer has received the whole GET head, so the Get is
    // cancelled while it waits for the answer.
    EXPECT_FALSE(testsupport::CancelDuring(
        cancel,
        [&](const CSocketCancel *set) {
          http.SetCancel(set);
          return http.Get(url.c_str(), body);
        },
        [&] { return peer.Received(0).size() == GetHead("f").size(); }));
    // The client returned on the cancel while the peer still held the connection open.
    EXPECT_FALSE(peer.WaitFinished(1, std::chrono::milliseconds(0)));  // still connected
    EXPECT_EQ(Text(body), "k");
  }
}

TEST_F(HttpLoopbackTest, CancelSetBeforeAGetConnectsNowhere) {
  LoopbackPeer peer({Answer("f", Response("ok"))});
  ASSERT_TRUE(peer.Listening());
  CEasyHttp http(nullptr);
  CSocketCancel cancel;
  http.SetCancel(&cancel);
  // The cancel is set before Get starts, so the Get must fail without opening a connection.
  cancel.Set();
  std::vector<char> body;
  EXPECT_FALSE(http.Get(Url(peer, "f").c_str(), body));
  // The peer's only connection is still free for the next request: had the
  // cancelled one connected, it would have taken it and sent no head.
  cancel.Reset();
  EXPECT_TRUE(http.Get(Url(peer, "f").c_str(), body));
  EXPECT_EQ(Text(body), "ok");
  EXPECT_TRUE(peer.WaitDone()) << peer.Failures();
}

// ---------------------------------------------------------------------------
// Body size limit

// Sockets of this process connected to port: the client ends of a
// connection to an in-process peer.
int ClientSocketsTo(uint16_t port) {
  // Counts entries in /proc/self/fd whose descriptor is an IPv4 socket connected to port. Entries
  // that are not sockets, including the directory's own descriptor, fail getpeername and are
  // skipped. Returns -1 if the directory cannot be opened.
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (const dirent *entry = readdir(dir)) {
    const int fd = atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // "." and ".." are skipped because atoi would turn them into descriptor 0.
    if (entry->d_name[0] != '.' &&
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

TEST_F(HttpLoopbackTest, BodySizeLimit) {
  // Sample(kLimit) sits exactly at the limit and Sample(kLimit + 1) is one byte over, for plain,
  // chunked and inflated bodies alike.
  constexpr size_t kLimit = 100000;
  const std::string at_limit = Sample(kLimit);
  const std::string over = Sample(kLimit + 1);
  const std::string gzip = "Content-Encoding: gzip\r\n";
  const std::string deflate = "Content-Encoding: deflate\r\n";
  const struct {
    const char *name;
    std::vector<PeerStep> answer;  // after the request head
    bool ok;
    std::string body;
  } cases[] = {
      {"plain at the limit", {PeerStep::Send(Response(at_limit))}, true, at_limit},
      {"plain one byte over", {PeerStep::Send(Response(over))}, false, ""},
      {"chunked at the limit",
       {PeerStep::Send(kChunkedHead + Chunked(at_limit, 30000))},
       true,
       at_limit},
      {"chunked one byte over", {PeerStep::Send(kChunkedHead + Chunked(over, 30000))}, false, ""},
      {"gzip inflating to the limit",
       {PeerStep::Send(Response(testsupport::ZlibDeflate(at_limit, 31), gzip))},
       true,
       at_limit},
      {"gzip inflating one byte over",
       {PeerStep::Send(Response(testsupport::ZlibDeflate(over, 31), gzip))},
       false,
       ""},
      // A few KiB on the wire, far over the limit once inflated.
      {"deflate inflating far over",
       {PeerStep::Send(
           Response(testsupport::ZlibDeflate(std::string(20 << 20, '\0'), -15), deflate))},
       false,
       ""},
      // Bodies without end: refused as soon as the limit shows, whatever
      // keeps coming.
      {"Content-Length far over",
       {PeerStep::Send(kOkHead + "Content-Length: 1000000000000\r\n\r\n"),
        PeerStep::Stream(std::string(0x8000, 'b'))},
       false,
       ""},
      {"chunked without end",
       {PeerStep::Send(kChunkedHead), PeerStep::Stream(kEndlessChunk)},
       false,
       ""},
      {"chunked gzip without end",
       {PeerStep::Send(kOkHead + gzip + "Transfer-Encoding: chunked\r\n\r\n"),
        PeerStep::Stream(kEndlessChunk)},
       false,
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PeerScript script = {PeerStep::Expect(GetHead("f"))};
    script.insert(script.end(), c.answer.begin(), c.answer.end());
    script.push_back(PeerStep::Silent());  // the peer never closes first
    LoopbackPeer peer({script});
    ASSERT_TRUE(peer.Listening());
    CEasyHttp http(nullptr);
    http.SetMaxBodySize(kLimit);
    std::vector<char> body = {'k', 'e', 'p', 't'};
    EXPECT_EQ(http.Get(Url(peer, "f").c_str(), body), c.ok);
    // For every refused case c.body is empty, so the vector that started as "kept" has to come
    // back empty.
    EXPECT_TRUE(Text(body) == c.body) << body.size() << " bytes";
    if (!c.ok) {
      // Nothing of the refused body is held, nor its connection.
      EXPECT_TRUE(http.GetBody().empty());
      // Zero means the client closed its socket to the refused peer and did not keep it for reuse.
      EXPECT_EQ(ClientSocketsTo(peer.Port()), 0);
    }
  }
}

// count zero bytes as one gzip stream, made a MiB at a time: about a
// thousandth of count on the wire, inflating to count bytes.
std::string GzipZeros(size_t count) {
  // Level 1, gzip framing through window bits 31, memLevel 9. The outer loop feeds up to a MiB of
  // zeros per pass and uses Z_FINISH on the last one; the inner loop keeps calling deflate while
  // it fills the 64 KiB buffer. For a count of 0 the first pass already finishes, giving an empty
  // gzip stream.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(size_t{1} << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  size_t left = count;
  int flush = Z_NO_FLUSH;
  do {
    const size_t take = std::min(left, zeros.size());
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
    z.avail_in = static_cast<uInt>(take);
    do {
      z.next_out = reinterpret_cast<Bytef *>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

// Without a body limit of the caller's, a coded body still stops at the
// inflater's bound: one byte over it fails the request instead of taking
// the memory, and the caller's vector keeps what it held.
TEST_F(HttpLoopbackTest, InflatedBodyOverTheInflateBoundFails) {
  // One byte past kZlibUncompressLimit once inflated, yet under 2 MiB on the wire, so the refusal
  // comes from the inflater's bound and not from the size of the received body.
  const std::string bomb = GzipZeros(kZlibUncompressLimit + 1);
  ASSERT_LT(bomb.size(), size_t{2} << 20);
  LoopbackPeer peer(
      {{PeerStep::Expect(GetHead("f")),
        PeerStep::Send(Response(bomb, "Content-Encoding: gzip\r\n")), PeerStep::Silent()}});
  ASSERT_TRUE(peer.Listening());
  CEasyHttp http(nullptr);
  std::vector<char> body = {'k', 'e', 'p', 't'};
  EXPECT_FALSE(http.Get(Url(peer, "f").c_str(), body));
  EXPECT_EQ(Text(body), "kept");
  // The failure is not reported as the caller's limit, because none was set.
  EXPECT_FALSE(http.BodyOverLimit());  // no limit of the caller's was set
}

}  // namespace
}  // namespace easy_http_test
