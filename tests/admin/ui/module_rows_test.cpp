// Rows of the project update list without a display: the module-name rule,
// rows from a mapping and from imports, collecting and the delete order.
#include "ui_logic/module_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "module_files.h"
#include "temp_dir.h"

namespace module_rows_test {
namespace {

namespace fs = std::filesystem;
using producer::FileHash;
using testsupport::WriteBytes;
using ui_logic::ModuleRow;

// Read across the table, a valid name is non-empty valid UTF-8 and relative, with no leading
// separator or drive letter. It has no backslashes or control bytes, and ".." never appears as a
// whole component.
TEST(ModuleNameRule, AcceptsPlainRelativePathsOnly) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"a.dll", true},
      {"sub/数据.bin", true},
      {"a..b/c", true},  // ".." only as a whole component climbs
      {"./a", true},
      {"", false},
      {"/etc/passwd", false},
      {"C:/x", false},
      {"c:x", false},
      {"..", false},
      {"../a", false},
      {"a/../../b", false},
      {"a/..", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7F", false},
      {std::string("a\nb"), false},
      {"\xC3\x28", false},  // not UTF-8
      {"\xB0\xA1.dll", false},
  };
  for (const Case &c : cases) {
    // On failure the name is printed through RefusedNamesText, which escapes raw bytes, as the
    // mapping test shows.
    EXPECT_EQ(ui_logic::IsValidModuleName(c.name), c.valid) << ui_logic::RefusedNamesText({c.name});
  }
  // A row needs both its module name and its path to pass the rule. The two may differ, as a.dll
  // with bin/a.dll shows.
  EXPECT_FALSE(ui_logic::IsValidModuleRow("a.dll", "../a.dll"));
  EXPECT_FALSE(ui_logic::IsValidModuleRow("", "a.dll"));
  EXPECT_TRUE(ui_logic::IsValidModuleRow("a.dll", "bin/a.dll"));
}

TEST(ModuleNameRule, ServerNamesReadBackslashAsSeparator) {
  // Each backslash becomes "/" so server names compare with local relative paths; a name without
  // one comes back unchanged.
  EXPECT_EQ(ui_logic::ServerModuleName("bin\\sub\\a.dll"), "bin/sub/a.dll");
  EXPECT_EQ(ui_logic::ServerModuleName("a.dll"), "a.dll");
}

TEST(ModuleRows, ImportCutAsWrittenOrFileName) {
  struct Case {
    const char *what;
    std::string file;
    std::string folder;
    std::string relative;
  };
  // Traced from the cases, a path at least as long as the folder loses the folder's length in
  // characters from its front, whether or not they match. A separator then left at the front is
  // dropped too: "/other/place/x.dll" less the eight characters of "/p/proj/" leaves "lace/x.dll".
  // A shorter path gives its text after the last separator, or all of it when it has none.
  const Case cases[] = {
      {"inside", "/p/proj/bin/a.dll", "/p/proj/", "bin/a.dll"},
      {"outside and longer", "/other/place/x.dll", "/p/proj/", "lace/x.dll"},
      {"exactly the folder's length", "/p/x.dll", "/p/proj/", ""},
      {"outside and shorter", "/q/x.dll", "/p/project/", "x.dll"},
      {"no separator at all", "x.dll", "/p/project/", "x.dll"},
      {"inside a folder without its separator", "/p/proj/bin/a.dll", "/p/proj", "bin/a.dll"},
      {"beside a folder without its separator", "/p/proj2/a.dll", "/p/proj", "2/a.dll"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ui_logic::ImportRelativePath(c.file, c.folder), c.relative) << c.what;
  }
}

class ModuleRowsTest : public testsupport::TempDirTest {};

TEST_F(ModuleRowsTest, MappingDropsKnownPathsRefusesBadNamesAndHashesTheRest) {
  // a.dll, b.dll and an empty sub/c.dll exist under the root; gone.dll is never written.
  const std::string root = dir() + "/proj";
  WriteBytes(root + "/a.dll", "a");
  WriteBytes(root + "/b.dll", "bb");
  WriteBytes(root + "/sub/c.dll", "");
  // a.dll is already listed, so the mapping leaves it out.
  const std::vector<ModuleRow> existing = {{"a.dll", root + "/a.dll", "a.dll"}};
  // Besides the known a.dll, the names hold a backslash name, a file that does not exist, a repeat
  // of b.dll and a name with a byte that is not UTF-8.
  const std::vector<std::string> names = {"a.dll",    "b.dll", "sub/c.dll", "bad\\name",
                                          "gone.dll", "b.dll", "\xFF.bin"};
  const ui_logic::AddedRows added = ui_logic::RowsFromMapping(root, names, existing);
  // Three rows remain: b.dll, sub/c.dll and gone.dll. The repeated b.dll gives only one row.
  ASSERT_EQ(added.rows.size(), 3u);
  EXPECT_STREQ(added.rows[0].module, "b.dll");
  EXPECT_EQ(added.rows[0].path_local, root + "/b.dll");
  EXPECT_EQ(added.rows[0].file_size, 2);
  EXPECT_STREQ(added.rows[1].module, "sub/c.dll");
  EXPECT_EQ(added.rows[1].path_from_ver_dir, "sub/c.dll");
  // c.dll was written empty, so this is the MD5 of zero bytes in upper-case hex.
  EXPECT_STREQ(added.rows[1].md5, "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_STREQ(added.rows[2].module, "gone.dll");
  // A name with no file still gets a row, marked missing rather than refused.
  EXPECT_EQ(added.outcomes,
            (std::vector<FileHash>{FileHash::kHashed, FileHash::kHashed, FileHash::kMissing}));
  // Refused names keep their raw bytes and the order in which they were met.
  EXPECT_EQ(added.refused, (std::vector<std::string>{"bad\\name", "\xFF.bin"}));
  const std::string box = ui_logic::RefusedNamesText(added.refused);
  EXPECT_NE(box.find("\\xFF.bin"), std::string::npos) << box;
  // The box gives the count of refused names.
  EXPECT_NE(box.find("2"), std::string::npos) << box;
}

TEST_F(ModuleRowsTest, ImportTakesTheFileNameAsModuleAndCutsTheRelativePath) {
  // This project folder ends in a separator, unlike the mapping test's root.
  const std::string project = dir() + "/proj/";
  WriteBytes(project + "bin/a.dll", "in");
  WriteBytes(dir() + "/elsewhere/a.dll", "out");
  const std::vector<std::string> files = {project + "bin/a.dll", dir() + "/elsewhere/a.dll",
                                          dir() + "/bad\x01.dll"};
  // The third file is never written; its name holds a control byte and it ends up refused.
  const ui_logic::AddedRows added = ui_logic::RowsFromImport(files, project, {});
  ASSERT_EQ(added.rows.size(), 2u);
  EXPECT_STREQ(added.rows[0].module, "a.dll");
  EXPECT_EQ(added.rows[0].path_from_ver_dir, "bin/a.dll");
  // Both files are named a.dll, yet both rows stay. The second keeps its full path outside the
  // project.
  EXPECT_STREQ(added.rows[1].module, "a.dll");
  EXPECT_EQ(added.rows[1].path_local, dir() + "/elsewhere/a.dll");
  ASSERT_EQ(added.refused.size(), 1u);
}

TEST_F(ModuleRowsTest, CollectingHashesEachRowAfreshInListOrder) {
  WriteBytes(dir() + "/x.bin", "x");
  fs::create_directories(dir() + "/folder");
  // A readable file, a folder and a path that does not exist.
  const std::vector<ModuleRow> rows = {{"x.bin", dir() + "/x.bin", "x.bin"},
                                       {"folder", dir() + "/folder", "folder"},
                                       {"none", dir() + "/none", "none"}};
  std::vector<FileHash> outcomes;
  const std::vector<QZModule> modules = ui_logic::CollectModules(rows, &outcomes);
  ASSERT_EQ(modules.size(), 3u);
  // The folder counts as unreadable and the absent path as missing. Every row still gives a
  // module, in list order.
  EXPECT_EQ(outcomes,
            (std::vector<FileHash>{FileHash::kHashed, FileHash::kUnreadable, FileHash::kMissing}));
  EXPECT_EQ(modules[0].file_size, 1);
  // The unreadable folder's module carries an empty digest.
  EXPECT_STREQ(modules[1].md5, "");
  EXPECT_STREQ(modules[2].module, "none");
}

TEST(ModuleRows, RuleBreakingNamesAreFoundAmongModules) {
  std::vector<QZModule> modules(3);
  strcpy(modules[0].module, "ok.dll");
  modules[0].path_from_ver_dir = "ok.dll";
  strcpy(modules[1].module, "..\\up.dll");
  modules[1].path_from_ver_dir = "up.dll";
  strcpy(modules[2].module, "fine.dll");
  modules[2].path_from_ver_dir = "/abs/fine.dll";
  // RuleBreakingNames checks both the module name and the path. modules[1] fails on its name and
  // modules[2] on its absolute path, and both are reported by module name.
  EXPECT_EQ(ui_logic::RuleBreakingNames(modules),
            (std::vector<std::string>{"..\\up.dll", "fine.dll"}));
}

TEST(ModuleRows, DeleteOrderIsHighestFirstEachOnce) {
  // Indices come out highest first, each once, with negative ones dropped, so removing a row never
  // shifts an index still waiting. For example, {0, 4, 2, 4, -1} gives {4, 2, 0}.
  EXPECT_EQ(ui_logic::DeleteOrder({1, 3}), (std::vector<int>{3, 1}));
  EXPECT_EQ(ui_logic::DeleteOrder({0, 4, 2, 4, -1}), (std::vector<int>{4, 2, 0}));
  EXPECT_TRUE(ui_logic::DeleteOrder({}).empty());
}

}  // namespace
}  // namespace module_rows_test
