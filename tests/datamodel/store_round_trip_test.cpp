// The server-side records through the object store: a table made from each
// class, a filled record inserted and selected back. The stand-in server
// keeps its state in such tables, so a column the store made wrong or a
// value it wrote in a form it cannot read back would lose what hosts sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codec_test_support.h"
#include "common/easy_sqlite.h"
#include "md_packages/qz_database.h"
#include "temp_dir.h"

namespace store_round_trip_test {
namespace {

using testsupport::MdRecord;

bool IsStoredVector(const md::md_field &f) {
  return f.container != md::CONTAINER_VECTOR || CEasySqlite::IsBlobVector(f.type);
}

// The store makes a table only of a class with a column and no nested record.
bool StoreKeeps(const md::md_class &cls) {
  bool any_column = false;
  for (uint32_t i = 0; i < cls.field_count; ++i) {
    const md::md_field &f = cls.fields[i];
    if (f.container != md::CONTAINER_VECTOR && f.type == md::TYPE_CLASS) return false;
    any_column |= IsStoredVector(f);
  }
  return any_column;
}

// The server's tables, its configuration and the operator's requests.
bool IsServerClass(const md::md_package &package, const md::md_class &cls) {
  const std::string_view name = package.name;
  return name == "qz_database" || name == "qz_srv" ||
         (name == "qz_protocol" && std::string_view(cls.name).starts_with("qzSrv"));
}

class StoreRoundTrip : public testsupport::TempDirTest {
 protected:
  // The record back from a table of its own in a file of this test.
  MdRecord Through(const md::md_class &cls, const void *source) {
    MdRecord none(nullptr, {&cls});
    CEasySqlite store(nullptr);
    if (!store.Open((dir() + "/rows.db").c_str(), true, false, false)) return none;
    const bool made = store.CreateTable(cls.name, &cls, nullptr);
    EXPECT_TRUE(made) << cls.name << ": " << store.GetLastError();
    if (!made || store.Insert(cls.name, &cls, source, 1) != 1) return none;
    int count = 0;
    md::md_object *rows = store.Select(&count, cls.name, &cls, "*");
    MdRecord back(nullptr, {&cls});
    if (count == 1 && rows[0].cls == &cls) {
      back.reset(rows[0].obj);
      rows[0].obj = nullptr;
    }
    md::release_objects(rows, count);
    store.DropTable(cls.name);
    store.Close();
    return back;
  }
};

TEST_F(StoreRoundTrip, EveryServerClassTheStoreKeepsComesBack) {
  ASSERT_NE(Root(), nullptr);
  const testsupport::MdRoundTrip round_trip(AllPackages());
  std::vector<std::string> tried;
  for (const md::md_package *package : AllPackages()) {
    for (uint32_t i = 0; i < package->class_count; ++i) {
      const md::md_class &cls = package->classes[i];
      if (!IsServerClass(*package, cls) || !StoreKeeps(cls)) continue;
      tried.push_back(cls.name);
      EXPECT_EQ(round_trip.Run(
                    cls, [&](const md::md_class &c, const void *s) { return Through(c, s); },
                    IsStoredVector),
                std::vector<std::string>{})
          << cls.name;
    }
  }
  // The families the stand-in keeps its state in are among them.
  for (const char *name : {"tb_qz_prg_acc", "tb_qz_prg_history", "tb_qz_log", "tb_qz_statis"}) {
    EXPECT_NE(std::find(tried.begin(), tried.end(), name), tried.end()) << name;
  }
}

// SQLite has no table without columns: the store says so instead of handing
// on a syntax error, and makes nothing.
TEST_F(StoreRoundTrip, ClassWithoutStoredFieldMakesNoTable) {
  CEasySqlite store(nullptr);
  ASSERT_TRUE(store.Open((dir() + "/rows.db").c_str(), true, false, false));
  const md::md_class *const fieldless[] = {
      &md::class_of<tb_sta_project>(),  &md::class_of<tb_sta_version>(),
      &md::class_of<tb_sta_prg_iden>(), &md::class_of<tb_sta_hour>(),
      &md::class_of<tb_sta_day>(),      &md::class_of<tb_sta_week>(),
      &md::class_of<tb_sta_month>()};
  for (const md::md_class *cls : fieldless) {
    EXPECT_FALSE(StoreKeeps(*cls)) << cls->name;
    EXPECT_FALSE(store.CreateTable(cls->name, cls, nullptr)) << cls->name;
    EXPECT_NE(std::strstr(store.GetLastError(), "no stored field"), nullptr)
        << cls->name << ": " << store.GetLastError();
    EXPECT_FALSE(store.IsTableExist(cls->name)) << cls->name;
  }
  // One column is enough.
  const md::md_class &statis = md::class_of<tb_qz_statis>();
  EXPECT_TRUE(store.CreateTable(statis.name, &statis, &statis.fields[0])) << store.GetLastError();
  EXPECT_TRUE(store.IsTableExist(statis.name));
}

}  // namespace
}  // namespace store_round_trip_test
