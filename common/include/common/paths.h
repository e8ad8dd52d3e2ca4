// File paths: full, combined and relative paths, name parts, folder making,
// and the checks for paths and names that arrive from outside.
//
// Every function reads '\\' as a separator as well as '/', and writes '/'.
// "." and ".." are resolved on the text alone (no symbolic link is followed,
// and the path need not exist). A result that would be longer than its width
// (1023 characters for full paths, 511 for combined and relative ones) is a
// failure, an empty text; it is never cut, because a cut path names another
// file.
#pragma once

#include <cstddef>
#include <string>

// Widths of path results, in characters.
inline constexpr size_t kFullPathMax = 1023;
inline constexpr size_t kShortPathMax = 511;

// Makes the folder and every missing parent. True only when the path is a
// folder at the end; a file in the way or a folder that cannot be made gives
// false.
bool MakeDirs(const char *folder);
inline bool MakeDirs(const std::string &folder) {
  return MakeDirs(folder.c_str());
}

// MakeDirs of the file's folder.
bool MakeFileDirs(const char *file_path);
inline bool MakeFileDirs(const std::string &file_path) {
  return MakeFileDirs(file_path.c_str());
}

// The path exists (of any kind).
bool IsPathExist(const char *path);
inline bool IsPathExist(const std::string &path) {
  return IsPathExist(path.c_str());
}

// folder + file with "." and ".." resolved. An absolute file part wins over
// the folder; a relative folder stays relative (leading ".." are kept). Empty
// when both are empty or the result is wider than kShortPathMax. Refuses
// nothing else: paths from outside go through IsPathConfined.
std::string CombinePath(const char *folder, const char *file);
inline std::string CombinePath(const std::string &folder, const std::string &file) {
  return CombinePath(folder.c_str(), file.c_str());
}

// File name without folder and extension (the text from the last '.' of the
// name on), from the full path. "dir/.profile" has the empty stem.
std::string GetFileStem(const char *path);
inline std::string GetFileStem(const std::string &path) {
  return GetFileStem(path.c_str());
}

// Current folder plus the path, "." and ".." resolved; a trailing separator is
// kept. Empty for an empty path or a result wider than kFullPathMax.
std::string GetFullPath(const char *path);
inline std::string GetFullPath(const std::string &path) {
  return GetFullPath(path.c_str());
}

// The full path cut after its last separator: the folder, ending in '/'.
std::string GetFileDir(const char *path);

// The running program's file (/proc/self/exe); empty when the kernel will not
// say.
std::string GetProgramFile();
inline std::string GetFileDir(const std::string &path) {
  return GetFileDir(path.c_str());
}

// Pointer into text after its last '\\' or '/', or text itself when there is
// none; null for null.
const char *GetFileNamePart(const char *text);

// Path of the file seen from the folder (both made full first): "./rest" for a
// file below the folder, "../" steps otherwise, "." for the folder itself.
// Empty when either is empty or the result is wider than kShortPathMax.
std::string GetRelativePath(const char *from_folder, const char *to_file);
inline std::string GetRelativePath(const std::string &from_folder, const std::string &to_file) {
  return GetRelativePath(from_folder.c_str(), to_file.c_str());
}

// The existing path with every symbolic link, "." and ".." resolved
// (realpath, its "..", unlike GetFullPath's, after the links); empty when it
// does not exist.
std::string GetRealPath(const char *path);
inline std::string GetRealPath(const std::string &path) {
  return GetRealPath(path.c_str());
}

// A relative path from outside (server answer, stored record, module list)
// stays inside folder: false when it is empty, absolute ("/x", "\\x", "C:x"),
// holds a ".." component or a control byte, names the folder itself, or
// resolves outside it, a symbolic link inside the folder included. False
// too when the joined full path is wider than kShortPathMax, so a confined
// path always has its CombinePath with folder.
bool IsPathConfined(const char *folder, const char *relative_path);
inline bool IsPathConfined(const std::string &folder, const std::string &relative_path) {
  return IsPathConfined(folder.c_str(), relative_path.c_str());
}

// A name from outside used as one file or folder name: not empty, not "." or
// "..", and without '/', '\\' or control bytes.
bool IsPlainFileName(const char *name);
inline bool IsPlainFileName(const std::string &name) {
  return IsPlainFileName(name.c_str());
}
