// Debug reports (root slot 17): each report becomes one line of the report
// file "./log/debug_report.txt", the base64 of a DebugRptItem record written
// as attribute-form XML, ended by "\r\n". Only the shared framework library
// has the service: its XML objects come from root slot 4, so a static build's
// root answers slot 17 with null.
#pragma once

class IStrovaRoot;

// Operations are declared in slot order; every one but GetRoot holds the
// service's section, so report lines never interleave.
class IEasyDebugReport {
 public:
  virtual ~IEasyDebugReport() = default;
  // Stores the text (null as empty) and enables AddReportFormat.
  virtual void SetText1(const char *text) = 0;
  // Empties the text and disables AddReportFormat again.
  virtual void ClearText1() = 0;
  // Stored only; enables nothing.
  virtual void SetText2(const char *text) = 0;
  virtual void ClearText2() = 0;
  // A line whose content is the base64 of the size bytes at data (size 0: an
  // empty content). True only when the whole line was appended; false, with
  // nothing written, for a negative size, a size above 0xFFFFFF (the largest
  // text a formatted report carries; refused before the data is read or
  // anything allocated), null data with a positive size, memory that runs
  // out, or a file that cannot be opened or grown (a later report opens it
  // again). A null client id is empty.
  virtual bool AddReport(const char *client_id, const void *data, int size) = 0;
  // A line whose content is the printf-style text. False at once while
  // SetText1 has not enabled it, when the text would need more than 0xFFFFFF
  // characters, and when memory runs out; else as AddReport.
  virtual bool AddReportFormat(const char *client_id, const char *fmt, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual IStrovaRoot *GetRoot() = 0;
};
