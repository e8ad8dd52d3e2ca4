// A version's modules as the submit takes them: a folder mapped to module
// rows, and the check a job passes before anything of it is sent.
//
// Both are toolkit-free, keep no state and may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "md_packages/qz_admin.h"

namespace producer {

// Largest module size a submit can describe: the size fields are 32-bit.
inline constexpr long long kMaxModuleSize = 0x7FFFFFFF;

// One row per file under folder, sub-folders included, in the order the
// administration tools' folder scan finds them (each folder's entries in byte
// order, depth first, names beginning with '.' skipped). `module` and
// `path_from_ver_dir` hold the path relative to the folder with '/' (`module`
// cut to 127 bytes on a character), `path_local` the full path, `t_create`
// and `t_last_update` now. The size and the upper-case MD5 come from one read
// of the file, so they always describe the same bytes; an empty file gets the
// MD5 of no bytes. A file that cannot be read keeps size 0 and an empty MD5,
// and one larger than kMaxModuleSize gets size -1 and an empty MD5 without
// being read: the job check refuses either with its reason.
std::vector<QZModule> ModulesOfFolder(const std::string &folder);

// Why a module cannot be submitted.
struct ModuleJobFault {
  std::string module;  // the module's name
  std::string reason;  // a short text for the producer
  int code = 0;        // QZE_INVALID_PARAMTER (MD5, size) or QZE_FILE_READ_ERROR (the file)
};

// The first module that cannot be submitted as it stands, in job order, or
// nothing when all can. A module needs an MD5 of 32 upper-case hexadecimal
// digits (the protocol compares it byte for byte), a size from 0 to
// kMaxModuleSize, and at `path_local` a regular file that opens for reading
// and still has that size: a missing file has no MD5 a host could check, and
// a changed one would send bytes its MD5 does not name.
std::optional<ModuleJobFault> CheckModuleJob(const std::vector<QZModule> &modules);

}  // namespace producer
