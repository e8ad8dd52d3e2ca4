/*
 * Writes ZIP archives through minizip, adding regular files one at a time as deflated entries.
 * Create opens the archive with file functions that set close-on-exec. AddFile checks and opens a
 * source file, and WriteEntry streams it through a reused block buffer; each failure returns a
 * code and leaves its text in message_. Close writes the central directory, which readers need,
 * and the destructor calls it. Each entry carries the file's modification time, its Unix mode and
 * the UTF-8 name flag.
 */
#include "platform/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace plat {
namespace {

// minizip's own file functions, but opening O_CLOEXEC ("e").
voidpf OpenArchive(voidpf, const void *path, int mode) {
  const char *how = nullptr;
  // Read alone opens read-only; otherwise an existing archive is opened for update, or a new one
  // is created, and any other mode gives null.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
    how = "rbe";
  } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
    how = "r+be";
  } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
    how = "wbe";
  }
  if (!path || !how) return nullptr;
  return fopen64(static_cast<const char *>(path), how);
}

std::string ErrnoText(int error) {
  char buf[256];
  // The GNU strerror_r returns the text, possibly a static string rather than buf, so its result
  // is what gets copied.
  return strerror_r(error, buf, sizeof buf);
}

std::string Quoted(const char *text) {
  return std::string("'") + text + "'";
}

// Reads until the block is full or the file ends; -1 with errno on failure.
ssize_t ReadBlock(int fd, char *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of file leaves a short count, and the caller's loop stops once a read returns 0.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Closes its descriptor on every return path out of AddFile.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

zip_fileinfo InfoOf(const struct stat &st) {
  zip_fileinfo info{};
  tm local{};
  const time_t mtime = st.st_mtime;
  // ZIP times start in 1980; an older file gets the first day.
  if (localtime_r(&mtime, &local) && local.tm_year + 1900 >= 1980) {
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  } else {
    info.tmz_date.tm_mday = 1;
    info.tmz_date.tm_year = 1980;
  }
  // The mode in the high half, read by extractors when "made by" says Unix.
  info.external_fa = static_cast<uLong>(st.st_mode & 0xffff) << 16;
  return info;
}

constexpr uLong kMadeByUnix = (3u << 8) | 30u;  // Unix, format 3.0
// General-purpose flag bit 11 marks entry names as UTF-8.
constexpr uLong kFlagUtf8Names = 1u << 11;

}  // namespace

const char *ZipResultText(int code) {
  switch (code) {
    case kZipOk:
      return "success";
    case kZipNotOpen:
      return "no archive is open";
    case kZipBadArgument:
      return "bad entry name or file path";
    case kZipOpenSource:
      return "cannot open the file";
    case kZipNotRegular:
      return "not a regular file";
    case kZipReadSource:
      return "cannot read the file";
    case kZipWriteEntry:
      return "cannot write the entry";
  }
  return "unknown ZIP writer result";
}

ZipWriter::ZipWriter() = default;

ZipWriter::~ZipWriter() {
  Close();
}

// Records the text and passes the code through, so callers can write return Fail(...).
int ZipWriter::Fail(int code, std::string message) {
  message_ = std::move(message);
  return code;
}

bool ZipWriter::Create(const char *path, const char *password) {
  Close();
  message_.clear();
  if (!path || !*path) {
    Fail(kZipBadArgument, "no archive path");
    return false;
  }
  if (password && *password) {
    Fail(kZipBadArgument,
         "encrypted archives are not supported: this minizip's classic encryption "
         "is broken on 64-bit systems and would write entries no reader can open");
    return false;
  }
  zlib_filefunc64_def files;
  fill_fopen64_filefunc(&files);
  // Only the open function is replaced; reading, writing, seeking and closing stay minizip's stdio
  // ones.
  files.zopen64_file = OpenArchive;
  // errno is cleared so that a refusal without a system error can be told apart from one with an
  // error.
  errno = 0;
  zip_ = zipOpen2_64(path, APPEND_STATUS_CREATE, nullptr, &files);
  if (!zip_) {
    const int error = errno;
    Fail(kZipWriteEntry, "cannot create the archive " + Quoted(path) + ": " +
                             (error ? ErrnoText(error) : "minizip refused it"));
    return false;
  }
  return true;
}

int ZipWriter::AddFile(const char *name, const char *file_path) {
  if (!zip_) return Fail(kZipNotOpen, ZipResultText(kZipNotOpen));
  if (!name || !*name || !file_path || !*file_path) {
    return Fail(kZipBadArgument, ZipResultText(kZipBadArgument));
  }
  // O_NONBLOCK keeps open from hanging on a FIFO or a device, which the regular-file check then
  // refuses.
  Descriptor fd(open(file_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return Fail(kZipOpenSource, "cannot open " + Quoted(file_path) + ": " + ErrnoText(errno));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    return Fail(kZipOpenSource, "cannot open " + Quoted(file_path) + ": " + ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(kZipNotRegular, Quoted(file_path) + " is not a regular file");
  }
  // The buffer is sized on the first call and kept across entries, so later entries do not
  // allocate again.
  block_.resize(kBlockSize);
  const int code = WriteEntry(name, fd.get(), st);
  if (code != kZipOk) {
    // WriteEntry said what failed; name the file.
    message_ = Quoted(file_path) + " as " + Quoted(name) + ": " + message_;
  }
  return code;
}

int ZipWriter::WriteEntry(const char *name, int fd, const struct stat &st) {
  // The first block is read before the entry starts, so a file that cannot be read at all leaves
  // no empty entry behind.
  ssize_t n = ReadBlock(fd, block_.data(), block_.size());
  if (n < 0) return Fail(kZipReadSource, ErrnoText(errno));

  const zip_fileinfo info = InfoOf(st);
  // Files of 0xffffffff bytes or more need ZIP64 size fields; smaller ones keep the plain 32-bit
  // header.
  const int zip64 = static_cast<uint64_t>(st.st_size) >= 0xffffffffu ? 1 : 0;
  // Negative window bits give raw deflate, the form ZIP entries hold; the Unix "made by" value
  // makes extractors apply the mode in external_fa.
  if (zipOpenNewFileInZip4_64(zip_, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                              Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, kFlagUtf8Names,
                              zip64) != ZIP_OK) {
    return Fail(kZipWriteEntry, "minizip cannot start the entry");
  }
  int code = kZipOk;
  std::string why;
  uint64_t total = 0;
  // A read error sets n to -1 and ends the loop, so the entry keeps only the bytes written so far.
  while (n > 0) {
    total += static_cast<uint64_t>(n);
    if (zipWriteInFileInZip(zip_, block_.data(), static_cast<unsigned>(n)) != ZIP_OK) {
      code = kZipWriteEntry;
      why = "minizip cannot write the entry";
      break;
    }
    n = ReadBlock(fd, block_.data(), block_.size());
    if (n < 0) {
      code = kZipReadSource;
      why =
          ErrnoText(errno) + "; the entry holds only the first " + std::to_string(total) + " bytes";
    }
  }
  // The entry is always closed, even after a failure; an earlier error keeps its code and text
  // over a closing error.
  if (zipCloseFileInZip(zip_) != ZIP_OK && code == kZipOk) {
    code = kZipWriteEntry;
    why = "minizip cannot end the entry";
  }
  if (code != kZipOk) return Fail(code, why);
  return kZipOk;
}

bool ZipWriter::Close() {
  if (!zip_) return true;
  const int result = zipClose(zip_, nullptr);
  // zip_ is cleared whatever zipClose returns, so a second Close returns true without touching
  // minizip.
  zip_ = nullptr;
  if (result != ZIP_OK) {
    // No code is returned here, only false; the text stays in message_ for the caller.
    message_ = "cannot write the archive's directory";
    return false;
  }
  return true;
}

}  // namespace plat
