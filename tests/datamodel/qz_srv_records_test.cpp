// The server operator's records and the server's configuration records. No
// program sends, answers or reads them, so texts written by hand are what
// keeps their wire and file forms honest.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "codec_test_support.h"
#include "easy_config.h"
#include "md_packages/qz_database.h"
#include "md_packages/qz_protocol.h"
#include "md_packages/qz_srv.h"
#include "temp_dir.h"

namespace qz_srv_records_test {
namespace {

using testsupport::MdRecord;

// A std::string copy of the declaration, so each canned body can start with kDecl + and join
// string literals.
const std::string kDecl = kXmlDeclaration;

// ---- Declaration order ----------------------------------------------------------

std::vector<std::string> ClassNames(const md::md_package &package, uint32_t from) {
  // Collects the names from index from to the end, in declaration order; a from at or past
  // class_count gives an empty list.
  std::vector<std::string> names;
  for (uint32_t i = from; i < package.class_count; ++i) names.push_back(package.classes[i].name);
  return names;
}

TEST(QzServerRecords, PackagesDeclareTheirTypesInOrder) {
  // The server package is checked from index 0, so any added, dropped or reordered class fails
  // here.
  EXPECT_EQ(ClassNames(qz_srv::package(), 0),
            (std::vector<std::string>{"DBMySql", "QZSrvRoot", "attrQZProcuder"}));
  // The statistics pairs, then the operator's, close the protocol package.
  const md::md_package &protocol = qz_protocol::package();
  // The count is unsigned: without this guard class_count - 32 would wrap to a huge start,
  // ClassNames would return an empty list, and a short package would show only as a name mismatch.
  ASSERT_GE(protocol.class_count, 32u);
  // Only the last 32 are checked, each request directly followed by its Resp; their order is
  // fixed.
  EXPECT_EQ(
      ClassNames(protocol, protocol.class_count - 32),
      (std::vector<std::string>{
          "qzReqCommon",       "qzReqCommonResp",       "qzReqAccount",     "qzReqAccountResp",
          "qzReqOnlineAcc",    "qzReqOnlineAccResp",    "qzReqProgHistory", "qzReqProgHistoryResp",
          "qzReqFeaturePoint", "qzReqFeaturePointResp", "qzReqCrashReport", "qzReqCrashReportResp",
          "qzReqPrgLog",       "qzReqPrgLogResp",       "qzSrvReqCoreMod",  "qzSrvReqCoreModResp",
          "qzSrvULCoreMod",    "qzSrvULCoreModResp",    "qzSrvDLCoreMod",   "qzSrvDLCoreModResp",
          "qzSrvDelCoreMod",   "qzSrvDelCoreModResp",   "qzSrvActCoreMod",  "qzSrvActCoreModResp",
          "qzSrvDeactCoreMod", "qzSrvDeactCoreModResp", "qzSrvUploadFile",  "qzSrvUploadFileResp",
          "qzSrvDownloadFile", "qzSrvDownloadFileResp", "qzSrvReqLog",      "qzSrvReqLogResp"}));
  // The run and report tables, then the statistics types that carry nothing.
  const md::md_package &tables = qz_database::package();
  ASSERT_GE(tables.class_count, 16u);
  EXPECT_EQ(ClassNames(tables, tables.class_count - 16),
            (std::vector<std::string>{
                "tb_qz_prg_history", "tb_qz_suggestion", "tb_qz_bug_report", "tb_qz_crash_report",
                "tb_qz_feature_point", "tb_qz_code_line", "tb_qz_debug_point", "tb_qz_log",
                "tb_qz_statis", "tb_sta_project", "tb_sta_version", "tb_sta_prg_iden",
                "tb_sta_hour", "tb_sta_day", "tb_sta_week", "tb_sta_month"}));
}

// ---- Core module builds -----------------------------------------------------------

const std::string kCoreModList =
    kDecl +
    "<qzSrvReqCoreModResp>\r\n"
    "\t<vec_core id = \"31\" core_type = \"0\" ver_num = \"7\" file_name = \"libtovix.so\" "
    "t_build = \"2023-11-14 22:13:20\" status = \"1\" />\r\n"
    "\t<vec_core id = \"30\" core_type = \"1\" ver_num = \"6\" file_name = \"QzUpdater\" "
    "status = \"0\" />\r\n"
    "\t<vec_active core_id = \"31\" open_type = \"0\" open_to_login = \"ann|bob\" />\r\n"
    "\t<vec_active core_id = \"30\" open_type = \"3\" vec_plugin_dat = \"a&00b\" />\r\n"
    "\t<vec_active core_id = \"29\" open_type = \"1\" open_to_script = \"x &lt; 2\" />\r\n"
    "\t<err code = \"0\" b_stop_srv_con = \"false\" type = \"QZET_CODE\" code_txt = \"\" "
    "description = \"\" />\r\n"
    "</qzSrvReqCoreModResp>\r\n";

TEST(QzServerCanned, CoreModuleListKeepsBothVectorsInOrder) {
  // Each vec_active entry sets a different optional attribute: a login list, a byte block and a
  // script text.
  const MdRecord got = FromXml(md::class_of<qzSrvReqCoreModResp>(), kCoreModList);
  ASSERT_TRUE(got);
  const qzSrvReqCoreModResp &list = As<qzSrvReqCoreModResp>(got);
  ASSERT_EQ(list.vec_core.size(), 2u);
  EXPECT_EQ(list.vec_core[0].id, 31);
  EXPECT_STREQ(list.vec_core[0].file_name, "libtovix.so");
  // The build time text "2023-11-14 22:13:20" reads as 1700000000; the same pair recurs through
  // these tests.
  EXPECT_EQ(list.vec_core[0].t_build, 1700000000);
  EXPECT_EQ(list.vec_core[0].status, 1);
  EXPECT_EQ(list.vec_core[1].id, 30);
  EXPECT_EQ(list.vec_core[1].core_type, 1);
  EXPECT_STREQ(list.vec_core[1].file_name, "QzUpdater");
  ASSERT_EQ(list.vec_active.size(), 3u);
  EXPECT_EQ(list.vec_active[0].core_id, 31);
  EXPECT_EQ(list.vec_active[0].open_to_login, "ann|bob");
  EXPECT_EQ(list.vec_active[1].core_id, 30);
  EXPECT_EQ(list.vec_active[1].open_type, 3);
  // "a&00b" goes through the byte rule: &00 is one zero byte, so the block holds three bytes with
  // a NUL inside, which a C string could not carry.
  EXPECT_EQ(list.vec_active[1].vec_plugin_dat, (std::vector<char>{'a', '\0', 'b'}));
  EXPECT_EQ(list.vec_active[2].core_id, 29);
  EXPECT_EQ(list.vec_active[2].open_to_script, "x < 2");

  // kvl carries no vector of records: the line holds the error block alone.
  qzSrvReqCoreModResp want;
  // Only the error code is set; both vectors stay empty, as kvl cannot carry them.
  want.err.code = 0;
  ExpectCanned("class=qzSrvReqCoreModResp, " + kFreshErr, want);
  // Writing the record read from XML, with its two vectors filled, still gives only the class and
  // the error block: the vectors are dropped, not refused.
  EXPECT_EQ(KvlText(md::class_of<qzSrvReqCoreModResp>(), got.get()),
            "class=qzSrvReqCoreModResp, " + kFreshErr);
}

// Byte blocks do travel in kvl: every byte value, escaped by the byte rule and
// then by the quoting.
TEST(QzServerCanned, DownloadedBuildCarriesEveryByteValue) {
  const std::string line =
      "class=qzSrvDLCoreModResp, vec_dat=\""
      "\\\\00\\\\01\\\\02\\\\03\\\\04\\\\05\\\\06\\\\07\\\\08\t\\n\\\\0B\\\\0C\\r\\\\0E\\\\0F"
      "\\\\10\\\\11\\\\12\\\\13\\\\14\\\\15\\\\16\\\\17\\\\18\\\\19\\\\1A\\\\1B\\\\1C\\\\1D\\\\1E\\"
      "\\1F"
      " !\\\"#$%&\\'()*+,-./"
      "0123456789:;<=>?"
      "@ABCDEFGHIJKLMNO"
      "PQRSTUVWXYZ[\\\\\\\\]^_"
      "`abcdefghijklmno"
      "pqrstuvwxyz{|}~\\\\7F"
      "\\\\80\\\\81\\\\82\\\\83\\\\84\\\\85\\\\86\\\\87\\\\88\\\\89\\\\8A\\\\8B\\\\8C\\\\8D\\\\8E\\"
      "\\8F"
      "\\\\90\\\\91\\\\92\\\\93\\\\94\\\\95\\\\96\\\\97\\\\98\\\\99\\\\9A\\\\9B\\\\9C\\\\9D\\\\9E\\"
      "\\9F"
      "\\\\A0\\\\A1\\\\A2\\\\A3\\\\A4\\\\A5\\\\A6\\\\A7\\\\A8\\\\A9\\\\AA\\\\AB\\\\AC\\\\AD\\\\AE\\"
      "\\AF"
      "\\\\B0\\\\B1\\\\B2\\\\B3\\\\B4\\\\B5\\\\B6\\\\B7\\\\B8\\\\B9\\\\BA\\\\BB\\\\BC\\\\BD\\\\BE\\"
      "\\BF"
      "\\\\C0\\\\C1\\\\C2\\\\C3\\\\C4\\\\C5\\\\C6\\\\C7\\\\C8\\\\C9\\\\CA\\\\CB\\\\CC\\\\CD\\\\CE\\"
      "\\CF"
      "\\\\D0\\\\D1\\\\D2\\\\D3\\\\D4\\\\D5\\\\D6\\\\D7\\\\D8\\\\D9\\\\DA\\\\DB\\\\DC\\\\DD\\\\DE\\"
      "\\DF"
      "\\\\E0\\\\E1\\\\E2\\\\E3\\\\E4\\\\E5\\\\E6\\\\E7\\\\E8\\\\E9\\\\EA\\\\EB\\\\EC\\\\ED\\\\EE\\"
      "\\EF"
      "\\\\F0\\\\F1\\\\F2\\\\F3\\\\F4\\\\F5\\\\F6\\\\F7\\\\F8\\\\F9\\\\FA\\\\FB\\\\FC\\\\FD\\\\FE\\"
      "\\FF"
      "\", " +
      kFreshErr;
  qzSrvDLCoreModResp want;
  // All 256 values in order; the cast keeps each value's bit pattern, so the bytes from 0x80 match
  // the escaped high bytes of the line.
  for (int b = 0; b < 256; ++b) want.vec_dat.push_back(static_cast<char>(b));
  ExpectCanned(line, want);
}

// ---- The server log ----------------------------------------------------------------

TEST(QzServerCanned, LogQueryNamesItsKeywordType) {
  qzSrvReqLog want;
  // t_to is 86400 seconds, one day, after t_from, as the two time texts show.
  want.t_from = 1700000000;
  want.t_to = 1700086400;
  // kvl writes this combined type as a plain number, so the expected text is built from the same
  // OR, not written by hand.
  want.type = LOG_WARNING | LOG_ERR;
  want.keyword = "disk \"C\"";
  want.kw_type = KW_REGEXP;
  // vec_owner is a vector of int: kvl leaves it out.
  ExpectCanned(
      "class=qzSrvReqLog, t_from=\"2023-11-14 22:13:20\", t_to=\"2023-11-15 22:13:20\", "
      "type=" +
          std::to_string(LOG_WARNING | LOG_ERR) + ", keyword=\"disk \\\"C\\\"\", kw_type=KW_REGEXP",
      want);
}

TEST(QzServerCanned, LogLineOfEveryTypeNamesEachWithTheAllBitsItemLast) {
  // The XML form spells type as flag names joined by " | ", with LOG_FULL last after the single
  // bits.
  const std::string body =
      kDecl +
      "<qzSrvReqLogResp total_in_all = \"7\">\r\n"
      "\t<vec_log t_log = \"2023-11-14 22:13:20\" owner = \"LOG_OWNER_QZDLL\" type = \"LOG_SYS | "
      "LOG_CMD | LOG_DEPOSIT | LOG_CONSUME | LOG_WARNING | LOG_ERR | LOG_FULL\" ip = \"16777343\" "
      "text = \"all\" />\r\n"
      "\t<err code = \"0\" b_stop_srv_con = \"false\" type = \"QZET_CODE\" code_txt = \"\" "
      "description = \"\" />\r\n"
      "</qzSrvReqLogResp>\r\n";
  const MdRecord got = FromXml(md::class_of<qzSrvReqLogResp>(), body);
  ASSERT_TRUE(got);
  const qzSrvReqLogResp &answer = As<qzSrvReqLogResp>(got);
  EXPECT_EQ(answer.total_in_all, 7);
  ASSERT_EQ(answer.vec_log.size(), 1u);
  // With every name ORed together, the value read as an int is -1, all bits set.
  EXPECT_EQ(static_cast<int>(answer.vec_log[0].type), -1);
  EXPECT_EQ(answer.vec_log[0].owner, LOG_OWNER_QZDLL);
  EXPECT_EQ(answer.vec_log[0].ip, 16777343u);
  EXPECT_EQ(answer.vec_log[0].text, "all");
  // Writing back must match the body byte for byte: the same names in the same order, LOG_FULL
  // last, and the same tab and CR LF layout.
  EXPECT_EQ(XmlText(md::class_of<qzSrvReqLogResp>(), got.get(), true), body);
}

// ---- The server's configuration file -------------------------------------------------

class QzServerConfig : public testsupport::TempDirTest {};

// The file is written under a relative name, so it lands in the process's current directory and
// LoadFile finds it there by the same name.
TEST_F(QzServerConfig, RootFileLoadsWithItsFoldersAndDatabase) {
  // The password is a placeholder: no file of the project holds a real one.
  std::ofstream("qz_srv.xml", std::ios::binary)
      << kDecl +
             "<QZSrvRoot b_show = \"true\" b_enable_dl_chk = \"false\" "
             "t_work_from = \"2023-11-14 22:13:20\" kvl_srv_addr = \"127.0.0.1:7001\" "
             "max_db_in_sub_dir = \"200\" sec_sleep_loop = \"5\">\r\n"
             "\t<vec_mk_dir>/srv/tvx/core</vec_mk_dir>\r\n"
             "\t<vec_mk_dir>/srv/tvx/log</vec_mk_dir>\r\n"
             "\t<db_mysql server = \"db.example.invalid\" port = \"3306\" db_name = \"qz\" "
             "charset = \"utf8\" login = \"qz_reader\" password = \"placeholder\" "
             "max_conn = \"16\" />\r\n"
             "</QZSrvRoot>\r\n";
  // The config gets the prototype as a raw pointer; prototype is declared first, so it is
  // destroyed after config and outlives every use.
  const std::unique_ptr<IEasyXML> prototype = NewXml();
  ASSERT_TRUE(prototype);
  CEasyConfig<QZSrvRoot> config("QZSrvRoot", prototype.get(), Root());
  ASSERT_TRUE(config.LoadFile("qz_srv.xml"));
  const QZSrvRoot &root = config.GetRecord();
  EXPECT_TRUE(root.b_show);
  EXPECT_FALSE(root.b_enable_dl_chk);
  EXPECT_EQ(root.t_work_from, 1700000000);
  EXPECT_EQ(root.kvl_srv_addr, "127.0.0.1:7001");
  EXPECT_EQ(root.max_db_in_sub_dir, 200);
  EXPECT_EQ(root.sec_sleep_loop, 5);
  EXPECT_EQ(root.vec_mk_dir, (std::vector<std::string>{"/srv/tvx/core", "/srv/tvx/log"}));
  // The database settings are attributes of one child element; its text fields compare as C
  // strings.
  EXPECT_STREQ(root.db_mysql.server, "db.example.invalid");
  EXPECT_EQ(root.db_mysql.port, 3306);
  EXPECT_STREQ(root.db_mysql.db_name, "qz");
  EXPECT_STREQ(root.db_mysql.charset, "utf8");
  EXPECT_STREQ(root.db_mysql.login, "qz_reader");
  EXPECT_STREQ(root.db_mysql.password, "placeholder");
  EXPECT_EQ(root.db_mysql.max_conn, 16);
}

// The copy owns its texts, folders and database settings: changing it leaves
// the source as it was.
TEST(QzServerRecords, RootCopyIsDeep) {
  const md::md_class &cls = md::class_of<QZSrvRoot>();
  QZSrvRoot source;
  // Fill sets the record's fields and returns a list of problems; the test goes on only if that
  // list is empty.
  ASSERT_EQ(testsupport::MdRoundTrip(AllPackages()).Fill(cls, &source, 3),
            std::vector<std::string>{});
  // Set after Fill so that index 0 exists for the change below, whatever Fill put in the vector.
  source.vec_mk_dir = {"/a", "/b"};
  // A second copy taken now, so source can be checked against its starting state after copy is
  // changed.
  QZSrvRoot before;
  ASSERT_TRUE(cls.copy_record(&before, &source));
  QZSrvRoot copy;
  ASSERT_TRUE(cls.copy_record(&copy, &source));
  // Equal before any change, so the later difference can come only from the edits.
  EXPECT_TRUE(Same(copy, source));
  // The edits reach each owned part: a vector element, the vector's length, a string, the nested
  // record's text buffer and a plain number.
  copy.vec_mk_dir[0] = "/changed";
  copy.vec_mk_dir.push_back("/c");
  copy.dir_core_mod += "/more";
  SetText(copy.db_mysql.server, "other");
  copy.db_mysql.port = 1;
  // If copy_record shared vector or string storage with source, these edits would show in source
  // and this check would fail.
  EXPECT_TRUE(Same(source, before));
  EXPECT_FALSE(Same(copy, source));
}

}  // namespace
}  // namespace qz_srv_records_test
