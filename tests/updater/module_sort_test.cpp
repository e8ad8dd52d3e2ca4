// The sorting of a description's modules against a host folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovix.h"
#include "common/guid_md5_base64.h"
#include "common/paths.h"
#include "common/text_cut.h"
#include "temp_dir.h"
#include "updater/version_check.h"

namespace module_sort_test {
namespace {

// Returns the text CEasyMD5::Hash gives for the bytes, or an empty string when Hash returns null;
// the cases use this text as the reference hash of a file's contents.
std::string Md5Of(const std::string &bytes) {
  CEasyMD5 md5;
  const char *text = md5.Hash(bytes.data(), static_cast<int64_t>(bytes.size()));
  return text ? text : "";
}

// The cast through unsigned char keeps bytes above 127 from reaching tolower as negative values,
// which would be undefined behaviour.
std::string Lower(std::string text) {
  for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// kAlpha and kBeta are written into a.bin and sub/b.bin by SetUp, while kOther is never written,
// so Md5Of(kOther) matches no file in the host folder and marks a module as new or changed.
const std::string kAlpha = "alpha contents";
const std::string kBeta = "beta contents";
const std::string kOther = "something else";

// A module as the description lists it: its name is also its relative path
// unless one is given.
struct Mod {
  // With the defaults a module has no mask bits, a target path equal to its name and a size of 10;
  // a case passes a path to test climbing, absolute, empty or over-long targets, and a size to
  // test a negative one.
  Mod(std::string name, std::string md5, int mask = 0,
      std::optional<std::string> path = std::nullopt, int size = 10)
      : name(std::move(name)), md5(std::move(md5)), mask(mask), path(std::move(path)), size(size) {}
  std::string name;
  std::string md5;
  int mask;
  std::optional<std::string> path;  // none: the name
  int size;
};

// One row of the Decisions table; the rows are aggregate-initialized by position, so reordering
// these fields would silently reassign every case.
struct SortCase {
  const char *name;
  std::vector<Mod> modules;
  // True makes SortModules hash the file in the host folder and compare it with the module's md5;
  // false makes it compare the module's md5 with old_list instead, without looking at the file's
  // bytes.
  bool md5_local_file = true;
  std::vector<std::pair<std::string, std::string>> old_list;  // module, md5
  // Semicolon-separated md5 lists such as "x;<md5>;y"; a module whose md5 appears in either
  // history is skipped and gets no log line.
  std::string hist_tovix;
  std::string hist_updater;
  // One of the kVer constants; last_error is 0 except on a refusal, where the cases expect
  // QZE_BAD_DATA_IN_URL.
  int outcome;
  int last_error;
  std::vector<std::string> new_modules;
  std::vector<std::string> updated_modules;
  // Expected log lines: "new:", "updated:" or "unchanged:" and the module's
  // relative path; "error:" and a text the error line holds.
  std::vector<std::string> lines;
};

// Builds the description SortModules reads: each Mod becomes an rscModule whose target path is the
// Mod's path or, when none is given, its name, in the same order as the modules vector.
rscProject Description(const std::vector<Mod> &modules, bool md5_local_file) {
  rscProject description{};
  description.b_md5_local_file = md5_local_file;
  for (const Mod &m : modules) {
    rscModule module{};
    CopyCut(module.module, m.name);
    module.path_in_target = m.path.value_or(m.name);
    CopyCut(module.md5, m.md5);
    module.mask = static_cast<ResourceMask>(m.mask);
    module.file_size = m.size;
    description.vec_resouce.push_back(module);
  }
  return description;
}

// Builds the host's list of module names and md5s as SortModules receives it, keeping order and
// duplicates so a case can list a module twice.
std::vector<QZHostModMD5> OldList(const std::vector<std::pair<std::string, std::string>> &items) {
  std::vector<QZHostModMD5> list;
  for (const auto &[module, md5] : items) {
    QZHostModMD5 entry{};
    CopyCut(entry.module, module);
    CopyCut(entry.md5, md5);
    list.push_back(entry);
  }
  return list;
}

// Each test gets a fresh temporary folder from TempDirTest, and dir() serves as the host's binary
// folder.
class SortModulesTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    // The host folder: two files, one in a sub-folder, an empty one, and a
    // folder and a FIFO where modules name files (targets that cannot be
    // read).
    Write("a.bin", kAlpha);
    // An ASSERT inside SetUp stops the test before any case runs on a half-built folder.
    ASSERT_EQ(mkdir((dir() + "/sub").c_str(), 0755), 0);
    Write("sub/b.bin", kBeta);
    Write("empty.bin", "");
    // folder.bin is a directory where a module names a file, so hashing it as a file cannot
    // succeed.
    ASSERT_EQ(mkdir((dir() + "/folder.bin").c_str(), 0755), 0);
    // Opened for reading, a FIFO waits for a writer that never comes.
    ASSERT_EQ(mkfifo((dir() + "/pipe.bin").c_str(), 0644), 0);
  }

  // Binary mode writes the bytes unchanged; an empty string leaves an empty file, whose hash is
  // Md5Of("").
  void Write(const std::string &relative, const std::string &bytes) {
    std::ofstream(dir() + "/" + relative, std::ios::binary) << bytes;
  }

  // Runs one case: builds the description, host and old list, calls SortModules with a callback
  // that records every log line, then checks the outcome, the two module lists, the lines and the
  // md5s left in the description.
  void Run(const SortCase &c) {
    SCOPED_TRACE(c.name);
    rscProject description = Description(c.modules, c.md5_local_file);
    QZHostProgram host{};
    CopyCut(host.dir_host_bin, dir());
    host.hist_md5_tovix_dll = c.hist_tovix;
    host.hist_md5_update_exe = c.hist_updater;
    const std::vector<QZHostModMD5> old_list = OldList(c.old_list);

    std::vector<std::string> lines;
    // The callback prefixes "E|" for error lines and "I|" for the rest, so a single vector keeps
    // both kinds in the order they were logged.
    const updater::ModuleSort sort =
        updater::SortModules(description, host, old_list, [&](bool error, const std::string &line) {
          lines.push_back((error ? "E|" : "I|") + line);
        });

    EXPECT_EQ(sort.outcome, c.outcome);
    EXPECT_EQ(sort.last_error, c.last_error);
    EXPECT_EQ(Names(sort.new_modules, description), c.new_modules);
    EXPECT_EQ(Names(sort.updated_modules, description), c.updated_modules);
    // ASSERT rather than EXPECT, because the loop below indexes c.lines by the positions in lines;
    // on a mismatch the actual lines are printed.
    ASSERT_EQ(lines.size(), c.lines.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string &want = c.lines[i];
      // Splits at the first colon only: "error:'evil'" gives kind "error" and what "'evil'", and
      // "new:sub/b.bin" gives kind "new" and what "sub/b.bin".
      const size_t colon = want.find(':');
      const std::string kind = want.substr(0, colon), what = want.substr(colon + 1);
      if (kind == "error") {
        // rfind with position 0 tests whether the line starts with "E|"; an error line need only
        // contain the expected text somewhere.
        EXPECT_EQ(lines[i].rfind("E|", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(what), std::string::npos) << lines[i];
      } else {
        const char *word = kind == "new"       ? "new file"
                           : kind == "updated" ? "updated file"
                                               : "unchanged file";
        // Info lines must match exactly, for example "I|new file: '<dir>/n.bin'", with the full
        // path formed from the host folder and the relative path.
        EXPECT_EQ(lines[i], "I|" + std::string(word) + ": '" + dir() + "/" + what + "'");
      }
    }
    // Unless the description was refused, no md5 left in it may hold a lower-case letter, which
    // checks that SortModules upper-cases them in place ("lower-case md5 is accepted and
    // upper-cased").
    if (sort.outcome != updater::kVerError) {
      for (const rscModule &module : description.vec_resouce) {
        for (const char *p = module.md5; *p; ++p) {
          EXPECT_FALSE(islower(static_cast<unsigned char>(*p))) << module.md5;
        }
      }
    }
  }

  // The names of the listed modules; each must point into the description.
  static std::vector<std::string> Names(const std::vector<const rscModule *> &list,
                                        const rscProject &description) {
    std::vector<std::string> names;
    // The range check shows that each listed pointer addresses an element of the description's own
    // vector rather than a copy; names are read through the pointers afterwards.
    const rscModule *begin = description.vec_resouce.data();
    const rscModule *end = begin + description.vec_resouce.size();
    for (const rscModule *module : list) {
      EXPECT_TRUE(module >= begin && module < end);
      names.push_back(module->module);
    }
    return names;
  }
};

TEST_F(SortModulesTest, Decisions) {
  using updater::kVerCloseReplace;
  using updater::kVerDirectReplace;
  using updater::kVerError;
  using updater::kVerLast;
  // none is the hash of no bytes, which matches empty.bin; folder.bin and pipe.bin are listed with
  // it too, so only their unreadability can make them differ.
  const std::string alpha = Md5Of(kAlpha), beta = Md5Of(kBeta), other = Md5Of(kOther);
  const std::string none = Md5Of("");
  // A relative path whose full path in the host folder has `full` characters.
  const auto wide = [this](size_t full) {
    std::string rel(full - dir().size() - 1, 'w');
    for (size_t i = 200; i + 1 < rel.size(); i += 201) rel[i] = '/';
    return rel;
  };
  // Among other rules the rows show that one bad module refuses the whole description with no info
  // lines, even when a history would skip it, and that the close mask only affects new or changed
  // modules.
  const SortCase cases[] = {
      {"new",
       {{"n.bin", other}},
       true,
       {},
       "",
       "",
       kVerDirectReplace,
       0,
       {"n.bin"},
       {},
       {"new:n.bin"}},
      {"changed by hash",
       {{"a.bin", other}},
       true,
       {},
       "",
       "",
       kVerDirectReplace,
       0,
       {},
       {"a.bin"},
       {"updated:a.bin"}},
      {"changed by list",
       {{"a.bin", alpha}},
       false,
       {{"a.bin", other}},
       "",
       "",
       kVerDirectReplace,
       0,
       {},
       {"a.bin"},
       {"updated:a.bin"}},
      {"not in the list counts as changed",
       {{"a.bin", alpha}},
       false,
       {{"sub/b.bin", alpha}},
       "",
       "",
       kVerDirectReplace,
       0,
       {},
       {"a.bin"},
       {"updated:a.bin"}},
      {"unchanged by hash",
       {{"a.bin", alpha}, {"sub/b.bin", beta}},
       true,
       {},
       "",
       "",
       kVerLast,
       0,
       {},
       {},
       {"unchanged:a.bin", "unchanged:sub/b.bin"}},
      {"unchanged by list (the file's bytes do not count)",
       {{"a.bin", other}},
       false,
       {{"a.bin", other}},
       "",
       "",
       kVerLast,
       0,
       {},
       {},
       {"unchanged:a.bin"}},
      {"skipped by the library history",
       {{"n.bin", other}},
       true,
       {},
       "x;" + other + ";y",
       "",
       kVerLast,
       0,
       {},
       {},
       {}},
      {"skipped by the updater history",
       {{"a.bin", other}},
       true,
       {},
       "",
       other,
       kVerLast,
       0,
       {},
       {},
       {}},
      {"lower-case history, upper-case md5",
       {{"a.bin", other}},
       true,
       {},
       Lower(other),
       "",
       kVerLast,
       0,
       {},
       {},
       {}},
      {"close mask on a new module",
       {{"a.bin", alpha}, {"n.bin", other, RSC_CLOSE_REPLACE}},
       true,
       {},
       "",
       "",
       kVerCloseReplace,
       0,
       {"n.bin"},
       {},
       {"unchanged:a.bin", "new:n.bin"}},
      {"close mask on a changed module",
       {{"a.bin", other, RSC_CLOSE_REPLACE | RSC_PATH_RELATIVE}},
       true,
       {},
       "",
       "",
       kVerCloseReplace,
       0,
       {},
       {"a.bin"},
       {"updated:a.bin"}},
      {"close mask on an unchanged module asks nothing",
       {{"a.bin", alpha, RSC_CLOSE_REPLACE}, {"n.bin", other}},
       true,
       {},
       "",
       "",
       kVerDirectReplace,
       0,
       {"n.bin"},
       {},
       {"unchanged:a.bin", "new:n.bin"}},
      {"close mask on a skipped module asks nothing",
       {{"a.bin", other, RSC_CLOSE_REPLACE}, {"n.bin", beta}},
       true,
       {},
       other,
       "",
       kVerDirectReplace,
       0,
       {"n.bin"},
       {},
       {"new:n.bin"}},
      {"nothing changed", {}, true, {}, "", "", kVerLast, 0, {}, {}, {}},
      {"new before changed, each in the description's order",
       {{"n1.bin", other},
        {"a.bin", other},
        {"n2.bin", alpha},
        {"sub/b.bin", alpha},
        {"empty.bin", none}},
       true,
       {},
       "",
       "",
       kVerDirectReplace,
       0,
       {"n1.bin", "n2.bin"},
       {"a.bin", "sub/b.bin"},
       {"new:n1.bin", "updated:a.bin", "new:n2.bin", "updated:sub/b.bin", "unchanged:empty.bin"}},
      {"lower-case md5 is accepted and upper-cased",
       {{"a.bin", Lower(alpha)}},
       true,
       {},
       "",
       "",
       kVerLast,
       0,
       {},
       {},
       {"unchanged:a.bin"}},
      {"an empty file has the md5 of no bytes",
       {{"empty.bin", none}},
       true,
       {},
       "",
       "",
       kVerLast,
       0,
       {},
       {},
       {"unchanged:empty.bin"}},
      {"a target that cannot be read differs",
       {{"folder.bin", none}},
       true,
       {},
       "",
       "",
       kVerDirectReplace,
       0,
       {},
       {"folder.bin"},
       {"updated:folder.bin"}},
      {"a FIFO in a module's place differs, without waiting",
       {{"pipe.bin", none}},
       true,
       {},
       "",
       "",
       kVerDirectReplace,
       0,
       {},
       {"pipe.bin"},
       {"updated:pipe.bin"}},
      {"climbing path",
       {{"a.bin", other}, {"evil", other, 0, "sub/../../evil.bin"}},
       true,
       {},
       "",
       "",
       kVerError,
       QZE_BAD_DATA_IN_URL,
       {},
       {},
       {"error:'evil'"}},
      {"absolute path, even when marked absolute",
       {{"evil", other, RSC_PATH_ABSOLUTE, dir() + "/a.bin"}},
       true,
       {},
       "",
       "",
       kVerError,
       QZE_BAD_DATA_IN_URL,
       {},
       {},
       {"error:'evil'"}},
      {"empty path",
       {{"evil", other, 0, ""}},
       true,
       {},
       "",
       "",
       kVerError,
       QZE_BAD_DATA_IN_URL,
       {},
       {},
       {"error:'evil'"}},
      {"a target as wide as a path may be",
       {{"wide", other, 0, wide(kShortPathMax)}},
       true,
       {},
       "",
       "",
       kVerDirectReplace,
       0,
       {"wide"},
       {},
       {"new:" + wide(kShortPathMax)}},
      {"a target one character wider",
       {{"n.bin", other}, {"wide", other, 0, wide(kShortPathMax + 1)}},
       true,
       {},
       "",
       "",
       kVerError,
       QZE_BAD_DATA_IN_URL,
       {},
       {},
       {"error:module 'wide' of the description is refused: its target path is too long"}},
      {"short md5",
       {{"a.bin", other.substr(0, 31)}},
       true,
       {},
       "",
       "",
       kVerError,
       QZE_BAD_DATA_IN_URL,
       {},
       {},
       {"error:'a.bin'"}},
      {"long md5",
       {{"a.bin", other + "0"}},
       true,
       {},
       "",
       "",
       kVerError,
       QZE_BAD_DATA_IN_URL,
       {},
       {},
       {"error:'a.bin'"}},
      {"non-hex md5",
       {{"a.bin", other.substr(0, 31) + "G"}},
       true,
       {},
       "",
       "",
       kVerError,
       QZE_BAD_DATA_IN_URL,
       {},
       {},
       {"error:'a.bin'"}},
      {"empty md5",
       {{"a.bin", ""}},
       true,
       {},
       "",
       "",
       kVerError,
       QZE_BAD_DATA_IN_URL,
       {},
       {},
       {"error:'a.bin'"}},
      {"negative size",
       {{"n.bin", other, 0, std::nullopt, -1}},
       true,
       {},
       "",
       "",
       kVerError,
       QZE_BAD_DATA_IN_URL,
       {},
       {},
       {"error:'n.bin'"}},
      {"a bad module skipped by a history still refuses the description",
       {{"evil", other, 0, "../evil.bin"}},
       true,
       {},
       other,
       "",
       kVerError,
       QZE_BAD_DATA_IN_URL,
       {},
       {},
       {"error:'evil'"}},
  };
  // Every case shares the folder SetUp built; SortModules only reads it, so the order of the rows
  // does not matter.
  for (const SortCase &c : cases) Run(c);
}

// With the files' own MD5s the old list is judged against them: the list as
// the files are holds each published module whose file has its MD5.
TEST_F(SortModulesTest, HostListJudgedAgainstTheFiles) {
  // a.bin holds kAlpha, so its hash is alpha; sub/b.bin holds kBeta, whose hash beta differs from
  // the published other; n.bin has no file.
  const std::string alpha = Md5Of(kAlpha), beta = Md5Of(kBeta), other = Md5Of(kOther);
  // a.bin is current, sub/b.bin holds an older version, n.bin is missing.
  const std::vector<Mod> published = {{"a.bin", alpha}, {"sub/b.bin", other}, {"n.bin", other}};
  // Each row sets whether files are hashed, what the host's old list says, and whether SortModules
  // should report that list as disagreeing with the files.
  const struct {
    const char *name;
    bool md5_local_file;
    std::vector<std::pair<std::string, std::string>> old_list;
    bool disagrees;
  } rows[] = {
      {"exact", true, {{"a.bin", alpha}}, false},
      {"an older file listed with its own md5",
       true,
       {{"a.bin", alpha}, {"sub/b.bin", beta}},
       false},
      {"md5 in lower case", true, {{"a.bin", Lower(alpha)}}, false},
      {"modules not published are not judged", true, {{"a.bin", alpha}, {"gone", other}}, false},
      {"current file not listed", true, {}, true},
      {"current file listed with its old md5", true, {{"a.bin", beta}}, true},
      {"module listed twice", true, {{"a.bin", alpha}, {"a.bin", alpha}}, true},
      {"older file listed as published", true, {{"a.bin", alpha}, {"sub/b.bin", other}}, true},
      {"missing file listed", true, {{"a.bin", alpha}, {"n.bin", other}}, true},
      {"not judged without hashing", false, {}, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    rscProject description = Description(published, row.md5_local_file);
    QZHostProgram host{};
    CopyCut(host.dir_host_bin, dir());
    const updater::ModuleSort sort =
        updater::SortModules(description, host, OldList(row.old_list), nullptr);
    EXPECT_EQ(sort.list_disagrees, row.disagrees);
    std::vector<std::string> found;
    // Flattened to "module=md5" so that both the module and the hash are compared in one vector.
    for (const QZHostModMD5 &entry : sort.list_as_found) {
      found.push_back(std::string(entry.module) + "=" + entry.md5);
    }
    // When hashing, a.bin is the only published module whose file has the published md5, so the
    // list as found is just that entry, in upper case even when the old list held it in lower
    // case; without hashing nothing is judged and the list stays empty.
    EXPECT_EQ(found, row.md5_local_file ? std::vector<std::string>{"a.bin=" + alpha}
                                        : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace module_sort_test
