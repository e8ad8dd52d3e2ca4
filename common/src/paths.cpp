/*
 * Provides POSIX path helpers that accept both '/' and '\\' as separators: text normalization,
 * absolute paths against the working directory, folder creation, relative paths between locations,
 * and checks that an outside relative path stays inside a folder. Most public functions go through
 * GetFullPath, which joins with the current folder and calls Normalize, which in turn uses
 * SplitPath; none of this touches the filesystem except the link checks. An empty string is the
 * failure value throughout, including for results longer than kFullPathMax or kShortPathMax.
 */
#include "common/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

bool IsSep(char c) {
  return c == '/' || c == '\\';
}

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

std::string WithSlashes(const char *path) {
  std::string text = path;
  for (char &c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// Components of a path split at either separator; empty ones are dropped.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The loop runs to i == size so the last component is flushed without a trailing separator;
  // "a//b/" gives "a" and "b".
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || IsSep(path[i])) {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Resolves "." and ".." on the text: ".." above the root of an absolute path
// is dropped, above the start of a relative one it is kept. Writes '/', keeps
// a trailing separator, and gives "." for an empty relative result.
std::string Normalize(std::string_view path) {
  const bool absolute = !path.empty() && IsSep(path[0]);
  std::vector<std::string_view> kept;
  for (std::string_view part : SplitPath(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // ".." cancels only a real name; after another kept ".." it stacks, so relative "a/../../b"
      // becomes "../b", while absolute "/.." becomes "/".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out.append(kept[i]);
  }
  if (out.empty()) return ".";
  // A trailing separator survives only when components remain, so "/a/" stays "/a/" and "/" stays
  // "/".
  if (!kept.empty() && IsSep(path.back())) out += '/';
  return out;
}

std::string CurrentFolder() {
  char buf[PATH_MAX];
  // A getcwd failure yields empty, which GetFullPath treats as failure.
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool IsFolder(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// base is a full path without trailing separator (or "/"); path is below it,
// or equal when allow_equal.
bool IsBelow(const std::string &base, const std::string &path, bool allow_equal) {
  // Checking for '/' right after the prefix keeps "/data2" from counting as below base "/data".
  if (path == base) return allow_equal;
  if (base == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
         path[base.size()] == '/';
}

std::string WithoutTrailingSep(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string GetFullPath(const char *path) {
  if (!path || !*path) return {};
  std::string text = path;
  // The path is joined with the working folder and normalized as text only; symbolic links are not
  // resolved.
  if (!IsSep(text[0])) {
    const std::string cwd = CurrentFolder();
    if (cwd.empty()) return {};
    text = cwd + "/" + text;
  }
  std::string full = Normalize(text);
  return full.size() <= kFullPathMax ? full : std::string();
}

bool MakeDirs(const char *folder) {
  const std::string full = GetFullPath(folder);
  if (full.empty()) return false;
  if (IsFolder(full)) return true;
  // Parents first; an existing one or a failure is judged by the final check.
  for (size_t i = 1; i < full.size(); ++i) {
    if (full[i] == '/') mkdir(full.substr(0, i).c_str(), 0777);
  }
  mkdir(full.c_str(), 0777);
  return IsFolder(full);
}

// GetFileDir keeps the trailing '/', so the parent chain of the file is what gets created.
bool MakeFileDirs(const char *file_path) {
  const std::string dir = GetFileDir(file_path);
  return !dir.empty() && MakeDirs(dir.c_str());
}

bool IsPathExist(const char *path) {
  if (!path || !*path) return false;
  return access(WithSlashes(path).c_str(), F_OK) == 0;
}

// An absolute file name replaces the folder; the result stays relative when both inputs are.
std::string CombinePath(const char *folder, const char *file) {
  const std::string_view dir = folder ? folder : "";
  const std::string_view name = file ? file : "";
  std::string out;
  if (dir.empty() && name.empty()) return {};
  if (name.empty()) {
    out = Normalize(dir);
  } else if (dir.empty() || IsSep(name[0])) {
    out = Normalize(name);
  } else {
    out = Normalize(std::string(dir) + "/" + std::string(name));
  }
  return out.size() <= kShortPathMax ? out : std::string();
}

std::string GetFileStem(const char *path) {
  const std::string full = GetFullPath(path);
  const std::string_view name = GetFileNamePart(full.c_str());
  // Without a dot, npos keeps the whole name; "archive.tar.gz" gives "archive.tar", and a name
  // whose only dot leads it gives empty.
  return std::string(name.substr(0, name.rfind('.')));
}

std::string GetFileDir(const char *path) {
  const std::string full = GetFullPath(path);
  // When full is empty, rfind returns npos and npos + 1 wraps to 0, giving empty; "/a/b.txt" gives
  // "/a/".
  return full.substr(0, full.rfind('/') + 1);
}

// Returns a pointer into text, so it is valid only as long as text is.
const char *GetFileNamePart(const char *text) {
  if (!text) return nullptr;
  const char *name = text;
  for (const char *p = text; *p; ++p) {
    if (IsSep(*p)) name = p + 1;
  }
  return name;
}

std::string GetRelativePath(const char *from_folder, const char *to_file) {
  const std::string from = GetFullPath(from_folder);
  const std::string to = GetFullPath(to_file);
  if (from.empty() || to.empty()) return {};
  const std::vector<std::string_view> a = SplitPath(from);
  const std::vector<std::string_view> b = SplitPath(to);
  size_t same = 0;
  while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
  // from is taken as a folder: for from "/a/b" and to "/a/c/d.txt", same is 1, giving ".." then
  // "/c/d.txt"; from "/a" to "/a/x" gives "./x".
  std::string out = same == a.size() ? "." : "..";
  for (size_t i = same + 1; i < a.size(); ++i) out += "/..";
  for (size_t i = same; i < b.size(); ++i) {
    out += '/';
    out.append(b[i]);
  }
  if (same < b.size() && to.back() == '/') out += '/';
  return out.size() <= kShortPathMax ? out : std::string();
}

std::string GetRealPath(const char *path) {
  if (!path || !*path) return {};
  // realpath resolves links and needs the path to exist; with a null buffer it allocates the
  // result, freed after copying.
  char *real = realpath(WithSlashes(path).c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  free(real);
  return out;
}

bool IsPathConfined(const char *folder, const char *relative_path) {
  if (!folder || !*folder || !relative_path || !*relative_path) return false;
  const std::string_view rel = relative_path;
  if (IsSep(rel[0])) return false;
  // OR with 0x20 folds ASCII capitals, so "C:" and "c:" are both refused.
  if (rel.size() >= 2 && rel[1] == ':' && ((rel[0] | 0x20) >= 'a' && (rel[0] | 0x20) <= 'z')) {
    return false;  // a drive path from a Windows peer
  }
  for (unsigned char c : rel) {
    if (IsControl(c)) return false;
  }
  for (std::string_view part : SplitPath(rel)) {
    if (part == "..") return false;
  }
  // Dropping the trailing separator meets IsBelow's precondition on base.
  const std::string base = WithoutTrailingSep(GetFullPath(folder));
  if (base.empty()) return false;
  // No wider than CombinePath builds: a path that passes here can be used.
  const std::string full = GetFullPath(base + "/" + std::string(rel));
  if (full.size() > kShortPathMax) return false;
  const std::string target = WithoutTrailingSep(full);
  // Equality is refused, so "." or "a/.." naming the folder itself fails.
  if (target.empty() || !IsBelow(base, target, false)) return false;

  // A symbolic link below the folder may still lead out of it: the deepest
  // part of the target that exists must resolve inside the folder's own
  // resolved path.
  const std::string real_base = GetRealPath(base);
  if (real_base.empty()) return true;  // nothing exists below it yet
  std::string probe = target;
  struct stat st;
  // Walks up to the deepest existing entry; IsBelow fails at base, which ends the loop. lstat does
  // not follow a final link, so a dangling link stops the walk and its realpath then fails.
  while (IsBelow(base, probe, false) && lstat(probe.c_str(), &st) != 0) {
    probe.resize(probe.rfind('/'));
  }
  if (probe == base) return true;
  const std::string real = GetRealPath(probe);
  return !real.empty() && IsBelow(real_base, real, true);
}

// Accepts exactly one component, with no separator, control byte, "." or "..".
bool IsPlainFileName(const char *name) {
  if (!name || !*name) return false;
  const std::string_view text = name;
  if (text == "." || text == "..") return false;
  for (unsigned char c : text) {
    if (IsSep(static_cast<char>(c)) || IsControl(c)) return false;
  }
  return true;
}

std::string GetProgramFile() {
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so the returned length bounds the string; -1 or 0 gives
  // empty.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}
