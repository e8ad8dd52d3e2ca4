// One log: a text file, or one file per day in a folder, written through the
// append-only mapped file. Every line is "[stamp TAB][tag TAB]text CR LF",
// with one trailing LF or CR LF of the text replaced.
//
// The console echo is the line ending in LF instead, handed to the process's
// console echo (platform/console_echo.h), which never holds or kills a host
// whatever its stdout is. The line is queued inside the log's section, so the
// queue keeps the call order; a full queue drops the line and counts it in
// the log (EchoDropped). A line longer than one atomic pipe write is cut on
// the console; the file keeps it whole.
//
// Stamps come from the root's published clock cells and are formatted once
// per second. While the root's clock cannot start, the log takes the time
// from time() with gmtime_r/localtime_r and asks the root for its cells again
// when the second changes.
//
// A daily log changes its file when the UTC day number of "now" changes, also
// when it stamps and names its files in local time (the name is then the
// local date of that moment).
//
// The file is opened with the scan-back flag, so a zero tail left by a crash
// is cut rather than kept; a second writer of the same file, in this process
// or another, fails to open it.
//
// A buffered log keeps lines in memory and writes them in blocks. Any write
// that goes straight to the file, a change of settings or of file writes the
// memory out first, so the file order is always the call order. Applying
// settings again closes the current file: a new path takes effect at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "common/mapped_file.h"
#include "platform/console_echo.h"
#include "platform/critical_section.h"
#include "strova/lock_factory.h"
#include "strova/log.h"
#include "strova/root.h"
#include "strova/text_buffer.h"

class CLogFactory;

class CEasyLog final : public IEasyLog {
 public:
  // owner, when given, is told when the log is destroyed, so that its
  // registry never keeps a freed log.
  CEasyLog(const char *name, IStrovaRoot *root, const EasyLogSettings *settings,
           CLogFactory *owner = nullptr);
  ~CEasyLog() override;
  CEasyLog(const CEasyLog &) = delete;
  CEasyLog &operator=(const CEasyLog &) = delete;

  bool ApplySettings(const EasyLogSettings *settings) override;
  const EasyLogSettings *GetSettings() override;
  void SetEcho(bool echo) override;
  bool WriteNewLine() override;
  bool WriteTagged(const char *tag, const char *text) override;
  bool Write(const char *text) override;
  bool WriteObjectTagged(const char *tag, const md::md_class *cls, const void *record) override;
  bool WriteObject(const md::md_class *cls, const void *record) override;
  bool WriteFormat(const char *fmt, ...) override __attribute__((format(printf, 2, 3)));
  bool WriteFormatTagged(const char *tag, const char *fmt, ...) override
      __attribute__((format(printf, 3, 4)));
  bool WriteFormatTaggedV(const char *tag, const char *fmt, va_list args) override
      __attribute__((format(printf, 3, 0)));
  bool WriteFormatV(const char *fmt, va_list args) override __attribute__((format(printf, 2, 0)));
  bool Clear() override;
  const char *GetFilePath() override;
  bool IsOpen() override;

  // The owner destroys the log itself and needs no notice.
  void Disown() { owner_.store(nullptr, std::memory_order_release); }

  // Bytes the console echo's queue holds; each line takes its length, LF
  // included, and 2 more.
  static constexpr size_t kEchoQueueBytes = plat::kEchoQueueBytes;

  // Lines of this log that the console echo dropped because its queue was
  // full (or its writer could not start).
  uint64_t EchoDropped() const { return echo_dropped_.load(std::memory_order_relaxed); }
  // Lines of the process that the echo's writer could not write.
  static uint64_t EchoWriteFailures();
  // Waits until every line queued so far in this process has been written
  // or has failed. It waits as long as stdout blocks: for tests, and for a
  // program that wants its console complete at a point of its own.
  static void WaitEchoWritten();

 private:
  static constexpr int kStampWidth = 32;

  time_t Now();
  struct tm BrokenDown(time_t now);
  void FormatStamp(time_t now);
  bool Prepare(time_t now);
  bool OpenFile(const char *path);
  bool WriteOut(time_t when);
  bool WriteBytes(const char *bytes, size_t length);
  // Shapes and writes one line; tag may be null (untagged).
  bool WriteLine(const char *tag, const char *text);
  // Hands one line (without its end) to the console echo.
  void Echo(std::string_view body);
  // The text buffer, asked for again while the root has none to give.
  IEasyTextBuffer *TextBuffer();
  bool WriteFormatted(const char *tag, const char *fmt, va_list args)
      __attribute__((format(printf, 3, 0)));
  bool WriteRecord(const char *tag, const md::md_class *cls, const void *record);

  IStrovaRoot *const root_;
  std::atomic<CLogFactory *> owner_;
  plat::CriticalSection cs_;
  ILockFactory *registered_with_ = nullptr;
  std::atomic<uint64_t> echo_dropped_{0};

  // The root's cells; null while its clock cannot start.
  const StrovaTimeCell *now_cell_ = nullptr;
  const StrovaTmCell *tm_cells_[2] = {};
  time_t last_cell_try_ = 0;

  CEasyMappedLogFile file_;
  std::string file_path_;
  std::unique_ptr<IEasyTextBuffer> text_;
  std::string line_;  // the line being shaped, kept for its capacity

  std::unique_ptr<char[]> buffer_;
  size_t buffer_size_ = 0;
  size_t fill_ = 0;

  EasyLogSettings settings_{};
  time_t last_write_ = 0;
  time_t last_flush_ = 0;
  bool open_ = false;

  // The stamp of the second in stamp_tm_, formatted once per second.
  struct tm stamp_tm_ {};
  bool stamp_valid_ = false;
  char stamp_[kStampWidth] = {};
  size_t stamp_length_ = 0;
};
