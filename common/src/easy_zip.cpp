/*
 * Builds a zip archive through writer_, turning each file's path into an entry name that is
 * relative, free of control bytes, drives and "..", and joined with '/'. Create must come first.
 * AddFile names a file by its path under the folder set with SetBaseDir, while AddFileAs takes the
 * name directly, and both report failures through SetMessage. Close ends the archive and also runs
 * from Create and the destructor.
 */
#include "common/easy_zip.h"

#include <string_view>

#include "common/paths.h"
#include "common/text_cut.h"

CEasyZip::~CEasyZip() {
  Close();
}

void CEasyZip::SetMessage(const std::string &text) {
  CopyCut(message_, text);
}

std::string CEasyZip::EntryName(const char *name, std::string *why) {
  // Every refusal returns an empty string, which callers read as failure, and stores the reason
  // when why is given.
  auto refuse = [why](const char *reason) {
    if (why) *why = reason;
    return std::string();
  };
  if (!name) return refuse("no entry name");
  std::string_view text(name);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return refuse("the entry name holds a control byte");
  }
  // A leading separator is the root, which forming the name below drops.
  if (!text.empty() && (text[0] == '/' || text[0] == '\\')) {
    return refuse("the entry name is absolute");
  }
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    // Parts are cut at both '/' and '\\', and empty and "." parts vanish, so "a\\.\\b//c" becomes
    // "a/b/c".
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    const std::string_view part = text.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    // A ".." anywhere refuses the whole name rather than folding into the part before it.
    if (part == "..") return refuse("the entry name climbs out with \"..\"");
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return refuse("the entry name is empty");
  // Tested on the name as formed, so "./C:x" is refused as "C:x" is.
  const auto first = static_cast<unsigned char>(out[0]);
  if (out.size() >= 2 && out[1] == ':' &&
      ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
    return refuse("the entry name has a drive");
  }
  return out;
}

bool CEasyZip::Create(const char *archive_path, const char *password) {
  Close();
  if (!archive_path || !*archive_path) {
    SetMessage("no archive path");
    return false;
  }
  if (!MakeFileDirs(archive_path)) {
    SetMessage(std::string("cannot make the folder of '") + archive_path + "'");
    return false;
  }
  if (!writer_.Create(archive_path, password)) {
    SetMessage(writer_.GetLastMessage());
    return false;
  }
  path_ = archive_path;
  return true;
}

void CEasyZip::SetBaseDir(const char *folder) {
  base_dir_ = folder ? GetFullPath(folder) : std::string();
}

bool CEasyZip::AddFile(const char *file_path) {
  if (!file_path || !*file_path) {
    SetMessage("no file path");
    return false;
  }
  if (base_dir_.empty()) {
    SetMessage("no base folder is set");
    return false;
  }
  const std::string full_path = GetFullPath(file_path);
  std::string name = GetRelativePath(base_dir_, full_path);
  if (name.empty()) {
    SetMessage(std::string("no relative path from the base folder to '") + file_path + "'");
    return false;
  }
  // Separators left at the front would make EntryName refuse the name as absolute.
  name.erase(0, name.find_first_not_of("/\\"));
  return AddFileAs(name.c_str(), full_path.c_str());
}

bool CEasyZip::AddFileAs(const char *name, const char *file_path) {
  std::string why;
  const std::string entry = EntryName(name, &why);
  if (entry.empty()) {
    SetMessage("'" + std::string(name ? name : "") + "' refused: " + why);
    return false;
  }
  if (writer_.AddFile(entry.c_str(), file_path) != plat::kZipOk) {
    SetMessage(writer_.GetLastMessage());
    return false;
  }
  return true;
}

bool CEasyZip::Close() {
  const bool ok = writer_.Close();
  if (!ok) SetMessage(writer_.GetLastMessage());
  // path_ is cleared whether or not the writer closed cleanly.
  path_.clear();
  return ok;
}
