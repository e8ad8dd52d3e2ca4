#include "updater/host_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/easy_zip.h"
#include "common/paths.h"
#include "common/text_cut.h"
#include "common/zlib_file.h"
#include "strova/root.h"
#include "updater/version_check.h"

namespace updater {
namespace {

using live_update::InstallEntry;
using live_update::op_false;
using live_update::op_true;

constexpr unsigned kModeBits = 07777;

// What a file holds now: absent, or a regular file's bytes and mode bits.
enum class FileState { kAbsent, kRead, kUnreadable };

FileState ReadFileState(const std::string &path, std::vector<char> *bytes, unsigned *mode) {
  bytes->clear();
  *mode = 0;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? FileState::kAbsent : FileState::kUnreadable;
  }
  // A folder or a link in a target's place is nothing this can give back.
  if (!S_ISREG(st.st_mode) || !CEasyFile(path).ReadAll(*bytes)) return FileState::kUnreadable;
  *mode = static_cast<unsigned>(st.st_mode) & kModeBits;
  return FileState::kRead;
}

// A safe write of bytes to path, which then carries mode.
bool WriteWithMode(const std::string &path, const std::vector<char> &bytes, unsigned mode) {
  if (!CEasyFile(path).CreateAndWrite(bytes.data(), bytes.size(), true)) return false;
  return chmod(path.c_str(), mode & kModeBits) == 0;
}

// The path of full_path below folder ("bin/a.so"); empty when it is not below.
std::string RelativeBelow(const std::string &folder, const std::string &full_path) {
  std::string rel = GetRelativePath(folder, full_path);
  if (rel.rfind("./", 0) == 0) rel.erase(0, 2);
  return IsPathConfined(folder, rel) ? rel : std::string();
}

// Today's date in UTC from the framework's clock; false when it has none.
bool Today(CBizLiveUpdater &m, tm *out) {
  const StrovaTimeCell *now = m.Root() ? m.Root()->GetNowCell() : nullptr;
  if (!now) return false;
  const time_t t = now->load();
  return gmtime_r(&t, out) != nullptr;
}

// "<folder>/YYYY-MM-DD<ext>", or with "_<n>" before ext for n > 0.
std::string DatedName(const std::string &folder, const tm &date, int n, const char *ext) {
  char stem[48];
  if (n == 0) {
    snprintf(stem, sizeof stem, "%04d-%02d-%02d", date.tm_year + 1900, date.tm_mon + 1,
             date.tm_mday);
  } else {
    snprintf(stem, sizeof stem, "%04d-%02d-%02d_%d", date.tm_year + 1900, date.tm_mon + 1,
             date.tm_mday, n);
  }
  return CombinePath(folder, std::string(stem) + ext);
}

// The first dated name (see DatedName) that is free.
std::string FreeDatedName(const std::string &folder, const tm &date, const char *ext) {
  std::string name = DatedName(folder, date, 0, ext);
  for (int n = 1; !name.empty() && IsPathExist(name); ++n) name = DatedName(folder, date, n, ext);
  return name;
}

// Renames the whole backup temp (a file or a folder) to the first free dated
// name, never over anything; that name, or empty when it cannot be placed.
std::string PlaceUnderDatedName(const std::string &temp, const std::string &folder, const tm &date,
                                const char *ext) {
  for (int n = 0;; ++n) {
    std::string name = DatedName(folder, date, n, ext);
    if (name.empty()) return {};
    // A folder name ends in '/': the rename takes the bare name.
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (IsPathExist(name)) continue;
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      return name;
    }
    if (errno == EEXIST) continue;  // taken meanwhile
    // A file system without the flag: the name was free a moment ago.
    if (errno == EINVAL && rename(temp.c_str(), name.c_str()) == 0) return name;
    return {};
  }
}

// The folder as a prefix of the names in it.
std::string WithSeparator(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// Removes a file, or a folder with everything in it; no link is followed.
void RemoveTree(const std::string &path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// backup_dir resolved against dir_host_bin; empty when it leads outside.
// An empty backup_dir is the host folder itself.
std::string ResolveBackupDir(const QZHostProgram &host, const char *backup_dir) {
  const std::string base = host.dir_host_bin;
  std::string dir = backup_dir;
  if (dir.empty() || dir == "." || dir == "./") return GetFullPath(base);
  // An absolute folder serves when it lies inside the host folder.
  if (dir[0] == '/' || dir[0] == '\\') {
    dir = RelativeBelow(base, dir);
    if (dir.empty()) return {};
  }
  if (!IsPathConfined(base, dir)) return {};
  return CombinePath(GetFullPath(base), dir);
}

// The copies are made in a temporary folder that becomes the dated one only
// once every copy is whole: a killed run leaves no folder that looks like a
// backup, only a temporary one the next run removes.
int BackupToFolder(CBizLiveUpdater &m, const std::string &folder, const tm &date) {
  const std::string base = m.HostProgram().dir_host_bin;
  std::string temp;
  auto fail = [&m, &temp] {
    if (!temp.empty()) RemoveTree(temp);
    LIVE_UPDATER_FAIL_AT(m);
    return op_false;
  };
  for (const InstallEntry &entry : m.InstallList()) {
    if (entry.kind != live_update::kInsReplacedFile) continue;
    if (temp.empty()) {
      temp = NewSafeWriteTempPath(WithSeparator(folder));
      if (temp.empty() || !MakeDirs(temp)) {
        m.LogError("fail to create backup file '%s'", temp.empty() ? folder.c_str() : temp.c_str());
        temp.clear();  // not made: nothing of it to remove
        return fail();
      }
    }
    // Laid out as below the host folder; a target outside it has no place.
    const std::string rel = RelativeBelow(base, entry.target);
    const std::string copy = rel.empty() ? std::string() : CombinePath(temp, rel);
    if (copy.empty()) {
      m.LogError("fail to create backup file '%s'", temp.c_str());
      return fail();
    }
    std::vector<char> bytes;
    unsigned mode = 0;
    if (ReadFileState(entry.target, &bytes, &mode) != FileState::kRead ||
        !WriteWithMode(copy, bytes, mode)) {
      m.LogError("fail to copy backup file from '%s' to '%s'", entry.target.c_str(), copy.c_str());
      return fail();
    }
  }
  // Nothing replaced: nothing to keep.
  if (temp.empty()) return op_true;
  if (PlaceUnderDatedName(temp, folder, date, "/").empty()) {
    m.LogError("fail to create backup file '%s'", FreeDatedName(folder, date, "/").c_str());
    return fail();
  }
  return op_true;
}

// The archive is written under a temporary name beside the dated one and
// renamed to it only once it is closed whole and on the disk.
int BackupToZip(CBizLiveUpdater &m, const std::string &folder, const tm &date) {
  const std::string archive = FreeDatedName(folder, date, ".zip");
  const std::string temp = NewSafeWriteTempPath(WithSeparator(folder));
  CEasyZip zip;
  if (temp.empty() || !zip.Create(temp.c_str(), "")) {
    m.LogError("fail to create backup zip file '%s'", archive.c_str());
    m.LogInfo("%s", zip.GetLastMessage());
    if (!temp.empty()) unlink(temp.c_str());
    LIVE_UPDATER_FAIL_AT(m);
    return op_false;
  }
  // Names below the host folder, wherever the updater was started from.
  zip.SetBaseDir(m.HostProgram().dir_host_bin);
  // A failed backup leaves no archive behind.
  auto fail = [&m, &zip, &temp] {
    zip.Close();
    unlink(temp.c_str());
    LIVE_UPDATER_FAIL_AT(m);
    return op_false;
  };
  for (const InstallEntry &entry : m.InstallList()) {
    if (entry.kind == live_update::kInsNewFile) continue;
    if (entry.kind != live_update::kInsReplacedFile) return fail();
    if (!zip.AddFile(entry.target.c_str())) {
      m.LogError("fail to add '%s' to zip file", entry.target.c_str());
      m.LogInfo("%s", zip.GetLastMessage());
      return fail();
    }
  }
  if (!zip.Close()) {
    m.LogError("fail to create backup zip file '%s'", archive.c_str());
    m.LogInfo("%s", zip.GetLastMessage());
    return fail();
  }
  // On the disk before it takes the name a user restores from.
  const int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!synced || PlaceUnderDatedName(temp, folder, date, ".zip").empty()) {
    m.LogError("fail to create backup zip file '%s'", archive.c_str());
    return fail();
  }
  return op_true;
}

// The rollback entry that keeps target's old state: one already reached
// holds the state from before the first write, so it is never overwritten.
InstallEntry *RollbackEntryOf(CBizLiveUpdater &m, const std::string &target) {
  InstallEntry *fresh = nullptr;
  for (InstallEntry &entry : m.RollbackList()) {
    if (entry.target != target) continue;
    if (entry.reached) return &entry;
    if (!fresh) fresh = &entry;
  }
  return fresh;
}

void SetNewListMd5(std::vector<QZHostModMD5> &list, const rscModule &module) {
  for (QZHostModMD5 &item : list) {
    if (std::string_view(item.module) == std::string_view(module.module)) {
      CopyCut(item.md5, module.md5);
      return;
    }
  }
  QZHostModMD5 item{};
  CopyCut(item.module, module.module);
  CopyCut(item.md5, module.md5);
  list.push_back(item);
}

// True when the entry's last change is older than when.
bool OlderThan(const struct stat &st, const timespec &when) {
  return st.st_mtim.tv_sec < when.tv_sec ||
         (st.st_mtim.tv_sec == when.tv_sec && st.st_mtim.tv_nsec < when.tv_nsec);
}

}  // namespace

bool SaveHostModules(CBizLiveUpdater &m, const std::vector<QZHostModMD5> &list) {
  CEasyConfig<QZHostModMD5_s> holder("QZHostModMD5_s", m.Prototype(), m.Root());
  holder.GetRecord().vec_md5 = list;
  const std::string path = HostModulesPath(m.HostProgram().dir_host_bin);
  if (holder.SaveFile(path.c_str(), true, true)) return true;
  m.LogError("fail to save the host module list '%s'", path.c_str());
  LIVE_UPDATER_FAIL_AT(m);
  return false;
}

void RemoveLeftTemporaries(CBizLiveUpdater &m) {
  const QZHostProgram &host = m.HostProgram();
  const rscProject &project = m.Project();
  if (!host.dir_host_bin[0]) return;  // no folder: nothing of ours to find
  std::set<std::string> folders;
  auto add_folder_of = [&folders](const std::string &file) {
    if (!file.empty()) folders.insert(GetFileDir(file));
  };
  folders.insert(WithSeparator(host.dir_host_bin));
  for (const rscModule &module : project.vec_resouce) {
    if (IsPathConfined(host.dir_host_bin, module.path_in_target)) {
      add_folder_of(CombinePath(host.dir_host_bin, module.path_in_target));
    }
  }
  // The service library's place, as its replacement writes it.
  add_folder_of(host.path_abs_cur_tovix_dll);
  if (!host.path_rlt_new_tovix_dll.empty() &&
      IsPathConfined(host.dir_host_bin, host.path_rlt_new_tovix_dll)) {
    add_folder_of(CombinePath(host.dir_host_bin, host.path_rlt_new_tovix_dll));
  }
  if (project.backup_type == BACKUP_ZIP || project.backup_type == BACKUP_SUB_FLODER) {
    const std::string backups = ResolveBackupDir(host, project.backup_dir);
    if (!backups.empty()) folders.insert(WithSeparator(backups));
  }

  for (const std::string &folder : folders) {
    DIR *dir = opendir(folder.c_str());
    if (!dir) continue;
    std::vector<std::string> left;
    while (const dirent *entry = readdir(dir)) {
      if (!IsSafeWriteTempName(entry->d_name)) continue;
      const std::string path = folder + entry->d_name;
      struct stat st {};
      // One that is newer may be another writer's, at work right now.
      if (lstat(path.c_str(), &st) == 0 && OlderThan(st, m.StartTime())) left.push_back(path);
    }
    closedir(dir);
    for (const std::string &path : left) {
      RemoveTree(path);
      m.LogInfo("removed '%s', left by an earlier run", path.c_str());
    }
  }
}

int WillBackup(CBizLiveUpdater &m) {
  return m.Project().backup_type != BACKUP_NONE ? op_true : op_false;
}

int BackupLocal(CBizLiveUpdater &m) {
  if (m.InstallList().empty()) return op_true;
  m.LogInfo("starting backup...");
  const rscProject &project = m.Project();
  const bool zip = project.backup_type == BACKUP_ZIP;
  if (!zip && project.backup_type != BACKUP_SUB_FLODER) {
    LIVE_UPDATER_FAIL_AT(m);
    return op_false;
  }
  tm date{};
  if (!Today(m, &date)) {
    LIVE_UPDATER_FAIL_AT(m);
    return op_false;
  }
  const std::string folder = ResolveBackupDir(m.HostProgram(), project.backup_dir);
  if (folder.empty()) {
    // Named as the server gave it: nothing is made there.
    const std::string asked = FreeDatedName(project.backup_dir, date, zip ? ".zip" : "/");
    m.LogError(zip ? "fail to create backup zip file '%s'" : "fail to create backup file '%s'",
               asked.c_str());
    m.LogInfo("the backup folder '%s' is outside the host folder '%s'", project.backup_dir,
              m.HostProgram().dir_host_bin);
    LIVE_UPDATER_FAIL_AT(m);
    return op_false;
  }
  const int result = zip ? BackupToZip(m, folder, date) : BackupToFolder(m, folder, date);
  if (result == op_true) m.LogInfo("backup success");
  return result;
}

int UpdateLocal(CBizLiveUpdater &m) {
  const std::string base = m.HostProgram().dir_host_bin;
  for (const InstallEntry &entry : m.InstallList()) {
    const char *target = entry.target.c_str();
    m.LogInfo("update ins: '%s'", target);
    const bool is_new = entry.kind == live_update::kInsNewFile;
    if (!is_new && entry.kind != live_update::kInsReplacedFile) {
      // Checked before writing: an entry of no known kind changes nothing.
      m.LogError("unknow ins type");
      return op_false;
    }
    const char *fail_text = is_new ? "fail to add file '%s'" : "fail to update file '%s'";
    auto fail = [&m, fail_text, target] {
      m.LogError(fail_text, target);
      LIVE_UPDATER_FAIL_AT(m);
      return op_false;
    };
    if (RelativeBelow(base, entry.target).empty()) return fail();

    // The old state first: without it the write could not be undone.
    InstallEntry *undo = RollbackEntryOf(m, entry.target);
    if (!undo) return fail();
    const bool first_write = !undo->reached;
    if (first_write) {
      const FileState state = ReadFileState(entry.target, &undo->data, &undo->mode);
      if (state == FileState::kUnreadable) {
        // A folder in the place fails the write anyway; other kinds are
        // refused here rather than written without a way back.
        struct stat st {};
        if (lstat(target, &st) != 0 || !S_ISDIR(st.st_mode)) return fail();
      }
      undo->existed = state == FileState::kRead;
      undo->reached = true;
    }
    if (!CEasyFile(entry.target).CreateAndWrite(entry.data.data(), entry.data.size(), true)) {
      // The safe write left the target as it was: nothing to undo here.
      if (first_write) {
        undo->reached = false;
        undo->existed = false;
        undo->data.clear();
      }
      return fail();
    }
    // A new file's module may be listed already (its file was deleted):
    // one entry per module, as for a replaced file.
    SetNewListMd5(m.NewHostModules(), entry.module);
    m.LogInfo("ins  success");
  }
  // Recorded here too, for the direct replacement: that path does not save
  // the list afterwards, and every later start would replace the same files.
  SaveHostModules(m, m.NewHostModules());
  return op_true;
}

int Rallback(CBizLiveUpdater &m) {
  for (const InstallEntry &entry : m.RollbackList()) {
    const char *target = entry.target.c_str();
    m.LogInfo("rallback ins: '%s'", target);
    if (entry.reached) {
      if (entry.kind != live_update::kInsNewFile && entry.kind != live_update::kInsReplacedFile) {
        m.LogError("unknow mode");
        return op_false;
      }
      if (!entry.existed) {
        // Already gone counts as undone.
        if (unlink(target) != 0 && errno != ENOENT) {
          m.LogError("fail to delete file '%s'", target);
          LIVE_UPDATER_FAIL_AT(m);
          return op_false;
        }
      } else if (!WriteWithMode(entry.target, entry.data, entry.mode)) {
        m.LogError("fail to update file '%s'", target);
        LIVE_UPDATER_FAIL_AT(m);
        return op_false;
      }
    }
    m.LogInfo("rallback ins success");
  }
  return op_true;
}

int SaveOldHostMd5Xml(CBizLiveUpdater &m) {
  SaveHostModules(m, m.OldHostModules());
  return op_true;
}

int SaveNewHostMd5Xml(CBizLiveUpdater &m) {
  SaveHostModules(m, m.NewHostModules());
  return op_true;
}

}  // namespace updater
