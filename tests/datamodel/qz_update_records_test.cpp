// The update check and fragment download records on the wire: kvl lines and an
// XML answer written by hand, so that the updater and the stand-in server
// cannot agree on a wrong form.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "codec_test_support.h"
#include "common/kvl_exchange.h"
#include "md_packages/qz_protocol.h"

namespace qz_update_records_test {
namespace {

using testsupport::MdRecord;

// The version question goes over kvl/TCP after the preface: 14 bytes, CR LF
// included.
TEST(QzUpdateCanned, KvlPrefaceIsFourteenBytes) {
  EXPECT_EQ(std::string_view(kKvlPreface), std::string_view("kvl protocol\r\n", 14));
  EXPECT_EQ(sizeof kKvlPreface, 15u);
}

TEST(QzUpdateCanned, VersionQuestion) {
  const std::string line =
      R"(class=kvUdpGetLastVer, project="Star Map", login="\E7\8E\8Bming", local_ver=2.3.1, )"
      R"(prg_iden=Linux-host7-2024-01-15)";
  kvUdpGetLastVer want;
  SetText(want.project, "Star Map");
  SetText(want.login, "王ming");
  SetText(want.local_ver, "2.3.1");
  SetText(want.prg_iden, "Linux-host7-2024-01-15");
  ExpectCanned(line, want);
}

TEST(QzUpdateCanned, VersionAnswers) {
  struct Case {
    const char *name;
    std::string line;
    kvUdpGetLastVerResp want;
  };
  Case cases[] = {
      {"a published version, no error",
       R"(class=kvUdpGetLastVerResp, )"
       R"(url_rsc_prj_xml="http://10.0.0.5:8080/rsc/prj.xml?prj=4021&ver=2.4.0", )" +
           kFreshErr,
       {}},
      {"an error block and no address",
       R"(class=kvUdpGetLastVerResp, url_rsc_prj_xml="", )"
       R"(err="<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<qzErr code = \"2041\" )"
       R"(b_stop_srv_con = \"true\" type = \"QZET_MSGBOX\" code_txt = \"E_NO_VER\" )"
       R"(description = \"No version &quot;2.4&quot; of &lt;Star Map&gt;\" />\r\n")",
       {}},
  };
  cases[0].want.url_rsc_prj_xml = "http://10.0.0.5:8080/rsc/prj.xml?prj=4021&ver=2.4.0";
  qzErr &err = cases[1].want.err;
  err.code = 2041;
  err.b_stop_srv_con = true;
  err.type = QZET_MSGBOX;
  SetText(err.code_txt, "E_NO_VER");
  err.description = "No version \"2.4\" of <Star Map>";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectCanned(c.line, c.want);
  }
}

// A server that leaves the block out means no error: the answer reads with a
// fresh block, and is written back with it.
TEST(QzUpdateCanned, VersionAnswerWithoutErrorBlockReadsAsNoError) {
  const std::string line = "class=kvUdpGetLastVerResp, url_rsc_prj_xml=http://h/prj.xml";
  const MdRecord got = FromKvl(md::class_of<kvUdpGetLastVerResp>(), line);
  ASSERT_TRUE(got);
  kvUdpGetLastVerResp want;
  want.url_rsc_prj_xml = "http://h/prj.xml";
  EXPECT_TRUE(Same(want, As<kvUdpGetLastVerResp>(got)));
  EXPECT_EQ(As<kvUdpGetLastVerResp>(got).err.code, 0);
  EXPECT_EQ(KvlText(md::class_of<kvUdpGetLastVerResp>(), got.get()), line + ", " + kFreshErr);
}

// The bytes of a fragment in the byte rule: control bytes but TAB, LF and CR,
// DEL and bytes from 0x80 as "&XX", the five markup characters as entities,
// the rest as they are.
TEST(QzUpdateCanned, FragmentAnswerInXmlCarriesItsBytes) {
  const std::string bytes_text =
      "&00A&lt;&amp;&FF&7F\t\n\r &quot;&apos;&gt;&80&1F=z&0D&0Ax";  // "&0D" is no CR
  const std::string document = std::string(kXmlDeclaration) + "<qzDownloadFragResp>\r\n" +
                               kFreshErrElements +
                               "\t<frag_ret>FRAG_RET_HAS_DATA</frag_ret>\r\n"
                               "\t<url_redirect></url_redirect>\r\n"
                               "\t<vec_data>" +
                               bytes_text +
                               "</vec_data>\r\n"
                               "</qzDownloadFragResp>\r\n";
  const std::vector<char> want_bytes = {'\0',   'A',  '<', '&',  '\xFF', '\x7F', '\t',
                                        '\n',   '\r', ' ', '"',  '\'',   '>',    '\x80',
                                        '\x1F', '=',  'z', '\r', '\n',   'x'};
  const md::md_class &cls = md::class_of<qzDownloadFragResp>();
  const MdRecord got = FromXml(cls, document);
  ASSERT_TRUE(got);
  const qzDownloadFragResp &answer = As<qzDownloadFragResp>(got);
  EXPECT_EQ(answer.frag_ret, FRAG_RET_HAS_DATA);
  EXPECT_EQ(answer.err.code, 0);
  EXPECT_EQ(answer.vec_data, want_bytes);
  // The writer spells CR and LF as they are, so only the last "&0D&0A" differs.
  std::string written = document;
  written.replace(written.find("&0D&0A"), 6, "\r\n");
  EXPECT_EQ(XmlText(cls, got.get(), false), written);
}

}  // namespace
}  // namespace qz_update_records_test
