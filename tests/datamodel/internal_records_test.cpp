// The records the service library, the updater and the internal database
// exchange: their layout where the files and the lines depend on it, and the
// values the text forms could lose, cut or write as numbers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec_test_support.h"
#include "common/md_text.h"
#include "md_packages/qz_internal_msg.h"
#include "md_packages/qz_service_dll.h"
#include "md_packages/qz_updater.h"
#include "temp_dir.h"

namespace internal_records_test {
namespace {

using testsupport::MdRecord;

// Records that came back from a text form, as their type.
template <class R>
const R *Back(const MdRecord &record) {
  // The cast is unchecked: the caller must pass a record that holds an R, because the pointer is
  // only reinterpreted at the requested type.
  return static_cast<const R *>(record.get());
}

// ---- Layout -------------------------------------------------------------------

struct PackageLayout {
  // Called in the test to get the package descriptor, so each row pairs a package with its
  // expected class list.
  const md::md_package &(*package)();
  // Expected class names in declaration order; the vector comparison below also fails on an extra
  // or missing class.
  std::vector<std::string> classes;
};

TEST(InternalRecords, PackagesDeclareTheirTypesInOrder) {
  const PackageLayout layouts[] = {
      {qz_internal_msg::package, {"QZUpdateStart", "QZHostProgram", "tb_host_program"}},
      {qz_service_dll::package,
       {"FldDef", "TableDef", "tb_qz_db_info", "tb_table_struct", "tb_system", "tb_kvl_cmd",
        "tb_log", "tb_biz_act", "tb_module_bin", "tb_module_frag"}},
      {qz_updater::package,
       {"QZTovixConfig", "UpdaterExeInfo", "TovixDllInfo", "QZIpcMsg", "QZVerionFeature",
        "QZHostModMD5", "QZHostModMD5_s"}},
  };
  for (const PackageLayout &layout : layouts) {
    const md::md_package &package = layout.package();
    SCOPED_TRACE(package.name);
    std::vector<std::string> names;
    // Names are read in the package's own order, so a reordered declaration shows up as a
    // mismatch.
    for (uint32_t i = 0; i < package.class_count; ++i) names.push_back(package.classes[i].name);
    EXPECT_EQ(names, layout.classes);
  }
}

// The first field of a table record is the key the database manager reads and
// deletes by; its width is what files already hold.
TEST(InternalRecords, TableRecordsLeadWithTheirKey) {
  // The expected first field: its name, its type code and its element count (1 for a scalar, the
  // array width for a char key).
  struct Case {
    const md::md_class &cls;
    const char *key;
    md::field_type type;
    uint32_t count;
  };
  // Most tables are keyed by a LONG id, but tb_table_struct is keyed by a 64-char name and
  // tb_module_bin by a 48-char md5 text.
  const Case cases[] = {
      {md::class_of<tb_host_program>(), "id", md::TYPE_LONG, 1},
      {md::class_of<tb_qz_db_info>(), "id", md::TYPE_LONG, 1},
      {md::class_of<tb_table_struct>(), "tb_name", md::TYPE_CHAR, 64},
      {md::class_of<tb_system>(), "id", md::TYPE_LONG, 1},
      {md::class_of<tb_kvl_cmd>(), "id", md::TYPE_LONG, 1},
      {md::class_of<tb_log>(), "id", md::TYPE_LONG, 1},
      {md::class_of<tb_biz_act>(), "id", md::TYPE_LONG, 1},
      {md::class_of<tb_module_bin>(), "md5", md::TYPE_CHAR, 48},
      {md::class_of<tb_module_frag>(), "id", md::TYPE_LONG, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cls.name);
    // Guards the fields[0] reads below, so an empty class fails here instead of reading past the
    // table.
    ASSERT_GT(c.cls.field_count, 0u);
    EXPECT_STREQ(c.cls.fields[0].name, c.key);
    EXPECT_EQ(c.cls.fields[0].type, c.type);
    EXPECT_EQ(c.cls.fields[0].count, c.count);
  }
}

// Items are written by name, so a name or value typed wrong changes the
// stored rows and the lines; the misspelt item is the one the peers know.
TEST(InternalRecords, EnumerationItemsKeepTheirNamesAndValues) {
  struct Case {
    const md::md_field &field;
    int32_t value;
    const char *name;
  };
  // Two rows for the same field check two different items of one enumeration; 65 is written as a
  // number so the stored value itself is pinned, not just the constant's name.
  const Case cases[] = {
      {FieldOf(md::class_of<QZUpdateStart>(), "mode"), UDP_MODE_UPDATE, "UDP_MODE_UPDATE"},
      {FieldOf(md::class_of<QZUpdateStart>(), "mode"), 65, "UDP_MODE_POST_MSG"},
      {FieldOf(md::class_of<tb_host_program>(), "status"), 2, "ST_PRG_PROCESSED"},
      {FieldOf(md::class_of<tb_kvl_cmd>(), "status"), 1, "ST_KVL_PENDING_SEND"},
      {FieldOf(md::class_of<tb_kvl_cmd>(), "status"), 2, "ST_KVL_DELETED"},
      {FieldOf(md::class_of<tb_log>(), "type"), 2, "LOG_DEBUG"},
      {FieldOf(md::class_of<tb_log>(), "type"), 3, "LOG_ASSERT"},
      {FieldOf(md::class_of<QZIpcMsg>(), "msg"), 7, "IPC_MSG_UDPE_LOG"},
      {FieldOf(md::class_of<QZIpcMsg>(), "msg"), 10, "IPC_MSG_STOP"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The descriptor must carry its enum table, and the table must be plain rather than a bit set,
    // so one value maps to exactly one item name.
    ASSERT_NE(c.field.enum_desc, nullptr);
    EXPECT_EQ(c.field.enum_desc->flags, uint32_t(md::ENUM_PLAIN));
    std::string name;
    // Checks value to name and, on the next line, name to value; string_to_enum takes a begin and
    // end pointer, here spanning the whole name.
    md::enum_to_string(&c.field, c.value, &name);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(md::string_to_enum(&c.field, c.name, c.name + std::strlen(c.name)), c.value);
  }
}

// ---- Text forms -----------------------------------------------------------------

TEST(InternalRecords, EnumerationsAreWrittenByItemName) {
  QZUpdateStart start;
  start.mode = UDP_MODE_POST_MSG;
  const std::string start_line = KvlText(md::class_of<QZUpdateStart>(), &start);
  EXPECT_NE(start_line.find("mode=UDP_MODE_POST_MSG"), std::string::npos) << start_line;
  // The number must not appear at all, so a writer that emits the value instead of, or beside, the
  // item name is caught.
  EXPECT_EQ(start_line.find("65"), std::string::npos) << start_line;

  QZIpcMsg msg;
  msg.id = 9;
  msg.msg = IPC_MSG_UDPE_LOG;
  msg.param = "a b";
  const std::string msg_line = KvlText(md::class_of<QZIpcMsg>(), &msg);
  // The whole line is fixed: the class name first, then id, msg and param, with the text that
  // holds a space written in double quotes.
  EXPECT_EQ(msg_line, "class=QZIpcMsg, id=9, msg=IPC_MSG_UDPE_LOG, param=\"a b\"");
  // Both XML layouts, elements and attributes, must carry the item name.
  for (bool attribute_form : {false, true}) {
    const std::string xml = XmlText(md::class_of<QZIpcMsg>(), &msg, attribute_form);
    EXPECT_NE(xml.find("IPC_MSG_UDPE_LOG"), std::string::npos) << xml;
  }

  // A line written by hand, as a peer sends it, reads back to the items.
  MdRecord back =
      FromKvl(md::class_of<QZUpdateStart>(), "class=QZUpdateStart, login=u, mode=UDP_MODE_UPDATE");
  ASSERT_TRUE(back);
  EXPECT_EQ(Back<QZUpdateStart>(back)->mode, UDP_MODE_UPDATE);
}

TEST(InternalRecords, HostProgramComesBackWholeThroughKvl) {
  // Holds both quote kinds, a comma, an equals sign, a semicolon, non-ASCII UTF-8 bytes and a
  // backslash, the characters a key-value line could mistake for its own syntax.
  const char *odd = "a \"quoted\" 'text', with = and ; and \xE4\xB8\xAD\xE6\x96\x87 \\ end";
  QZHostProgram host;
  // Char-array fields are filled through SetText; std::string fields such as
  // path_abs_cur_tovix_dll are assigned directly.
  SetText(host.login, "user name");
  SetText(host.project, odd);
  SetText(host.version, "1.2.3 beta");
  SetText(host.iden_prog, "prog\xC3\xA9");
  host.tovix_ver_num = -7;
  SetText(host.work_dir, "/home/user/work dir");
  SetText(host.path_host_bin, "/opt/host/bin/host program");
  SetText(host.dir_host_bin, "/opt/host/bin");
  host.path_abs_cur_tovix_dll = "/opt/host/lib/libtovix.so";
  host.path_rlt_new_tovix_dll = "./tvx\\new\\libtovix.so";
  // 4000000000 is above INT32_MAX, so a codec that reads or writes this field as a signed 32-bit
  // number changes it.
  host.host_process_id = 4000000000u;
  SetText(host.host_process_name, "host \"app\"");
  host.sleep_sec_conn = 30;
  host.max_block_sec = 600;
  SetText(host.md5_last_tovix_md5, "0123456789abcdef0123456789abcdef");
  host.ipc_timeout_sec = 15;
  SetText(host.srv_kvl_address, "127.0.0.1:9000");
  host.url_download_frag = "http://host/frag?id=1&x='2'";
  host.b_allow_udp_tovix_dll = true;
  host.hist_md5_tovix_dll = odd;
  host.hist_md5_update_exe = "md5 a, md5 b";
  host.url_file_tovix_dll = "http://host/files/libtovix.so";
  // All 22 fields are set above, so a field added to the class fails this check until the setup
  // covers it too.
  ASSERT_EQ(md::class_of<QZHostProgram>().field_count, 22u);

  const MdRecord back = ThroughKvl(md::class_of<QZHostProgram>(), &host);
  ASSERT_TRUE(back);
  const QZHostProgram &got = *Back<QZHostProgram>(back);
  // When the records differ, the message lists each differing field as reported by a round-trip
  // Compare over all packages.
  EXPECT_TRUE(Same(host, got)) << ::testing::PrintToString(
      testsupport::MdRoundTrip(AllPackages()).Compare(md::class_of<QZHostProgram>(), &host, &got));
  EXPECT_STREQ(got.project, odd);
  EXPECT_EQ(got.hist_md5_tovix_dll, odd);
  EXPECT_EQ(got.host_process_id, 4000000000u);
}

TEST(InternalRecords, OverLongLoginKeepsWidthLessOne) {
  // 40 characters overflow the login field; the expected result keeps 31 of them, the width less
  // one byte for the terminator.
  const std::string login(40, 'L');
  const std::string kept(31, 'L');
  for (const char *cls_name : {"QZUpdateStart", "QZHostProgram"}) {
    SCOPED_TRACE(cls_name);
    // The class is looked up by name across every package, so one loop covers both record types.
    const md::md_class *cls = testsupport::FindMdClass(AllPackages(), cls_name);
    ASSERT_NE(cls, nullptr);
    const MdRecord back =
        FromKvl(*cls, std::string("class=") + cls_name + ", login=" + login + ", project=p");
    ASSERT_TRUE(back);
    // Reads a field as a NUL-terminated char array at its descriptor offset inside the raw record.
    auto text_of = [&](const char *field) {
      return std::string(static_cast<const char *>(back.get()) + FieldOf(*cls, field).offset);
    };
    EXPECT_EQ(text_of("login"), kept);
    // The cut text does not run into the next field.
    EXPECT_EQ(text_of("project"), "p");
  }
}

class InternalRecordFiles : public testsupport::TempDirTest {};

TEST_F(InternalRecordFiles, HostModuleListSurvivesTheAttributeForm) {
  QZHostModMD5_s list;
  for (const char *module : {"bin/host", "lib/lib tovix.so", "data/\xE4\xB8\xAD.dat"}) {
    QZHostModMD5 item;
    SetText(item.module, module);
    // Each md5 text starts with the module's first four characters, so the three items differ and
    // a swapped order would be caught.
    SetText(item.md5, (std::string(module).substr(0, 4) + "0123456789abcdef").c_str());
    list.vec_md5.push_back(item);
  }
  const std::unique_ptr<IEasyXML> writer = NewXml();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->SaveFile("mods.xml", &md::class_of<QZHostModMD5_s>(), &list, true, true));
  // The attribute form: the items' values are attributes, not elements.
  const std::string text = testsupport::ReadFile("mods.xml");
  // The exact text, spacing included, shows module as an attribute of the vec_md5 element.
  EXPECT_NE(text.find("<vec_md5 module = \"bin/host\""), std::string::npos) << text;

  const std::unique_ptr<IEasyXML> reader = NewXml();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->LoadFile("mods.xml"));
  // TakeResult fills in the class and the record that were read.
  EasyXMLResult result{};
  ASSERT_TRUE(reader->TakeResult(&result));
  ASSERT_EQ(result.md_class, &md::class_of<QZHostModMD5_s>());
  // The MdRecord takes ownership of the record read from the file and releases it through that
  // class's deleter.
  const MdRecord back(result.record, {result.md_class});
  const QZHostModMD5_s &got = *Back<QZHostModMD5_s>(back);
  // Asserted first, so the index [1] below stays in range.
  ASSERT_EQ(got.vec_md5.size(), 3u);
  EXPECT_STREQ(got.vec_md5[1].module, "lib/lib tovix.so");
  EXPECT_TRUE(Same(list, got));
}

// The version notice holds module records of the protocol package: they are
// written and read through the registry, not lost as an unknown type.
TEST(InternalRecords, VersionNoticeCarriesProtocolModules) {
  QZVerionFeature notice;
  SetText(notice.project, "proj");
  // One module value is reused: push_back stores a copy, so renaming it afterwards changes only
  // the vec_mod_update entry.
  rscModule module;
  SetText(module.module, "lib/libtovix.so");
  // The backslash in the path must survive both XML forms unchanged.
  module.path_in_target = "lib\\libtovix.so";
  module.file_size = 300000;
  notice.vec_mod_new.push_back(module);
  SetText(module.module, "bin/host");
  notice.vec_mod_update.push_back(module);
  for (bool attribute_form : {false, true}) {
    SCOPED_TRACE(attribute_form ? "attributes" : "elements");
    // Both layouts must bring back the nested protocol records with their text and size fields
    // intact.
    const MdRecord back = ThroughXml(md::class_of<QZVerionFeature>(), &notice, attribute_form);
    ASSERT_TRUE(back);
    const QZVerionFeature &got = *Back<QZVerionFeature>(back);
    ASSERT_EQ(got.vec_mod_new.size(), 1u);
    ASSERT_EQ(got.vec_mod_update.size(), 1u);
    EXPECT_STREQ(got.vec_mod_update[0].module, "bin/host");
    EXPECT_EQ(got.vec_mod_new[0].path_in_target, "lib\\libtovix.so");
    EXPECT_EQ(got.vec_mod_new[0].file_size, 300000);
  }
}

}  // namespace
}  // namespace internal_records_test
