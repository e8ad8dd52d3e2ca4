// The statistics answers as the server sends them: XML bodies written by hand
// (so the stand-in and the client cannot agree on a wrong form), read by the
// framework's XML reader; and what a program that does not know the server
// tables makes of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "codec_test_support.h"
#include "md_packages/qz_database.h"
#include "md_packages/qz_protocol.h"
#include "md_packages/qz_service_dll.h"
#include "md_packages/qz_updater.h"

namespace qz_stats_records_test {
namespace {

using testsupport::MdRecord;

// The declaration as a std::string, so bodies can be joined with +.
const std::string kDecl = kXmlDeclaration;

// The summary in element form: each field is a child element, not an attribute, and the error
// block follows as elements too.
const std::string kSummary = kDecl +
                             "<qzReqCommonResp>\r\n"
                             "\t<common>\r\n"
                             "\t\t<prj_id>4021</prj_id>\r\n"
                             "\t\t<status>0</status>\r\n"
                             "\t\t<project>Star Map</project>\r\n"
                             "\t\t<platform>Linux x86_64</platform>\r\n"
                             "\t\t<prj_local_dir>/home/ann/star</prj_local_dir>\r\n"
                             "\t\t<ver_cur>2.4.0</ver_cur>\r\n"
                             "\t\t<udp_times>6</udp_times>\r\n"
                             "\t\t<prg_total>3</prg_total>\r\n"
                             "\t\t<cur_online>1</cur_online>\r\n"
                             "\t\t<run_times>17</run_times>\r\n"
                             "\t\t<crash_times>2</crash_times>\r\n"
                             "\t\t<total_online_hour>41.750000</total_online_hour>\r\n"
                             "\t\t<data_size>5242880</data_size>\r\n"
                             "\t\t<total_consume>0.125000</total_consume>\r\n"
                             "\t\t<t_last_prg_active>2023-11-14 22:13:20</t_last_prg_active>\r\n"
                             "\t\t<t_create>2023-11-01 08:00:00</t_create>\r\n"
                             "\t\t<t_last_update></t_last_update>\r\n"
                             "\t\t<comment>demo &amp; test</comment>\r\n"
                             "\t</common>\r\n" +
                             kFreshErrElements + "</qzReqCommonResp>\r\n";

TEST(QzStatsCanned, SummaryKeepsItsFractions) {
  const MdRecord got = FromXml(md::class_of<qzReqCommonResp>(), kSummary);
  ASSERT_TRUE(got);
  const tb_qz_prj_common &c = As<qzReqCommonResp>(got).common;
  EXPECT_EQ(c.prj_id, 4021);
  EXPECT_STREQ(c.project, "Star Map");
  EXPECT_STREQ(c.platform, "Linux x86_64");
  EXPECT_STREQ(c.ver_cur, "2.4.0");
  EXPECT_EQ(c.udp_times, 6);
  EXPECT_EQ(c.prg_total, 3);
  EXPECT_EQ(c.cur_online, 1);
  EXPECT_EQ(c.run_times, 17);
  EXPECT_EQ(c.crash_times, 2);
  // 41.75 and 0.125 are sums of powers of two and exact in a double, so exact equality holds after
  // reading "41.750000" and "0.125000".
  EXPECT_EQ(c.total_online_hour, 41.75);
  EXPECT_EQ(c.data_size, 5242880);
  EXPECT_EQ(c.total_consume, 0.125);
  EXPECT_EQ(c.t_last_prg_active, 1700000000);
  // "2023-11-01 08:00:00" is 13 days, 14 hours, 13 minutes and 20 seconds before the other time:
  // 1700000000 - 1174400 = 1698825600.
  EXPECT_EQ(c.t_create, 1698825600);
  // The empty t_last_update element reads as time 0.
  EXPECT_EQ(c.t_last_update, 0);
  // The &amp; in the element text is undone to a single &.
  EXPECT_STREQ(c.comment, "demo & test");
  EXPECT_EQ(As<qzReqCommonResp>(got).err.code, 0);
}

// No installed copy yet: a valid answer with no rows, in both forms.
TEST(QzStatsCanned, AccountsWithNoCopyAreAValidEmptyAnswer) {
  // The same empty answer twice: the error block once as child elements and once as one element
  // with attributes; both must read alike.
  const std::string bodies[] = {
      kDecl + "<qzReqAccountResp>\r\n" + kFreshErrElements + "</qzReqAccountResp>\r\n",
      kDecl +
          "<qzReqAccountResp>\r\n"
          "\t<err code = \"0\" b_stop_srv_con = \"false\" type = \"QZET_CODE\" code_txt = \"\" "
          "description = \"\" />\r\n"
          "</qzReqAccountResp>\r\n",
  };
  for (const std::string &body : bodies) {
    const MdRecord got = FromXml(md::class_of<qzReqAccountResp>(), body);
    // The body is streamed into the message, so a failure shows which of the two forms broke.
    ASSERT_TRUE(got) << body;
    EXPECT_TRUE(As<qzReqAccountResp>(got).vec_account.empty());
    EXPECT_EQ(As<qzReqAccountResp>(got).err.code, 0);
  }
}

TEST(QzStatsCanned, LogRowsComeInTheirOrder) {
  const std::string body =
      kDecl +
      "<qzReqPrgLogResp>\r\n"
      "\t<vec_log id = \"9\" prj_id = \"4021\" version = \"2.4.0\" prg_id = \"40\" "
      "t_log = \"2023-11-14 22:13:20\" type = \"info\" keyword = \"start\" text = \"up\" />\r\n"
      "\t<vec_log id = \"3\" prj_id = \"4021\" version = \"2.4.0\" prg_id = \"40\" "
      "t_log = \"2023-11-14 22:13:21\" type = \"warn\" keyword = \"disk\" "
      "text = \"&quot;C&quot; &lt;90%&gt;\" />\r\n"
      "\t<vec_log id = \"12\" prj_id = \"4021\" version = \"2.4.1\" prg_id = \"40\" "
      "t_log = \"2023-11-14 22:13:22\" type = \"error\" keyword = \"\" text = \"down\" />\r\n"
      "\t<err code = \"0\" b_stop_srv_con = \"false\" type = \"QZET_CODE\" code_txt = \"\" "
      "description = \"\" />\r\n"
      "</qzReqPrgLogResp>\r\n";
  const MdRecord got = FromXml(md::class_of<qzReqPrgLogResp>(), body);
  ASSERT_TRUE(got);
  // Rows keep document order, ids 9, 3, 12, so nothing sorts them by id.
  const std::vector<tb_qz_log> &rows = As<qzReqPrgLogResp>(got).vec_log;
  ASSERT_EQ(rows.size(), 3u);
  struct Want {
    long id;
    const char *version;
    time_t t_log;
    const char *type, *keyword, *text;
  };
  // The times are one second apart, 1700000000 to 1700000002; the second row's text has &quot;,
  // &lt; and &gt; undone, and the third's empty keyword attribute reads as an empty string.
  const Want want[] = {{9, "2.4.0", 1700000000, "info", "start", "up"},
                       {3, "2.4.0", 1700000001, "warn", "disk", "\"C\" <90%>"},
                       {12, "2.4.1", 1700000002, "error", "", "down"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].id, want[i].id);
    EXPECT_EQ(rows[i].prj_id, 4021);
    EXPECT_STREQ(rows[i].version, want[i].version);
    EXPECT_EQ(rows[i].prg_id, 40);
    EXPECT_EQ(rows[i].t_log, want[i].t_log);
    EXPECT_STREQ(rows[i].type, want[i].type);
    EXPECT_STREQ(rows[i].keyword, want[i].keyword);
    EXPECT_EQ(rows[i].text, want[i].text);
  }
}

// A program that registers the protocol but not the server tables (the
// service library's three packages) still reads a summary answer's error
// block; the row it cannot know is left in its default state, never a crash.
// A fresh process, since the XML layer keeps the first root it meets.
TEST(QzStatsWithoutServerTables, SummaryAnswerReadsItsErrorBlock) {
  // The threadsafe style runs the child by re-executing the test binary, so the child starts with
  // no XML root or package left over from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The common element carries attributes of the unregistered table class and the error block a
  // non-zero code, so the reader must skip the one and keep the other.
  const std::string body =
      kDecl +
      "<qzReqCommonResp>\r\n"
      "\t<common prj_id = \"4021\" status = \"0\" project = \"Star Map\" />\r\n"
      "\t<err code = \"2041\" b_stop_srv_con = \"false\" type = \"QZET_MSGBOX\" "
      "code_txt = \"E_NO_PRJ\" description = \"no such project\" />\r\n"
      "</qzReqCommonResp>\r\n";
  // The exit code carries the outcome: 0 only if registering, making the reader, loading and the
  // field checks all succeed; the complaint about the unknown class must also appear on standard
  // error.
  EXPECT_EXIT(
      {
        // The reader's line goes to standard output; the matcher reads errors.
        dup2(2, 1);
        auto root = std::make_unique<CStrovaRoot>(plat::MakeRealClockSource());
        IMetaDataManager *metadata = root->GetMetaDataManager();
        bool registered = metadata && metadata->RegisterPackage(&qz_service_dll::package()) &&
                          metadata->RegisterPackage(&qz_protocol::package()) &&
                          metadata->RegisterPackage(&qz_updater::package());
        IEasyXML *raw = nullptr;
        bool made = registered && NewEasyXML(root.get(), &raw);
        std::unique_ptr<IEasyXML> xml(raw);
        EasyXMLResult result{};
        bool loaded = made && xml->LoadText(body.data(), int(body.size())) &&
                      xml->TakeResult(&result) &&
                      result.md_class == &md::class_of<qzReqCommonResp>();
        bool read = false;
        if (loaded) {
          // The cast rests on the md_class check folded into loaded; this branch runs only when
          // that check passed.
          const auto *answer = static_cast<const qzReqCommonResp *>(result.record);
          // The error block reads in full while the common row stays default-made: prj_id 0 and an
          // empty project, despite 4021 and "Star Map" in the body.
          read = answer->err.code == 2041 && std::string(answer->err.code_txt) == "E_NO_PRJ" &&
                 answer->common.prj_id == 0 && answer->common.project[0] == '\0';
          // The record was made by the reader, so it is freed here through its own class before
          // the child exits.
          result.md_class->delete_record(result.record);
        }
        xml.reset();
        std::fflush(stdout);
        std::exit(registered && made && loaded && read ? 0 : 1);
      },
      testing::ExitedWithCode(0), "fail to find md class: 'tb_qz_prj_common'");
}

}  // namespace
}  // namespace qz_stats_records_test
