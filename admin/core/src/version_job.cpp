// The folder as a version job, and the job check of the submit.

#include "admin/version_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "admin/tools.h"
#include "common/guid_md5_base64.h"
#include "common/text_cut.h"
#include "read_only_fd.h"
#include "tovix.h"

namespace producer {
namespace {

// Size and MD5 of the open regular file from one read; false on a read error
// or when the bytes read are not the `expected` size fstat gave.
bool HashOpenFile(int fd, int64_t expected, int64_t &size, char md5[CEasyMD5::kTextSize]) {
  // The file is read to the end in kFileBlock pieces, counting bytes and feeding the MD5 as it
  // goes.
  MD5Context context;
  MD5Init(&context);
  std::vector<char> block(CEasyMD5::kFileBlock);
  int64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      // An interrupted read is retried, not taken as a failure.
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    total += got;
    // A file that grew while read no longer has the size it was taken with.
    if (total > expected) return false;
    MD5Update(&context, block.data(), static_cast<size_t>(got));
  }
  if (total != expected) return false;  // it shrank meanwhile
  uint8_t digest[16];
  MD5Final(digest, &context);
  // The digest becomes text in md5, which holds kTextSize bytes. size is written only when every
  // check has passed.
  MD5DigestText(digest, md5);
  size = total;
  return true;
}

FileTime TimeOf(const struct stat &st) {
  return FileTime{static_cast<int64_t>(st.st_mtim.tv_sec),
                  static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Exactly 32 characters from 0–9 and A–F; a lowercase digest such as "d41d…" is refused.
bool IsUpperHexMd5(const char *md5) {
  size_t n = 0;
  for (; md5[n]; ++n) {
    const char c = md5[n];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return n == 32;
}

}  // namespace

FileHash HashModuleFile(QZModule &row, FileTime *modified) {
  row.file_size = 0;
  row.md5[0] = '\0';
  // Every output is cleared first, so a failed hash leaves no earlier size, MD5 or time behind.
  if (modified) *modified = FileTime{};
  const RegularFile file(row.path_local);
  if (!file.opened()) {
    const int error = file.open_error();
    // Only "nothing at the path" (ENOENT, ENOTDIR) is kMissing. Any other open error, a
    // non-regular file, an oversize file or a change during the read gives kUnreadable.
    return error == ENOENT || error == ENOTDIR ? FileHash::kMissing : FileHash::kUnreadable;
  }
  if (!file.regular()) return FileHash::kUnreadable;
  const struct stat &st = file.status();
  if (st.st_size > kMaxModuleSize) {
    // A size of -1 marks the file as too large; CheckModuleJob reports it as out of range.
    row.file_size = -1;
    return FileHash::kUnreadable;
  }
  int64_t size = 0;
  char md5[CEasyMD5::kTextSize] = {};
  if (!HashOpenFile(file.get(), st.st_size, size, md5)) return FileHash::kUnreadable;
  row.file_size = static_cast<decltype(row.file_size)>(size);
  static_assert(sizeof row.md5 >= CEasyMD5::kTextSize);
  memcpy(row.md5, md5, CEasyMD5::kTextSize);
  // Taken before the read: a write during it changes the time after.
  if (modified) *modified = TimeOf(st);
  return FileHash::kHashed;
}

QZModule ModuleOfFile(const std::string &path_local, const std::string &module,
                      const std::string &path_from_ver_dir, FileHash *outcome, FileTime *modified) {
  QZModule row{};
  CopyCutChars(row.module, module);
  row.path_from_ver_dir = path_from_ver_dir;
  row.path_local = path_local;
  // A new row starts with its creation and update times both set to now.
  row.t_create = row.t_last_update = static_cast<decltype(row.t_create)>(time(nullptr));
  const FileHash found = HashModuleFile(row, modified);
  if (outcome) *outcome = found;
  return row;
}

std::vector<QZModule> ModulesOfNames(const std::string &folder,
                                     const std::vector<std::string> &names,
                                     std::vector<FileHash> *outcomes,
                                     std::vector<FileTime> *modified) {
  const bool has_sep = !folder.empty() && (folder.back() == '/' || folder.back() == '\\');
  // A '/' is added only when the folder lacks a trailing separator: "v1" with "a.dll" gives
  // "v1/a.dll". An empty folder leaves the names as relative paths.
  const std::string base = has_sep || folder.empty() ? folder : folder + "/";
  std::vector<QZModule> rows;
  rows.reserve(names.size());
  if (outcomes) outcomes->clear();
  if (modified) modified->clear();
  for (const std::string &name : names) {
    // The outcome and time vectors stay index-aligned with rows, with one entry per name,
    // including failed ones.
    FileHash outcome = FileHash::kMissing;
    FileTime time;
    rows.push_back(ModuleOfFile(base + name, name, name, &outcome, &time));
    if (outcomes) outcomes->push_back(outcome);
    if (modified) modified->push_back(time);
  }
  return rows;
}

std::vector<QZModule> ModulesOfFolder(const std::string &folder, std::vector<FileHash> *outcomes,
                                      std::vector<FileTime> *modified) {
  std::vector<std::string> paths;
  // The mask "*" with recursion lists every regular file under the folder, sorted within each
  // folder.
  EnumFolderFiles(folder.c_str(), "*", paths, true, 0);
  // The scan writes the folder, one '/' and the relative path.
  size_t prefix = folder.size();
  // For "ver", the prefix is 4, so "ver/bin/a.so" becomes "bin/a.so"; "ver/" also gives 4.
  if (prefix && folder.back() != '/' && folder.back() != '\\') ++prefix;
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const std::string &path : paths) {
    if (path.size() > prefix) names.push_back(path.substr(prefix));
  }
  return ModulesOfNames(folder, names, outcomes, modified);
}

BoundRead ReadBoundFile(const std::string &path, long long limit, std::vector<char> &data) {
  data.clear();
  const RegularFile file(path);
  if (!file.regular()) return BoundRead::kUnreadable;
  const long long size = file.status().st_size;
  if (size > limit) return BoundRead::kTooLarge;
  data.assign(static_cast<size_t>(size) + 1, '\0');  // one byte more shows growth
  size_t have = 0;
  for (;;) {
    const ssize_t got = ::read(file.get(), data.data() + have, data.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      data.clear();
      return BoundRead::kUnreadable;
    }
    // The loop stops at end of file or when the buffer is full; filling the extra byte means the
    // file is longer than fstat said.
    if (got == 0 || (have += static_cast<size_t>(got)) == data.size()) break;
  }
  // With a size of 10, the buffer is 11 bytes long; reading 11 bytes or only 9 both end as
  // kUnreadable.
  if (have != static_cast<size_t>(size)) {  // it grew or shrank meanwhile
    data.clear();
    return BoundRead::kUnreadable;
  }
  data.resize(have);
  return BoundRead::kRead;
}

// The modules are checked in order and the first fault is returned. modified must be index-aligned
// with modules, as ModulesOfNames gives. Each file is opened again, and its size and modification
// time must still equal those taken when it was hashed.
std::optional<ModuleJobFault> CheckModuleJob(const std::vector<QZModule> &modules,
                                             const std::vector<FileTime> &modified) {
  for (size_t i = 0; i < modules.size(); ++i) {
    const QZModule &m = modules[i];
    // Faults in the row's own data use QZE_INVALID_PARAMTER; faults found on disk use the default
    // read-error code.
    auto fault = [&m](const char *reason, int code = QZE_FILE_READ_ERROR) {
      return std::optional<ModuleJobFault>(ModuleJobFault{m.module, reason, code});
    };
    if (!IsUpperHexMd5(m.md5)) return fault("MD5不是32位大写十六进制数", QZE_INVALID_PARAMTER);
    // The 32-bit field cannot hold more than kMaxModuleSize.
    if (m.file_size < 0) return fault("文件大小超出范围(0 - 2147483647字节)", QZE_INVALID_PARAMTER);
    if (i >= modified.size()) return fault("没有计算MD5时的文件时间", QZE_INVALID_PARAMTER);
    const RegularFile file(m.path_local);
    if (!file.opened()) return fault("本地文件无法打开");
    if (!file.regular()) return fault("本地路径不是普通文件");
    if (file.status().st_size != static_cast<off_t>(m.file_size))
      return fault("本地文件大小已改变");
    // A write made after hashing changes the modification time even when the size stays the same.
    if (TimeOf(file.status()) != modified[i]) return fault("本地文件修改时间已改变");
  }
  return std::nullopt;
}

}  // namespace producer
