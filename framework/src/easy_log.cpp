/*
 * Writes text lines to a log file, each built as an optional time stamp, an optional tag and the
 * text, every field ended by TAB and the line by CR LF. Each public write takes the log's section
 * and goes through WriteLine: Prepare flushes the memory buffer once flush_secs have passed and
 * opens or switches the file, then WriteBytes either buffers the line or writes it straight to the
 * file, and the line may be echoed to the console. In daily mode the configured path is a
 * directory holding one "YYYY-MM-DD.txt" file per day. ApplySettings writes out and closes the
 * current file before new settings take effect.
 */
#include "easy_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "common/md_text.h"
#include "common/paths.h"
#include "log_factory.h"
#include "platform/console_echo.h"
#include "strova/clock_slots.h"

namespace {

// Daily files change when now / kSecondsPerDay changes: for example, 86399 and 86400 fall on
// different days.
constexpr time_t kSecondsPerDay = 86400;

// All six fields must match, so a cached stamp is reused only within the same second.
bool SameSecond(const struct tm &a, const struct tm &b) {
  return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour &&
         a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year;
}

// The reentrant forms fill the caller's tm instead of a shared static one.
void BreakDown(bool utc, time_t t, struct tm *out) {
  if (utc) {
    gmtime_r(&t, out);
  } else {
    localtime_r(&t, out);
  }
}

// The text without one trailing LF or CR LF.
std::string_view WithoutLineEnd(std::string_view text) {
  // "a\r\n" and "a\n" both become "a", "a\n\n" becomes "a\n", and "a\r" stays as it is.
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  return text;
}

}  // namespace

CEasyLog::CEasyLog(const char *name, IStrovaRoot *root, const EasyLogSettings *settings,
                   CLogFactory *owner)
    : root_(root), owner_(owner), file_(0x200000, 0x80000) {
  if (root_) {
    now_cell_ = root_->GetNowCell();
    // Marks this second as already tried, so Now asks the root again no sooner than the next
    // second.
    if (!now_cell_) last_cell_try_ = time(nullptr);
    text_.reset(root_->NewTextBuffer());
    if (ILockFactory *locks = root_->GetLockFactory()) {
      char lock_name[80];
      // "CEasyLog-" plus at most 63 bytes of the name, with its NUL, fits the 80-byte array.
      snprintf(lock_name, sizeof lock_name, "CEasyLog-%.63s", name ? name : "");
      // registered_with_ is set only when registration succeeds, so the destructor unregisters
      // only a lock that was registered.
      if (locks->RegisterLock(cs_.Ref(), lock_name, 5)) registered_with_ = locks;
    }
  }
  ApplySettings(settings);
}

CEasyLog::~CEasyLog() {
  // The registry is left before our own section is taken: the factory takes
  // its section and then a log's, never the other way round.
  if (CLogFactory *owner = owner_.exchange(nullptr, std::memory_order_acq_rel)) {
    owner->Forget(this);
  }
  {
    plat::CsGuard guard(cs_);
    if (file_.IsOpen()) {
      WriteOut(last_write_);
      file_.Close();
    }
  }
  if (registered_with_) registered_with_->UnregisterLock(cs_.Key());
}

bool CEasyLog::ApplySettings(const EasyLogSettings *settings) {
  if (!settings) return false;
  plat::CsGuard guard(cs_);
  // Lines still in memory belong to the file of the old settings; the new
  // settings then take effect at once.
  if (file_.IsOpen()) {
    WriteOut(last_write_);
    file_.Close();
  }
  // Any bytes that a failed write-out kept are dropped here.
  fill_ = 0;
  settings_ = *settings;
  // Forces both copied arrays to end in a NUL, even when the caller filled them completely.
  settings_.name[sizeof settings_.name - 1] = '\0';
  settings_.path[sizeof settings_.path - 1] = '\0';

  bool ok = true;
  buffer_.reset();
  // A buffer_size_ of 0 makes WriteBytes' test length < buffer_size_ always false, so every line
  // goes straight to the file.
  buffer_size_ = 0;
  if (settings_.b_buffered && settings_.buffer_size > 0) {
    try {
      buffer_ = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(settings_.buffer_size));
      buffer_size_ = static_cast<size_t>(settings_.buffer_size);
    } catch (const std::bad_alloc &) {
      ok = false;  // lines then go straight to the file
    }
  }

  const size_t n = strlen(settings_.path);
  // Drops one trailing separator, so "logs/" becomes "logs" and each daily name gets exactly one
  // separator.
  if (n > 0 && (settings_.path[n - 1] == '/' || settings_.path[n - 1] == '\\')) {
    settings_.path[n - 1] = '\0';
  }
  // In daily mode the path is a directory to create whole; otherwise only the directories above
  // the file are created.
  ok = ok && (settings_.b_daily ? MakeDirs(settings_.path) : MakeFileDirs(settings_.path));

  last_write_ = 0;
  stamp_valid_ = false;
  // open_ records whether the first file could be opened under these settings.
  open_ = ok && Prepare(Now());
  return open_;
}

const EasyLogSettings *CEasyLog::GetSettings() {
  plat::CsGuard guard(cs_);
  return &settings_;
}

void CEasyLog::SetEcho(bool echo) {
  plat::CsGuard guard(cs_);
  settings_.b_echo = echo ? 1 : 0;
}

bool CEasyLog::IsOpen() {
  plat::CsGuard guard(cs_);
  return open_;
}

const char *CEasyLog::GetFilePath() {
  plat::CsGuard guard(cs_);
  return file_path_.c_str();
}

time_t CEasyLog::Now() {
  if (!now_cell_) {
    const time_t t = time(nullptr);
    // Asking starts the clock; ask at most once a second while it refuses.
    if (!root_ || t == last_cell_try_) return t;
    last_cell_try_ = t;
    now_cell_ = root_->GetNowCell();
    if (!now_cell_) return t;
  }
  return now_cell_->load(std::memory_order_acquire);
}

struct tm CEasyLog::BrokenDown(time_t now) {
  const int set = settings_.b_utc ? STROVA_SET_UTC : STROVA_SET_LOCAL;
  // With the "now" cell in hand the clock runs, so the root has this cell too.
  if (!tm_cells_[set] && now_cell_) {
    tm_cells_[set] = set == STROVA_SET_UTC ? root_->GetUtcTmCell() : root_->GetLocalTmCell();
  }
  if (tm_cells_[set]) {
    // A copy: the clock rewrites the slot while a slow writer may hold it.
    if (const struct tm *tm = tm_cells_[set]->load(std::memory_order_acquire)) {
      return strova_clock::LoadTm(tm);
    }
  }
  struct tm own;
  BreakDown(settings_.b_utc, now, &own);
  return own;
}

void CEasyLog::FormatStamp(time_t now) {
  const struct tm tm = BrokenDown(now);
  if (stamp_valid_ && SameSecond(tm, stamp_tm_)) return;
  int n = 0;
  switch (settings_.time_format) {
    case EASYLOG_TIME_HMS:
      n = snprintf(stamp_, sizeof stamp_, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    case EASYLOG_TIME_MD_HMS:
      n = snprintf(stamp_, sizeof stamp_, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    case EASYLOG_TIME_YMD_HMS:
      n = snprintf(stamp_, sizeof stamp_, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    default:
      stamp_[0] = '\0';
      break;
  }
  // snprintf returns the length it would have written, so it is clamped to the array less its NUL.
  // The default case leaves n at 0, and WriteLine then adds no stamp and no TAB.
  stamp_length_ = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof stamp_ - 1);
  stamp_tm_ = tm;
  stamp_valid_ = true;
}

bool CEasyLog::OpenFile(const char *path) {
  try {
    // file_path_ is set before opening, so GetFilePath names the attempted file even when the open
    // fails.
    file_path_ = path;
  } catch (const std::bad_alloc &) {
    return false;
  }
  return file_.Open(path, /*read_only=*/false, /*scan_back=*/true);
}

bool CEasyLog::Prepare(time_t now) {
  // A failed write-out keeps its bytes for a later try.
  if (settings_.b_buffered && now - last_flush_ > settings_.flush_secs) WriteOut(now);
  if (settings_.b_daily) {
    if (file_.IsOpen() && now / kSecondsPerDay == last_write_ / kSecondsPerDay) {
      last_write_ = now;
      return true;
    }
    // On a new day the buffered lines are written into the old day's file before it closes.
    if (file_.IsOpen()) {
      WriteOut(now);
      file_.Close();
    }
    struct tm day;
    BreakDown(settings_.b_utc, now, &day);
    // "/YYYY-MM-DD.txt" is 15 bytes, which leaves room in the 32 extra bytes for the NUL.
    char name[sizeof settings_.path + 32];
    snprintf(name, sizeof name, "%s/%04d-%02d-%02d.txt", settings_.path, day.tm_year + 1900,
             day.tm_mon + 1, day.tm_mday);
    if (!OpenFile(name)) return false;
  } else if (!file_.IsOpen() && !OpenFile(settings_.path)) {
    return false;
  }
  last_write_ = now;
  return true;
}

bool CEasyLog::WriteOut(time_t when) {
  // fill_ and last_flush_ change only after a successful write, so a failure keeps both the bytes
  // and the old flush time.
  if (fill_ > 0) {
    if (!file_.Write(buffer_.get(), fill_)) return false;
    fill_ = 0;
  }
  last_flush_ = when;
  return true;
}

bool CEasyLog::WriteBytes(const char *bytes, size_t length) {
  if (length == 0) return true;
  if (length < buffer_size_) {
    // Example: with a 4096-byte buffer holding 4000 bytes, a 200-byte line first writes the 4000
    // out and then lands at offset 0.
    if (fill_ + length > buffer_size_ && !WriteOut(last_write_)) return false;
    memcpy(buffer_.get() + fill_, bytes, length);
    fill_ += length;
    return true;
  }
  // Lines still in memory go first, so the file keeps the call order.
  return WriteOut(last_write_) && file_.Write(bytes, length);
}

bool CEasyLog::WriteLine(const char *tag, const char *text) {
  const time_t now = Now();
  if (!Prepare(now)) return false;
  try {
    line_.clear();
    if (settings_.time_format != EASYLOG_TIME_NONE) {
      FormatStamp(now);
      if (stamp_length_ > 0) {
        line_.append(stamp_, stamp_length_);
        line_ += '\t';
      }
    }
    if (tag) {
      line_ += tag;
      line_ += '\t';
    }
    line_ += WithoutLineEnd(text);
    line_ += "\r\n";
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (!WriteBytes(line_.data(), line_.size())) return false;
  // Echoes the line without its CR LF, and only after the file write succeeded.
  if (settings_.b_echo) Echo(std::string_view(line_.data(), line_.size() - 2));
  return true;
}

bool CEasyLog::WriteNewLine() {
  plat::CsGuard guard(cs_);
  // Writes a bare CR LF, with no stamp or tag.
  if (!Prepare(Now()) || !WriteBytes("\r\n", 2)) return false;
  if (settings_.b_echo) Echo({});
  return true;
}

void CEasyLog::Echo(std::string_view body) {
  if (!plat::EchoLine(body)) echo_dropped_.fetch_add(1, std::memory_order_relaxed);
}

uint64_t CEasyLog::EchoWriteFailures() {
  return plat::EchoWriteFailures();
}

void CEasyLog::WaitEchoWritten() {
  plat::WaitEchoWritten();
}

bool CEasyLog::Write(const char *text) {
  if (!text) return false;
  plat::CsGuard guard(cs_);
  return WriteLine(nullptr, text);
}

bool CEasyLog::WriteTagged(const char *tag, const char *text) {
  if (!tag || !text) return false;
  plat::CsGuard guard(cs_);
  return WriteLine(tag, text);
}

IEasyTextBuffer *CEasyLog::TextBuffer() {
  // Retries creating the text buffer whenever an earlier attempt produced none.
  if (!text_ && root_) text_.reset(root_->NewTextBuffer());
  return text_.get();
}

bool CEasyLog::WriteFormatted(const char *tag, const char *fmt, va_list args) {
  if (!fmt) return false;
  plat::CsGuard guard(cs_);
  // The text buffer belongs to the log, so the section stays held from formatting through to
  // writing.
  IEasyTextBuffer *text = TextBuffer();
  if (!text) return false;
  text->Clear();
  return text->AppendFormatV(fmt, args) && WriteLine(tag, text->GetText());
}

bool CEasyLog::WriteFormatV(const char *fmt, va_list args) {
  return WriteFormatted(nullptr, fmt, args);
}

bool CEasyLog::WriteFormatTaggedV(const char *tag, const char *fmt, va_list args) {
  return tag && WriteFormatted(tag, fmt, args);
}

bool CEasyLog::WriteFormat(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const bool ok = WriteFormatted(nullptr, fmt, args);
  va_end(args);
  return ok;
}

bool CEasyLog::WriteFormatTagged(const char *tag, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // A null tag fails without formatting, yet the va_list is still started and ended.
  const bool ok = tag && WriteFormatted(tag, fmt, args);
  va_end(args);
  return ok;
}

bool CEasyLog::WriteRecord(const char *tag, const md::md_class *cls, const void *record) {
  if (!cls || !record) return false;
  plat::CsGuard guard(cs_);
  IEasyTextBuffer *text = TextBuffer();
  if (!text) return false;
  const md::md_class_name name(cls);
  text->Clear();
  // The line reads "<class name> = " followed by the record text from AppendObject.
  return text->AppendFormat("%s = ", name.GetText()) && text->AppendObject(cls, record) &&
         WriteLine(tag, text->GetText());
}

bool CEasyLog::WriteObject(const md::md_class *cls, const void *record) {
  return WriteRecord(nullptr, cls, record);
}

bool CEasyLog::WriteObjectTagged(const char *tag, const md::md_class *cls, const void *record) {
  return tag && WriteRecord(tag, cls, record);
}

bool CEasyLog::Clear() {
  plat::CsGuard guard(cs_);
  // Opens the file first when it is closed, so file_path_ names the current file (today's in daily
  // mode) before it is removed.
  if (!file_.IsOpen() && !Prepare(Now())) return false;
  // Lines waiting in memory belong to the file that goes away.
  fill_ = 0;
  file_.Close();
  // With the file closed and last_write_ at 0, the next write reopens the file through Prepare.
  last_write_ = 0;
  return unlink(file_path_.c_str()) == 0;
}
