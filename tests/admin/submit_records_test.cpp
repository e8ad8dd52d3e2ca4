// The version submit's records on the wire, written by hand from the XML
// rules, so that the producer machine and the stand-in server cannot agree on
// a wrong form.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "md_packages/qz_protocol.h"
#include "package_root.h"
#include "xml_text.h"

namespace submit_records_test {
namespace {

// Declaration that starts every text, and every text the writer produces.
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// The record the text loads as; false unless it is an R.
template <class R>
bool Load(const std::string &text, R *out) {
  // A fresh parser for each load. The whole parsed record is copied into *out, so fields the text
  // leaves out overwrite what *out held before.
  const std::unique_ptr<IEasyXML> xml = testsupport::NewPackageXml();
  if (!xml || !xml->LoadText(text.data(), static_cast<int>(text.size()))) return false;
  EasyXMLResult result{};
  if (!xml->TakeResult(&result)) return false;
  // A text that parses as another record class returns false and leaves *out alone.
  const bool ok = result.md_class == &md::class_of<R>();
  if (ok) *out = *static_cast<const R *>(result.record);
  // The parsed record is freed through its own class, whether or not it matched R.
  if (result.record) result.md_class->delete_record(result.record);
  return ok;
}

// Writes the record as full text, declaration included, in the same element form that Load reads.
template <class R>
std::string ElementText(const R &record) {
  return testsupport::XmlTextOf(testsupport::NewPackageXml().get(), md::class_of<R>(), &record);
}

TEST(SubmitRecords, StartAnswerReadsNameListsFragmentsAndTheFlag) {
  // Element form, with a child element for each field and one repeated element per list item;
  // &amp; must come back as &.
  const std::string text = std::string(kDeclaration) +
                           "<qzPrjSubmitStartResp>\r\n"
                           "\t<err>\r\n"
                           "\t\t<code>0</code>\r\n"
                           "\t\t<b_stop_srv_con>false</b_stop_srv_con>\r\n"
                           "\t\t<type>QZET_CODE</type>\r\n"
                           "\t\t<code_txt></code_txt>\r\n"
                           "\t\t<description></description>\r\n"
                           "\t</err>\r\n"
                           "\t<vec_mod_new>bin/新.so</vec_mod_new>\r\n"
                           "\t<vec_mod_new>data/a&amp;b.txt</vec_mod_new>\r\n"
                           "\t<vec_mod_udp>host</vec_mod_udp>\r\n"
                           "\t<vec_mod_del>old.cfg</vec_mod_del>\r\n"
                           "\t<vec_mod_upload>bin/新.so</vec_mod_upload>\r\n"
                           "\t<vec_mod_upload>host</vec_mod_upload>\r\n"
                           "\t<vec_fis>\r\n"
                           "\t\t<mod_md5>0123456789ABCDEF0123456789ABCDEF</mod_md5>\r\n"
                           "\t\t<frag_idx_in_srv>4</frag_idx_in_srv>\r\n"
                           "\t</vec_fis>\r\n"
                           "\t<vec_fis>\r\n"
                           "\t\t<mod_md5>FEDCBA9876543210FEDCBA9876543210</mod_md5>\r\n"
                           "\t\t<frag_idx_in_srv>-1</frag_idx_in_srv>\r\n"
                           "\t</vec_fis>\r\n"
                           "\t<b_frag_queue_mode>true</b_frag_queue_mode>\r\n"
                           "</qzPrjSubmitStartResp>\r\n";
  qzPrjSubmitStartResp got{};
  ASSERT_TRUE(Load(text, &got));
  EXPECT_EQ(got.err.code, 0);
  EXPECT_EQ(got.vec_mod_new, (std::vector<std::string>{"bin/新.so", "data/a&b.txt"}));
  EXPECT_EQ(got.vec_mod_udp, std::vector<std::string>{"host"});
  EXPECT_EQ(got.vec_mod_del, std::vector<std::string>{"old.cfg"});
  EXPECT_EQ(got.vec_mod_upload, (std::vector<std::string>{"bin/新.so", "host"}));
  ASSERT_EQ(got.vec_fis.size(), 2u);
  EXPECT_STREQ(got.vec_fis[0].mod_md5, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(got.vec_fis[0].frag_idx_in_srv, 4);
  EXPECT_STREQ(got.vec_fis[1].mod_md5, "FEDCBA9876543210FEDCBA9876543210");
  EXPECT_EQ(got.vec_fis[1].frag_idx_in_srv, -1);
  EXPECT_TRUE(got.b_frag_queue_mode);
  // The writer puts the error block first, as the server sends it.
  EXPECT_EQ(ElementText(got), text);
}

// Lists absent from the text read as empty, and the entities in the description are decoded.
TEST(SubmitRecords, StartAnswerWithErrorAndNoListsReadsEmpty) {
  const std::string text = std::string(kDeclaration) +
                           "<qzPrjSubmitStartResp>\r\n"
                           "\t<err>\r\n"
                           "\t\t<code>2003</code>\r\n"
                           "\t\t<b_stop_srv_con>false</b_stop_srv_con>\r\n"
                           "\t\t<type>QZET_MSGBOX</type>\r\n"
                           "\t\t<code_txt>E_PRJ</code_txt>\r\n"
                           "\t\t<description>no &lt;project&gt;</description>\r\n"
                           "\t</err>\r\n"
                           "\t<b_frag_queue_mode>false</b_frag_queue_mode>\r\n"
                           "</qzPrjSubmitStartResp>\r\n";
  qzPrjSubmitStartResp got{};
  ASSERT_TRUE(Load(text, &got));
  EXPECT_EQ(got.err.code, 2003);
  EXPECT_EQ(got.err.type, QZET_MSGBOX);
  EXPECT_EQ(got.err.description, "no <project>");
  EXPECT_TRUE(got.vec_mod_upload.empty());
  EXPECT_TRUE(got.vec_fis.empty());
  EXPECT_FALSE(got.b_frag_queue_mode);
}

// Every byte value in the byte rule: control bytes, DEL and bytes from 0x80
// as "&XX", the five markup characters as entities, the rest as they are.
TEST(SubmitRecords, FragmentCarriesEveryByteValue) {
  std::string data_text;
  std::vector<char> bytes;
  for (int b = 0; b < 256; ++b) {
    bytes.push_back(static_cast<char>(b));
    // Room for '&', two hex digits and the terminating NUL.
    char hex[4];
    switch (b) {
      case '<':
        data_text += "&lt;";
        break;
      case '>':
        data_text += "&gt;";
        break;
      case '&':
        data_text += "&amp;";
        break;
      case '"':
        data_text += "&quot;";
        break;
      case '\'':
        data_text += "&apos;";
        break;
      default:
        // Bytes below 0x20, and 0x7F and above, are written as '&' plus two uppercase hex digits;
        // for example, byte 0x0A becomes "&0A".
        if (b < 0x20 || b >= 0x7F) {
          snprintf(hex, sizeof hex, "&%02X", b);
          data_text += hex;
        } else {
          data_text += static_cast<char>(b);
        }
    }
  }
  // The positions span 262400 - 262144 = 256 bytes, one for each byte value.
  const std::string text = std::string(kDeclaration) +
                           "<qzUploadFrag>\r\n"
                           "\t<mod_md5>0123456789ABCDEF0123456789ABCDEF</mod_md5>\r\n"
                           "\t<frag_idx>2</frag_idx>\r\n"
                           "\t<pos_from>262144</pos_from>\r\n"
                           "\t<pos_to>262400</pos_to>\r\n"
                           "\t<vec_data>" +
                           data_text +
                           "</vec_data>\r\n"
                           "</qzUploadFrag>\r\n";
  qzUploadFrag got{};
  ASSERT_TRUE(Load(text, &got));
  EXPECT_STREQ(got.mod_md5, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(got.frag_idx, 2);
  EXPECT_EQ(got.pos_from, 262144);
  EXPECT_EQ(got.pos_to, 262400);
  // All 256 byte values must decode back in order.
  EXPECT_EQ(got.vec_data, bytes);
}

// The upload mode travels by item name.
TEST(SubmitRecords, UploadModeIsWrittenByName) {
  qzUploadModule request{};
  request.upd_mode = UM_MODE_FRAG_QUEUE;
  // The enum is written as its item name, not as a number.
  EXPECT_NE(ElementText(request).find("\t<upd_mode>UM_MODE_FRAG_QUEUE</upd_mode>\r\n"),
            std::string::npos);
  const std::string text = std::string(kDeclaration) +
                           "<qzUploadModule>\r\n"
                           "\t<project>p</project>\r\n"
                           "\t<upd_mode>UM_MODE_FULL_FILE</upd_mode>\r\n"
                           "\t<vec_data>ab</vec_data>\r\n"
                           "</qzUploadModule>\r\n";
  // The field is set to the other mode first, so the check below proves that the name in the text
  // was read into it.
  request.upd_mode = UM_MODE_FRAG_QUEUE;
  ASSERT_TRUE(Load(text, &request));
  EXPECT_EQ(request.upd_mode, UM_MODE_FULL_FILE);
  // Printable bytes in vec_data are read as they are.
  EXPECT_EQ(request.vec_data, (std::vector<char>{'a', 'b'}));
}

}  // namespace
}  // namespace submit_records_test
