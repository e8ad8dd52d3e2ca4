// The host's module list: its path and how a missing or bad file reads.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/text_cut.h"
#include "temp_dir.h"
#include "updater/version_check.h"
#include "vercheck_support.h"

namespace host_modules_test {
namespace {

using vercheck_test::Root;

// Binary mode writes the text byte for byte, and the temporary stream closes when the statement
// ends, so the file is complete before the load reads it.
void WriteText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The record is zero-initialised first, so whatever CopyCut leaves unset stays zero.
QZHostModMD5 Entry(const char *module, const char *md5) {
  QZHostModMD5 entry{};
  CopyCut(entry.module, module);
  CopyCut(entry.md5, md5);
  return entry;
}

// The file name is joined with one separator, whether or not the folder ends in a slash.
TEST(HostModulesPath, IsTheListFileInTheHostFolder) {
  EXPECT_EQ(updater::HostModulesPath("/srv/host/bin"), "/srv/host/bin/host_modules.md5");
  EXPECT_EQ(updater::HostModulesPath("/srv/host/bin/"), "/srv/host/bin/host_modules.md5");
}

class LoadHostModulesTest : public testsupport::TempDirTest {};

TEST_F(LoadHostModulesTest, OnlyAGoodListGivesEntries) {
  QZHostModMD5_s good{};
  good.vec_md5 = {Entry("bin/a.so", "0123456789ABCDEF0123456789ABCDEF"),
                  Entry("data/b.dat", "FEDCBA9876543210FEDCBA9876543210")};
  const std::string good_text = vercheck_test::XmlText(good);
  ASSERT_NE(good_text.find("QZHostModMD5_s"), std::string::npos) << good_text;
  // Another record whose document parses: the holder must refuse its class.
  QZHostModMD5 other = Entry("bin/a.so", "0123456789ABCDEF0123456789ABCDEF");

  struct Case {
    const char *name;
    const char *content;  // null: no file
    std::string text;
    size_t entries;
  };
  // Only the "good" case parses whole and holds the list's own class, so only it yields entries;
  // the other cases must give an empty list.
  const Case cases[] = {
      {"missing", nullptr, {}, 0},
      {"corrupt", "", "<QZHostModMD5_s><vec_md5><QZHostModMD5 module=", 0},
      {"empty", "", "", 0},
      {"other class", "", vercheck_test::XmlText(other), 0},
      {"good", "", good_text, 2},
  };
  for (const Case &c : cases) {
    const std::string path = updater::HostModulesPath(dir().c_str());
    // Removing the file first keeps one case's file out of the next; the "missing" case relies on
    // this to find no file.
    std::remove(path.c_str());
    if (c.content) WriteText(path, c.text);
    const std::vector<QZHostModMD5> list = updater::LoadHostModules(Root(), path);
    ASSERT_EQ(list.size(), c.entries) << c.name;
    // Entries must come back in file order: each is compared with the entry at the same index in
    // good.
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_STREQ(list[i].module, good.vec_md5[i].module) << c.name;
      EXPECT_STREQ(list[i].md5, good.vec_md5[i].md5) << c.name;
    }
  }
}

}  // namespace
}  // namespace host_modules_test
