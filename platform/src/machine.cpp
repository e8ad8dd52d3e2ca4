/*
 * Reads facts about the host: the kernel's system name, the OS identifier and version from
 * os-release, the host name, and an install time taken from file timestamps. OsEditionOf parses
 * KEY=value lines and undoes their quoting with Unquote. SystemInstallTime builds on
 * FileCreationTime, which prefers the statx birth time over the modification time.
 */
#include "platform/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

namespace plat {
namespace {

// An os-release value: the shell-like quoting of the file format undone
// ('...' literal, "..." with backslash escapes, bare with backslash escapes).
std::string Unquote(std::string_view value) {
  std::string out;
  char quote = 0;
  // Example: 'a b'"c\"d" becomes a bc"d. A trailing lone backslash is kept as a plain character,
  // and a single quote inside double quotes is literal.
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out += c;
      }
    } else if (c == '\\' && i + 1 < value.size()) {
      out += value[++i];
    } else if (c == '"' || (c == '\'' && !quote)) {
      quote = quote == c ? 0 : c;
    } else {
      out += c;
    }
  }
  return out;
}

// Birth time when the file system keeps one, else the modification time.
bool CreationTime(const char *path, time_t *t) {
  struct statx st;
  if (statx(AT_FDCWD, path, 0, STATX_BTIME | STATX_MTIME, &st) != 0) return false;
  // A zero birth time, as some file systems report, falls back to the modification time.
  if ((st.stx_mask & STATX_BTIME) && st.stx_btime.tv_sec > 0) {
    *t = st.stx_btime.tv_sec;
  } else if (st.stx_mask & STATX_MTIME) {
    *t = st.stx_mtime.tv_sec;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string SystemName() {
  struct utsname name;
  return uname(&name) == 0 ? name.sysname : "";
}

std::string OsEdition() {
  std::string edition = OsEditionOf("/etc/os-release");
  return edition.empty() ? OsEditionOf("/usr/lib/os-release") : edition;
}

std::string OsEditionOf(const char *path) {
  // A null path opens the empty name, which fails and yields an empty result.
  std::ifstream in(path ? path : "");
  if (!in) return {};
  // ID defaults to linux when the file has no ID line; for repeated keys the last line wins, and
  // an explicit empty ID leaves only the version.
  std::string id = "linux";
  std::string version;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view text = line;
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = text.substr(0, eq);
    if (key == "ID") id = Unquote(text.substr(eq + 1));
    if (key == "VERSION_ID") version = Unquote(text.substr(eq + 1));
  }
  if (version.empty()) return id;
  // Example: ID=debian and VERSION_ID="12" give debian 12.
  return id.empty() ? version : id + " " + version;
}

time_t FileCreationTime(const char *path) {
  time_t t = 0;
  return path && CreationTime(path, &t) ? t : 0;
}

time_t SystemInstallTime() {
  const time_t t = FileCreationTime("/etc/machine-id");
  // When /etc/machine-id has no usable time, the root folder's time is used; 0 means neither was
  // found.
  return t ? t : FileCreationTime("/");
}

std::string HostName() {
  char name[256] = {};
  // One byte is held back and the buffer is zeroed, so a truncated name still ends in a NUL.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace plat
