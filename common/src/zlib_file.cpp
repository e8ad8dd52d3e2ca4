#include "common/zlib_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <new>

#include "common/guid_md5_base64.h"
#include "common/paths.h"
#include "platform/file_lock.h"

namespace {

// Output is made in steps of this size. A std::vector<char> zero-fills what it
// grows by, so growing just ahead of zlib zero-fills only bytes about to be
// written, while they are still in cache; the whole room at once would cost
// a pass over memory that is mostly never used.
constexpr size_t kOutputStep = 256 * 1024;

// A zlib stream that is ended however its user leaves.
struct Stream {
  z_stream z{};
  int (*end)(z_streamp) = nullptr;  // set once the stream is initialised
  ~Stream() {
    if (end) end(&z);
  }
};

// Runs deflate or inflate over all of the stream's input into out. The room
// for output is `first` bytes, then grows by `grow` each time it is used up,
// never beyond `limit`. Returns zlib's last code: Z_STREAM_END when the stream
// ended, Z_BUF_ERROR when the input ran out first or the room reached the
// limit, or the error that stopped it. Throws std::bad_alloc.
int Pump(z_stream &z, int (*run)(z_streamp, int), int flush, std::vector<char> &out, size_t first,
         size_t grow, size_t limit) {
  out.clear();
  out.reserve(first);
  size_t room = std::min(first, limit);
  for (;;) {
    if (out.size() == room) {
      if (room >= limit || grow == 0) return Z_BUF_ERROR;
      room += std::min(grow, limit - room);
    }
    const size_t old = out.size();
    const size_t step = std::min(kOutputStep, room - old);
    // Geometric growth keeps a long stream's copying linear; the limit caps
    // what a hostile stream can make us hold.
    if (old + step > out.capacity()) {
      out.reserve(std::min(std::max(2 * out.capacity(), old + step), limit));
    }
    out.resize(old + step);
    z.next_out = reinterpret_cast<Bytef *>(out.data() + old);
    z.avail_out = static_cast<uInt>(step);
    const int rc = run(&z, flush);
    out.resize(old + step - z.avail_out);
    if (rc != Z_OK) return rc;
  }
}

void SetInput(z_stream &z, const void *data, size_t length) {
  z.next_in = static_cast<Bytef *>(const_cast<void *>(data));
  z.avail_in = static_cast<uInt>(length);
}

// A safe write's new file: a program (ELF or "#!" script) must stay
// runnable, anything else is plain data.
mode_t NewFileMode(const void *data, size_t length) {
  const char *bytes = static_cast<const char *>(data);
  const bool program = (length >= 4 && std::memcmp(bytes,
                                                   "\x7f"
                                                   "ELF",
                                                   4) == 0) ||
                       (length >= 2 && bytes[0] == '#' && bytes[1] == '!');
  return program ? 0755 : 0644;
}

// Creates path and writes the bytes. A temporary file must be new; it takes
// the mode bits of the file it will replace (`like`, when there is one) and
// reaches the disk before it may be renamed over anything, and it is removed
// again when any of that fails.
bool WriteNewFile(const std::string &path, bool temporary, const void *data, size_t length,
                  const struct stat *like) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (temporary ? O_EXCL : O_TRUNC);
  const plat::OpenedFile file(open(path.c_str(), flags, 0666));
  if (!file) return false;
  const mode_t mode = like ? like->st_mode & 07777 : NewFileMode(data, length);
  const bool written = (!temporary || fchmod(file.Fd(), mode) == 0) &&
                       plat::WriteAll(file.Fd(), static_cast<const char *>(data), length) &&
                       (!temporary || fsync(file.Fd()) == 0);
  if (!written && temporary) unlink(path.c_str());
  return written;
}

}  // namespace

bool ZlibCompress(const void *data, size_t length, int mode, std::vector<char> &out) {
  if (!data || length == 0 || length > kZlibCompressMaxInput) return false;
  if (mode != kZlibRawDeflate && mode != kZlibGzip) return false;
  Stream s;
  if (deflateInit2(&s.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, mode == kZlibRawDeflate ? -15 : 31, 9,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  s.end = deflateEnd;
  SetInput(s.z, data, length);
  // deflateBound of the initialised stream covers the gzip wrapper too.
  const size_t bound = deflateBound(&s.z, static_cast<uLong>(length));
  try {
    return Pump(s.z, deflate, Z_FINISH, out, bound, 0, bound) == Z_STREAM_END;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

bool ZlibUncompress(const void *data, size_t length, int mode, std::vector<char> &out,
                    size_t limit) {
  // zlib counts input in 32 bits.
  if (!data || length == 0 || length > UINT_MAX) return false;
  // 47: zlib or gzip by the header; 0: zlib with the window from its header.
  const int window_bits = mode == kZlibRawDeflate ? -15 : mode == kZlibGzip ? 47 : 0;
  Stream s;
  SetInput(s.z, data, length);
  if (inflateInit2(&s.z, window_bits) != Z_OK) return false;
  s.end = inflateEnd;
  const size_t first = length > limit / 8 ? limit : 8 * length;
  const size_t grow = length > limit / 2 ? limit : 2 * length;
  try {
    // Data left after the stream's end is not part of it: a damaged body.
    return Pump(s.z, inflate, Z_NO_FLUSH, out, first, grow, limit) == Z_STREAM_END &&
           s.z.avail_in == 0;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

std::string NewSafeWriteTempPath(const std::string &folder) {
  const std::string guid = CreateGuidText();
  if (guid.empty()) return {};
  return folder + guid + std::string(kSafeWriteTempSuffix);
}

bool IsSafeWriteTempName(std::string_view name) {
  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" before the suffix.
  constexpr size_t kGuidChars = 36;
  if (name.size() != kGuidChars + kSafeWriteTempSuffix.size() ||
      name.substr(kGuidChars) != kSafeWriteTempSuffix) {
    return false;
  }
  for (size_t i = 0; i < kGuidChars; ++i) {
    const char c = name[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool CEasyFile::Write(const void *data, size_t length, bool safe) {
  if (!data && length > 0) return false;
  if (path_.empty()) return false;
  if (!safe) return WriteNewFile(path_, false, data, length, nullptr);

  const std::string dir = GetFileDir(path_);
  const std::string temp = dir.empty() ? std::string() : NewSafeWriteTempPath(dir);
  if (temp.empty()) return false;
  struct stat target;
  const bool replaces = stat(path_.c_str(), &target) == 0;
  if (!WriteNewFile(temp, true, data, length, replaces ? &target : nullptr)) return false;
  // rename replaces the target in one step: no moment without it.
  if (rename(temp.c_str(), path_.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

bool CEasyFile::CreateAndWrite(const void *data, size_t length, bool safe) {
  return MakeFileDirs(path_) && Write(data, length, safe);
}

bool CEasyFile::ReadAll(std::vector<char> &out) const {
  out.clear();
  const plat::OpenedFile file = plat::OpenFileForMapping(path_.c_str(), plat::FileAccess::kRead);
  struct stat info {};
  if (!file || fstat(file.Fd(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Blocks of 16 KiB, as the file is read elsewhere in the system.
  constexpr size_t kBlock = 16384;
  const auto length = static_cast<size_t>(info.st_size);
  try {
    out.resize(length);
  } catch (const std::exception &) {  // no memory, or a size beyond any vector
    return false;
  }
  size_t done = 0;
  while (done < length) {
    const ssize_t n = read(file.Fd(), out.data() + done, std::min(kBlock, length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.clear();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int64_t CEasyFile::GetSize() const {
  const plat::OpenedFile file = plat::OpenFileForMapping(path_.c_str(), plat::FileAccess::kRead);
  return file ? GetHandleSize(file.Fd()) : -1;
}

int64_t CEasyFile::GetHandleSize(int fd) {
  return plat::GetOpenFileSize(fd);
}
