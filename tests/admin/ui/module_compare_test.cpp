// Step 1's marks, the server-only count and the box, without a display.
#include "ui_logic/module_compare.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/text_cut.h"

namespace module_compare_test {
namespace {

using producer::FileHash;
using ui_logic::CompareModules;
using ui_logic::ModuleMark;

// Four distinct 32-character digests. C sits inside the service list and D is the whole updater
// list below, so rows carrying them reach the skip rules. A and B only need to match or differ.
constexpr const char kMd5A[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char kMd5B[] = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
constexpr const char kMd5C[] = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";
constexpr const char kMd5D[] = "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";

// Builds a zeroed module record with its name and digest cut to fit the record's fixed fields. The
// "changed by status 1" case shows that a nonzero status alone gives an update mark.
QZModule Module(const char *name, const char *md5, int status = 0) {
  QZModule m{};
  CopyCutChars(m.module, std::string(name));
  CopyCutChars(m.md5, std::string(md5));
  m.status = status;
  return m;
}

// The digest lists as the login answer gives them: several digests in one text.
const std::string kServiceList = std::string("x|") + kMd5C + "|y";
// Unlike the service list, this one is a single bare digest, so both list shapes are exercised.
const std::string kUpdaterList = kMd5D;

// One local row; its outcome goes into the outcomes vector at the same position as the row's
// module record.
struct Row {
  const char *name;
  const char *md5;  // "" when the file gave none
  FileHash outcome;
};

// Expected result for one scenario. The marks hold one entry per row, in row order. server_only
// counts the server modules that no row matches. box says whether CompareBoxText returns any text.
struct CompareCase {
  const char *what;
  std::vector<QZModule> server;
  std::vector<Row> rows;
  std::vector<ModuleMark> marks;
  int server_only;
  bool box;  // a box is due
};

// Read across the cases, a box is due when no row differs or when some row was unreadable; a new,
// updated or missing row with every row readable gives none, and modules that only the server
// lists do not count as a difference.
TEST(ModuleCompare, MarksTable) {
  using M = ModuleMark;
  // Worked examples: in "first server module of a name decides" the server lists a.dll with A and
  // then B, and the row carrying A stays unmarked, so only the first record is compared. In
  // "server names with backslash" bin\b.dll holds B and the row bin/b.dll holds A, so that row is
  // marked for update.
  const CompareCase cases[] = {
      {"new", {}, {{"a.dll", kMd5A, FileHash::kHashed}}, {M::kNew}, 0, false},
      {"changed by MD5",
       {Module("a.dll", kMd5B)},
       {{"a.dll", kMd5A, FileHash::kHashed}},
       {M::kUpdate},
       0,
       false},
      {"changed by status 1",
       {Module("a.dll", kMd5A, 1)},
       {{"a.dll", kMd5A, FileHash::kHashed}},
       {M::kUpdate},
       0,
       false},
      {"equal: nothing differs, the box",
       {Module("a.dll", kMd5A)},
       {{"a.dll", kMd5A, FileHash::kHashed}},
       {M::kNone},
       0,
       true},
      {"deleted locally, known to the server",
       {Module("a.dll", kMd5A)},
       {{"a.dll", "", FileHash::kMissing}},
       {M::kMissing},
       0,
       false},
      {"deleted locally, unknown to the server",
       {},
       {{"a.dll", "", FileHash::kMissing}},
       {M::kNew},
       0,
       false},
      {"skipped by the service list",
       {},
       {{"libtovix.so", kMd5C, FileHash::kHashed}},
       {M::kNone},
       0,
       true},
      {"skipped by the updater list",
       {Module("QzUpdater", kMd5A)},
       {{"QzUpdater", kMd5D, FileHash::kHashed}},
       {M::kNone},
       0,
       true},
      {"only server-only modules: no box",
       {Module("a.dll", kMd5A), Module("b.dll", kMd5B)},
       {{"a.dll", kMd5A, FileHash::kHashed}},
       {M::kNone},
       1,
       false},
      {"two rows of one name: each mark on its own row",
       {Module("a.dll", kMd5A)},
       {{"a.dll", kMd5A, FileHash::kHashed}, {"a.dll", kMd5B, FileHash::kHashed}},
       {M::kNone, M::kUpdate},
       0,
       false},
      {"first server module of a name decides",
       {Module("a.dll", kMd5A), Module("a.dll", kMd5B)},
       {{"a.dll", kMd5A, FileHash::kHashed}},
       {M::kNone},
       0,
       true},
      {"server names with backslash",
       {Module("bin\\a.dll", kMd5A), Module("bin\\b.dll", kMd5B)},
       {{"bin/a.dll", kMd5A, FileHash::kHashed}, {"bin/b.dll", kMd5A, FileHash::kHashed}},
       {M::kNone, M::kUpdate},
       0,
       false},
      {"unreadable row: unmarked and named",
       {Module("a.dll", kMd5A)},
       {{"a.dll", "", FileHash::kUnreadable}},
       {M::kNone},
       0,
       true},
      {"unreadable row unknown to the server",
       {},
       {{"pipe", "", FileHash::kUnreadable}, {"b.dll", kMd5B, FileHash::kHashed}},
       {M::kNone, M::kNew},
       0,
       true},
  };
  for (const CompareCase &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh project for each case, so no server list carries over between cases.
    QZProject project{};
    project.vec_module = c.server;
    // Rows are rebuilt with status 0, so only the name and digest of a row take part.
    std::vector<QZModule> rows;
    std::vector<FileHash> outcomes;
    for (const Row &r : c.rows) {
      rows.push_back(Module(r.name, r.md5));
      outcomes.push_back(r.outcome);
    }
    const ui_logic::CompareOutcome out =
        CompareModules(rows, outcomes, &project, kServiceList, kUpdaterList);
    // The project pointer is non-null here, so project_gone must stay false.
    EXPECT_FALSE(out.project_gone);
    EXPECT_EQ(out.marks, c.marks);
    EXPECT_EQ(out.server_only, c.server_only);
    // The project name "p" only fills the box text; the check is whether any text comes back.
    EXPECT_EQ(!ui_logic::CompareBoxText(out, "p").empty(), c.box);
  }
}

TEST(ModuleCompare, BoxTexts) {
  QZProject project{};
  project.vec_module = {Module("a.dll", kMd5A)};
  // The same name and digest with an empty outcomes vector still give the no-difference box text.
  const std::vector<QZModule> same = {Module("a.dll", kMd5A)};
  EXPECT_EQ(ui_logic::CompareBoxText(CompareModules(same, {}, &project, "", ""), "p"),
            "当前版本和线上版本没有任何差异!");

  std::vector<QZModule> rows;
  std::vector<FileHash> outcomes;
  for (int i = 0; i < 7; ++i) {
    // The first name carries a byte that is not valid UTF-8, and every digest is empty; all seven
    // rows are given as unreadable.
    rows.push_back(Module(i == 0 ? "\xFF.bin" : ("f" + std::to_string(i)).c_str(), ""));
    outcomes.push_back(FileHash::kUnreadable);
  }
  const ui_logic::CompareOutcome out = CompareModules(rows, outcomes, &project, "", "");
  ASSERT_EQ(out.unreadable.size(), 7u);
  // The collected name keeps its raw byte; it is escaped to the characters \xFF only in the box
  // text.
  EXPECT_EQ(out.unreadable[0], "\xFF.bin") << "kept raw";
  const std::string box = ui_logic::CompareBoxText(out, "p");
  // rfind at position 0 tests for a prefix: the box opens with the count of unreadable rows.
  EXPECT_EQ(box.rfind("7 ", 0), 0u) << box;
  EXPECT_NE(box.find("\\xFF.bin"), std::string::npos) << box;
  EXPECT_NE(box.find("f4"), std::string::npos) << box;
  // \xFF.bin and f1 to f4 are listed but f5 is not, so the box names only the first five rows.
  EXPECT_EQ(box.find("f5"), std::string::npos) << "only the first names: " << box;
}

TEST(ModuleCompare, ProjectGoneMarksNothingAndNamesIt) {
  const std::vector<QZModule> rows = {Module("a.dll", kMd5A), Module("b.dll", "")};
  // With a null project nothing can be compared; outcomes may be empty here too.
  const ui_logic::CompareOutcome out = CompareModules(rows, {}, nullptr, "", "");
  EXPECT_TRUE(out.project_gone);
  // Each row stays unmarked, even b.dll whose digest is empty.
  EXPECT_EQ(out.marks, (std::vector<ModuleMark>{ModuleMark::kNone, ModuleMark::kNone}));
  EXPECT_FALSE(out.AnyDifference());
  // The project name is escaped in the box the same way as module names.
  const std::string box = ui_logic::CompareBoxText(out, "工程\xFE");
  EXPECT_NE(box.find("工程\\xFE"), std::string::npos) << box;
}

TEST(ModuleCompare, MarkTextsAndColours) {
  struct Case {
    ModuleMark mark;
    const char *text;
    ui_logic::Rgb fore;
    ui_logic::Rgb back;
  };
  // COLORREF holds red in its low byte.
  const Case cases[] = {
      {ModuleMark::kNew, "新增", {0xFF, 0x00, 0xFF}, {0x00, 0xFF, 0x00}},
      {ModuleMark::kUpdate, "更新", {0xFF, 0xFF, 0x00}, {0x00, 0x00, 0xFF}},
      {ModuleMark::kMissing, "本地缺失", {0xFF, 0x7F, 0x7F}, {0x00, 0x00, 0xFF}},
  };
  // Each marked kind needs a text, a text colour and a back colour. kNone, checked below, has
  // empty text and no text colour at all; its back colour is not checked.
  for (const Case &c : cases) {
    EXPECT_STREQ(ui_logic::MarkText(c.mark), c.text);
    EXPECT_EQ(ui_logic::MarkTextColor(c.mark), c.fore) << c.text;
    EXPECT_EQ(ui_logic::MarkBackColor(c.mark), c.back) << c.text;
  }
  EXPECT_STREQ(ui_logic::MarkText(ModuleMark::kNone), "");
  EXPECT_FALSE(ui_logic::MarkTextColor(ModuleMark::kNone).has_value());
}

}  // namespace
}  // namespace module_compare_test
