// A version's modules as the submit takes them: a folder mapped to module
// rows, and the check a job passes before anything of it is sent.
//
// Both are toolkit-free, keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "md_packages/qz_admin.h"

namespace producer {

// Largest module size a submit can describe: the size fields are 32-bit.
inline constexpr long long kMaxModuleSize = 0x7FFFFFFF;

// What hashing a module's file found.
enum class FileHash {
  kHashed,      // size and upper-case MD5 filled; an empty file has the MD5 of no bytes
  kMissing,     // nothing at the path (ENOENT, ENOTDIR): size 0, empty MD5
  kUnreadable,  // something there that gives no stable bytes: a folder, a FIFO,
                // a link loop, no permission, a read error, a size change while
                // read or a size past kMaxModuleSize (then size -1): empty MD5
};

// When a module's file was last written, to the nanosecond, as fstat told it
// when the file was hashed: a file rewritten since then has another time even
// when its size stayed. Kept beside a job in memory, never stored with the
// module. The default (nsec -1) is no time: nothing was hashed, and it equals
// no file's time.
struct FileTime {
  int64_t sec = 0;
  int64_t nsec = -1;
  bool operator==(const FileTime &) const = default;
};

// Fills row's file_size and md5 from one read of the file at row.path_local,
// and modified, when given, with the file's time from the same fstat (the
// default time unless hashed). Opened without blocking (a FIFO never waits
// for a writer) and taken only when fstat says it is a regular file; read in
// blocks, never mapped, so a file shrinking meanwhile is an outcome, not a
// signal.
FileHash HashModuleFile(QZModule &row, FileTime *modified = nullptr);

// One row for the file at path_local with the given names: `module` cut to
// 127 bytes on a character, `t_create` and `t_last_update` now, hashed as
// HashModuleFile says. outcome and modified, when given, receive the
// hashing's outcome and the file's time.
QZModule ModuleOfFile(const std::string &path_local, const std::string &module,
                      const std::string &path_from_ver_dir, FileHash *outcome = nullptr,
                      FileTime *modified = nullptr);

// One row per file under folder, sub-folders included, in the order the
// administration tools' folder scan finds them (each folder's entries in byte
// order, depth first, names beginning with '.' skipped). `module` and
// `path_from_ver_dir` hold the path relative to the folder with '/',
// `path_local` the full path; each row as ModuleOfFile makes it. outcomes and
// modified, when given, receive one outcome and one file time per row.
std::vector<QZModule> ModulesOfFolder(const std::string &folder,
                                      std::vector<FileHash> *outcomes = nullptr,
                                      std::vector<FileTime> *modified = nullptr);

// One row per name, in the order given: names relative to folder (a module
// selection's), `path_local` the folder and the name joined by one '/'. Names
// are not checked here: the caller's name rule decides what it takes.
std::vector<QZModule> ModulesOfNames(const std::string &folder,
                                     const std::vector<std::string> &names,
                                     std::vector<FileHash> *outcomes = nullptr,
                                     std::vector<FileTime> *modified = nullptr);

// What reading a version's bound file found.
enum class BoundRead {
  kRead,        // data holds the whole file
  kTooLarge,    // larger than the limit (compared in 64 bits): not read
  kUnreadable,  // not one regular file that opens, reads and keeps its size
};

// The whole file at path into data, opened without blocking and read in
// blocks, as one regular file of at most limit bytes whose size stays what
// it was when opened.
BoundRead ReadBoundFile(const std::string &path, long long limit, std::vector<char> &data);

// Why a module cannot be submitted.
struct ModuleJobFault {
  std::string module;  // the module's name
  std::string reason;  // a short text for the producer
  int code = 0;        // QZE_INVALID_PARAMTER (MD5, size) or QZE_FILE_READ_ERROR (the file)
};

// The first module that cannot be submitted as it stands, in job order, or
// nothing when all can. modified[i] is the time module i's file had when it
// was hashed. A module needs an MD5 of 32 upper-case hexadecimal digits (the
// protocol compares it byte for byte), a size from 0 to kMaxModuleSize, that
// time, and at `path_local` a regular file that opens for reading without
// waiting and still has that size and that time: a missing file has no MD5 a
// host could check, and a changed one would send bytes its MD5 does not name.
std::optional<ModuleJobFault> CheckModuleJob(const std::vector<QZModule> &modules,
                                             const std::vector<FileTime> &modified);

}  // namespace producer
