// The statistics requests over the real request function: the records they
// send, answer bodies written by hand and served by a scripted loopback peer,
// and hostile bodies, each read (missing fields as defaults) or refused with
// QZE_BAD_RESPONSE and the target left as it was.
#include "admin/stats_request.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "admin/server_request.h"
#include "loopback_peer.h"
#include "package_root.h"
#include "temp_dir.h"
#include "xml_text.h"

namespace stats_request_test {
namespace {

using testsupport::LoopbackPeer;
using testsupport::PeerScript;
using testsupport::PeerStep;

// Declaration line that opens every hand-written answer body; the expected request body below uses
// it too, so the writer emits exactly this line with its CRLF ending.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
// A success err block (code 0) in attribute form, put into answers meant to be read; the first
// hostile case shows that a body without any err block still reads as QZE_OK.
const std::string kOkErr =
    "\t<err code = \"0\" b_stop_srv_con = \"false\" type = \"QZET_CODE\" code_txt = \"\" "
    "description = \"\" />\r\n";

// An HTTP answer whose body is the envelope line of class response and xml.
std::string Answer(const std::string &response, const std::string &xml) {
  // The first line of the body is the envelope that names the answer class; the XML follows it.
  const std::string body =
      "response = \"" + response + "\" content = \"xml\" charset = \"utf-8\"\r\n" + xml;
  // Content-Length is taken from the body actually built, so the answer is framed exactly; a wrong
  // length would make the reader cut the body short or wait for bytes that never come.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The dialog's query for one project: the whole range, no filter.
const StatsQuery kStarMap{"Star Map", 0, 0x7fffffff, ""};

// Each test gets a temporary folder, a session and one package parser, which both writes the
// request records and reads the answers.
class StatsRequestTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    prototype_ = testsupport::NewPackageXml();
    // Every request writes and reads through this parser, so the test stops here if it cannot be
    // made.
    ASSERT_TRUE(prototype_);
  }

  // The request's lines as the peer reads them: the POST head (ten lines,
  // no cookie), the envelope line and the XML.
  template <class Req>
  size_t RequestLines(const StatsQuery &query) {
    // The record is built the same way RequestStats builds it. For the history request below, the
    // XML has seven lines (declaration, open tag, four fields, close tag), so the peer reads 10 +
    // 1 + 7 = 18 lines.
    const Req request = MakeStatsRequest<Req>(query);
    return 10 + 1 +
           testsupport::CountLines(
               testsupport::XmlTextOf(prototype_.get(), md::class_of<Req>(), &request));
  }

  // One request of Req answered by the steps given; the result word. The
  // request's bytes go to *received when asked for.
  template <class Req>
  int Ask(const StatsQuery &query, std::vector<PeerStep> answer,
          typename stats_request::Traits<Req>::Target *target, std::string *received = nullptr) {
    // One ExpectLine step per request line, so the peer answers only after the whole request is
    // in; a wrong count makes it answer early or wait forever.
    PeerScript script(RequestLines<Req>(query), PeerStep::ExpectLine());
    script.insert(script.end(), answer.begin(), answer.end());
    // One connection, one script: each call to Ask serves exactly one request.
    LoopbackPeer peer({script});
    EXPECT_TRUE(peer.Listening());
    const std::string url = "http://" + peer.Address() + "/api";
    // Each request is sent under its class name as the command, over the fixture's session and
    // parser, to the peer's address.
    const StatsSender send = [&](const md::md_class *cls, const void *record) {
      return SendKvlRequest(session_, *prototype_, cls->name, url.c_str(), cls, record);
    };
    const int result = RequestStats<Req>(send, query, target);
    // Waiting for the peer to finish makes Received(0) hold the whole request before it is copied
    // out.
    peer.WaitFinished(1);
    if (received) *received = peer.Received(0);
    return result;
  }

  CSessionId session_;
  std::unique_ptr<IEasyXML> prototype_;
};

// 62 'p' bytes plus a two-byte character make 64 bytes. The project is cut before that character
// rather than through it, leaving the 62 'p' bytes.
TEST(StatsRequestRecord, ProjectIsCutOnACharacterAndFiltersGoWhereTheyBelong) {
  // 62 bytes, then a two-byte character that would end at byte 64.
  const std::string long_name = std::string(62, 'p') + "\xc3\xa9";
  StatsQuery query{long_name, 5, 9, "3|7"};
  const qzReqCommon common = MakeStatsRequest<qzReqCommon>(query);
  EXPECT_EQ(std::string(common.project), std::string(62, 'p'));

  query.project = "Star Map";
  // The history request carries the time range, and the filter goes into reg_range.
  const qzReqProgHistory history = MakeStatsRequest<qzReqProgHistory>(query);
  EXPECT_STREQ(history.project, "Star Map");
  EXPECT_EQ(history.t_from, 5);
  EXPECT_EQ(history.t_to, 9);
  EXPECT_EQ(history.reg_range, "3|7");

  const qzReqFeaturePoint feature = MakeStatsRequest<qzReqFeaturePoint>(query);
  EXPECT_EQ(feature.t_from, 5);
  EXPECT_EQ(feature.t_to, 9);

  // 63 'k' bytes plus a two-byte character make 65 bytes; the keyword keeps only the 63 'k' bytes.
  // The log request's prg_id stays 0 because the query does not set it.
  query.filter = std::string(63, 'k') + "\xc3\xa9";
  const qzReqPrgLog log = MakeStatsRequest<qzReqPrgLog>(query);
  EXPECT_EQ(log.prg_id, 0);
  EXPECT_EQ(log.t_to, 9);
  EXPECT_EQ(std::string(log.keyword), std::string(63, 'k'));
}

// What the dialog's calls put on the wire: the whole range and no filter.
TEST_F(StatsRequestTest, TheDialogsHistoryRequestGoesOutWhole) {
  // A range start of 0 is written as an empty element. The end, 0x7fffffff (INT_MAX) seconds, is
  // written as its time text.
  const StatsQuery query{"Star Map", 0, 0x7fffffff, ""};
  std::vector<tb_qz_prg_history> rows;
  std::string received;
  const int result = Ask<qzReqProgHistory>(
      query,
      {PeerStep::Send(Answer("qzReqProgHistoryResp", kDecl + "<qzReqProgHistoryResp>\r\n" + kOkErr +
                                                         "</qzReqProgHistoryResp>\r\n"))},
      &rows, &received);
  EXPECT_EQ(result, QZE_OK);
  // The body starts after the blank line that ends the HTTP head.
  const std::string body = received.substr(received.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "command = \"qzReqProgHistory\" content = \"xml\" charset = \"utf-8\"\r\n" +
                      kDecl +
                      "<qzReqProgHistory>\r\n"
                      "\t<project>Star Map</project>\r\n"
                      "\t<t_from></t_from>\r\n"
                      "\t<t_to>2038-01-19 03:14:07</t_to>\r\n"
                      "\t<reg_range></reg_range>\r\n"
                      "</qzReqProgHistory>\r\n");
}

TEST_F(StatsRequestTest, SummaryKeepsItsFractions) {
  const std::string xml = kDecl +
                          "<qzReqCommonResp>\r\n"
                          "\t<common prj_id = \"4021\" project = \"Star Map\" prg_total = \"3\" "
                          "total_online_hour = \"41.750000\" data_size = \"5242880\" "
                          "total_consume = \"0.125000\" t_create = \"2023-11-01 08:00:00\" />\r\n" +
                          kOkErr + "</qzReqCommonResp>\r\n";
  // The target is value-initialised so that fields the answer leaves out compare as zero.
  qzReqCommonResp target{};
  ASSERT_EQ(Ask<qzReqCommon>(kStarMap, {PeerStep::Send(Answer("qzReqCommonResp", xml))}, &target),
            QZE_OK);
  EXPECT_EQ(target.common.prj_id, 4021);
  EXPECT_STREQ(target.common.project, "Star Map");
  EXPECT_EQ(target.common.prg_total, 3);
  // 41.75 and 0.125 are exact binary fractions, so exact comparison of the doubles is sound.
  EXPECT_EQ(target.common.total_online_hour, 41.75);
  EXPECT_EQ(target.common.total_consume, 0.125);
  EXPECT_EQ(target.common.data_size, 5242880);
  // The time text is read as that count of seconds taken as UTC.
  EXPECT_EQ(target.common.t_create, 1698825600);
}

// A valid answer with no rows empties what the page showed.
TEST_F(StatsRequestTest, AnEmptyVectorEmptiesTheTarget) {
  // Two rows are present before the request; an answer with no rows must clear them.
  std::vector<PrgAccount> accounts(2);
  const std::string xml = kDecl + "<qzReqAccountResp>\r\n" + kOkErr + "</qzReqAccountResp>\r\n";
  EXPECT_EQ(
      Ask<qzReqAccount>(kStarMap, {PeerStep::Send(Answer("qzReqAccountResp", xml))}, &accounts),
      QZE_OK);
  EXPECT_TRUE(accounts.empty());
}

TEST_F(StatsRequestTest, LogRowsReplaceTheTargetInTheirOrder) {
  // Five old rows; the three that come back replace them instead of being appended.
  std::vector<tb_qz_log> logs(5);
  const std::string xml =
      kDecl +
      "<qzReqPrgLogResp>\r\n"
      "\t<vec_log id = \"9\" prg_id = \"40\" t_log = \"2023-11-14 22:13:20\" text = \"up\" />\r\n"
      "\t<vec_log id = \"3\" prg_id = \"40\" t_log = \"2023-11-14 22:13:21\" text = \"mid\" />\r\n"
      "\t<vec_log id = \"12\" prg_id = \"41\" t_log = \"2023-11-14 22:13:22\" text = \"down\" "
      "/>\r\n" +
      kOkErr + "</qzReqPrgLogResp>\r\n";
  ASSERT_EQ(Ask<qzReqPrgLog>(kStarMap, {PeerStep::Send(Answer("qzReqPrgLogResp", xml))}, &logs),
            QZE_OK);
  ASSERT_EQ(logs.size(), 3u);
  const struct {
    long id, prg_id, t_log;
    const char *text;
  } want[] = {{9, 40, 1700000000, "up"}, {3, 40, 1700000001, "mid"}, {12, 41, 1700000002, "down"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logs[i].id, want[i].id);
    EXPECT_EQ(logs[i].prg_id, want[i].prg_id);
    EXPECT_EQ(logs[i].t_log, want[i].t_log);
    EXPECT_EQ(logs[i].text, want[i].text);
  }
}

// Bodies a broken or hostile server may send for the feature points. Each
// is read (what it lacks left at the defaults) or refused; the previous rows
// stay whenever it is refused.
TEST_F(StatsRequestTest, HostileFeatureBodiesAreReadOrRefusedNeverTrusted) {
  const std::string open = kDecl + "<qzReqFeaturePointResp>\r\n";
  const std::string close = "</qzReqFeaturePointResp>\r\n";
  const std::string resp = "qzReqFeaturePointResp";
  // Each case gives the peer's steps and the expected result word. When the body is read, the case
  // also gives the single row expected, with absent fields at zero. The cases cover INT_MAX ids, a
  // time past the INT_MAX second and a malformed time (both read as 0), and bytes that are not
  // UTF-8, which are kept as sent. The split string literal keeps \xfe from taking the following
  // 'b' as a hex digit.
  const struct Row {
    const char *name;
    std::vector<PeerStep> answer;
    int result;
    // Read: the one row expected; refused (result not 0): the old row stays.
    long id;
    long prg_id;
    long t_happen;
    std::string feature;
  } rows[] = {
      {"missing fields and no err block",
       {PeerStep::Send(Answer(resp, open + "\t<vec_feature id = \"7\" />\r\n" + close))},
       QZE_OK,
       7,
       0,
       0,
       ""},
      {"counts at INT_MAX",
       {PeerStep::Send(Answer(resp, open +
                                        "\t<vec_feature id = \"2147483647\" prg_id = "
                                        "\"2147483647\" feature = \"f\" />\r\n" +
                                        kOkErr + close))},
       QZE_OK,
       INT_MAX,
       INT_MAX,
       0,
       "f"},
      {"a time beyond 2038",
       {PeerStep::Send(Answer(resp, open +
                                        "\t<vec_feature id = \"1\" t_happen = "
                                        "\"2040-01-01 00:00:00\" />\r\n" +
                                        kOkErr + close))},
       QZE_OK,
       1,
       0,
       0,
       ""},
      {"a malformed time",
       {PeerStep::Send(Answer(resp, open +
                                        "\t<vec_feature id = \"1\" t_happen = \"yesterday\" "
                                        "/>\r\n" +
                                        kOkErr + close))},
       QZE_OK,
       1,
       0,
       0,
       ""},
      {"bytes that are not UTF-8",
       {PeerStep::Send(Answer(resp, open + "\t<vec_feature id = \"1\" feature = \"a\xff\xfe" +
                                        "b\" />\r\n" + kOkErr + close))},
       QZE_OK,
       1,
       0,
       0,
       "a\xff\xfe"
       "b"},
      {"an error code",
       {PeerStep::Send(Answer(resp, open + "\t<vec_feature id = \"5\" />\r\n" +
                                        "\t<err code = \"3\" />\r\n" + close))},
       3,
       0,
       0,
       0,
       ""},
      {"XML that does not parse",
       {PeerStep::Send(Answer(resp, open + "\t<vec_feature id = \"5\"\r\n"))},
       QZE_BAD_RESPONSE,
       0,
       0,
       0,
       ""},
      {"another answer type",
       {PeerStep::Send(Answer("qzErr", kDecl + "<qzErr code = \"0\" />\r\n"))},
       QZE_BAD_RESPONSE,
       0,
       0,
       0,
       ""},
      {"garbage",
       {PeerStep::Send("\x01\x02 not http at all\r\n\r\n"), PeerStep::Close()},
       QZE_BAD_RESPONSE,
       0,
       0,
       0,
       ""},
      {"a closed connection", {PeerStep::Close()}, QZE_BAD_RESPONSE, 0, 0, 0, ""},
      {"a body over the cap",
       {PeerStep::Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxAnswerBytes + 1) +
                       "\r\n\r\n"),
        PeerStep::Stream(std::string(size_t{1} << 16, 'x'))},
       QZE_BAD_RESPONSE,
       0,
       0,
       0,
       ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Every case starts from one old row, which shows whether the target was replaced or left
    // alone.
    tb_qz_feature_point old{};
    old.id = 99;
    old.feature = "old";
    std::vector<tb_qz_feature_point> target{old};
    const int result = Ask<qzReqFeaturePoint>(kStarMap, row.answer, &target);
    EXPECT_EQ(result, row.result);
    ASSERT_EQ(target.size(), 1u);
    // A refused answer, including an err code of 3 arriving alongside a row, must leave the old
    // row untouched rather than take part of the body.
    if (row.result != QZE_OK) {
      EXPECT_EQ(target[0].id, 99);
      EXPECT_EQ(target[0].feature, "old");
      continue;
    }
    EXPECT_EQ(target[0].id, row.id);
    EXPECT_EQ(target[0].prg_id, row.prg_id);
    EXPECT_EQ(target[0].t_happen, row.t_happen);
    EXPECT_EQ(target[0].feature, row.feature);
  }
}

}  // namespace
}  // namespace stats_request_test
