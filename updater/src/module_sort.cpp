// The sorting of a published version's modules against the host's folder:
// the description's modules checked first (a hostile or malformed one makes
// the whole description bad data, before anything is decided), then the
// local MD5s taken (files hashed on a few threads), then each module decided
// in the description's order.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "check_support.h"
#include "common/guid_md5_base64.h"
#include "common/paths.h"
#include "common/text_cut.h"
#include "tovix.h"
#include "updater/version_check.h"

namespace updater {
namespace {

constexpr size_t kMd5Digits = 32;
// Enough threads to keep the disk cache and a few cores busy; more only
// contend for the memory bus.
constexpr unsigned kMaxHashThreads = 4;

// Checks the module and upper-cases its MD5; the reason it is refused, or
// null.
const char *Refusal(rscModule &module, const char *dir_host_bin) {
  // Without a path to install to, the module would be fetched for nothing.
  if (!module.path_in_target.empty() &&
      CombinePath(dir_host_bin, module.path_in_target.c_str()).empty()) {
    return "its target path is too long";
  }
  if (!IsPathConfined(dir_host_bin, module.path_in_target.c_str())) {
    return "its target is not inside the host folder";
  }
  const size_t digits = strnlen(module.md5, sizeof module.md5);
  if (digits != kMd5Digits) return "its md5 is not 32 hexadecimal digits";
  // ASCII only, whatever the locale.
  for (size_t i = 0; i < digits; ++i) {
    const char c = module.md5[i];
    const char upper = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
    if (!((upper >= '0' && upper <= '9') || (upper >= 'A' && upper <= 'F'))) {
      return "its md5 is not 32 hexadecimal digits";
    }
    module.md5[i] = upper;
  }
  if (module.file_size < 0) return "its file_size is negative";
  return nullptr;
}

// MD5 texts are compared as digests: case does not count.
bool InHistory(const std::string &history, const char *md5) {
  return !history.empty() && strcasestr(history.c_str(), md5) != nullptr;
}

// What is known of one module's target.
struct Target {
  std::string path;
  bool exists = false;
  bool hashed = false;  // md5 holds the file's MD5
  char md5[CEasyMD5::kTextSize] = {};
};

// The file's MD5 into target; an existing empty file has the MD5 of no
// bytes (HashFile gives nothing for it). Left unhashed when it is no regular
// file or cannot be read.
void HashTarget(Target &target) {
  if (CEasyMD5::HashFile(target.path.c_str(), target.md5)) {
    target.hashed = true;
    return;
  }
  struct stat st;
  if (stat(target.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    CEasyMD5 md5;
    const char *empty = md5.Hash("", 0);
    target.hashed = empty != nullptr;
    if (empty) snprintf(target.md5, sizeof target.md5, "%s", empty);
  }
}

// Hashes the targets (indexes into targets) on a few threads, the largest
// files first so one large file does not end the run alone; on the calling
// thread when threads cannot be had.
void HashTargets(std::vector<Target> &targets, std::vector<size_t> &jobs) {
  if (jobs.empty()) return;
  std::vector<std::pair<off_t, size_t>> by_size;
  by_size.reserve(jobs.size());
  for (size_t index : jobs) {
    struct stat st;
    by_size.emplace_back(stat(targets[index].path.c_str(), &st) == 0 ? st.st_size : 0, index);
  }
  std::sort(by_size.begin(), by_size.end(), [](const auto &a, const auto &b) { return a > b; });
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < by_size.size(); i = next++) HashTarget(targets[by_size[i].second]);
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t helpers = std::min<size_t>(std::min(cores, kMaxHashThreads), by_size.size()) - 1;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error &) {
      break;  // the threads made, and this one, do the rest
    }
  }
  work();
  for (std::thread &thread : threads) thread.join();
}

// The old list's MD5 of the module; empty when it has none.
const char *ListedMd5(const std::vector<QZHostModMD5> &old_list, const char *module) {
  for (const QZHostModMD5 &entry : old_list) {
    if (strcmp(entry.module, module) == 0) return entry.md5;
  }
  return "";
}

// Whether old_list agrees with a published module's target: one entry of
// the published MD5 when the target has it (current), else none or one of
// the target's own MD5 (local; null when it was not hashed).
bool ListAgrees(const std::vector<QZHostModMD5> &old_list, const rscModule &module, bool current,
                const char *local) {
  const QZHostModMD5 *found = nullptr;
  for (const QZHostModMD5 &entry : old_list) {
    if (strcmp(entry.module, module.module) != 0) continue;
    if (found) return false;  // named twice
    found = &entry;
  }
  if (current) return found && strcasecmp(found->md5, module.md5) == 0;
  return !found || (local && strcasecmp(found->md5, local) == 0);
}

}  // namespace

ModuleSort SortModules(rscProject &description, const QZHostProgram &host,
                       const std::vector<QZHostModMD5> &old_list, const CheckLog &log) {
  ModuleSort sort;
  std::vector<rscModule> &modules = description.vec_resouce;
  for (rscModule &module : modules) {
    if (const char *reason = Refusal(module, host.dir_host_bin)) {
      LogLine(log, true, "module '%s' of the description is refused: %s (target '%s')",
              module.module, reason, module.path_in_target.c_str());
      sort.outcome = kVerError;
      sort.last_error = QZE_BAD_DATA_IN_URL;
      return sort;
    }
  }

  std::vector<Target> targets(modules.size());
  std::vector<size_t> to_hash;
  std::vector<bool> skipped(modules.size(), false);
  for (size_t i = 0; i < modules.size(); ++i) {
    const rscModule &module = modules[i];
    if (InHistory(host.hist_md5_tovix_dll, module.md5) ||
        InHistory(host.hist_md5_update_exe, module.md5)) {
      skipped[i] = true;
      continue;
    }
    targets[i].path = CombinePath(host.dir_host_bin, module.path_in_target.c_str());
    targets[i].exists = IsPathExist(targets[i].path);
    if (targets[i].exists && description.b_md5_local_file) to_hash.push_back(i);
  }
  HashTargets(targets, to_hash);

  bool close = false;
  for (size_t i = 0; i < modules.size(); ++i) {
    if (skipped[i]) continue;
    const rscModule &module = modules[i];
    const Target &target = targets[i];
    if (target.exists) {
      // A target that cannot be read differs from every MD5.
      const char *local = description.b_md5_local_file ? (target.hashed ? target.md5 : nullptr)
                                                       : ListedMd5(old_list, module.module);
      if (local && strcasecmp(local, module.md5) == 0) {
        LogLine(log, false, "unchanged file: '%s'", target.path.c_str());
        continue;
      }
      LogLine(log, false, "updated file: '%s'", target.path.c_str());
      sort.updated_modules.push_back(&module);
    } else {
      LogLine(log, false, "new file: '%s'", target.path.c_str());
      sort.new_modules.push_back(&module);
    }
    if (module.mask & RSC_CLOSE_REPLACE) close = true;
  }
  if (description.b_md5_local_file) {
    for (size_t i = 0; i < modules.size(); ++i) {
      if (skipped[i]) continue;
      const rscModule &module = modules[i];
      const Target &target = targets[i];
      const bool current = target.hashed && strcasecmp(target.md5, module.md5) == 0;
      // A module name is listed once, even if the description repeats it.
      if (current && ListedMd5(sort.list_as_found, module.module)[0] == '\0') {
        QZHostModMD5 entry{};
        CopyCut(entry.module, module.module);
        CopyCut(entry.md5, module.md5);
        sort.list_as_found.push_back(entry);
      }
      if (!ListAgrees(old_list, module, current, target.hashed ? target.md5 : nullptr)) {
        sort.list_disagrees = true;
      }
    }
  }
  if (sort.new_modules.empty() && sort.updated_modules.empty()) {
    sort.outcome = kVerLast;
  } else {
    sort.outcome = close ? kVerCloseReplace : kVerDirectReplace;
  }
  return sort;
}

}  // namespace updater
