/*
 * Helpers for listing, matching and splitting text. EnumFolderFiles makes the folder end in '/'
 * and hands it to ScanFolder, which reads each folder's names in sorted order, descends into
 * subfolders when asked, and keeps the files whose names pass MatchFileMask. The remaining helpers
 * are independent: RegexSplit cuts text at a literal separator through PCRE, FindBytes searches
 * raw bytes, and IpToText and TimeOfDayText give short text forms. FrameworkNow prefers the
 * framework's shared clock over the system time.
 */
#include "admin/tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <thread>

#include "strova/root.h"

namespace {

// Masks are at most this long; the rest is ignored.
constexpr size_t kMaxMask = 255;

// A deleter for unique_ptr, so the DIR is closed on every return, including those in nested
// recursion.
struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};

struct PcreFree {
  void operator()(pcre *re) const { pcre_free(re); }
};

enum class EntryKind { kOther, kFile, kFolder };

// What a folder entry is, links followed to files only: a link to a folder
// counts as neither, so it is never descended.
EntryKind KindOf(int dir_fd, const char *name) {
  struct stat info {};
  if (fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::kOther;
  if (S_ISDIR(info.st_mode)) return EntryKind::kFolder;
  // A link is stat'ed again, following it, so the target's type decides; a dangling link fails
  // here and counts as kOther.
  if (S_ISLNK(info.st_mode) && fstatat(dir_fd, name, &info, 0) != 0) return EntryKind::kOther;
  return S_ISREG(info.st_mode) ? EntryKind::kFile : EntryKind::kOther;
}

void ScanFolder(const std::string &base, const char *mask, std::vector<std::string> &out,
                bool recurse, int pause_ms) {
  const std::unique_ptr<DIR, DirCloser> dir(opendir(base.c_str()));
  if (!dir) return;
  // readdir gives no order; a listing the user reads wants a stable one.
  std::vector<std::string> names;
  while (const dirent *entry = readdir(dir.get())) {
    // Skipping names that start with '.' drops "." and "..", so recursion cannot loop on itself;
    // hidden entries are skipped too.
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    switch (KindOf(dirfd(dir.get()), name.c_str())) {
      case EntryKind::kFolder:
        if (recurse) ScanFolder(base + name + '/', mask, out, recurse, pause_ms);
        break;
      case EntryKind::kFile:
        if (MatchFileMask(name.c_str(), mask)) out.push_back(base + name);
        // The pause follows every regular file, matched or not, which slows a long scan evenly.
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        break;
      case EntryKind::kOther:
        break;
    }
  }
}

bool StartsWith(const std::string &text, const std::string &part) {
  return text.compare(0, part.size(), part) == 0;
}

bool EndsWith(const std::string &text, const std::string &part) {
  return text.size() >= part.size() &&
         text.compare(text.size() - part.size(), part.size(), part) == 0;
}

// The separator as a pattern that matches exactly its text: every byte that
// is not a letter, digit or '_' is escaped (a backslash before any such byte
// stands for the byte itself, even with PCRE_EXTRA).
std::string LiteralPattern(const char *separator) {
  std::string pattern;
  for (const char *p = separator; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // Bytes from 0x80 upward are copied unescaped.
    if (c < 0x80 && !std::isalnum(c) && c != '_') pattern += '\\';
    pattern += *p;
  }
  return pattern;
}

}  // namespace

void EnumFolderFiles(const char *folder, const char *mask, std::vector<std::string> &out,
                     bool recurse, int pause_ms) {
  if (!folder || !*folder || !mask || !*mask) return;
  std::string base = folder;
  if (base.back() == '\\') base.back() = '/';
  if (base.back() != '/') base += '/';
  ScanFolder(base, mask, out, recurse, pause_ms);
}

bool MatchFileMask(const char *name, const char *mask) {
  if (!name || !mask) return false;
  const std::string m(mask, strnlen(mask, kMaxMask));
  if (m.empty()) return false;
  const bool negated = m[0] == '!';
  // A leading '!' negates the mask, and a '*' at either end makes that end open. Every '*' and '!'
  // is then removed, so "a*b" compares as exactly "ab". For "*.log", "a.log" matches through
  // EndsWith. For "!*.tmp", "x.tmp" is rejected. A mask of "*" alone leaves the part empty and
  // matches every name.
  const bool leading = m[0] == '*' || m.starts_with("!*");
  const bool trailing = m.back() == '*';
  std::string part;
  std::copy_if(m.begin(), m.end(), std::back_inserter(part),
               [](char c) { return c != '*' && c != '!'; });
  const std::string text = name;
  bool matched;
  if (leading && trailing) {
    matched = part.empty() || text.find(part) != std::string::npos;
  } else if (leading) {
    matched = EndsWith(text, part);
  } else if (trailing) {
    matched = StartsWith(text, part);
  } else {
    matched = text == part;
  }
  // Negation flips the result, so "!x" accepts any name except "x".
  return matched != negated;
}

void RegexSplit(std::vector<std::string> &out, const char *text, const char *separator) {
  out.clear();
  if (!text || !*text) return;
  if (!separator || !*separator) {
    out.emplace_back(text);
    return;
  }
  // The lazy ".*?" makes each match end at the nearest separator, and group 1 starts where the
  // piece ends. For "a,,b" with ",", the pieces are "a", "" and then the remainder "b".
  const std::string pattern = ".*?(" + LiteralPattern(separator) + ")";
  const char *error = nullptr;
  int error_offset = 0;
  const std::unique_ptr<pcre, PcreFree> re(
      pcre_compile(pattern.c_str(), PCRE_DOTALL | PCRE_EXTRA, &error, &error_offset, nullptr));
  if (!re) {
    std::printf("PCRE compilation failed at offset %d: %s\n", error_offset, error);
    return;
  }
  const char *p = text;
  size_t remaining = std::strlen(text);
  // pcre_exec wants a multiple of 3 ints; only the first two offset pairs (the whole match and
  // group 1) are read.
  int ovector[12];
  while (remaining > 0) {
    // pcre_exec takes an int length, so at most INT_MAX bytes of the remainder are offered per
    // call.
    const int length = static_cast<int>(std::min<size_t>(remaining, INT_MAX));
    if (pcre_exec(re.get(), nullptr, p, length, 0, 0, ovector, 12) <= 0) break;
    // Group 1 is the separator; the piece is what comes before it.
    out.emplace_back(p, static_cast<size_t>(ovector[2]));
    p += ovector[1];
    remaining -= static_cast<size_t>(ovector[1]);
  }
  // The text after the last separator. A text that ends with the separator adds no empty last
  // piece.
  if (remaining > 0) out.emplace_back(p, remaining);
}

const char *FindBytes(const char *data, size_t data_length, const char *pattern,
                      size_t pattern_length) {
  // An empty pattern matches at the start of data, even when data is null.
  if (pattern_length == 0) return data;
  if (!data || !pattern || data_length < pattern_length) return nullptr;
  return static_cast<const char *>(memmem(data, data_length, pattern, pattern_length));
}

char *IpToText(char *buffer, uint32_t address) {
  std::snprintf(buffer, 32, "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF,
                (address >> 16) & 0xFF, (address >> 24) & 0xFF);
  return buffer;
}

std::string TimeOfDayText(time_t time) {
  struct tm parts {};
  // A time that gmtime_r cannot convert gives an empty string.
  if (!gmtime_r(&time, &parts)) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

time_t FrameworkNow(const StrovaQuickAccess *quick) {
  if (quick && quick->p_now) return quick->p_now->load();
  return time(nullptr);
}
