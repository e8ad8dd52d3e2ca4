#include "updater/host_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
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

// "<folder>/YYYY-MM-DD<ext>", then "_1", "_2" ... before ext until the name
// is free.
std::string FreeDatedName(const std::string &folder, const tm &date, const char *ext) {
  char stem[32];
  snprintf(stem, sizeof stem, "%04d-%02d-%02d", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
  std::string name = CombinePath(folder, std::string(stem) + ext);
  for (int n = 1; !name.empty() && IsPathExist(name); ++n) {
    name = CombinePath(folder, std::string(stem) + "_" + std::to_string(n) + ext);
  }
  return name;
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

int BackupToFolder(CBizLiveUpdater &m, const std::string &folder) {
  const std::string base = m.HostProgram().dir_host_bin;
  for (const InstallEntry &entry : m.InstallList()) {
    if (entry.kind != live_update::kInsReplacedFile) continue;
    // Laid out as below the host folder; a target outside it has no place.
    const std::string rel = RelativeBelow(base, entry.target);
    const std::string copy = rel.empty() ? std::string() : CombinePath(folder, rel);
    if (copy.empty() || !CEasyFile(copy).CreateAndWrite(nullptr, 0, true)) {
      m.LogError("fail to create backup file '%s'", copy.empty() ? folder.c_str() : copy.c_str());
      LIVE_UPDATER_FAIL_AT(m);
      return op_false;
    }
    std::vector<char> bytes;
    unsigned mode = 0;
    if (ReadFileState(entry.target, &bytes, &mode) != FileState::kRead ||
        !WriteWithMode(copy, bytes, mode)) {
      m.LogError("fail to copy backup file from '%s' to '%s'", entry.target.c_str(), copy.c_str());
      LIVE_UPDATER_FAIL_AT(m);
      return op_false;
    }
  }
  return op_true;
}

int BackupToZip(CBizLiveUpdater &m, const std::string &archive) {
  CEasyZip zip;
  if (!zip.Create(archive.c_str(), "")) {
    m.LogError("fail to create backup zip file '%s'", archive.c_str());
    m.LogInfo("%s", zip.GetLastMessage());
    LIVE_UPDATER_FAIL_AT(m);
    return op_false;
  }
  // Names below the host folder, wherever the updater was started from.
  zip.SetBaseDir(m.HostProgram().dir_host_bin);
  // A failed backup leaves no archive that looks whole.
  auto fail = [&m, &zip, &archive] {
    zip.Close();
    unlink(archive.c_str());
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
    unlink(archive.c_str());
    LIVE_UPDATER_FAIL_AT(m);
    return op_false;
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

bool SaveHostModules(CBizLiveUpdater &m, const std::vector<QZHostModMD5> &list) {
  CEasyConfig<QZHostModMD5_s> holder("QZHostModMD5_s", m.Prototype(), m.Root());
  holder.GetRecord().vec_md5 = list;
  const std::string path = HostModulesPath(m.HostProgram().dir_host_bin);
  if (holder.SaveFile(path.c_str(), true, true)) return true;
  m.LogError("fail to save the host module list '%s'", path.c_str());
  LIVE_UPDATER_FAIL_AT(m);
  return false;
}

}  // namespace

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
  const int result = zip ? BackupToZip(m, FreeDatedName(folder, date, ".zip"))
                         : BackupToFolder(m, FreeDatedName(folder, date, "/"));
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
    if (is_new) {
      QZHostModMD5 item{};
      CopyCut(item.module, entry.module.module);
      CopyCut(item.md5, entry.module.md5);
      m.NewHostModules().push_back(item);
    } else {
      SetNewListMd5(m.NewHostModules(), entry.module);
    }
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
