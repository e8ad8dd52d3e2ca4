// An update killed (SIGKILL) at a chosen point of its work, then run again:
// the runner (the real machine with the updater's own steps) is stopped for
// good just before a chosen file-system call, killed there, and started
// again on the same host folder against the same stand-in. The second run
// must leave the folder exactly at the published version, the module list
// exact, no temporary file and only whole backups; a third run then finds
// nothing to do. The host's side of the notices is this process, which
// confirms every one (the direct replacement: no host to close).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/guid_md5_base64.h"
#include "common/text_cut.h"
#include "live_updater_machine.h"
#include "module_files.h"
#include "tovix.h"
#include "updater/host_replace.h"
#include "updater/version_check.h"
#include "wait.h"
#include "zip_entries.h"

namespace machine_test {
namespace killed_update_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater_test::ReadZip;

// A file of the host in each version; null bytes: absent.
struct VersionFile {
  const char *rel;
  std::string old_bytes;
  unsigned old_mode;
  std::string new_bytes;
  unsigned new_mode;  // after the update
};

std::string Pattern(const char *tag, size_t size) {
  std::string bytes;
  for (int i = 0; bytes.size() < size; ++i) bytes += std::string(tag) + std::to_string(i) + "\n";
  return bytes;
}

// Version 1 in the host folder, version 2 published: the program, a large
// file of three fragments in a folder, a small file of a narrow mode, a file
// the same in both and a new one.
const std::vector<VersionFile> &Files() {
  static const std::vector<VersionFile> files = {
      {"sample_host",
       "\x7f"
       "ELF host 1.0",
       0755,
       "\x7f"
       "ELF host 2.0, larger",
       0755},
      {"data/big.dat", Pattern("big 1.0 line ", 300 * 1024), 0600,
       Pattern("big 2.0 line ", 300 * 1024), 0600},
      {"notes.txt", "notes 1.0\n", 0640, "notes 2.0\n", 0640},
      {"keep.txt", "the same in both\n", 0644, "the same in both\n", 0644},
      {"plugins/extra.txt", "", 0, "new in 2.0\n", 0644},
  };
  return files;
}

bool IsNew(const VersionFile &f) {
  return f.old_mode == 0;
}
bool IsReplaced(const VersionFile &f) {
  return !IsNew(f) && f.old_bytes != f.new_bytes;
}

unsigned ModeOf(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct KillCase {
  const char *name;
  int backup_type;
  std::string pause;  // the killed run's TVX_RUNNER_PAUSE; "<host>" stands for the host folder
};

void PrintTo(const KillCase &c, std::ostream *out) {
  *out << c.name;
}

const KillCase kKillCases[] = {
    // The archive is half written: its first entry done, the second not
    // begun.
    {"ZipBackupHalfWritten", BACKUP_ZIP, "zip_entry:2:"},
    // The folder backup has begun: one copy's file made, more to come.
    {"FolderBackupBetweenCopies", BACKUP_SUB_FLODER, "rename:2:<host>/bak/"},
    // A module's safe write: its temporary file whole, the rename not done.
    {"ModuleWrittenNotRenamed", BACKUP_ZIP, "rename:1:<host>/data/big.dat"},
    // Every file replaced, the module list's safe write not renamed.
    {"ListNotSavedAfterTheReplacement", BACKUP_ZIP, "rename:1:<host>/host_modules.md5"},
};

class KilledUpdateTest : public LiveUpdaterTest, public testing::WithParamInterface<KillCase> {
 protected:
  void SetUp() override {
    std::vector<QZHostModMD5> list;
    for (const VersionFile &f : Files()) {
      testsupport::WriteBytes(dir() + "/pub/" + f.rel, f.new_bytes);
      if (IsNew(f)) continue;
      testsupport::WriteBytes(HostFile(f.rel), f.old_bytes);
      ASSERT_EQ(chmod(HostFile(f.rel).c_str(), f.old_mode), 0);
      // The list is exact for version 1.
      QZHostModMD5 item{};
      CopyCut(item.module, f.rel);
      CopyCut(item.md5, testsupport::Md5Of(f.old_bytes).c_str());
      list.push_back(item);
    }
    auto machine = MakeMachine({}, nullptr);
    CopyCut(machine->HostProgram().dir_host_bin, (Host() + "/").c_str());
    ASSERT_TRUE(updater::SaveHostModules(*machine, list));
    fs::create_directories(dir() + "/run");
  }

  std::string Host() const { return dir() + "/host"; }
  std::string HostFile(const std::string &rel) const { return Host() + "/" + rel; }
  std::string Record(int run) const {
    return dir() + "/run/record-" + std::to_string(run) + ".txt";
  }

  std::vector<std::string> RecordLines(int run) const {
    std::vector<std::string> lines;
    std::ifstream in(Record(run));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Starts run number `run` of the runner with the real steps, the host row
  // written for it and a notice server confirming every notice; pause as
  // TVX_RUNNER_PAUSE (empty: none).
  void StartRun(int run, const std::string &pause) {
    QZUpdateStart start = GoodStart();
    // A channel of its own: a killed run's leftovers are not the next one's.
    CopyCut(start.ipc_srv, (UniqueName("ipc") + "-" + std::to_string(run)).c_str());
    QZHostProgram host = GoodHost();
    CopyCut(host.dir_host_bin, (Host() + "/").c_str());
    CopyCut(host.path_host_bin, HostFile("sample_host").c_str());
    CopyCut(host.srv_kvl_address, server_.KvlAddress().c_str());
    host.url_download_frag = server_.HttpUrl("/frag");
    WriteDatabase({{ST_PRG_ATTACH, start, host}});
    notices_ = std::make_unique<NoticeServer>(
        &root_, xml_.get(), start.ipc_srv, NoticeServer::Replying(xml_.get(), IPC_MSG_RET_CONFIRM));
    ASSERT_TRUE(notices_->ok());
    // Logs of its own, below "run/".
    std::vector<std::string> args = {"/usr/bin/env",
                                     "-C",
                                     dir() + "/run",
                                     "-u",
                                     "TVX_RUNNER_SCRIPT",
                                     "TVX_RUNNER_REAL=1",
                                     "TVX_RUNNER_RECORD=" + Record(run),
                                     "TVX_RUNNER_PAUSE=" + pause,
                                     UPDATE_RUNNER_PATH,
                                     DbPath()};
    ASSERT_TRUE(runner_.Run(args));
    runner_.Drain();
  }

  // The run's exit status once it ended by itself.
  int FinishRun() {
    const std::optional<int> code = runner_.WaitExit(60s);
    notices_.reset();
    EXPECT_TRUE(code.has_value()) << "the runner did not end";
    return code.value_or(-1);
  }

  // Every regular file below folder, relative to it.
  static std::set<std::string> FilesBelow(const std::string &folder) {
    std::set<std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_directory()) out.insert(fs::relative(entry.path(), folder).string());
    }
    return out;
  }

  void ExpectPublishedVersion() {
    std::set<std::string> expected = {"host_modules.md5"};
    std::vector<std::string> listed;
    for (const VersionFile &f : Files()) {
      expected.insert(f.rel);
      EXPECT_EQ(testsupport::ReadFile(HostFile(f.rel)), f.new_bytes) << f.rel;
      EXPECT_EQ(ModeOf(HostFile(f.rel)), f.new_mode) << f.rel;
      listed.push_back(std::string(f.rel) + "=" + testsupport::Md5Of(f.new_bytes));
    }
    // Nothing else: no temporary file anywhere in the host folder.
    std::set<std::string> found = FilesBelow(Host());
    for (auto it = found.begin(); it != found.end();) {
      it = it->rfind("bak/", 0) == 0 ? found.erase(it) : std::next(it);
    }
    EXPECT_EQ(found, expected);

    std::vector<std::string> saved;
    for (const QZHostModMD5 &item :
         updater::LoadHostModules(vercheck_test::Root(), HostFile("host_modules.md5"))) {
      saved.push_back(std::string(item.module) + "=" + item.md5);
    }
    std::sort(saved.begin(), saved.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(saved, listed);
  }

  // Each entry of bak/ is a dated backup holding replaced files' old bytes
  // (and modes, in a folder), and every replaced file is in one of them.
  void ExpectWholeBackups(int type) {
    std::map<std::string, const VersionFile *> replaced;
    for (const VersionFile &f : Files()) {
      if (IsReplaced(f)) replaced[f.rel] = &f;
    }
    std::set<std::string> backed_up;
    const std::regex dated(type == BACKUP_ZIP ? "[0-9]{4}-[0-9]{2}-[0-9]{2}(_[0-9]+)?\\.zip"
                                              : "[0-9]{4}-[0-9]{2}-[0-9]{2}(_[0-9]+)?");
    for (const auto &entry : fs::directory_iterator(Host() + "/bak")) {
      const std::string name = entry.path().filename().string();
      SCOPED_TRACE(name);
      EXPECT_TRUE(std::regex_match(name, dated));
      std::map<std::string, std::string> held;
      if (type == BACKUP_ZIP) {
        held = ReadZip(entry.path().string());
      } else if (entry.is_directory()) {
        for (const std::string &rel : FilesBelow(entry.path().string())) {
          held[rel] = testsupport::ReadFile(entry.path().string() + "/" + rel);
          const auto it = replaced.find(rel);
          if (it != replaced.end()) {
            EXPECT_EQ(ModeOf(entry.path().string() + "/" + rel), it->second->old_mode) << rel;
          }
        }
      }
      EXPECT_FALSE(held.empty()) << "not a whole backup";
      for (const auto &[rel, bytes] : held) {
        const auto it = replaced.find(rel);
        ASSERT_NE(it, replaced.end()) << rel;
        EXPECT_EQ(bytes, it->second->old_bytes) << rel;
        backed_up.insert(rel);
      }
    }
    EXPECT_EQ(backed_up.size(), replaced.size());
  }

  testsupport::DevServer server_;
  std::unique_ptr<NoticeServer> notices_;
  testsupport::ChildProcess runner_;
};

TEST_P(KilledUpdateTest, NextRunFinishesTheUpdateAndLeavesNothingBroken) {
  const KillCase &c = GetParam();
  ASSERT_TRUE(
      StartStandIn(server_, {"--publish", dir() + "/pub", "--publish-md5-local", "--backup-type",
                             std::to_string(c.backup_type), "--backup-dir", "bak"}));
  std::string pause = c.pause;
  if (const size_t at = pause.find("<host>"); at != std::string::npos) {
    pause.replace(at, 6, Host());
  }

  // Run 1 stops at the point asked for and is killed there.
  StartRun(1, pause);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::vector<std::string> lines = RecordLines(1);
        return !lines.empty() && lines.back().rfind("pause ", 0) == 0;
      },
      60s))
      << testing::PrintToString(RecordLines(1));
  EXPECT_EQ(runner_.Stop(SIGKILL), -1);
  notices_.reset();

  // Run 2 finishes the update.
  StartRun(2, "");
  ASSERT_EQ(FinishRun(), 0) << testing::PrintToString(RecordLines(2));
  ExpectPublishedVersion();
  ExpectWholeBackups(c.backup_type);

  // Run 3 finds nothing to do and changes nothing.
  const std::string list = testsupport::ReadFile(HostFile("host_modules.md5"));
  StartRun(3, "");
  ASSERT_EQ(FinishRun(), 0);
  const std::vector<std::string> third = RecordLines(3);
  EXPECT_EQ(std::count(third.begin(), third.end(), "combine_dl_list 37"), 0)
      << testing::PrintToString(third);
  EXPECT_EQ(testsupport::ReadFile(HostFile("host_modules.md5")), list);
  ExpectPublishedVersion();
  EXPECT_EQ(server_.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledUpdateTest, testing::ValuesIn(kKillCases),
                         [](const testing::TestParamInfo<KillCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace killed_update_test
}  // namespace machine_test
