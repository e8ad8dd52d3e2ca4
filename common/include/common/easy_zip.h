// The updater's backup archives: a ZIP archive made of files named by their
// path below a base folder, over the platform's ZIP writer.
//
// Names inside the archive use '/' whatever separator they came with, and
// lose a leading "./" (relative paths are formed that way) and any "."
// component. A name that would let an extractor write outside its folder is
// refused: an absolute one ("/x", "\\x", or a letter and ':' first once "."
// components are dropped, "C:x" as "./C:x") or one with a ".." component,
// so a file outside the base folder is never added. Empty names and names
// with control bytes are refused too.
//
// Every failure is false and leaves a message of at most 511 characters
// (GetLastMessage); the archive stays open for further additions. Archives
// are written as they go (see platform/zip_writer.h), so a file that cannot
// be read fails its own addition.
//
// Only the updater links this (target common_zip); the service library
// stays free of minizip.
#pragma once

#include <cstddef>
#include <string>

#include "platform/zip_writer.h"

class CEasyZip {
 public:
  static constexpr size_t kMessageMax = 511;

  CEasyZip() = default;
  ~CEasyZip();  // closes
  CEasyZip(const CEasyZip &) = delete;
  CEasyZip &operator=(const CEasyZip &) = delete;

  // Closes an open archive, makes the missing folders of archive_path and
  // creates the archive there (truncating a file of that name). password
  // goes to the writer, which takes only null or empty (no encryption) and
  // refuses others with a message. True when it is open.
  bool Create(const char *archive_path, const char *password);

  // The folder names are formed from; kept as a full path.
  void SetBaseDir(const char *folder);

  // Adds the file under its path relative to the base folder; '\\' in
  // file_path reads as '/'.
  bool AddFile(const char *file_path);

  // Adds the file under name (see above for the names refused).
  bool AddFileAs(const char *name, const char *file_path);

  // Ends the archive and forgets its path. False, with a message, when its
  // directory could not be written; true when none was open.
  bool Close();

  bool IsOpen() const { return writer_.IsOpen(); }
  // The open archive's path; empty when none is open.
  const std::string &GetPath() const { return path_; }
  const std::string &GetBaseDir() const { return base_dir_; }
  // What the last failure was; empty before the first one.
  const char *GetLastMessage() const { return message_; }

  // The name as it goes into the archive, or empty when it is refused (why
  // then says so). Exposed for the tests of the name rules.
  static std::string EntryName(const char *name, std::string *why);

 private:
  void SetMessage(const std::string &text);

  plat::ZipWriter writer_;
  std::string path_;
  std::string base_dir_;
  char message_[kMessageMax + 1] = {};
};
