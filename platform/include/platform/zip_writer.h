// Writing a ZIP archive, over minizip.
//
// One writer holds at most one archive being written; it never reads one.
// Entries are deflated and written as they are added, so a file that cannot
// be opened or read fails its own addition, and the archive stays open for
// the next one. Each failure leaves a message naming the file and the cause
// (GetLastMessage), besides the result code.
//
// How it behaves here:
// - Sources are regular files only (a folder, a FIFO or a device is refused),
//   opened O_NONBLOCK so a FIFO cannot hang the caller, and read 64 KiB at a
//   time. The first block is read before the entry is started, so a file
//   that cannot be read at all leaves no trace in the archive. A read that
//   fails later leaves the entry with the bytes read so far, and the
//   addition still fails.
// - Only plain entries are written: a non-empty password fails Create.
//   Debian's minizip 1.1 keeps its encryption keys and CRC table in 64-bit
//   longs over zlib's 32-bit table, so on x86_64 it writes encryption
//   headers that no reader (its own included) accepts; a backup nobody can
//   open is worse than a clear refusal.
// - An entry keeps the file's time (local time, as ZIP holds it) and its
//   mode bits, and names are marked as UTF-8. Files of 4 GiB and more are
//   written as ZIP64 entries.
// - The archive is opened O_CLOEXEC, so a program started meanwhile does not
//   inherit it.
// - The writer does not look at entry names; the caller forms and checks
//   them.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace plat {

// Result codes of ZipWriter::AddFile; 0 is success.
enum : int {
  kZipOk = 0,
  kZipNotOpen = 1,      // no archive is being written
  kZipBadArgument = 2,  // an empty name or a null path
  kZipOpenSource = 3,   // the source file cannot be opened
  kZipNotRegular = 4,   // the source is not a regular file
  kZipReadSource = 5,   // reading the source failed
  kZipWriteEntry = 6,   // minizip failed to create the archive, or to start, write or end an entry
};

// A fixed text for the code; "unknown ZIP writer result" for others.
const char *ZipResultText(int code);

class ZipWriter {
 public:
  static constexpr size_t kBlockSize = size_t{64} << 10;

  ZipWriter();
  ~ZipWriter();  // closes
  ZipWriter(const ZipWriter &) = delete;
  ZipWriter &operator=(const ZipWriter &) = delete;

  // Closes the open archive, then creates (or truncates) the one at path.
  // password must be null or empty (see above). The folder must exist.
  // False, with a message, when the file cannot be created.
  bool Create(const char *path, const char *password);

  // Adds the bytes of the file at file_path under name. kZipOk or one of the
  // codes above, with a message.
  int AddFile(const char *name, const char *file_path);

  // Writes the archive's directory and closes it. False, with a message, when
  // that failed (the archive is then unusable); true when none was open.
  bool Close();

  bool IsOpen() const { return zip_ != nullptr; }
  const std::string &GetLastMessage() const { return message_; }

 private:
  int Fail(int code, std::string message);
  int WriteEntry(const char *name, int fd, const struct stat &st);

  void *zip_ = nullptr;  // minizip's zipFile
  std::string message_;
  std::vector<char> block_;
};

}  // namespace plat
