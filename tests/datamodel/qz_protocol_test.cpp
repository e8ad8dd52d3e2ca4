// The protocol records of the error block, the nested parts, the connection and
// keep-alive messages and the client reports: where the text forms could lose
// or change a value, and wire lines written by hand that both the clients and
// the stand-in server must agree on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec_test_support.h"
#include "common/md_text.h"
#include "md_packages/qz_protocol.h"

namespace qz_protocol_test {
namespace {

using testsupport::MdRecord;

// Tests protocol records by writing them in three text forms (kvl, XML with one element per field,
// XML with one attribute per field) and reading them back, so each check can run once per form.
// Form chooses the form; Write and Read route to the codec helpers of the test support, and
// Through chains them with the class descriptor of the record's type. Tests compare the returned
// MdRecord, after checking it is non-empty, with the original through As and Same. Canned lines go
// the other way: ExpectCanned decodes a hand-written line, compares it with a built record and
// encodes it back.
enum class Form { kKvl, kXmlElements, kXmlAttributes };
// All three forms, for values that every form must carry.
constexpr Form kForms[] = {Form::kKvl, Form::kXmlElements, Form::kXmlAttributes};
// Only the XML forms, for records holding vectors of records, which kvl does not carry.
constexpr Form kXmlForms[] = {Form::kXmlElements, Form::kXmlAttributes};

// Label for SCOPED_TRACE so a failure names its form; any value outside the three enumerators gets
// the empty text after the switch.
const char *NameOf(Form form) {
  switch (form) {
    case Form::kKvl:
      return "kvl";
    case Form::kXmlElements:
      return "XML elements";
    case Form::kXmlAttributes:
      return "XML attributes";
  }
  return "";
}

// Both XML forms go to the same FromXml, which takes no layout flag, so it must accept elements
// and attributes alike.
MdRecord Read(Form form, const md::md_class &cls, const std::string &text) {
  return form == Form::kKvl ? FromKvl(cls, text) : FromXml(cls, text);
}

// The third argument of XmlText is true only for kXmlAttributes, which selects the attribute
// layout.
std::string Write(Form form, const md::md_class &cls, const void *record) {
  return form == Form::kKvl ? KvlText(cls, record)
                            : XmlText(cls, record, form == Form::kXmlAttributes);
}

// Write and Read use the same descriptor, that of R, so a failed read shows as an empty MdRecord
// rather than a wrong type.
template <class R>
MdRecord Through(Form form, const R &record) {
  const md::md_class &cls = md::class_of<R>();
  return Read(form, cls, Write(form, cls, &record));
}

// Searches every package of the build by class name; on a miss it adds a non-fatal failure and
// returns a default-constructed placeholder so the caller's own asserts stop the test.
const md::md_class &ClassNamed(const char *name) {
  const md::md_class *cls = testsupport::FindMdClass(AllPackages(), name);
  EXPECT_NE(cls, nullptr) << name;
  static const md::md_class none{};
  return cls ? *cls : none;
}

// ---- The error block, nested parts and enumerations ---------------------------

TEST(QzProtocolErrorBlock, FreshBlockWritesItsDefaults) {
  // One expected text per form, compared character for character.
  struct Case {
    Form form;
    std::string text;
  };
  // kvl writes empty strings as "" and the enumeration by item name; both XML forms start with
  // kXmlDeclaration, end lines with CRLF, and the attribute form puts spaces around each '='.
  const Case cases[] = {
      {Form::kKvl,
       "class=qzErr, code=0, b_stop_srv_con=false, type=QZET_CODE, code_txt=\"\", "
       "description=\"\""},
      {Form::kXmlAttributes, std::string(kXmlDeclaration) +
                                 "<qzErr code = \"0\" b_stop_srv_con = \"false\" type = "
                                 "\"QZET_CODE\" code_txt = \"\" description = \"\" />\r\n"},
      {Form::kXmlElements, std::string(kXmlDeclaration) +
                               "<qzErr>\r\n"
                               "\t<code>0</code>\r\n"
                               "\t<b_stop_srv_con>false</b_stop_srv_con>\r\n"
                               "\t<type>QZET_CODE</type>\r\n"
                               "\t<code_txt></code_txt>\r\n"
                               "\t<description></description>\r\n"
                               "</qzErr>\r\n"},
  };
  const md::md_class &cls = md::class_of<qzErr>();
  // A record from the type's own constructor and one from the descriptor's factory must write
  // identical text, so the two sets of defaults cannot drift apart.
  const qzErr declared;
  const MdRecord made = testsupport::NewMdRecord(cls);
  ASSERT_TRUE(made);
  for (const Case &c : cases) {
    SCOPED_TRACE(NameOf(c.form));
    EXPECT_EQ(Write(c.form, cls, &declared), c.text);
    EXPECT_EQ(Write(c.form, cls, made.get()), c.text);
  }
}

// Pins the flags of every enumeration in the package: exactly three are bit sets, the rest plain.
TEST(QzProtocolEnums, ThreeAreBitSetsWithTheAllBitsItemLast) {
  struct Row {
    const char *name;
    const md::md_enum &desc;
    uint32_t flags;
  };
  const Row rows[] = {
      {"ErrType", md::enum_of<ErrType>(), md::ENUM_PLAIN},
      {"IntroduceResult", md::enum_of<IntroduceResult>(), md::ENUM_PLAIN},
      {"NextPing", md::enum_of<NextPing>(), md::ENUM_PLAIN},
      {"LogOwner", md::enum_of<LogOwner>(), md::ENUM_PLAIN},
      {"LogTypeFlags", md::enum_of<LogTypeFlags>(), md::ENUM_BIT_SET},
      {"KeywordType", md::enum_of<KeywordType>(), md::ENUM_PLAIN},
      {"UploadMode", md::enum_of<UploadMode>(), md::ENUM_PLAIN},
      {"CoreBinMode", md::enum_of<CoreBinMode>(), md::ENUM_PLAIN},
      {"AllowUpdateFlags", md::enum_of<AllowUpdateFlags>(), md::ENUM_BIT_SET},
      {"Behavior", md::enum_of<Behavior>(), md::ENUM_PLAIN},
      {"ResourceMask", md::enum_of<ResourceMask>(), md::ENUM_BIT_SET},
      {"TerminateType", md::enum_of<TerminateType>(), md::ENUM_PLAIN},
      {"BackupType", md::enum_of<BackupType>(), md::ENUM_PLAIN},
      {"DownloadMode", md::enum_of<DownloadMode>(), md::ENUM_PLAIN},
      {"ModType", md::enum_of<ModType>(), md::ENUM_PLAIN},
      {"FragRet", md::enum_of<FragRet>(), md::ENUM_PLAIN},
  };
  for (const Row &row : rows) EXPECT_EQ(row.desc.flags, row.flags) << row.name;

  // For LogTypeFlags the by_value table puts LOG_SYS first and the all-bits item LOG_FULL, value
  // -1, last among its seven items.
  const md::md_enum &log_type = md::enum_of<LogTypeFlags>();
  ASSERT_EQ(log_type.count, 7u);
  EXPECT_STREQ(log_type.by_value[log_type.count - 1].name, "LOG_FULL");
  EXPECT_EQ(log_type.by_value[log_type.count - 1].value, -1);
  EXPECT_EQ(log_type.by_value[0].value, LOG_SYS);
}

// An item of several bits names a value only when all its bits are set, so a
// partial set neither gains the all-bits name nor reads back as every bit.
TEST(QzProtocolLogTypeFlags, ZeroAllBitsAndPartialSetsSurviveEveryForm) {
  struct Case {
    int32_t value;
    const char *kvl_entry;
  };
  // Zero has no item and is written as a bare number; -1 has every bit set, so each single-bit
  // item and LOG_FULL are named; LOG_CMD | LOG_ERR names only those two. Each entry includes the
  // commas on both sides so it matches a whole kvl entry.
  const Case cases[] = {
      {0, ", type=0,"},
      {-1,
       ", type=\"LOG_SYS | LOG_CMD | LOG_DEPOSIT | LOG_CONSUME | LOG_WARNING | LOG_ERR | "
       "LOG_FULL\","},
      {LOG_CMD | LOG_ERR, ", type=\"LOG_CMD | LOG_ERR\","},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // Other fields are set so the record is not all defaults and Same has something to compare.
    LogRec rec;
    rec.t_log = 1700000000;
    rec.owner = LOG_OWNER_QZDLL;
    rec.type = static_cast<LogTypeFlags>(c.value);
    rec.text = "disk full";
    EXPECT_NE(KvlText(md::class_of<LogRec>(), &rec).find(c.kvl_entry), std::string::npos);
    for (Form form : kForms) {
      SCOPED_TRACE(NameOf(form));
      const MdRecord back = Through(form, rec);
      ASSERT_TRUE(back);
      // type is compared with the plain int, so a read that expanded a partial set into LOG_FULL
      // would fail here.
      EXPECT_EQ(As<LogRec>(back).type, c.value);
      EXPECT_TRUE(Same(rec, As<LogRec>(back)));
    }
  }
}

// LogRec carries the address unsigned, PrgOnlineAcc signed: the same bits are
// two different wire texts.
TEST(QzProtocolNested, AddressSignednessIsPartOfTheWireText) {
  // As unsigned this is 3232235521; as int32_t the same bits are 3232235521 - 4294967296 =
  // -1062731775, the two texts checked below.
  constexpr uint32_t kAddress = 0xC0A80001;  // 192.168.0.1
  LogRec log;
  log.ip = kAddress;
  PrgOnlineAcc online;
  online.ip = static_cast<int32_t>(kAddress);
  EXPECT_NE(KvlText(md::class_of<LogRec>(), &log).find(", ip=3232235521,"), std::string::npos);
  EXPECT_NE(KvlText(md::class_of<PrgOnlineAcc>(), &online).find(", ip=-1062731775,"),
            std::string::npos);
  // Only kvl is tried; each record must read back its own bit pattern from its own text.
  const MdRecord log_back = Through(Form::kKvl, log);
  const MdRecord online_back = Through(Form::kKvl, online);
  ASSERT_TRUE(log_back && online_back);
  EXPECT_EQ(As<LogRec>(log_back).ip, kAddress);
  EXPECT_EQ(As<PrgOnlineAcc>(online_back).ip, static_cast<int32_t>(kAddress));
}

// kvl carries no vectors of records, so a project's modules travel as XML only.
TEST(QzProtocolNested, ProjectKeepsEveryModuleInOrderThroughXml) {
  infoPrject project;
  project.id = 4021;
  SetText(project.project, "Star Map");
  SetText(project.version, "2.3.1");
  project.binded_file = "bin/star.so";
  // The third name is non-ASCII, so XML must carry UTF-8 text unchanged.
  const char *names[] = {"star", "libstar.so", "星图.dat"};
  for (int i = 0; i < 3; ++i) {
    infoModule module;
    module.id = 700 + i;
    SetText(module.module, names[i]);
    // A 31-character prefix plus one digit makes a 32-character md5 that differs per module.
    SetText(module.md5, ("0123456789ABCDEF0123456789ABCDE" + std::to_string(i)).c_str());
    module.file_size = 1000 * (i + 1);
    module.t_create = 1700000000 + i;
    project.vec_module.push_back(module);
  }
  for (Form form : kXmlForms) {
    SCOPED_TRACE(NameOf(form));
    const MdRecord back = Through(form, project);
    ASSERT_TRUE(back);
    const infoPrject &got = As<infoPrject>(back);
    // Checking ids by index proves the order is kept, not only the count; Same then compares every
    // field.
    ASSERT_EQ(got.vec_module.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(got.vec_module[i].id, 700 + i);
      EXPECT_STREQ(got.vec_module[i].module, names[i]);
    }
    EXPECT_TRUE(Same(project, got));
  }
}

// ---- Char arrays ---------------------------------------------------------------

// A text of a char array's full width, or longer, as a peer may send it: read
// into the record it keeps width - 1 characters and stays terminated.
TEST(QzProtocolCharArrays, OverLongTextKeepsWidthLessOne) {
  // Class and field are looked up by name; width is the declared array length, checked against the
  // descriptor first.
  struct Row {
    const char *cls;
    const char *field;
    size_t width;
  };
  const Row rows[] = {
      {"qzErr", "code_txt", 32},
      {"kvRmtLog", "type", 16},
      {"kvRmtLog", "keyword", 32},
  };
  // 62 characters with nothing to quote or escape, enough for the longest value here, 32 + 9 = 41.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (const Row &row : rows) {
    const md::md_class &cls = ClassNamed(row.cls);
    const md::md_field *field = md::find_fld(&cls, row.field);
    ASSERT_NE(field, nullptr) << row.field;
    ASSERT_EQ(field->count, row.width);
    // A value exactly as wide as the array leaves no room for the terminator; width + 9 tests a
    // value beyond it.
    for (size_t length : {row.width, row.width + 9}) {
      const std::string value = alphabet.substr(0, length);
      const std::string cls_name = row.cls, name = row.field;
      for (Form form : kForms) {
        SCOPED_TRACE(cls_name + "::" + name + " of " + std::to_string(length) + " by " +
                     NameOf(form));
        // The text is built by hand, not by Write, because a record cannot hold an over-long value
        // to write.
        std::string text;
        switch (form) {
          case Form::kKvl:
            text = "class=" + cls_name + ", " + name + "=" + value;
            break;
          case Form::kXmlElements:
            text = kXmlDeclaration + ("<" + cls_name + ">\r\n\t<" + name + ">" + value + "</" +
                                      name + ">\r\n</" + cls_name + ">\r\n");
            break;
          case Form::kXmlAttributes:
            text = kXmlDeclaration + ("<" + cls_name + " " + name + " = \"" + value + "\" />\r\n");
            break;
        }
        const MdRecord back = Read(form, cls, text);
        ASSERT_TRUE(back);
        // Reads the raw bytes at the field's offset; strnlen is bounded by the width so an
        // unterminated array fails the assert instead of being read past its end.
        const char *got = static_cast<const char *>(back.get()) + field->offset;
        ASSERT_LT(strnlen(got, row.width), row.width) << "not terminated";
        // For width 16 the record must hold the first 15 characters, "abcdefghijklmno".
        EXPECT_EQ(std::string(got), value.substr(0, row.width - 1));
      }
    }
  }
}

// ---- Connection and keep-alive -------------------------------------------------

TEST(QzProtocolConnect, TwoUpdateRightsAreWrittenByNameAndReadBack) {
  kvTovixConnectResp answer;
  // Two flags of a bit set must be written as their item names joined by " | ".
  answer.allow_mode = static_cast<AllowUpdateFlags>(ALLOW_UDP_TOVIX_DLL | ALLOW_UDP_UPDATE_EXE);
  EXPECT_NE(KvlText(md::class_of<kvTovixConnectResp>(), &answer)
                .find(", allow_mode=\"ALLOW_UDP_TOVIX_DLL | ALLOW_UDP_UPDATE_EXE\","),
            std::string::npos);
  for (Form form : kForms) {
    SCOPED_TRACE(NameOf(form));
    const MdRecord back = Through(form, answer);
    ASSERT_TRUE(back);
    // The value read back is compared with the number 3, the two flags combined.
    EXPECT_EQ(As<kvTovixConnectResp>(back).allow_mode, 3);
  }
}

// Every char array one short of its width, with the characters that kvl must
// quote or escape.
TEST(QzProtocolConnect, RequestWithFullCharArraysRoundTripsAsKvl) {
  // Holds a space, double quotes, a backslash, a comma, '=', ';', an apostrophe and '&', the
  // characters kvl must quote or escape.
  const std::string pattern = "a \"quoted\" b\\c, d=e; f'g&h";
  kvTovixConnect request;
  request.qz_life_cycle = 9;
  request.core_type = 1;
  request.complile_mode = CORE_BIN_RELEASE;
  request.ver_num = 105;
  request.time_of_client = 1700000000;
  const md::md_class &cls = md::class_of<kvTovixConnect>();
  std::vector<const md::md_field *> arrays;
  for (uint32_t i = 0; i < cls.field_count; ++i) {
    const md::md_field &f = cls.fields[i];
    // Only plain char arrays qualify: no container and at least two bytes, so one character plus
    // the terminator fits.
    if (f.type != md::TYPE_CHAR || f.container != 0 || f.count < 2) continue;
    arrays.push_back(&f);
    char *at = reinterpret_cast<char *>(&request) + f.offset;
    // The pattern is rotated by field index i so no two arrays hold the same text, and each gets
    // count - 1 characters.
    for (uint32_t b = 0; b + 1 < f.count; ++b) at[b] = pattern[(b + i) % pattern.size()];
    at[f.count - 1] = '\0';
  }
  // Seven qualifying arrays are expected; a change to the record's char arrays shows here first.
  ASSERT_EQ(arrays.size(), 7u);

  const MdRecord back = Through(Form::kKvl, request);
  ASSERT_TRUE(back);
  for (const md::md_field *f : arrays) {
    // A length of count - 1 after the read proves that no array lost a character to quoting or
    // escaping.
    EXPECT_EQ(std::strlen(static_cast<const char *>(back.get()) + f->offset), f->count - 1)
        << f->name;
  }
  EXPECT_TRUE(Same(request, As<kvTovixConnect>(back)));
}

// ---- Canned lines ----------------------------------------------------------------
// Written by hand (ExpectCanned): each decodes to the expected record and
// encodes back to itself.

TEST(QzProtocolCanned, ConnectRequest) {
  // Values without separators or spaces stay unquoted, quoted ones hold spaces, the login's
  // non-ASCII bytes are backslash hex escapes, and time_of_client is written as quoted date-time
  // text rather than a number.
  const std::string line =
      R"(class=kvTovixConnect, qz_life_cycle=3, core_type=1, complile_mode=CORE_BIN_RELEASE, )"
      R"(ver_num=105, ver_txt=1.0.5, core_file=libtovix.so, login="\E7\8E\8Bming", )"
      R"(project="Star Map", version=2.3.1, iden_prog=Linux-host7-2024-01-15, )"
      R"(platform="Linux Debian 12", time_of_client="2023-11-14 22:13:20")";
  kvTovixConnect want;
  want.qz_life_cycle = 3;
  want.core_type = 1;
  want.complile_mode = CORE_BIN_RELEASE;
  want.ver_num = 105;
  SetText(want.ver_txt, "1.0.5");
  SetText(want.core_file, "libtovix.so");
  // The escaped bytes of the line must decode to exactly this UTF-8 text.
  SetText(want.login, "王ming");
  SetText(want.project, "Star Map");
  SetText(want.version, "2.3.1");
  SetText(want.iden_prog, "Linux-host7-2024-01-15");
  SetText(want.platform, "Linux Debian 12");
  want.time_of_client = 1700000000;
  ExpectCanned(line, want);
}

// The error block travels as quoted attribute-form XML with its declaration.
TEST(QzProtocolCanned, ConnectAnswerWithErrorBlock) {
  // The nested error block is one quoted kvl value holding attribute-form XML: its inner quotes
  // are backslash-escaped for kvl, while the description's quotes and apostrophe are XML entities
  // inside that.
  const std::string line =
      R"(class=kvTovixConnectResp, sid=6b29fc40-ca47-1067-b31d-00dd010662da, qz_life_cycle=4, )"
      R"(sec_alive=600, server=kvl-east-2, server_ver=3.2.0, t_srv_time="2023-11-14 22:14:20", )"
      R"(allow_mode="ALLOW_UDP_TOVIX_DLL | ALLOW_UDP_UPDATE_EXE", login_id=17, prj_id=4021, )"
      R"(prg_id=900123, ipc_tovix_srv=tovix_ipc_900123, ipc_mem_size=65536, )"
      R"(last_ver_tovix_dll=1.0.6, last_ver_updater_exe=1.0.4, )"
      R"(srv_addr_kvl_updater=10.0.0.5:8000, url_download_frag="http://10.0.0.5/frag?mod=7&idx=0", )"
      R"(url_file_tovix_dll=http://10.0.0.5/bin/libtovix.so, )"
      R"(url_file_update_exe=http://10.0.0.5/bin/QzUpdater, enc_dec_alg="", b_keep_online=true, )"
      R"(ping_period_sec=30, sleep_sec_conn=60, max_block_sec=5, )"
      R"(md5_tovix_dll=0123456789ABCDEF0123456789ABCDEF, )"
      R"(md5_update_exe=FEDCBA9876543210FEDCBA9876543210, hist_md5_tovix_dll="", )"
      R"(hist_md5_update_exe="11111111111111111111111111111111;22222222222222222222222222222222", )"
      R"(path_rlt_update_exe=./tvx/QzUpdater, path_rlt_tovix_dll=./tvx/libtovix.so, )"
      R"(retry_delay_sec=120, retry_assign_time=0, frequency_post_pending=10, ipc_timeout_sec=15, )"
      R"(err="<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<qzErr code = \"1003\" )"
      R"(b_stop_srv_con = \"true\" type = \"QZET_MSGBOX\" code_txt = \"E_QUOTA\" )"
      R"(description = \"Quota &quot;daily&quot; isn&apos;t left\" />\r\n")";
  kvTovixConnectResp want;
  // Set field by field to match the groups of the sid text.
  want.sid = GUID{0x6b29fc40, 0xca47, 0x1067, {0xb3, 0x1d, 0x00, 0xdd, 0x01, 0x06, 0x62, 0xda}};
  want.qz_life_cycle = 4;
  want.sec_alive = 600;
  SetText(want.server, "kvl-east-2");
  SetText(want.server_ver, "3.2.0");
  // Sixty seconds after the client time of the previous test, matching the one-minute difference
  // between the two date texts.
  want.t_srv_time = 1700000060;
  want.allow_mode = static_cast<AllowUpdateFlags>(ALLOW_UDP_TOVIX_DLL | ALLOW_UDP_UPDATE_EXE);
  want.login_id = 17;
  want.prj_id = 4021;
  want.prg_id = 900123;
  SetText(want.ipc_tovix_srv, "tovix_ipc_900123");
  want.ipc_mem_size = 65536;
  SetText(want.last_ver_tovix_dll, "1.0.6");
  SetText(want.last_ver_updater_exe, "1.0.4");
  SetText(want.srv_addr_kvl_updater, "10.0.0.5:8000");
  want.url_download_frag = "http://10.0.0.5/frag?mod=7&idx=0";
  want.url_file_tovix_dll = "http://10.0.0.5/bin/libtovix.so";
  want.url_file_update_exe = "http://10.0.0.5/bin/QzUpdater";
  want.b_keep_online = true;
  want.ping_period_sec = 30;
  want.sleep_sec_conn = 60;
  want.max_block_sec = 5;
  SetText(want.md5_tovix_dll, "0123456789ABCDEF0123456789ABCDEF");
  SetText(want.md5_update_exe, "FEDCBA9876543210FEDCBA9876543210");
  // Fields written as "" or 0 in the line, such as enc_dec_alg and retry_assign_time, are left at
  // their defaults.
  want.hist_md5_update_exe = "11111111111111111111111111111111;22222222222222222222222222222222";
  want.path_rlt_update_exe = "./tvx/QzUpdater";
  want.path_rlt_tovix_dll = "./tvx/libtovix.so";
  want.retry_delay_sec = 120;
  want.frequency_post_pending = 10;
  want.ipc_timeout_sec = 15;
  want.err.code = 1003;
  want.err.b_stop_srv_con = true;
  want.err.type = QZET_MSGBOX;
  SetText(want.err.code_txt, "E_QUOTA");
  // After both layers of escaping the description holds plain quotes and an apostrophe.
  want.err.description = "Quota \"daily\" isn't left";
  ExpectCanned(line, want);
}

// Every answer of these families ends with the error block; the ping answer
// without a request has none.
TEST(QzProtocolAnswers, ErrorBlockIsTheLastField) {
  // The answer classes whose last field must be the error block.
  const char *answers[] = {
      "kvTovixConnectResp", "kvPingResp",         "kvProgBehaviorResp", "kvSuggestResp",
      "kvBugReportResp",    "kvFeaturePointResp", "kvCodePointResp",    "kvDebugPointResp",
      "kvRmtLogResp",       "kvCoreModLogResp",   "kvPostphoneMsgResp",
  };
  for (const char *name : answers) {
    const md::md_class &cls = ClassNamed(name);
    ASSERT_GT(cls.field_count, 0u) << name;
    // field_count was asserted above zero, so the last index is in range even for the placeholder
    // ClassNamed returns.
    const md::md_field &last = cls.fields[cls.field_count - 1];
    EXPECT_STREQ(last.name, "err") << name;
    EXPECT_EQ(last.type, md::TYPE_CLASS) << name;
    EXPECT_STREQ(last.type_name, "qzErr") << name;
  }
  const md::md_class &ping = md::class_of<qzPingResp>();
  // The ping answer must hold no nested record at all, not just lack one at the end.
  for (uint32_t i = 0; i < ping.field_count; ++i) EXPECT_NE(ping.fields[i].type, md::TYPE_CLASS);
  // Pins the field count of the connect answer, so adding or dropping a field fails here as well
  // as in its canned line.
  EXPECT_EQ(md::class_of<kvTovixConnectResp>().field_count, 34u);
}

// ---- Client reports --------------------------------------------------------------

// A batch holds each queued kvl text followed by one zero byte; the block must
// come back byte for byte, zero bytes included.
TEST(QzProtocolReports, PostponedBatchKeepsItsBytesInEveryForm) {
  kvSuggest suggest;
  suggest.prj_id = 4021;
  SetText(suggest.version, "2.3.1");
  suggest.t_create = 1700000000;
  suggest.suggest = "more \"maps\"\nplease 谢谢";
  kvBugReport bug;
  bug.prj_id = 4021;
  bug.bug_rpt = "crash at C:\\maps & co";
  kvRmtLog log;
  SetText(log.type, "warn");
  SetText(log.keyword, "net");
  log.text = "timeout; retry=3";
  // Three different classes, whose texts hold quotes, a line feed, a backslash, '&' and kvl
  // separators.
  const std::string texts[] = {KvlText(md::class_of<kvSuggest>(), &suggest),
                               KvlText(md::class_of<kvBugReport>(), &bug),
                               KvlText(md::class_of<kvRmtLog>(), &log)};

  kvPostphoneMsg batch;
  batch.login_id = 17;
  batch.prj_id = 4021;
  SetText(batch.version, "2.3.1");
  batch.prg_id = 900123;
  // Each queued text is followed by one zero byte; ASSERT_FALSE makes sure no text is empty.
  for (const std::string &text : texts) {
    ASSERT_FALSE(text.empty());
    batch.vec_data.insert(batch.vec_data.end(), text.begin(), text.end());
    batch.vec_data.push_back('\0');
  }
  batch.total_msg = 3;
  // Three zero bytes for three texts shows the texts themselves hold none, so total_msg matches
  // the separators.
  ASSERT_EQ(std::count(batch.vec_data.begin(), batch.vec_data.end(), '\0'), 3);

  // Every form, kvl included, must carry vec_data, a vector of bytes rather than of records, with
  // its zero bytes intact.
  for (Form form : kForms) {
    SCOPED_TRACE(NameOf(form));
    const MdRecord back = Through(form, batch);
    ASSERT_TRUE(back);
    const kvPostphoneMsg &got = As<kvPostphoneMsg>(back);
    EXPECT_EQ(got.vec_data, batch.vec_data);
    EXPECT_EQ(got.total_msg, 3);
    EXPECT_TRUE(Same(batch, got));
  }
}

}  // namespace
}  // namespace qz_protocol_test
