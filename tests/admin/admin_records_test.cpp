// The administration program's records and the server tables as their files
// and peers hold them: the user file in attribute form, the user index
// table's columns, bit sets written as names, doubles that keep their
// fractions. The generic invariants and round trips of every package run in
// the data model's tests.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/easy_sqlite.h"
#include "common/md_text.h"
#include "md_packages/gui_src.h"
#include "md_packages/qz_admin.h"
#include "md_packages/qz_database.h"
#include "package_root.h"
#include "strova/metadata.h"

namespace admin_records_test {
namespace {

// The package root with the program's own two packages too.
std::unique_ptr<IEasyXML> NewXml() {
  // Returns null when the shared package root cannot be had, so each test's ASSERT_TRUE on the
  // result stops the test before any XML work.
  IStrovaRoot *root = testsupport::PackageRoot();
  if (!root) return nullptr;
  IMetaDataManager *metadata = root->GetMetaDataManager();
  // Each of the two packages is registered only if the metadata manager does not know its name
  // yet, so several tests in one process can call NewXml without registering a package twice.
  for (const md::md_package *package : {&qz_admin::package(), &gui_src::package()}) {
    if (!metadata->FindPackage(package->name)) metadata->RegisterPackage(package);
  }
  return testsupport::NewPackageXml();
}

// With attributes true the record is written in attribute form (name = value), otherwise as
// elements. The buffer is copied by its reported length and handed back through FreeText, so the
// caller holds only the std::string. A null buffer gives an empty string.
std::string ToText(IEasyXML &xml, const md::md_class &cls, const void *record, bool attributes) {
  int len = 0;
  char *text = xml.ToText(&cls, record, attributes, &len);
  if (!text) return {};
  std::string out(text, static_cast<size_t>(len));
  xml.FreeText(text);
  return out;
}

// The record the text loads as, when it is of class cls.
template <class R>
bool Load(IEasyXML &xml, const std::string &text, R *out) {
  // A parse failure, or a result whose class is not R's, yields false.
  if (!xml.LoadText(text.data(), static_cast<int>(text.size()))) return false;
  EasyXMLResult result{};
  if (!xml.TakeResult(&result) || result.md_class != &md::class_of<R>()) return false;
  *out = *static_cast<const R *>(result.record);
  // The record was copied into out on the line above, so the loaded one is released here through
  // its own class.
  result.md_class->delete_record(result.record);
  return true;
}

TEST(AdminRecords, TheUserFileInAttributeFormKeepsProjectsAndModules) {
  const std::unique_ptr<IEasyXML> xml = NewXml();
  ASSERT_TRUE(xml);
  QZUser user{};
  user.user_id = 7;
  std::strcpy(user.login, "producer");
  user.t_first_loign = 1700000000;
  user.t_last_login = 1700003600;
  user.login_times = 3;
  user.dir_folder_sel = "/home/producer/build";
  for (const char *name : {"alpha", "beta"}) {
    QZProject project{};
    std::strcpy(project.project, name);
    std::strcpy(project.version, "2.1");
    project.reg_open_to = ".+";
    project.prj_local_dir = std::string("/src/") + name;
    // Two projects of two modules each. The last check reaches the second module of the second
    // project, so both nested vectors must come back in order.
    for (int i = 0; i < 2; ++i) {
      QZModule module{};
      module.id = 100 + i;
      // snprintf bounds the name to the fixed char array. For example, beta with i = 1 gives
      // beta/lib1.so, the name the last check expects.
      snprintf(module.module, sizeof module.module, "%s/lib%d.so", name, i);
      std::strcpy(module.md5, "0123456789ABCDEF0123456789ABCDEF");
      module.file_size = 4096 * (i + 1);
      project.vec_module.push_back(module);
    }
    user.vec_prj.push_back(project);
  }

  const std::string text = ToText(*xml, md::class_of<QZUser>(), &user, true);
  // The file's name for the first login is spelled as the format has it.
  EXPECT_NE(text.find("t_first_loign = "), std::string::npos) << text;
  EXPECT_EQ(text.find("t_first_login"), std::string::npos);
  QZUser back{};
  ASSERT_TRUE(Load(*xml, text, &back)) << text;
  const md::md_class &cls = md::class_of<QZUser>();
  // The records are taken as equal when neither orders before the other under the class's
  // obj_less. The field checks after it then show which part differs.
  EXPECT_TRUE(!md::obj_less(&cls, &user, &back) && !md::obj_less(&cls, &back, &user));
  EXPECT_EQ(back.t_first_loign, user.t_first_loign);
  EXPECT_EQ(back.dir_folder_sel, user.dir_folder_sel);
  ASSERT_EQ(back.vec_prj.size(), 2u);
  EXPECT_STREQ(back.vec_prj[1].vec_module[1].module, "beta/lib1.so");
}

TEST(AdminRecords, TheUserIndexTableNamesItsColumnAsTheTableHasIt) {
  CEasySqlite store(nullptr);
  ASSERT_TRUE(store.Open(":memory:", true, false, true));
  const md::md_class &cls = md::class_of<tb_user_idx>();
  // The login field, found by name in the class, is passed as the table's key field.
  ASSERT_TRUE(store.CreateTable("tb_user_idx", &cls, md::find_fld(&cls, "login")));
  sqlite3_stmt *statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(store.GetDb(), "SELECT name FROM pragma_table_info('tb_user_idx')",
                               -1, &statement, nullptr),
            SQLITE_OK);
  std::string columns;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    columns += reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
    columns += ' ';
  }
  sqlite3_finalize(statement);
  // This column is spelled t_first_login, while the record field used in the user file is
  // t_first_loign. The loop puts one space after each name, hence the trailing space.
  EXPECT_EQ(columns, "login xml_user t_first_login t_last_login ");
  store.Close();
}

TEST(AdminRecords, BitSetsAreWrittenAsNamesAndReadBack) {
  const std::unique_ptr<IEasyXML> xml = NewXml();
  ASSERT_TRUE(xml);
  tb_qz_prg_acc account{};
  // 5 is not a single named value but a set of two bits. In element form (attributes false) it is
  // written as names joined by ' | ', and loading parses those names back to 5.
  account.right = static_cast<PrgAccRight>(5);
  const std::string text = ToText(*xml, md::class_of<tb_qz_prg_acc>(), &account, false);
  EXPECT_NE(text.find("<right>RHT_UDP_TOVIX_DLL | RHT_UPD_HOST_PROGRAM</right>"), std::string::npos)
      << text;
  tb_qz_prg_acc back{};
  ASSERT_TRUE(Load(*xml, text, &back));
  EXPECT_EQ(back.right, 5);

  MenuItem item{};
  // Two flags are ORed and cast to the enum, so a second bit-set type is checked to be written the
  // same way.
  item.ms_type = static_cast<MenuStyle>(MS_GRAY | MS_IMAGE);
  const std::string menu = ToText(*xml, md::class_of<MenuItem>(), &item, false);
  EXPECT_NE(menu.find("<ms_type>MS_GRAY | MS_IMAGE</ms_type>"), std::string::npos) << menu;
}

TEST(AdminRecords, ServerTableDoublesKeepTheirFractions) {
  const std::unique_ptr<IEasyXML> xml = NewXml();
  ASSERT_TRUE(xml);
  // Hand-written element-form text with CRLF line ends and tab indents. 1234.5625 and 0.125 are
  // exact binary fractions, so EXPECT_DOUBLE_EQ shows the fractional part is read, not cut off.
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<tb_qz_prj_common>\r\n"
      "\t<prj_id>12</prj_id>\r\n"
      "\t<project>alpha</project>\r\n"
      "\t<total_online_hour>1234.5625</total_online_hour>\r\n"
      "\t<total_consume>0.125</total_consume>\r\n"
      "</tb_qz_prj_common>\r\n";
  tb_qz_prj_common common{};
  ASSERT_TRUE(Load(*xml, text, &common));
  EXPECT_EQ(common.prj_id, 12);
  EXPECT_DOUBLE_EQ(common.total_online_hour, 1234.5625);
  EXPECT_DOUBLE_EQ(common.total_consume, 0.125);
}

}  // namespace
}  // namespace admin_records_test
