/*
 * Appends reports to a file, one line each. Each report becomes a DebugRptItem holding the clock
 * cell's time, the client id and the content. That item is turned into XML text, which is
 * Base64-encoded and ended with CR LF. AddReport encodes raw bytes as the content, while
 * AddReportFormat formats text into a growable buffer and works only while text 1 is set. One
 * section guards the texts, the buffer and the file.
 */
#include "debug_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/guid_md5_base64.h"
#include "md_packages/debug_rpt.h"

namespace {

std::unique_ptr<IEasyXML> MakeXml(IStrovaRoot *root) {
  IEasyXMLFactory *factory = root ? root->GetEasyXMLFactory() : nullptr;
  // Null without a root or a factory; WriteLine then refuses every report.
  return std::unique_ptr<IEasyXML>(factory ? factory->CreateEasyXML("CEasyDebugReport") : nullptr);
}

}  // namespace

bool CEasyDebugReport::ReportFile::AppendWhole(const char *bytes, size_t length) {
  if (!IsOpen()) return false;
  // Growing first leaves nothing half-written when the growth fails.
  if (free_ < length && !Grow(std::max<int64_t>(grow_step_, static_cast<int64_t>(length)))) {
    return false;
  }
  return Write(bytes, length);
}

CEasyDebugReport::CEasyDebugReport(IStrovaRoot *root)
    : root_(root),
      section_(root, "CEasyDebugReport"),
      now_(root ? root->GetNowCell() : nullptr),
      xml_(MakeXml(root)),
      buffer_(kFirstBufferSize) {}

CEasyDebugReport::~CEasyDebugReport() {
  // Closing under the section waits for any write in progress.
  plat::CsGuard guard(section_.Section());
  file_.Close();
}

void CEasyDebugReport::SetText1(const char *text) {
  plat::CsGuard guard(section_.Section());
  text1_ = text ? text : "";
  // A null text is stored as empty yet still counts as set; AddReportFormat needs text 1 to be
  // set.
  has_text1_ = true;
}

void CEasyDebugReport::ClearText1() {
  plat::CsGuard guard(section_.Section());
  text1_.clear();
  has_text1_ = false;
}

void CEasyDebugReport::SetText2(const char *text) {
  plat::CsGuard guard(section_.Section());
  text2_ = text ? text : "";
  has_text2_ = true;
}

void CEasyDebugReport::ClearText2() {
  plat::CsGuard guard(section_.Section());
  text2_.clear();
  has_text2_ = false;
}

bool CEasyDebugReport::AddReport(const char *client_id, const void *data, int size) {
  // Null data is allowed only with size 0, which gives empty content.
  if (size < 0 || static_cast<size_t>(size) > kMaxTextSize || (!data && size > 0)) return false;
  try {
    std::vector<char> content;
    // The encoding runs before the section is taken, so only the write is guarded.
    Base64Encode(data, static_cast<size_t>(size), content);
    plat::CsGuard guard(section_.Section());
    return WriteLine(client_id, content.data(), content.size());
  } catch (const std::bad_alloc &) {
    return false;  // a report never ends its host
  }
}

bool CEasyDebugReport::AddReportFormat(const char *client_id, const char *fmt, ...) {
  plat::CsGuard guard(section_.Section());
  if (!has_text1_) return false;
  if (!fmt) fmt = "";
  va_list args;
  va_start(args, fmt);
  // The first try tells the length needed: the buffer then doubles straight
  // to the size that holds it, formatting once more, rather than once per
  // doubling.
  int needed = -1;
  for (int attempt_no = 0; attempt_no < 2; ++attempt_no) {
    va_list attempt;
    // Each attempt needs its own copy, because vsnprintf uses up the list it is given.
    va_copy(attempt, args);
    needed = vsnprintf(buffer_.data(), buffer_.size(), fmt, attempt);
    va_end(attempt);
    if (needed < 0 || static_cast<size_t>(needed) < buffer_.size()) break;
    size_t size = buffer_.size();
    while (size <= static_cast<size_t>(needed) && size < kMaxBufferSize) size *= 2;
    // Past the cap the report is refused rather than cut.
    if (static_cast<size_t>(needed) >= std::min(size, kMaxBufferSize)) {
      needed = -1;
      break;
    }
    try {
      buffer_.resize(size);
    } catch (const std::bad_alloc &) {
      needed = -1;
      break;
    }
  }
  va_end(args);
  if (needed < 0) return false;
  try {
    return WriteLine(client_id, buffer_.data(), static_cast<size_t>(needed));
  } catch (const std::bad_alloc &) {
    return false;
  }
}

bool CEasyDebugReport::WriteLine(const char *client_id, const char *content,
                                 size_t content_length) {
  if (!xml_ || !now_) return false;
  DebugRptItem item{};
  item.t_rpt = static_cast<decltype(item.t_rpt)>(now_->load(std::memory_order_acquire));
  item.client_id = client_id ? client_id : "";
  item.content.assign(content, content_length);
  item.b_notified = false;
  int xml_length = 0;
  // Freed however the encoding ends.
  const auto free_text = [this](char *text) { xml_->FreeText(text); };
  std::unique_ptr<char, decltype(free_text)> xml(
      xml_->ToText(&md::class_of<DebugRptItem>(), &item, true, &xml_length), free_text);
  if (!xml) return false;
  Base64Encode(xml.get(), static_cast<size_t>(xml_length), line_);
  // The XML text is freed before any file work starts.
  xml.reset();
  line_.push_back('\r');
  line_.push_back('\n');
  // The file is opened on first use, and again after a failed write.
  if (!file_.IsOpen() && !file_.Open(kFilePath, /*read_only=*/false, /*scan_back=*/true))
    return false;
  if (file_.AppendWhole(line_.data(), line_.size())) return true;
  // Whatever failed, the next report starts from a fresh open.
  file_.Close();
  return false;
}
