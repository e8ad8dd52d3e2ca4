// Files read and written through mappings.
//
// CEasyMappedAppendFile keeps an append-only text file mapped at its tail. The
// file is kept longer than its content by zero bytes; text is copied into that
// zero tail and the unused zeros are cut off at Close. A file left by a crash
// therefore ends in zeros, which an opening with the scan-back flag finds.
// CEasyMappedLogFile adds a read-only mode, a backward scan and truncation.
// CEasyMappedFileRW maps a record-aligned span of an existing file in one or
// more regions.
//
// Every writing open holds an exclusive lock on the file (platform/file_lock.h),
// so a second writer of the same file fails, in this process or another; a
// read-only open works beside a writer. Names are stored as full paths with '/'
// separators (at most 511 characters; a longer path fails the open). The
// allocation granularity is 65536. None of the classes is thread-safe: each
// object belongs to one owner that serialises its calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_lock.h"

// Shared state and operations of the append and log files.
class CEasyMappedTailFile {
 public:
  CEasyMappedTailFile(const CEasyMappedTailFile &) = delete;
  CEasyMappedTailFile &operator=(const CEasyMappedTailFile &) = delete;

  // Copies the bytes into the zero tail, growing the file by the grow step
  // whenever the tail is used up. False when the file is not open for
  // writing or cannot grow; a failed growth leaves the object closed.
  bool Write(const void *bytes, size_t length);
  // Write of the text without its NUL.
  bool WriteText(const char *text);
  // Unmaps, cuts the zero tail off (a read-only file is never cut) and closes.
  // The stored name and flags stay for a later Reopen. Always true.
  bool Close();
  // Size of the file while open (content plus zero tail), 0 when closed.
  int64_t GetFileSize() const { return file_size_; }
  // The stored full path; empty before the first Open.
  const char *GetFileName() const { return name_.c_str(); }
  // errno of the last failed open, extension or mapping call.
  int GetLastError() const { return last_error_; }

 protected:
  CEasyMappedTailFile(int64_t grow_step, int64_t initial_size);
  ~CEasyMappedTailFile() { Close(); }

  // Opening without any scan; a missing file is created unless read-only.
  // Stores the name and the read-only flag. The view covers at least one and
  // a half grow steps, and all of a zero tail known to be there (a new file's
  // initial size, or tail_zeros), so writes into the tail stay inside it.
  bool OpenTail(const char *path, bool read_only, int64_t tail_zeros = 0);
  // Counts the zero bytes at the end of the mapped view.
  size_t CountViewZeros() const;
  // Cuts the file to its content, appends `bytes` zeros and opens it again
  // without scan; the object stays closed when any step fails.
  bool Grow(int64_t bytes);
  // The stored file opened for writing, under the writer's lock.
  plat::OpenedFile OpenLocked();

  plat::OpenedFile file_;
  plat::FileView view_;
  std::string name_;
  bool scan_back_ = false;
  bool read_only_ = false;
  int last_error_ = 0;
  size_t free_ = 0;  // zero bytes at the end of the view
  int64_t grow_step_;
  int64_t initial_size_;
  int64_t file_size_ = 0;
};

class CEasyMappedAppendFile : public CEasyMappedTailFile {
 public:
  // Every user passes grow step 0x200000 and initial size 0x80000.
  explicit CEasyMappedAppendFile(int64_t grow_step = 0x200000, int64_t initial_size = 0x80000)
      : CEasyMappedTailFile(grow_step, initial_size) {}

  // Opens (creating the file and its folders when missing) for appending.
  // With scan_back, zero bytes at the end of an existing file's tail view are
  // free space; without it, they stay content. False when already open, when
  // the file cannot be opened or another writer holds it.
  bool Open(const char *path, bool scan_back);
};

class CEasyMappedLogFile : public CEasyMappedTailFile {
 public:
  // Called for each view of ScanBackward, last view first: the file offset and
  // address of the view's last byte, the view's length, and the caller's count
  // and user data. Returning false ends the scan.
  using ScanCallback = bool (*)(int64_t last_offset, const uint8_t *last_byte, size_t length,
                                int64_t *count, void *user);

  explicit CEasyMappedLogFile(int64_t grow_step = 0x200000, int64_t initial_size = 0x80000)
      : CEasyMappedTailFile(grow_step, initial_size) {}

  // As the append file, plus: read-only opens take no lock, never create the
  // file and fail on an empty one; with scan_back the zero tail is measured
  // over the whole file, and one longer than the view is cut off at once.
  bool Open(const char *path, bool read_only, bool scan_back);
  // Open again with the stored name and flags.
  bool Reopen();
  // Closes when open, then sets the file's end at size (under the writer's
  // lock). False when the file cannot be opened for writing.
  bool Truncate(int64_t size);
  int64_t GetUsedSize() const { return file_size_ - static_cast<int64_t>(free_); }
  bool IsOpen() const { return static_cast<bool>(file_); }
  // Maps the used part of the file from start to its end in read-only views
  // of at most 4 MiB, from the end towards the start, and calls back for
  // each. *count is set to 0 first. False when closed, when start lies beyond
  // the used size, or when a view cannot be mapped; an empty range is true.
  bool ScanBackward(ScanCallback callback, int64_t *count, void *user, int64_t start);
  // Adds one to *count for each zero byte going backwards; false at the first
  // non-zero byte.
  static bool CountTrailingZeros(int64_t last_offset, const uint8_t *last_byte, size_t length,
                                 int64_t *count, void *user);

  static constexpr size_t kScanViewSize = 0x400000;
};

// One mapped view of CEasyMappedFileRW. The records of the span that lie in
// [first, end) belong to this region and to no other; regions follow each
// other in the file without a gap.
struct CEasyMappedRegion {
  uint32_t record_size;
  uint8_t *view_base;
  int64_t view_offset;  // file offset of view_base
  uint8_t *first;       // first whole record
  uint8_t *end;         // after the last whole record
  uint8_t *view_end;

  size_t Length() const { return static_cast<size_t>(end - first); }
  int64_t FirstOffset() const { return view_offset + (first - view_base); }
};

class CEasyMappedFileRW {
 public:
  static constexpr size_t kMinViewSize = 0x100000;

  // Smaller minimum view sizes are raised to kMinViewSize.
  explicit CEasyMappedFileRW(size_t min_view_size = kMinViewSize);
  ~CEasyMappedFileRW() { Close(-1); }
  CEasyMappedFileRW(const CEasyMappedFileRW &) = delete;
  CEasyMappedFileRW &operator=(const CEasyMappedFileRW &) = delete;

  // Maps length bytes (-1: the rest of the file) at offset of an existing,
  // non-empty file. record_size is 1..65535 and must divide length, and the
  // span must lie inside the file. A writable open holds the writer's lock.
  // True when anything was mapped; a span already mapped is closed first.
  bool Open(const char *path, bool writable, uint32_t record_size, int64_t offset,
            int64_t length = -1);

  size_t GetRegionCount() const { return regions_.size(); }
  // Null when nothing is mapped.
  const CEasyMappedRegion *GetFirstRegion() const;
  // Null past the last region.
  const CEasyMappedRegion *GetRegion(size_t index) const;
  // Sum of the regions' lengths.
  int64_t GetMappedSize() const;
  int64_t GetFileSize() const { return file_size_; }
  const char *GetFileName() const { return name_.c_str(); }
  int GetLastError() const { return last_error_; }

  // Unmaps every region and closes; a size (not -1) smaller than the file cuts
  // the file there. False only when that cut fails.
  bool Close(int64_t size = -1);

  // Tests only: views longer than this are refused as the system refuses
  // them when address space runs short, so spans map in several regions.
  // Raised to twice the minimum view size plus a little, so halving a
  // refused view always lands on an accepted length.
  void SetViewLimitForTest(size_t max_view);

 private:
  bool MapSpan(int64_t offset, int64_t length, uint32_t record_size, bool writable);

  std::vector<CEasyMappedRegion> regions_;
  std::vector<plat::FileView> views_;  // views_[i] backs regions_[i]
  plat::OpenedFile file_;
  std::string name_;
  int last_error_ = 0;
  size_t min_view_size_;
  size_t max_view_;
  int64_t file_size_ = 0;
};
