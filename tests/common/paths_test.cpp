/*
 * Table-driven tests for the path helpers: text-only resolution of full, combined and relative
 * paths, file name parts, confinement of a relative path to a folder, plain file names, folder
 * creation and existence checks. Relative names such as "base" or "have" resolve against the
 * current directory. Expected values are built from Cwd(), so they hold wherever the run happens.
 * Each table computes every result first and then checks each row, labelled by its description.
 */
#include "common/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "temp_dir.h"

namespace paths_test {
namespace {

class PathsTest : public testsupport::TempDirTest {
 protected:
  // Returns the current directory, or an empty string if getcwd fails, for example when the path
  // does not fit in 4095 characters plus the terminator.
  static std::string Cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
  }
  // Creates or truncates the file and writes one byte, so it exists as a regular file; the
  // temporary stream closes at the end of the statement.
  static void Touch(const char *path) { std::ofstream(path) << "x"; }
  // True only when stat succeeds and reports a directory; stat follows links, so a link to a
  // folder also counts.
  static bool IsDir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
  }
};

TEST_F(PathsTest, PathTextTable) {
  const std::string cwd = Cwd();
  // Text before the last '/': for a cwd of "/tmp/t" this gives "/tmp", which "..\\" must resolve
  // to, with its trailing slash kept.
  const std::string parent = cwd.substr(0, cwd.rfind('/'));
  // With "/" and a 10-character file name the result is 511 characters, which still combines; 11
  // characters make 512, which CombinePath refuses with an empty string.
  const std::string long_dir = "/" + std::string(499, 'd');  // 500 characters
  // The full-path rows bound GetFullPath the same way: "/" plus 1022 characters (1023 in all)
  // passes, one more gives an empty string.
  struct Case {
    const char *what;
    std::string got;
    std::string expected;
  } cases[] = {
      // Full paths: mixed separators in, '/' out; "." and ".." resolved on
      // the text whether or not the path exists.
      {"full mixed", GetFullPath("a\\b/c.txt"), cwd + "/a/b/c.txt"},
      {"full dots", GetFullPath("./x/../y/./z"), cwd + "/y/z"},
      {"full missing ..", GetFullPath("no/such\\..\\thing"), cwd + "/no/thing"},
      {"full trailing", GetFullPath("..\\"), parent + "/"},
      {"full above root", GetFullPath("/a/../../b"), "/b"},
      {"full dot", GetFullPath("."), cwd},
      {"full empty", GetFullPath(""), ""},
      {"full too wide", GetFullPath("/" + std::string(1023, 'f')), ""},
      {"full widest", GetFullPath("/" + std::string(1022, 'f')), "/" + std::string(1022, 'f')},
      // Combined paths.
      {"combine relative", CombinePath("dir\\sub", "f.txt"), "dir/sub/f.txt"},
      {"combine dots", CombinePath("/base/dir/", "../x/./y"), "/base/x/y"},
      {"combine absolute file", CombinePath("/base", "/abs/file"), "/abs/file"},
      {"combine .. at root", CombinePath("/", "../../etc"), "/etc"},
      {"combine relative folder", CombinePath("rel", "../../x"), "../x"},
      {"combine no file", CombinePath("rel\\", ""), "rel/"},
      {"combine no folder", CombinePath("", "a\\b"), "a/b"},
      {"combine nothing", CombinePath("", ""), ""},
      {"combine widest", CombinePath(long_dir, std::string(10, 'f')),
       long_dir + "/" + std::string(10, 'f')},
      {"combine too wide", CombinePath(long_dir, std::string(11, 'f')), ""},
      // Relative paths, the shipped module example included.
      {"relative below", GetRelativePath("/p/q", "/p/q/bin/a.dll"), "./bin/a.dll"},
      {"relative below mixed", GetRelativePath("/p\\q\\", "/p/q\\bin\\a.dll"), "./bin/a.dll"},
      {"relative beside", GetRelativePath("/p/q/", "/p/r/s.txt"), "../r/s.txt"},
      {"relative up two", GetRelativePath("/p/q/r", "/p/x"), "../../x"},
      {"relative self", GetRelativePath("/p/q", "/p/q"), "."},
      {"relative prefix not a folder", GetRelativePath("/p/ab", "/p/abc/f"), "../abc/f"},
      {"relative from relative", GetRelativePath("sub", "sub/a\\b.txt"), "./a/b.txt"},
      {"relative empty", GetRelativePath("", "/x"), ""},
      // Name parts.
      {"stem", GetFileStem("/d/archive.tar.gz"), "archive.tar"},
      {"stem no ext", GetFileStem("d\\noext"), "noext"},
      {"stem dot file", GetFileStem("/d/.profile"), ""},
      {"stem folder", GetFileStem("/d/sub/"), ""},
      {"dir", GetFileDir("/d/sub/f.txt"), "/d/sub/"},
      {"dir relative", GetFileDir("x\\y\\..\\f"), cwd + "/x/"},
      {"dir at root", GetFileDir("/f"), "/"},
      {"dir empty", GetFileDir(""), ""},
  };
  // EXPECT rather than ASSERT lets every failing row be reported in one run.
  for (const Case &c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST_F(PathsTest, FileNamePartPointsIntoTheText) {
  const char *text = "C:\\src/mod\\file.cpp";
  // text + 11 is the "file.cpp" after the last separator of either kind; the result points into
  // the argument rather than into a new string.
  EXPECT_EQ(GetFileNamePart(text), text + 11);
  const char *bare = "file.cpp";
  EXPECT_EQ(GetFileNamePart(bare), bare);
  const char *folder = "dir/";
  // A trailing separator yields a pointer to the terminating NUL, that is an empty name.
  EXPECT_EQ(GetFileNamePart(folder), folder + 4);
  EXPECT_EQ(GetFileNamePart(nullptr), nullptr);
}

TEST_F(PathsTest, ConfinementTable) {
  ASSERT_EQ(mkdir("base", 0755), 0);
  ASSERT_EQ(mkdir("base/in", 0755), 0);
  ASSERT_EQ(mkdir("outside", 0755), 0);
  // base/out leads through an absolute link to a folder beside base, base/inner through a relative
  // link to base/in, and base/dangling to a target that does not exist.
  ASSERT_EQ(symlink((Cwd() + "/outside").c_str(), "base/out"), 0);
  ASSERT_EQ(symlink("in", "base/inner"), 0);
  ASSERT_EQ(symlink("/nonexistent/place", "base/dangling"), 0);
  struct Case {
    const char *path;
    bool confined;
  } cases[] = {
      {"a/b.txt", true},
      {"./bin/a.dll", true},
      {"bin\\a.dll", true},
      {"in/x", true},
      {"inner/x", true},  // a link that stays inside
      {"a/./b", true},
      {"", false},
      {"/etc/passwd", false},
      {"\\x", false},
      {"C:\\x", false},
      {"c:x", false},
      {"../x", false},
      {"a/../b", false},  // ".." refused even where it would stay inside
      {"a\\..\\..\\x", false},
      {"..", false},
      {".", false},  // the folder itself names no file in it
      {"./", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"out/x", false},  // resolves outside through a link
      {"out", false},
      {"dangling/x", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(IsPathConfined("base", c.path), c.confined) << "'" << c.path << "'";
  }
  // Exactly what CombinePath can build: a confined path always combines.
  for (const size_t full : {kShortPathMax, kShortPathMax + 1, kFullPathMax}) {
    // Subtracts the length of cwd + "/base/" so the full path text lands exactly on the target
    // length.
    std::string rel(full - (Cwd() + "/base/").size(), 'w');
    // Puts a '/' every 201 characters, never as the last one, so the path splits into names of 200
    // characters each.
    for (size_t i = 200; i + 1 < rel.size(); i += 201) rel[i] = '/';
    ASSERT_EQ(GetFullPath("base/" + rel).size(), full);
    EXPECT_EQ(IsPathConfined("base", rel), full <= kShortPathMax) << full;
    EXPECT_EQ(CombinePath(Cwd() + "/base", rel).empty(), full > kShortPathMax) << full;
  }
  EXPECT_TRUE(IsPathConfined(Cwd() + "/base/", "in/x")) << "an absolute folder";
  // Confinement is judged on the text and on the links that do exist; a folder that is missing
  // does not fail it.
  EXPECT_TRUE(IsPathConfined("missing", "a/b")) << "nothing exists yet";
  EXPECT_FALSE(IsPathConfined("", "a"));
  EXPECT_FALSE(IsPathConfined(nullptr, "a"));
  EXPECT_FALSE(IsPathConfined("base", nullptr));
}

TEST_F(PathsTest, PlainFileNames) {
  // Multibyte UTF-8, spaces and names made only of dots, if longer than two, pass; empty, "." and
  // "..", either separator and control characters fail.
  for (const char *name : {"a.txt", "名前", "x y", ".hidden", "..."}) {
    EXPECT_TRUE(IsPlainFileName(name)) << name;
  }
  for (const char *name : {"", ".", "..", "a/b", "a\\b", "a\tb", "\x1b"}) {
    EXPECT_FALSE(IsPlainFileName(name)) << name;
  }
  EXPECT_FALSE(IsPlainFileName(nullptr));
}

TEST_F(PathsTest, MakeDirsMakesEveryMissingLevel) {
  ASSERT_EQ(mkdir("have", 0755), 0);
  // Mixed separators are accepted; "have" exists already, so only the three lower levels are
  // created.
  EXPECT_TRUE(MakeDirs("have/one\\two/three"));
  EXPECT_TRUE(IsDir("have/one"));
  EXPECT_TRUE(IsDir("have/one/two"));
  EXPECT_TRUE(IsDir("have/one/two/three"));
  EXPECT_TRUE(MakeDirs("have/one/two/three/")) << "an existing folder";
  EXPECT_TRUE(MakeDirs(Cwd() + "/abs/x"));
  EXPECT_TRUE(IsDir("abs/x"));

  // MakeFileDirs treats the part before the last separator as the folder to make.
  EXPECT_TRUE(MakeFileDirs("files/deeper/f.txt"));
  EXPECT_TRUE(IsDir("files/deeper"));
  EXPECT_FALSE(IsPathExist("files/deeper/f.txt")) << "only the folders are made";
  EXPECT_FALSE(MakeDirs(""));
}

TEST_F(PathsTest, MakeDirsFailsWhereAFileIsInTheWay) {
  Touch("file");
  // A regular file at the first level stops the chain, and MakeDirs reports failure instead of
  // replacing it.
  EXPECT_FALSE(MakeDirs("file/sub/deeper"));
  EXPECT_FALSE(MakeDirs("file"));
  EXPECT_FALSE(MakeFileDirs("file/x.txt"));
  EXPECT_FALSE(IsDir("file"));
  EXPECT_FALSE(MakeDirs("/" + std::string(1100, 'd'))) << "too wide is a failure, never a cut";
}

TEST_F(PathsTest, PathExistsWithEitherSeparator) {
  ASSERT_TRUE(MakeDirs("sub"));
  Touch("sub/f");
  EXPECT_TRUE(IsPathExist("sub\\f"));
  EXPECT_TRUE(IsPathExist("sub"));
  EXPECT_FALSE(IsPathExist("sub/g"));
  EXPECT_FALSE(IsPathExist(""));
  // GetRealPath accepts '\\' and "..", and gives an absolute path only for something that exists;
  // a missing target gives an empty string.
  EXPECT_EQ(GetRealPath("sub\\..\\sub/f"), Cwd() + "/sub/f");
  EXPECT_EQ(GetRealPath("missing"), "");
}

}  // namespace
}  // namespace paths_test
