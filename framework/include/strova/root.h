// The framework root: one per process, the locator of every framework service,
// the owner of the one-second clock with its time cells, the allocator and the
// run state. Callers outside the framework see only these interfaces.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "strova/export.h"

class IBizFAFrame;
class IEasyXMLFactory;
class ILockFactory;
class IThreadFactory;
class IStringPool;
class ILogFactory;
class IEasyLog;
class IMetaDataManager;
class IEasyDebugReport;
class IEasyTimer;
class ICachedObjectFactory;
class IDataDrivenEngine;
class IAsyncInvoker;
class IThreadLauncher;
class IEasyTextBuffer;
class IStrovaRoot;

using StrovaMallocFn = void *(*)(size_t);
using StrovaReallocFn = void *(*)(void *, size_t);
using StrovaFreeFn = void (*)(void *);

// Published cells of the clock: a reader loads the pointer once and reads what
// it points to.
using StrovaTimeCell = std::atomic<time_t>;
using StrovaTmCell = std::atomic<const struct tm *>;
using StrovaTextCell = std::atomic<const char *>;

// Text formats of GetTimeTextCell.
enum : int {
  STROVA_TEXT_DATE_TIME = 64,   // "%04d-%02d-%02d %02d:%02d:%02d"
  STROVA_TEXT_TIME = 65,        // "%02d:%02d:%02d"
  STROVA_TEXT_MONTH_TIME = 66,  // "%02d-%02d %02d:%02d:%02d"
};

// Cell sets of the clock.
enum : char { STROVA_SET_UTC = 0, STROVA_SET_LOCAL = 1 };

// Stop flag values.
enum : int32_t { STROVA_RUNNING = 0, STROVA_STOP_REQUESTED = 2 };

struct StrovaRunState {
  time_t t_start = 0;
  std::atomic<time_t> t_stop{0};
  std::atomic<int32_t> stop_flag{STROVA_RUNNING};
};

struct StrovaQuickAccess {
  IStrovaRoot *p_root;
  StrovaMallocFn p_malloc;
  StrovaReallocFn p_realloc;
  StrovaFreeFn p_free;
  IEasyLog *p_error_log;
  IEasyLog *p_main_log;
  IEasyLog *p_debug_log;
  const StrovaTimeCell *p_now;
  const StrovaTmCell *pp_utc_tm;
  const StrovaTmCell *pp_local_tm;
  const StrovaTextCell *pp_now_text;
  const StrovaTextCell *pp_local_now_text;
  StrovaRunState *p_run_state;
};

// Operations are declared in slot order.
class IStrovaRoot {
 public:
  virtual ~IStrovaRoot() = default;
  virtual StrovaQuickAccess *GetQuickAccess() = 0;
  virtual void *Reserved2() = 0;
  virtual IBizFAFrame *GetBizFAFrame() = 0;
  virtual IEasyXMLFactory *GetEasyXMLFactory() = 0;
  virtual void *Reserved5() = 0;
  virtual void *Reserved6() = 0;
  virtual void *Reserved7() = 0;
  virtual void *Reserved8() = 0;
  virtual void *Reserved9() = 0;
  virtual intptr_t Reserved10(intptr_t a, intptr_t b) = 0;
  virtual ILockFactory *GetLockFactory() = 0;
  virtual IThreadFactory *GetThreadFactory() = 0;
  virtual IStringPool *GetStringPool() = 0;
  virtual ILogFactory *GetLogFactory() = 0;
  virtual void *Reserved15() = 0;
  virtual IMetaDataManager *GetMetaDataManager() = 0;
  virtual IEasyDebugReport *GetDebugReport() = 0;
  virtual IEasyTimer *GetEasyTimer() = 0;
  virtual ICachedObjectFactory *GetCachedObjectFactory() = 0;
  virtual void *Reserved20() = 0;
  virtual void *Reserved21() = 0;
  virtual void *Reserved22() = 0;
  virtual void *Reserved23() = 0;
  virtual IDataDrivenEngine *GetDataDrivenEngine() = 0;
  virtual IAsyncInvoker *GetAsyncInvoker() = 0;
  virtual IThreadLauncher *GetThreadLauncher() = 0;
  // A new buffer on every call; the caller destroys it.
  virtual IEasyTextBuffer *NewTextBuffer() = 0;
  virtual time_t GetStartTime() = 0;
  // The clock cells start the clock when needed; null when it cannot start.
  virtual const StrovaTimeCell *GetNowCell() = 0;
  virtual const StrovaTmCell *GetUtcTmCell() = 0;
  virtual const StrovaTmCell *GetLocalTmCell() = 0;
  virtual const StrovaTextCell *GetTimeTextCell(int format, char set) = 0;
  virtual bool SetAllocator(StrovaMallocFn m, StrovaReallocFn r, StrovaFreeFn f) = 0;
  virtual StrovaMallocFn GetMalloc() = 0;
  virtual StrovaReallocFn GetRealloc() = 0;
  virtual StrovaFreeFn GetFree() = 0;
  virtual bool IsRunning() = 0;
  // Returns the previous stop flag.
  virtual int32_t RequestStop() = 0;
};

// The process's root: the same root and true on every call. The file name is
// accepted and not read.
extern "C" STROVA_EXPORT bool __strova_create(IStrovaRoot **out, const char *config_file);
extern "C" STROVA_EXPORT const char *__strova_version(void);
