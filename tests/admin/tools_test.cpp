// The administration tools: file masks, the folder scan, the text splitter,
// the byte search and the two formatters.
#include "admin/tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace tools_test {
namespace {

using Pieces = std::vector<std::string>;

// One row of the mask table: the file name, the mask, and whether MatchFileMask should select that
// name.
struct MaskCase {
  const char *name;
  const char *mask;
  bool selected;
};

// The rows set out the mask rules. A leading '*' asks for a suffix, a trailing '*' for a prefix,
// and '*...*' for a substring. A leading '!' turns the answer round, case counts, and an empty
// mask selects nothing.
TEST(MatchFileMaskTest, SelectsAsTheMaskSays) {
  const MaskCase cases[] = {
      {"anything.bin", "*", true},
      {"a.txt", "*.txt", true},
      {"a.txt.bak", "*.txt", false},
      {"txt", "*.txt", false},    // shorter than the suffix
      {"A.TXT", "*.txt", false},  // case counts
      {"abc", "a*", true},
      {"bac", "a*", false},
      {"abc", "abc", true},
      {"abcd", "abc", false},
      {"ab", "abc", false},
      {"a.doc", "!*.txt", true},
      {"a.txt", "!*.txt", false},
      {"setup.exe", "setup*", true},
      {"mylog.txt", "*log*", true},
      {"mylg.txt", "*log*", false},
      {"a.pdb", "!*.pdb", false},
      {"readme.txt", "readme.txt", true},
      {"readme.txt", "", false},
      {"x", "!", true},       // negation of "the empty name"
      {"abc", "a*c", false},  // an inner star is dropped: "ac" is asked for exactly
      {"ac", "a*c", true},
      {"a!b", "a!b", false},  // every '!' is dropped, not only a leading one
      {"ab", "a!b", true},
  };
  // The streamed name and mask identify the failing row in the test output.
  for (const MaskCase &c : cases) {
    EXPECT_EQ(MatchFileMask(c.name, c.mask), c.selected) << c.name << " / " << c.mask;
  }
  // A null mask or a null name selects nothing and does not fail.
  EXPECT_FALSE(MatchFileMask("a", nullptr));
  EXPECT_FALSE(MatchFileMask(nullptr, "*"));
}

// A 255-character name plus a star makes a 256-character mask, so the cut leaves exactly the name.
TEST(MatchFileMaskTest, OnlyTheFirst255CharactersOfTheMaskCount) {
  const std::string name(255, 'a');
  // The trailing star stands beyond the cut: the mask asks for the name exactly.
  const std::string mask = name + "*";
  EXPECT_TRUE(MatchFileMask(name.c_str(), mask.c_str()));
  // One extra character fails the exact comparison, which shows the star was dropped with the cut.
  EXPECT_FALSE(MatchFileMask((name + "b").c_str(), mask.c_str()));
}

// One split row: the text, the literal separator and the pieces RegexSplit should produce.
struct SplitCase {
  const char *text;
  const char *separator;
  Pieces pieces;
};

// The separator is taken literally even when it holds regular-expression characters. Empty pieces
// before or between separators are kept, but a trailing empty piece and an empty text give none.
TEST(RegexSplitTest, PiecesBetweenLiteralSeparators) {
  const SplitCase cases[] = {
      {"12|x|7", "|", {"12", "x", "7"}},
      {"a||b", "|", {"a", "", "b"}},
      {"a|", "|", {"a"}},
      {"|a", "|", {"", "a"}},
      {"", "|", {}},
      {"abc", "|", {"abc"}},
      {"a.b", ".", {"a", "b"}},  // '.' is no wildcard
      {"abc", ".", {"abc"}},
      {"a.*b.*c", ".*", {"a", "b", "c"}},
      {"x(y)z", "(", {"x", "y)z"}},
      {"1\\2\\3", "\\", {"1", "2", "3"}},
      {"a$^b", "$^", {"a", "b"}},
      {"a+b++c", "++", {"a+b", "c"}},
      {"p[q]r", "[q]", {"p", "r"}},
      {"one, two,three", ", ", {"one", "two,three"}},
      {"line1\nline2|x", "|", {"line1\nline2", "x"}},  // '.' spans line ends
      {"a#b", "#", {"a", "b"}},
      {"x--y", "-", {"x", "", "y"}},
      {"abc", "", {"abc"}},  // no separator: one piece, no endless loop
      {"", "", {}},
  };
  for (const SplitCase &c : cases) {
    // out starts non-empty, so each row also checks that RegexSplit replaces the list's contents
    // instead of appending to them.
    Pieces out = {"stale"};
    RegexSplit(out, c.text, c.separator);
    EXPECT_EQ(out, c.pieces) << "text \"" << c.text << "\" separator \"" << c.separator << "\"";
  }
  Pieces out = {"stale"};
  // A null text clears out, while a null separator, just below, gives the whole text as a single
  // piece.
  RegexSplit(out, nullptr, "|");
  EXPECT_TRUE(out.empty());
  RegexSplit(out, "a|b", nullptr);
  EXPECT_EQ(out, Pieces{"a|b"});
}

// FindBytes returns a pointer into data at the first match, or nullptr. Zero bytes count as data,
// so the search goes by length and not by string end.
TEST(FindBytesTest, FirstOccurrence) {
  const char data[] = {'a', '\0', 'b', '\0', '\0', 'c', '\0', '\0'};
  const char twin[] = {'\0', '\0'};
  // Index 1 holds a lone zero followed by 'b', so the first pair of zeros starts at index 3.
  EXPECT_EQ(FindBytes(data, sizeof data, twin, 2), data + 3);
  EXPECT_EQ(FindBytes(data, sizeof data, "c", 1), data + 5);
  EXPECT_EQ(FindBytes(data, sizeof data, "x", 1), nullptr);
  // An empty pattern matches at the very start.
  EXPECT_EQ(FindBytes(data, sizeof data, data, 0), data);
  EXPECT_EQ(FindBytes(data, 1, "ab", 2), nullptr);  // data shorter than the pattern
  // Only the first 3 bytes are searched, and 'b' sits at index 2 within them.
  EXPECT_EQ(FindBytes(data, 3, "b", 1), data + 2);
}

TEST(FormatterTest, AddressAndTimeOfDay) {
  char buffer[32];
  EXPECT_STREQ(IpToText(buffer, 0x0100007Fu), "127.0.0.1");
  EXPECT_EQ(IpToText(buffer, 0xFFFFFFFFu), buffer);
  EXPECT_STREQ(buffer, "255.255.255.255");
  EXPECT_STREQ(IpToText(buffer, 0x04030201u), "1.2.3.4");
  EXPECT_EQ(TimeOfDayText(0), "00:00:00");
  EXPECT_EQ(TimeOfDayText(3661), "01:01:01");
  EXPECT_EQ(TimeOfDayText(86399), "23:59:59");
  // Only the seconds within a day count: the 365 whole days drop out, and 45296 = 12*3600 + 34*60
  // + 56 gives "12:34:56".
  EXPECT_EQ(TimeOfDayText(86400 * 365 + 45296), "12:34:56");
}

namespace fs = std::filesystem;

// A folder with files, dot names, a sub-folder, a link to a file and a link
// that leads back up (a loop).
class EnumFolderFilesTest : public testsupport::TempDirTest {
 protected:
  // The tree has two names that differ only in case, dot files and a dot folder, nested folders, a
  // link to a file, a link back to the root, and a link to a target that does not exist.
  void SetUp() override {
    root_ = dir() + "/scan";
    fs::create_directories(root_ + "/sub/deeper");
    fs::create_directories(root_ + "/.hidden_dir");
    for (const char *name : {"b.txt", "a.txt", "B.txt", "c.log", ".dot.txt", "sub/z.txt",
                             "sub/.x.txt", "sub/deeper/d.txt", ".hidden_dir/h.txt"}) {
      // Each file holds its own name; only the file's existence matters to the scan.
      std::ofstream(root_ + "/" + name) << name;
    }
    fs::create_symlink(root_ + "/a.txt", root_ + "/sub/link.txt");
    fs::create_symlink(root_, root_ + "/sub/loop");
    fs::create_symlink(root_ + "/missing", root_ + "/dangling.txt");
  }

  // Runs EnumFolderFiles into a fresh list; every call here passes 0 as the last argument.
  Pieces Scan(const std::string &folder, const char *mask, bool recurse) {
    Pieces out;
    EnumFolderFiles(folder.c_str(), mask, out, recurse, 0);
    return out;
  }

  std::string root_;
};

// Names come in byte order, so "B.txt" precedes "a.txt". Dot names, the sub-folder and the
// dangling link are all left out.
TEST_F(EnumFolderFilesTest, OneFolderInByteOrder) {
  const std::string r = root_ + "/";
  EXPECT_EQ(Scan(root_, "*", false), (Pieces{r + "B.txt", r + "a.txt", r + "b.txt", r + "c.log"}));
  EXPECT_EQ(Scan(root_, "*.txt", false), (Pieces{r + "B.txt", r + "a.txt", r + "b.txt"}));
}

// Entries are walked in byte order and a folder is entered where its name falls, so
// sub/deeper/d.txt precedes sub/link.txt. The link to a file is listed, while the loop link, the
// dot folder and sub/.x.txt are not.
TEST_F(EnumFolderFilesTest, RecursesDepthFirstWithoutFollowingFolderLinks) {
  const std::string r = root_ + "/";
  const Pieces expected = {r + "B.txt",        r + "a.txt",    r + "b.txt", r + "sub/deeper/d.txt",
                           r + "sub/link.txt", r + "sub/z.txt"};
  EXPECT_EQ(Scan(root_, "*.txt", true), expected);
}

// A trailing '/' or '\\' on the folder gives the same list as no separator.
TEST_F(EnumFolderFilesTest, TrailingSeparatorEitherWay) {
  const Pieces plain = Scan(root_, "*", true);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(Scan(root_ + "/", "*", true), plain);
  EXPECT_EQ(Scan(root_ + "\\", "*", true), plain);
}

// EnumFolderFiles appends to out and never clears it.
TEST_F(EnumFolderFilesTest, AppendsAndKeepsWhatOutHeld) {
  Pieces out = {"kept"};
  EnumFolderFiles(root_.c_str(), "c.log", out, false, 0);
  EXPECT_EQ(out, (Pieces{"kept", root_ + "/c.log"}));
}

// A folder that does not exist, a file given as the folder, an empty path, a null folder, a null
// mask and an empty mask each add nothing.
TEST_F(EnumFolderFilesTest, NothingFromBadInput) {
  for (const std::string &folder : {root_ + "/missing", root_ + "/a.txt", std::string()}) {
    EXPECT_TRUE(Scan(folder, "*", true).empty()) << folder;
  }
  Pieces out;
  EnumFolderFiles(nullptr, "*", out, true, 0);
  EnumFolderFiles(root_.c_str(), nullptr, out, true, 0);
  EnumFolderFiles(root_.c_str(), "", out, true, 0);
  EXPECT_TRUE(out.empty());
}

TEST_F(EnumFolderFilesTest, LongPathsAreNotCut) {
  // Well past 259 characters, folder by folder (each name below NAME_MAX).
  std::string deep = root_;
  // Four levels of 100-character names put the file more than 404 characters below the root.
  for (int i = 0; i < 4; ++i) deep += "/" + std::string(100, static_cast<char>('k' + i));
  fs::create_directories(deep);
  std::ofstream(deep + "/far.txt") << "far";
  EXPECT_EQ(Scan(deep, "*", false), Pieces{deep + "/far.txt"});
  // The recursive search by exact name finds the file at the bottom of the long path and nothing
  // else.
  const Pieces all = Scan(root_, "far.txt", true);
  EXPECT_EQ(all, Pieces{deep + "/far.txt"});
}

}  // namespace
}  // namespace tools_test
