// Logs (root slot 14): the main, error and debug logs and named logs, each a
// file or one file per day, lines stamped from the root's clock.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "md/md.h"

class IStrovaRoot;

// Stamp formats.
enum : int32_t {
  EASYLOG_TIME_NONE = 0,
  EASYLOG_TIME_HMS = 1,        // "%02d:%02d:%02d"
  EASYLOG_TIME_MD_HMS = 2,     // "%02d-%02d %02d:%02d:%02d"
  EASYLOG_TIME_YMD_HMS = 3,    // "%04d-%02d-%02d %02d:%02d:%02d"
};

struct EasyLogSettings {
  char name[64];
  uint8_t b_echo;      // every line also on the console
  uint8_t b_buffered;  // lines collected in memory, written in blocks
  uint8_t b_daily;     // path is a folder with one file per day
  uint8_t b_utc;       // stamps and daily names in UTC, else local time
  int32_t buffer_size;
  int32_t flush_secs;
  int32_t time_format;
  char path[256];
};
static_assert(sizeof(EasyLogSettings) == 336);

// Operations are declared in slot order.
class IEasyLog {
 public:
  virtual ~IEasyLog() = default;
  virtual bool ApplySettings(const EasyLogSettings *settings) = 0;
  virtual const EasyLogSettings *GetSettings() = 0;
  virtual void SetEcho(bool echo) = 0;
  virtual bool WriteNewLine() = 0;
  virtual bool WriteTagged(const char *tag, const char *text) = 0;
  virtual bool Write(const char *text) = 0;
  virtual bool WriteObjectTagged(const char *tag, const md::md_class *cls, const void *record) = 0;
  virtual bool WriteObject(const md::md_class *cls, const void *record) = 0;
  virtual bool WriteFormat(const char *fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual bool WriteFormatTagged(const char *tag, const char *fmt, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual bool WriteFormatTaggedV(const char *tag, const char *fmt, va_list args)
      __attribute__((format(printf, 3, 0))) = 0;
  virtual bool WriteFormatV(const char *fmt, va_list args) __attribute__((format(printf, 2, 0))) = 0;
  virtual bool Clear() = 0;
  virtual const char *GetFilePath() = 0;
  virtual bool IsOpen() = 0;
};

// Operations are declared in slot order.
class ILogFactory {
 public:
  // CloseAll, then destroys the factory.
  virtual void Destroy() = 0;
  virtual void CloseAll() = 0;
  virtual void SetLogFolder(const char *folder) = 0;
  virtual IEasyLog *GetMainLog() = 0;
  virtual IEasyLog *GetErrorLog() = 0;
  virtual IEasyLog *GetDebugLog() = 0;
  virtual IEasyLog *OpenLog(const char *path, int time_format) = 0;
  virtual IEasyLog *CreateLog(const char *name, const EasyLogSettings *settings) = 0;
  virtual IEasyLog *FindLog(const char *name) = 0;
  virtual int GetLogCount() = 0;
  virtual void FreeMemory(void *p) = 0;
  virtual IStrovaRoot *GetRoot() = 0;
  virtual ~ILogFactory() = default;
};
