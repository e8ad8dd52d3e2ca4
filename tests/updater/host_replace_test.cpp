// The backup, the replacement with its rollback and the host module list, on
// the real machine whose lists the tests fill: a host folder in the test's
// folder, the backup dated by a test clock, the archive read back with
// minizip's reader.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/guid_md5_base64.h"
#include "common/text_cut.h"
#include "common/zlib_file.h"
#include "live_updater_machine.h"
#include "module_files.h"
#include "strova_root.h"
#include "test_clock.h"
#include "updater/host_replace.h"
#include "updater/version_check.h"
#include "zip_entries.h"

namespace machine_test {
namespace host_replace_test {
namespace {

namespace fs = std::filesystem;
using live_update::InstallEntry;
using live_update::kInsNewFile;
using live_update::kInsReplacedFile;
using live_update::op_false;
using live_update::op_true;
using updater_test::ReadZip;

time_t Utc(int year, int month, int day) {
  tm date{};
  date.tm_year = year - 1900;
  date.tm_mon = month - 1;
  date.tm_mday = day;
  date.tm_hour = 23;  // late in the day: a local date would often differ
  date.tm_min = 30;
  return timegm(&date);
}

void WriteFile(const std::string &path, const std::string &bytes, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

unsigned ModeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The temporary files and folders left below folder (any depth).
std::vector<std::string> TemporariesBelow(const std::string &folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (IsSafeWriteTempName(it->path().filename().string())) out.push_back(it->path().string());
  }
  return out;
}

// A machine whose root runs on a test clock, and a host folder "host/".
class HostReplaceTest : public testsupport::TempDirTest {
 protected:
  HostReplaceTest() {
    // The packages stay with the process's root (a package names the one
    // root it was registered with), which the XML layer keeps as the first
    // it met; this root serves the machine's clock and logs.
    IStrovaRoot *process_root = vercheck_test::Root();
    InitBizFA(&root_);
    IEasyXML *raw = nullptr;
    if (NewEasyXML(process_root, &raw)) xml_.reset(raw);
    machine_ = std::make_unique<CTracedLiveUpdater>(&root_, xml_.get(), std::vector<std::string>{},
                                                    nullptr);
    QZHostProgram &host = machine_->HostProgram();
    snprintf(host.dir_host_bin, sizeof host.dir_host_bin, "%s/", Host().c_str());
    snprintf(host.path_host_bin, sizeof host.path_host_bin, "%s/sample_host", Host().c_str());
  }

  std::string Host() const { return dir() + "/host"; }
  std::string HostFile(const std::string &rel) const { return Host() + "/" + rel; }
  CTracedLiveUpdater &M() { return *machine_; }

  // An install entry (and its rollback entry in front), as the download
  // leaves them.
  void AddEntry(const std::string &rel, int kind, const std::string &bytes) {
    InstallEntry entry;
    CopyCut(entry.module.module, rel.c_str());
    CopyCut(entry.module.md5, ("md5-of-" + rel).c_str());
    entry.module.path_in_target = rel;
    entry.target = CombinePath(M().HostProgram().dir_host_bin, rel);
    entry.kind = kind;
    InstallEntry rollback = entry;
    entry.data.assign(bytes.begin(), bytes.end());
    M().InstallList().push_back(entry);
    M().RollbackList().push_front(rollback);
  }

  void SetBackup(int type, const char *dir) {
    M().Project().backup_type = static_cast<BackupType>(type);
    CopyCut(M().Project().backup_dir, dir);
  }

  testsupport::TestClock *clock_ = nullptr;
  CStrovaRoot root_{[this] {
    auto owned = testsupport::MakeTestClock(Utc(2026, 3, 5));
    clock_ = owned.clock;
    return std::move(owned.owner);
  }()};
  std::unique_ptr<IEasyXML> xml_;
  std::unique_ptr<CTracedLiveUpdater> machine_;
};

// ---- Backup -------------------------------------------------------------------

TEST_F(HostReplaceTest, WillBackupUnlessNone) {
  const struct {
    int type;
    int result;
  } rows[] = {{BACKUP_NONE, op_false}, {BACKUP_SUB_FLODER, op_true}, {BACKUP_ZIP, op_true}};
  for (const auto &row : rows) {
    SetBackup(row.type, "backup");
    EXPECT_EQ(updater::WillBackup(M()), row.result) << row.type;
  }
}

struct NameCase {
  const char *label;
  int type;
  const char *suffix;  // after the dated stem
};

class BackupNameTest : public HostReplaceTest, public testing::WithParamInterface<NameCase> {};

TEST_P(BackupNameTest, DatedByTheClockThenNumberedUntilFree) {
  const NameCase &c = GetParam();
  WriteFile(HostFile("a.txt"), "old", 0644);
  AddEntry("a.txt", kInsReplacedFile, "new");
  SetBackup(c.type, "backup");
  const std::string folder = Host() + "/backup/";
  const char *stems[] = {"2026-03-05", "2026-03-05_1", "2026-03-05_2"};
  for (const char *stem : stems) {
    ASSERT_EQ(updater::BackupLocal(M()), op_true) << M().AllLines();
    EXPECT_TRUE(fs::exists(folder + stem + c.suffix)) << stem;
  }
  // The next UTC day starts a new stem.
  clock_->SetNow(Utc(2026, 3, 6));
  ASSERT_TRUE(clock_->Tick());
  ASSERT_EQ(updater::BackupLocal(M()), op_true);
  EXPECT_TRUE(fs::exists(folder + "2026-03-06" + c.suffix));
  EXPECT_TRUE(M().Logged("starting backup..."));
  EXPECT_TRUE(M().Logged("backup success"));
}

INSTANTIATE_TEST_SUITE_P(Types, BackupNameTest,
                         testing::Values(NameCase{"zip", BACKUP_ZIP, ".zip"},
                                         NameCase{"folder", BACKUP_SUB_FLODER, "/a.txt"}),
                         [](const testing::TestParamInfo<NameCase> &info) {
                           return std::string(info.param.label);
                         });

// The replaced files of a host folder with nested files, one new file and
// a started-elsewhere updater.
class BackupLayoutTest : public HostReplaceTest {
 protected:
  void SetUp() override {
    WriteFile(HostFile("sample_host"),
              "\x7f"
              "ELF old host",
              0755);
    WriteFile(HostFile("lib/plugins/p.so"), std::string(100000, 'p'), 0750);
    WriteFile(HostFile("data/conf.txt"), "old conf", 0600);
    AddEntry("sample_host", kInsReplacedFile,
             "\x7f"
             "ELF new host");
    AddEntry("new/fresh.txt", kInsNewFile, "fresh");
    AddEntry("lib/plugins/p.so", kInsReplacedFile, "new p");
    AddEntry("data/conf.txt", kInsReplacedFile, "new conf");
    // Names come from the host folder, not from where the updater runs.
    fs::create_directories(dir() + "/elsewhere");
    ASSERT_EQ(chdir((dir() + "/elsewhere").c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(dir().c_str()), 0); }
};

TEST_F(BackupLayoutTest, ZipHoldsTheReplacedFilesByTheirHostPaths) {
  SetBackup(BACKUP_ZIP, "backups/zip");
  ASSERT_EQ(updater::BackupLocal(M()), op_true) << M().AllLines();
  const std::map<std::string, std::string> expected = {
      {"sample_host",
       "\x7f"
       "ELF old host"},
      {"lib/plugins/p.so", std::string(100000, 'p')},
      {"data/conf.txt", "old conf"}};
  EXPECT_EQ(ReadZip(Host() + "/backups/zip/2026-03-05.zip"), expected);
  EXPECT_EQ(TemporariesBelow(Host()), std::vector<std::string>{});
}

TEST_F(BackupLayoutTest, FolderHoldsCopiesWithTheirModes) {
  SetBackup(BACKUP_SUB_FLODER, "backups");
  ASSERT_EQ(updater::BackupLocal(M()), op_true) << M().AllLines();
  const std::string copy = Host() + "/backups/2026-03-05/";
  const struct {
    const char *rel;
    std::string bytes;
    unsigned mode;
  } rows[] = {{"sample_host",
               "\x7f"
               "ELF old host",
               0755},
              {"lib/plugins/p.so", std::string(100000, 'p'), 0750},
              {"data/conf.txt", "old conf", 0600}};
  for (const auto &row : rows) {
    EXPECT_EQ(testsupport::ReadFile(copy + row.rel), row.bytes) << row.rel;
    EXPECT_EQ(ModeOf(copy + row.rel), row.mode) << row.rel;
  }
  EXPECT_FALSE(fs::exists(copy + "new"));
  EXPECT_EQ(TemporariesBelow(Host()), std::vector<std::string>{});
  // Nothing was replaced by the backup.
  EXPECT_EQ(testsupport::ReadFile(HostFile("data/conf.txt")), "old conf");
}

TEST_F(HostReplaceTest, EmptyInstallListNeedsNoBackup) {
  SetBackup(BACKUP_NONE, "");
  EXPECT_EQ(updater::BackupLocal(M()), op_true);
  EXPECT_FALSE(M().Logged("starting backup..."));
}

struct BackupFailCase {
  const char *label;
  int type;
  const char *backup_dir;
  bool target_missing;  // the replaced file cannot be read
  const char *text;     // the line logged
};

class BackupFailTest : public HostReplaceTest,
                       public testing::WithParamInterface<BackupFailCase> {};

TEST_P(BackupFailTest, GivesNoAndSaysWhy) {
  const BackupFailCase &c = GetParam();
  WriteFile(HostFile("a.txt"), "old a", 0644);
  WriteFile(HostFile("blocker"), "a file where a folder should be", 0644);
  AddEntry("a.txt", kInsReplacedFile, "new a");
  if (c.target_missing) AddEntry("gone.txt", kInsReplacedFile, "new gone");
  SetBackup(c.type, c.backup_dir);
  EXPECT_EQ(updater::BackupLocal(M()), op_false);
  EXPECT_TRUE(M().Logged(c.text)) << M().AllLines();
  EXPECT_TRUE(M().Logged("fail at '")) << M().AllLines();
  EXPECT_FALSE(M().Logged("backup success"));
  // No half backup is left, under its name or a temporary one, and nothing
  // outside.
  EXPECT_FALSE(fs::exists(Host() + "/backup/2026-03-05.zip"));
  EXPECT_FALSE(fs::exists(Host() + "/backup/2026-03-05"));
  EXPECT_EQ(TemporariesBelow(Host()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir() + "/outside"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupFailTest,
    testing::Values(BackupFailCase{"none", BACKUP_NONE, "backup", false, "starting backup..."},
                    BackupFailCase{"unknown_type", 7, "backup", false, "starting backup..."},
                    BackupFailCase{"folder_cannot_be_made", BACKUP_SUB_FLODER, "blocker", false,
                                   "fail to create backup file '"},
                    BackupFailCase{"zip_folder_cannot_be_made", BACKUP_ZIP, "blocker", false,
                                   "fail to create backup zip file '"},
                    BackupFailCase{"folder_unreadable_target", BACKUP_SUB_FLODER, "backup", true,
                                   "fail to copy backup file from '"},
                    BackupFailCase{"zip_unreadable_target", BACKUP_ZIP, "backup", true,
                                   "/gone.txt' to zip file"},
                    BackupFailCase{"folder_climbing_dir", BACKUP_SUB_FLODER, "../outside", false,
                                   "fail to create backup file '../outside/2026-03-05/'"},
                    BackupFailCase{"zip_climbing_dir", BACKUP_ZIP, "../outside", false,
                                   "fail to create backup zip file '../outside/2026-03-05.zip'"},
                    BackupFailCase{"zip_absolute_dir_outside", BACKUP_ZIP, "/tmp", false,
                                   "fail to create backup zip file '/tmp/"}),
    [](const testing::TestParamInfo<BackupFailCase> &info) {
      return std::string(info.param.label);
    });

// ---- Replacement and rollback ----------------------------------------------------

// The host before the update: path, bytes, mode (absent when bytes is null).
struct HostFileState {
  const char *rel;
  const char *old_bytes;  // null: the file is new
  unsigned old_mode;
  int kind;
  const char *new_bytes;
};

// In download order. The host program keeps its mode; an empty old file is
// given back empty.
const HostFileState kUpdate[] = {
    {"sample_host",
     "\x7f"
     "ELF host v1",
     0755, kInsReplacedFile,
     "\x7f"
     "ELF host v2"},
    {"plugins/deep/new.so", nullptr, 0, kInsNewFile,
     "\x7f"
     "ELF plugin"},
    {"data/conf.txt", "conf v1", 0600, kInsReplacedFile, "conf v2"},
    {"data/empty.cfg", "", 0640, kInsReplacedFile, "no longer empty"},
    {"notes.txt", nullptr, 0, kInsNewFile, "notes"},
    {"lib/libx.so",
     "\x7f"
     "ELF libx v1",
     0750, kInsReplacedFile,
     "\x7f"
     "ELF libx v2"},
};
constexpr int kEntries = static_cast<int>(std::size(kUpdate));

class UpdateRollbackTest : public HostReplaceTest, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    for (const HostFileState &f : kUpdate) {
      if (f.old_bytes) WriteFile(HostFile(f.rel), f.old_bytes, f.old_mode);
      AddEntry(f.rel, f.kind, f.new_bytes);
      if (f.old_bytes) {
        QZHostModMD5 item{};
        CopyCut(item.module, f.rel);
        CopyCut(item.md5, "old-md5");
        M().OldHostModules().push_back(item);
      }
    }
    M().NewHostModules() = M().OldHostModules();
  }

  // Puts a non-empty folder where entry k writes: the write fails (even for
  // root) and the folder is nothing to give back.
  void Obstruct(int k) {
    const std::string target = HostFile(kUpdate[k].rel);
    fs::remove(target);
    WriteFile(target + "/keep.txt", "obstacle", 0644);
  }

  void ExpectOld(int k) {
    const HostFileState &f = kUpdate[k];
    if (f.old_bytes) {
      EXPECT_EQ(testsupport::ReadFile(HostFile(f.rel)), f.old_bytes) << f.rel;
      EXPECT_EQ(ModeOf(HostFile(f.rel)), f.old_mode) << f.rel;
    } else {
      EXPECT_FALSE(fs::exists(HostFile(f.rel))) << f.rel;
    }
  }

  std::vector<std::string> SavedList() {
    std::vector<std::string> out;
    for (const QZHostModMD5 &item : updater::LoadHostModules(
             vercheck_test::Root(), updater::HostModulesPath(M().HostProgram().dir_host_bin))) {
      out.push_back(std::string(item.module) + "=" + item.md5);
    }
    return out;
  }
};

TEST_F(UpdateRollbackTest, AllSucceedWritesEveryTargetAndSavesTheNewList) {
  ASSERT_EQ(updater::UpdateLocal(M()), op_true) << M().AllLines();
  for (const HostFileState &f : kUpdate) {
    EXPECT_EQ(testsupport::ReadFile(HostFile(f.rel)), f.new_bytes) << f.rel;
    // A replaced file keeps its mode; a new one takes its content's.
    const unsigned mode = f.old_bytes ? f.old_mode : (f.new_bytes[0] == '\x7f' ? 0755 : 0644);
    EXPECT_EQ(ModeOf(HostFile(f.rel)), mode) << f.rel;
  }
  EXPECT_TRUE(M().Logged("update ins: '" + HostFile("sample_host") + "'"));
  EXPECT_TRUE(M().Logged("ins  success"));
  // The replaced modules take their new MD5, the new ones are appended.
  const std::vector<std::string> expected = {"sample_host=md5-of-sample_host",
                                             "data/conf.txt=md5-of-data/conf.txt",
                                             "data/empty.cfg=md5-of-data/empty.cfg",
                                             "lib/libx.so=md5-of-lib/libx.so",
                                             "plugins/deep/new.so=md5-of-plugins/deep/new.so",
                                             "notes.txt=md5-of-notes.txt"};
  EXPECT_EQ(SavedList(), expected);

  // Undoing everything gives back the host as it was.
  ASSERT_EQ(updater::Rallback(M()), op_true) << M().AllLines();
  for (int k = 0; k < kEntries; ++k) ExpectOld(k);
  EXPECT_EQ(updater::SaveOldHostMd5Xml(M()), op_true);
  const std::vector<std::string> old_list = {"sample_host=old-md5", "data/conf.txt=old-md5",
                                             "data/empty.cfg=old-md5", "lib/libx.so=old-md5"};
  EXPECT_EQ(SavedList(), old_list);
}

TEST_P(UpdateRollbackTest, FailureAtOneEntryIsUndoneByTheRollback) {
  const int k = GetParam();
  Obstruct(k);
  ASSERT_EQ(updater::UpdateLocal(M()), op_false);
  const std::string failed = HostFile(kUpdate[k].rel);
  EXPECT_TRUE(
      M().Logged((kUpdate[k].kind == kInsNewFile ? "fail to add file '" : "fail to update file '") +
                 failed + "'"))
      << M().AllLines();
  EXPECT_FALSE(fs::exists(updater::HostModulesPath(M().HostProgram().dir_host_bin)));

  ASSERT_EQ(updater::Rallback(M()), op_true) << M().AllLines();
  for (int i = 0; i < kEntries; ++i) {
    if (i != k) ExpectOld(i);
  }
  // The obstacle is nobody's file: left as found.
  EXPECT_EQ(testsupport::ReadFile(failed + "/keep.txt"), "obstacle");
  EXPECT_TRUE(M().Logged("rallback ins: '" + failed + "'"));
  EXPECT_TRUE(M().Logged("rallback ins success"));
}

INSTANTIATE_TEST_SUITE_P(AtEntry, UpdateRollbackTest, testing::Values(0, 1, 2, 3, 4, 5));

// A rollback step that fails gives no; the machine repeats the whole
// rollback after its pause, and once the obstacle is gone it completes.
TEST_F(UpdateRollbackTest, FailedRollbackStepSucceedsWhenRepeated) {
  const struct {
    int entry;
    const char *text;
  } rows[] = {{1, "fail to delete file '"}, {5, "fail to update file '"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(kUpdate[row.entry].rel);
    ASSERT_EQ(updater::UpdateLocal(M()), op_true) << M().AllLines();
    Obstruct(row.entry);
    EXPECT_EQ(updater::Rallback(M()), op_false);
    EXPECT_TRUE(M().Logged(row.text + HostFile(kUpdate[row.entry].rel) + "'"));
    fs::remove_all(HostFile(kUpdate[row.entry].rel));
    ASSERT_EQ(updater::Rallback(M()), op_true) << M().AllLines();
    for (int k = 0; k < kEntries; ++k) ExpectOld(k);
    // The next round starts from the same old host.
    for (InstallEntry &entry : M().RollbackList()) {
      entry.reached = false;
      entry.existed = false;
      entry.data.clear();
    }
    M().NewHostModules() = M().OldHostModules();
  }
}

// Targets that must not be written, and an entry of no known kind.
TEST_F(HostReplaceTest, UpdateRefusesTargetsOutsideTheHostAndUnknownKinds) {
  fs::create_directories(Host());
  fs::create_directories(dir() + "/outside");
  fs::create_symlink(dir() + "/outside", Host() + "/link");
  const struct {
    const char *label;
    std::string target;
    int kind;
    const char *text;
  } rows[] = {
      {"beside the host", dir() + "/outside/a.txt", kInsNewFile, "fail to add file '"},
      {"through a link", Host() + "/link/b.txt", kInsReplacedFile, "fail to update file '"},
      {"unknown kind", Host() + "/c.txt", 5, "unknow ins type"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.label);
    M().InstallList().clear();
    M().RollbackList().clear();
    AddEntry("x", row.kind, "bytes");
    M().InstallList().back().target = row.target;
    M().RollbackList().front().target = row.target;
    EXPECT_EQ(updater::UpdateLocal(M()), op_false);
    EXPECT_TRUE(M().Logged(row.text)) << M().AllLines();
    EXPECT_FALSE(fs::exists(row.target));
    // Nothing was reached, so the rollback has nothing to do.
    EXPECT_EQ(updater::Rallback(M()), op_true);
  }
  EXPECT_TRUE(fs::is_empty(dir() + "/outside"));
}

// Two entries for one target: the rollback gives back the first old state,
// not the first entry's new bytes.
TEST_F(HostReplaceTest, SecondWriteOfATargetKeepsTheFirstOldState) {
  WriteFile(HostFile("twice.txt"), "original", 0604);
  AddEntry("twice.txt", kInsReplacedFile, "first");
  AddEntry("twice.txt", kInsReplacedFile, "second");
  ASSERT_EQ(updater::UpdateLocal(M()), op_true);
  EXPECT_EQ(testsupport::ReadFile(HostFile("twice.txt")), "second");
  ASSERT_EQ(updater::Rallback(M()), op_true);
  EXPECT_EQ(testsupport::ReadFile(HostFile("twice.txt")), "original");
  EXPECT_EQ(ModeOf(HostFile("twice.txt")), 0604u);
}

// A new file whose module the list still names (its file was deleted)
// takes over that entry: the list names it once, and a check by the list
// alone then finds nothing to do.
TEST_F(HostReplaceTest, NewFileOfAListedModuleSetsItsEntry) {
  QZHostModMD5 listed{};
  CopyCut(listed.module, "m.txt");
  CopyCut(listed.md5, testsupport::Md5Of("old m").c_str());
  M().OldHostModules() = {listed};
  M().NewHostModules() = M().OldHostModules();
  const std::string md5 = testsupport::Md5Of("new m");
  AddEntry("m.txt", kInsNewFile, "new m");
  CopyCut(M().InstallList().back().module.md5, md5.c_str());
  ASSERT_EQ(updater::UpdateLocal(M()), op_true) << M().AllLines();

  const std::vector<QZHostModMD5> saved = updater::LoadHostModules(
      vercheck_test::Root(), updater::HostModulesPath(M().HostProgram().dir_host_bin));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_STREQ(saved[0].module, "m.txt");
  EXPECT_EQ(saved[0].md5, md5);

  rscProject description{};
  description.b_md5_local_file = false;
  rscModule module = M().InstallList().back().module;
  description.vec_resouce.push_back(module);
  const updater::ModuleSort sort =
      updater::SortModules(description, M().HostProgram(), saved, nullptr);
  EXPECT_EQ(sort.outcome, updater::kVerLast);
}

// What killed runs left in the folders a run writes goes at its start; what
// is newer than the run, named otherwise or elsewhere stays.
TEST_F(HostReplaceTest, LeftTemporariesOlderThanTheRunAreRemoved) {
  rscModule module{};
  CopyCut(module.module, "data/x.bin");
  module.path_in_target = "data/x.bin";
  M().Project().vec_resouce.push_back(module);
  SetBackup(BACKUP_ZIP, "bak");
  const auto temp_in = [](const std::string &folder) { return NewSafeWriteTempPath(folder + "/"); };
  const std::string gone[] = {temp_in(Host()), temp_in(Host() + "/data"), temp_in(Host() + "/bak")};
  const std::string kept[] = {
      temp_in(Host()) + "-newer",       // renamed below to a newer temporary
      Host() + "/" + CreateGuidText(),  // a bare GUID is no temporary of ours
      Host() + "/notes.qztmp",
      temp_in(Host() + "/other"),  // a folder no run writes
  };
  for (const std::string &path : gone) WriteFile(path, "left", 0644);
  // The backup folder's temporary is a folder with a copy inside.
  fs::remove(gone[2]);
  WriteFile(gone[2] + "/sample_host", "half a backup", 0644);
  for (const std::string &path : kept) WriteFile(path, "keep", 0644);
  const std::string newer = kept[0].substr(0, kept[0].size() - 6);
  fs::rename(kept[0], newer);
  const timespec start = M().StartTime();
  const timespec before[2] = {{start.tv_sec - 60, 0}, {start.tv_sec - 60, 0}};
  const timespec after[2] = {{start.tv_sec + 60, 0}, {start.tv_sec + 60, 0}};
  for (const std::string &path : gone) ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), before, 0), 0);
  for (const std::string &path : kept) utimensat(AT_FDCWD, path.c_str(), before, 0);
  ASSERT_EQ(utimensat(AT_FDCWD, newer.c_str(), after, 0), 0);

  updater::RemoveLeftTemporaries(M());
  for (const std::string &path : gone) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string &path : {newer, kept[1], kept[2], kept[3]}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  EXPECT_TRUE(M().Logged("removed '" + gone[1] + "', left by an earlier run")) << M().AllLines();
}

}  // namespace
}  // namespace host_replace_test
}  // namespace machine_test
