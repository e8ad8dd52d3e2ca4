/*
 * Maps files into memory for two uses. CEasyMappedTailFile keeps a view over the end of a file
 * whose tail is zero-filled spare space. Write copies into that space and grows the file by
 * grow_step_ when it runs out, and Close cuts the unused tail off again. The append and log
 * subclasses find the spare size of an existing file by counting its trailing zero bytes.
 * CEasyMappedFileRW maps a span of fixed-size records as one or more views, each exposing only
 * whole records, and halves the view size when a mapping fails.
 */
#include "common/mapped_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/paths.h"
#include "platform/console_echo.h"

namespace {

// Map offsets are rounded down to multiples of this unit: RoundDown clears the low 16 bits, so
// 0x1234F becomes 0x10000.
constexpr int64_t kGranularity = 0x10000;

int64_t RoundDown(int64_t value) {
  return value & ~(kGranularity - 1);
}

// The full path with '/' separators, or empty when it does not fit a stored
// name (a cut name would name another file).
std::string StoredName(const char *path) {
  if (!path || !*path) return {};
  std::string full = GetFullPath(path);
  if (full.size() > kShortPathMax) return {};
  return full;
}

}  // namespace

// ---------------------------------------------------------------------------
// Append and log files

CEasyMappedTailFile::CEasyMappedTailFile(int64_t grow_step, int64_t initial_size)
    : grow_step_(grow_step), initial_size_(initial_size) {}

plat::OpenedFile CEasyMappedTailFile::OpenLocked() {
  plat::OpenedFile file = plat::OpenFileForMapping(name_.c_str(), plat::FileAccess::kWrite);
  // Opens name_ for writing without mapping it; on failure errno is kept in last_error_.
  if (!file) last_error_ = errno;
  return file;
}

bool CEasyMappedTailFile::OpenTail(const char *path, bool read_only, int64_t tail_zeros) {
  // Only a closed object can open; Grow relies on its own Close having run first.
  if (file_) return false;
  std::string name = StoredName(path);
  if (name.empty()) {
    last_error_ = ENAMETOOLONG;
    return false;
  }
  name_ = std::move(name);
  read_only_ = read_only;
  // A folder that cannot be made shows as the failed open below.
  if (!read_only && !IsPathExist(name_)) MakeFileDirs(name_);
  file_ = plat::OpenFileForMapping(
      name_.c_str(), read_only ? plat::FileAccess::kRead : plat::FileAccess::kWrite, !read_only);
  if (!file_) {
    last_error_ = errno;
    plat::EchoFormat("fail to open file: %s\n", name_.c_str());
    Close();
    return false;
  }
  int64_t size = plat::GetOpenFileSize(file_.Fd());
  const bool is_new = size == 0;
  // An empty file is extended with initial_size_ zero bytes, which are then all free. A read-only
  // open cannot extend, so it fails with EINVAL.
  if (is_new) {
    if (read_only || !plat::ExtendFileWithZeros(file_.Fd(), initial_size_)) {
      last_error_ = read_only ? EINVAL : errno;
      Close();
      return false;
    }
    size = initial_size_;
  }
  file_size_ = size;
  // A new file is all zero tail; set before mapping so a failure cuts it back.
  free_ = is_new ? static_cast<size_t>(initial_size_) : 0;
  // The view covers the largest of 1.5 grow steps, tail_zeros or the whole new file, measured back
  // from the end. Example: grow_step_ 0x10000 and a 0x100000-byte file give a tail of 0x18000. The
  // start is 0xE8000, rounded down to 0xE0000, so the view is 0x20000 bytes long.
  const int64_t tail =
      std::max({grow_step_ + grow_step_ / 2, tail_zeros, is_new ? initial_size_ : int64_t{0}});
  const int64_t view_start = RoundDown(std::max<int64_t>(0, size - tail));
  const int rc =
      view_.Map(file_.Fd(), view_start, static_cast<size_t>(size - view_start), !read_only);
  if (rc != 0) {
    last_error_ = rc;
    Close();
    return false;
  }
  return true;
}

size_t CEasyMappedTailFile::CountViewZeros() const {
  const uint8_t *end = view_.End();
  size_t zeros = 0;
  while (zeros < view_.Length() && end[-1 - static_cast<ptrdiff_t>(zeros)] == 0) ++zeros;
  return zeros;
}

bool CEasyMappedTailFile::Grow(int64_t bytes) {
  if (bytes <= 0) return false;
  Close();  // cuts the file to its content
  {
    // The block ends this handle's scope before OpenTail opens the file again.
    plat::OpenedFile file = OpenLocked();
    if (!file) return false;
    if (!plat::ExtendFileWithZeros(file.Fd(), bytes)) {
      last_error_ = errno;
      return false;
    }
  }
  // tail_zeros = bytes makes the new view reach back over all the added zeros. free_ is then set
  // to exactly those bytes, because OpenTail sets 0 for a file that already had content.
  if (!OpenTail(name_.c_str(), false, bytes)) return false;
  free_ = static_cast<size_t>(bytes);
  return true;
}

bool CEasyMappedTailFile::Write(const void *bytes, size_t length) {
  if (!file_ || read_only_ || (!bytes && length > 0)) return false;
  const auto *from = static_cast<const uint8_t *>(bytes);
  while (length > 0) {
    // A failed growth leaves the object closed, so nothing is copied through
    // the old view.
    if (free_ == 0 && !Grow(grow_step_)) return false;
    const size_t n = std::min(free_, length);
    // The free space is the last free_ bytes of the view, so a view of 0x20000 bytes with free_
    // 0x100 is written from offset 0x1FF00.
    memcpy(view_.End() - free_, from, n);
    free_ -= n;
    from += n;
    length -= n;
  }
  return true;
}

bool CEasyMappedTailFile::WriteText(const char *text) {
  return text && Write(text, strlen(text));
}

bool CEasyMappedTailFile::Close() {
  // The view is dropped before the length changes.
  view_.Reset();
  // Only a writable file is cut, to where its content ends: a 0x30000-byte file with 0x8000 free
  // becomes 0x28000 bytes.
  if (file_ && !read_only_ && free_ > 0) {
    plat::SetFileLength(file_.Fd(), file_size_ - static_cast<int64_t>(free_));
  }
  file_.Reset();
  free_ = 0;
  file_size_ = 0;
  return true;
}

bool CEasyMappedAppendFile::Open(const char *path, bool scan_back) {
  // For an existing file without scan_back, free_ stays 0, so the first Write grows the file and
  // writes after its old end.
  if (!OpenTail(path, false)) return false;
  scan_back_ = scan_back;
  // free_ is 0 exactly for an existing file.
  if (scan_back && free_ == 0) free_ = CountViewZeros();
  return true;
}

bool CEasyMappedLogFile::Open(const char *path, bool read_only, bool scan_back) {
  if (!OpenTail(path, read_only)) return false;
  scan_back_ = scan_back;
  // A new file already has its free space set. Otherwise the trailing zeros are counted across the
  // whole used size through ScanBackward, not only within the view.
  if (!scan_back || free_ > 0) return true;
  int64_t zeros = 0;
  if (!ScanBackward(CountTrailingZeros, &zeros, nullptr, 0)) {
    Close();
    return false;
  }
  free_ = static_cast<size_t>(zeros);
  // A read-only file keeps its tail: the used size simply ends before it.
  if (!read_only && free_ > view_.Length()) {
    Close();
    return Reopen();
  }
  return true;
}

bool CEasyMappedLogFile::Reopen() {
  if (name_.empty()) return false;
  // The name is copied because OpenTail assigns name_ from the path it is given.
  const std::string name = name_;
  return Open(name.c_str(), read_only_, scan_back_);
}

bool CEasyMappedLogFile::Truncate(int64_t size) {
  if (size < 0 || name_.empty()) return false;
  // The object stays closed afterwards; a later Reopen maps the cut file.
  Close();
  plat::OpenedFile file = OpenLocked();
  if (!file) return false;
  if (!plat::SetFileLength(file.Fd(), size)) {
    last_error_ = errno;
    return false;
  }
  return true;
}

bool CEasyMappedLogFile::ScanBackward(ScanCallback callback, int64_t *count, void *user,
                                      int64_t start) {
  if (count) *count = 0;
  if (!file_ || !callback) return false;
  const int64_t used = GetUsedSize();
  if (start < 0 || start > used) return false;
  constexpr auto kView = static_cast<int64_t>(kScanViewSize);
  // The view at the end takes the remainder, so the others are whole 4 MiB
  // steps from the start.
  int64_t length = (used - start) % kView;
  // Example with 4 MiB views: a used size of 10 MiB from start 0 is scanned as 8–10 MiB, then 4–8
  // MiB, then 0–4 MiB.
  if (length == 0) length = kView;
  for (int64_t end = used; end > start; end -= length, length = kView) {
    // The rounded start can fall before end - length. last points at byte end - 1, and the
    // callback reads length bytes backwards from it.
    const int64_t map_start = RoundDown(end - length);
    plat::FileView view;
    const int rc = view.Map(file_.Fd(), map_start, static_cast<size_t>(end - map_start), false);
    if (rc != 0) {
      last_error_ = rc;
      return false;
    }
    const uint8_t *last = view.Base() + (end - 1 - map_start);
    // A false return from the callback ends the scan early and still counts as success.
    if (!callback(end - 1, last, static_cast<size_t>(length), count, user)) break;
  }
  return true;
}

bool CEasyMappedLogFile::CountTrailingZeros(int64_t, const uint8_t *last_byte, size_t length,
                                            int64_t *count, void *) {
  size_t zeros = 0;
  while (zeros < length && last_byte[-static_cast<ptrdiff_t>(zeros)] == 0) ++zeros;
  *count += static_cast<int64_t>(zeros);
  // True only when the whole chunk was zero, so the scan goes on into the chunk before it; the
  // first nonzero byte stops it.
  return zeros == length;
}

// ---------------------------------------------------------------------------
// Record-aligned spans

CEasyMappedFileRW::CEasyMappedFileRW(size_t min_view_size)
    : min_view_size_(std::max(min_view_size, kMinViewSize)), max_view_(SIZE_MAX) {}

void CEasyMappedFileRW::SetViewLimitForTest(size_t max_view) {
  // The limit never drops below two minimum views plus two granularity units.
  max_view_ = std::max(max_view, 2 * min_view_size_ + 2 * static_cast<size_t>(kGranularity));
}

const CEasyMappedRegion *CEasyMappedFileRW::GetFirstRegion() const {
  return GetRegion(0);
}

const CEasyMappedRegion *CEasyMappedFileRW::GetRegion(size_t index) const {
  return index < regions_.size() ? &regions_[index] : nullptr;
}

int64_t CEasyMappedFileRW::GetMappedSize() const {
  int64_t size = 0;
  for (const CEasyMappedRegion &region : regions_) size += static_cast<int64_t>(region.Length());
  return size;
}

bool CEasyMappedFileRW::Open(const char *path, bool writable, uint32_t record_size, int64_t offset,
                             int64_t length) {
  // The record size must fit in 16 bits. Close(-1) drops any earlier mapping without cutting the
  // file.
  if (record_size == 0 || record_size > 65535) return false;
  Close(-1);
  name_ = StoredName(path);
  if (name_.empty()) {
    last_error_ = ENAMETOOLONG;
    return false;
  }
  file_ = plat::OpenFileForMapping(name_.c_str(),
                                   writable ? plat::FileAccess::kWrite : plat::FileAccess::kRead);
  if (!file_) {
    last_error_ = errno;
    plat::EchoFormat("CEasyMappedFileRW -- failed to open file: %s\n", name_.c_str());
    return false;
  }
  file_size_ = plat::GetOpenFileSize(file_.Fd());
  // A length of -1 means through to the end of the file. An empty file, a span outside the file or
  // a span that is not a whole number of records fails.
  if (length == -1) length = file_size_ - offset;
  const bool fits = file_size_ > 0 && offset >= 0 && length >= 0 && offset <= file_size_ &&
                    length <= file_size_ - offset && length % record_size == 0;
  if (!fits || !MapSpan(offset, length, record_size, writable)) {
    Close(-1);
    return false;
  }
  return true;
}

bool CEasyMappedFileRW::MapSpan(int64_t offset, int64_t length, uint32_t record_size,
                                bool writable) {
  const int64_t span_end = offset + length;
  int64_t record = offset;  // the next region's first record
  while (record < span_end) {
    // A record cut by the previous view's end is shorter than one
    // granularity unit, so the next view starts at most one unit back and
    // holds that record whole.
    const int64_t view_start = RoundDown(record);
    // Each view first tries to reach the end of the span. On failure the size is halved and
    // rounded down to the granularity, until it falls below min_view_size_. The result is still
    // true if at least one region was made.
    auto size = static_cast<size_t>(span_end - view_start);
    plat::FileView view;
    for (;;) {
      const int rc = size > max_view_ ? ENOMEM : view.Map(file_.Fd(), view_start, size, writable);
      if (rc == 0) break;
      last_error_ = rc;
      size = static_cast<size_t>(RoundDown(static_cast<int64_t>(size / 2)));
      if (size < min_view_size_) return !regions_.empty();
    }
    const int64_t view_end = view_start + static_cast<int64_t>(size);
    // Example: record 65552, record_size 100 and view_end 131072 give 65520 bytes, which hold 655
    // whole records. region_end is 131052, and the next view starts at 65536.
    const int64_t region_end = record + (view_end - record) / record_size * record_size;
    // A view too small for even one record ends the span.
    if (region_end == record) return !regions_.empty();
    uint8_t *base = view.Base();
    regions_.push_back({record_size, base, view_start, base + (record - view_start),
                        base + (region_end - view_start), view.End()});
    views_.push_back(std::move(view));
    record = region_end;
  }
  return !regions_.empty();
}

bool CEasyMappedFileRW::Close(int64_t size) {
  regions_.clear();
  views_.clear();
  bool cut = true;
  // A size below the file size cuts the file; -1 only unmaps.
  if (file_ && size >= 0 && size < file_size_) {
    cut = plat::SetFileLength(file_.Fd(), size);
    if (!cut) last_error_ = errno;
  }
  file_.Reset();
  file_size_ = 0;
  return cut;
}
