// Deflate and inflate of whole buffers, and writing whole files.
//
// The HTTP client inflates response bodies with ZlibUncompress; bodies come
// from the network, so a stream counts only when it ends properly and uses
// all of its input, and the output is bounded. CEasyFile writes a buffer to a
// file, optionally through a temporary file that is renamed over the target,
// so a reader or a crash sees either the old or the new content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Modes of the zlib wrappers. Any other mode means a zlib stream, for
// ZlibUncompress only.
inline constexpr int kZlibRawDeflate = 1;  // raw deflate, no header
inline constexpr int kZlibGzip = 3;        // compress: gzip; uncompress: zlib or gzip by its header

// ZlibCompress takes at most this many bytes.
inline constexpr size_t kZlibCompressMaxInput = 0x1000000;
// ZlibUncompress produces at most this many bytes unless told otherwise.
inline constexpr size_t kZlibUncompressLimit = size_t{256} << 20;

// Deflates the bytes (level default, memory level 9) into out as a raw stream
// (kZlibRawDeflate) or a gzip stream (kZlibGzip). False for null data, length
// 0, a length above kZlibCompressMaxInput or another mode. After a failure
// out holds nothing of use.
bool ZlibCompress(const void *data, size_t length, int mode, std::vector<char> &out);

// Inflates a whole stream into out. True only when the stream ends properly,
// all input was used and the output is at most limit bytes. The output room
// starts at 8 times the input length and grows by twice the input length,
// continuing the same stream. After a failure out holds nothing of use.
bool ZlibUncompress(const void *data, size_t length, int mode, std::vector<char> &out,
                    size_t limit = kZlibUncompressLimit);

// The temporary files of safe writes are named "<GUID>.qztmp" (an upper-case
// GUID text): a program that writes through them (the updater) can tell
// those a killed run left behind from every other file.
inline constexpr std::string_view kSafeWriteTempSuffix = ".qztmp";

// folder (ending in a separator) + a new "<GUID>.qztmp"; empty when no GUID
// could be had. Others that build a file or folder first and rename it into
// place name it so too, so one sweep finds every leftover.
std::string NewSafeWriteTempPath(const std::string &folder);

// True when name (without folder) has the form NewSafeWriteTempPath gives.
bool IsSafeWriteTempName(std::string_view name);

// Writes a whole buffer to one file.
class CEasyFile {
 public:
  explicit CEasyFile(const char *path) : path_(path ? path : "") {}
  explicit CEasyFile(std::string path) : path_(std::move(path)) {}

  // Creates the file anew (or empties it) and writes every byte. With safe,
  // the bytes go to a temporary file in the same folder, named by
  // NewSafeWriteTempPath, which takes the target's mode bits (a new target: 0755
  // when the bytes begin with the ELF magic or "#!", else 0644), reaches the
  // disk and is then renamed over the target; when any of that fails the temporary
  // file is removed and the target stays as it was. Null data with length 0
  // makes an empty file.
  bool Write(const void *data, size_t length, bool safe);
  // Makes the target's missing folders, then Write; false when they cannot be
  // made.
  bool CreateAndWrite(const void *data, size_t length, bool safe);
  // out := the whole content of the target. True only when it is a regular
  // file and every byte of its length was read; otherwise (missing, a folder,
  // a read error, a file that shrank meanwhile) false with out empty, so a
  // caller never takes a partly zero-filled buffer for the file.
  bool ReadAll(std::vector<char> &out) const;
  // Size of the target, -1 when it cannot be opened as a file.
  int64_t GetSize() const;
  // Size of an open file, -1 on failure.
  static int64_t GetHandleSize(int fd);

 private:
  std::string path_;
};
