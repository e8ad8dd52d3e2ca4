// The debug report service. The report file is opened at the first report
// with scan-back, so a run that ended without closing it (its zero tail left
// behind) is continued after its last line. A line is appended only when it
// fits whole: the file is grown first, so a failed growth writes nothing and
// closes the file for the next report to reopen.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/mapped_file.h"
#include "service_support.h"
#include "strova/debug_report.h"
#include "strova/easy_xml.h"
#include "strova/root.h"

class CEasyDebugReport final : public IEasyDebugReport {
 public:
  static constexpr const char *kFilePath = "./log/debug_report.txt";
  static constexpr int64_t kInitialSize = 0x200000;
  static constexpr int64_t kGrowStep = 0x80000;
  static constexpr size_t kFirstBufferSize = 4096;
  static constexpr size_t kMaxBufferSize = 0x1000000;
  // The largest text a report carries (the formatting buffer less its NUL);
  // a raw report of more bytes is refused before anything is allocated.
  static constexpr size_t kMaxTextSize = kMaxBufferSize - 1;

  // Takes the root's "now" cell and an XML object from its slot 4; the root
  // makes the service only when both exist.
  explicit CEasyDebugReport(IStrovaRoot *root);
  ~CEasyDebugReport() override;

  void SetText1(const char *text) override;
  void ClearText1() override;
  void SetText2(const char *text) override;
  void ClearText2() override;
  bool AddReport(const char *client_id, const void *data, int size) override;
  bool AddReportFormat(const char *client_id, const char *fmt, ...) override
      __attribute__((format(printf, 3, 4)));
  IStrovaRoot *GetRoot() override { return root_; }

 private:
  // The report file, growing ahead of a line so that a line goes in whole or
  // not at all. A log file because its scan-back measures the zero tail over
  // the whole file: a killed run leaves its full reserve behind, more than
  // the tail view holds.
  class ReportFile : public CEasyMappedLogFile {
   public:
    ReportFile() : CEasyMappedLogFile(kGrowStep, kInitialSize) {}
    bool AppendWhole(const char *bytes, size_t length);
  };

  // Writes the record as one line; the section is held. May throw
  // std::bad_alloc; the public operations turn that into false.
  bool WriteLine(const char *client_id, const char *content, size_t content_length);

  IStrovaRoot *const root_;
  strova_svc::NamedSection section_;
  const StrovaTimeCell *const now_;
  std::unique_ptr<IEasyXML> xml_;
  std::string text1_;
  std::string text2_;
  bool has_text1_ = false;
  bool has_text2_ = false;
  std::vector<char> buffer_;
  std::vector<char> line_;
  ReportFile file_;
};
