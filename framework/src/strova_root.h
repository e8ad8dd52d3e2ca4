// The framework root.
//
// Services are created on first request without holding a lock (their
// constructors call back into the root and the lock factory): each is built,
// published with a compare-and-swap, and a loser of the race is destroyed. A
// failed creation stays null and is retried on the next request.
//
// The clock belongs to the root that started it. A tick stores "now" and
// refreshes only the cells somebody asked for, into slot t & 7 of each; a
// reader loads a published pointer once and reads a slot that is rewritten
// only about 8 s later.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "strova/clock_slots.h"
#include "strova/lock_factory.h"
#include "strova/root.h"
#include "strova/thread_factory.h"

class CAsyncInvoker;

class CStrovaRoot final : public IStrovaRoot {
 public:
  // with_xml_factory: slot 4 hands out the XML factory (the shared library's
  // root); a static build's root answers it with null.
  explicit CStrovaRoot(std::unique_ptr<plat::IClockSource> clock, bool with_xml_factory = false);
  ~CStrovaRoot() override;
  CStrovaRoot(const CStrovaRoot &) = delete;
  CStrovaRoot &operator=(const CStrovaRoot &) = delete;

  StrovaQuickAccess *GetQuickAccess() override;
  void *Reserved2() override { return nullptr; }
  IBizFAFrame *GetBizFAFrame() override;
  // The shared framework library hands out its XML factory; static builds
  // make their XML objects with NewEasyXML and get null here.
  IEasyXMLFactory *GetEasyXMLFactory() override;
  void *Reserved5() override { return nullptr; }
  void *Reserved6() override { return nullptr; }
  void *Reserved7() override { return nullptr; }
  void *Reserved8() override { return nullptr; }
  void *Reserved9() override { return nullptr; }
  intptr_t Reserved10(intptr_t, intptr_t) override { return 0; }
  ILockFactory *GetLockFactory() override;
  IThreadFactory *GetThreadFactory() override;
  IStringPool *GetStringPool() override;
  ILogFactory *GetLogFactory() override;
  void *Reserved15() override { return nullptr; }
  IMetaDataManager *GetMetaDataManager() override;
  // Slot 17: only a root with the XML factory (slot 4) has the debug report.
  IEasyDebugReport *GetDebugReport() override;
  IEasyTimer *GetEasyTimer() override;
  // Null while the clock cannot start: the cache stamps its entries with "now".
  ICachedObjectFactory *GetCachedObjectFactory() override;
  void *Reserved20() override { return nullptr; }
  void *Reserved21() override { return nullptr; }
  void *Reserved22() override { return nullptr; }
  void *Reserved23() override { return nullptr; }
  IDataDrivenEngine *GetDataDrivenEngine() override;
  IAsyncInvoker *GetAsyncInvoker() override;
  IThreadLauncher *GetThreadLauncher() override;
  IEasyTextBuffer *NewTextBuffer() override;
  time_t GetStartTime() override { return t_construct_; }
  const StrovaTimeCell *GetNowCell() override;
  const StrovaTmCell *GetUtcTmCell() override { return GetTmCell(STROVA_SET_UTC); }
  const StrovaTmCell *GetLocalTmCell() override { return GetTmCell(STROVA_SET_LOCAL); }
  const StrovaTextCell *GetTimeTextCell(int format, char set) override;
  bool SetAllocator(StrovaMallocFn m, StrovaReallocFn r, StrovaFreeFn f) override;
  StrovaMallocFn GetMalloc() override { return p_malloc_.load(std::memory_order_acquire); }
  StrovaReallocFn GetRealloc() override { return p_realloc_.load(std::memory_order_acquire); }
  StrovaFreeFn GetFree() override { return p_free_.load(std::memory_order_acquire); }
  bool IsRunning() override;
  int32_t RequestStop() override;

  // The thread factory if one was made, else null; never makes one (making
  // it registers its lock). Not a slot: the slot table is fixed.
  IThreadFactory *FindThreadFactory() const {
    return thread_factory_.load(std::memory_order_acquire);
  }

 private:
  static constexpr int kSets = 2;
  static constexpr int kTexts = 3;  // formats 64, 65, 66
  static constexpr int kSlots = 8;
  static constexpr int kTextWidth = static_cast<int>(strova_clock::kTextSlotWidth);

  struct TmSet {
    StrovaTmCell published{nullptr};
    struct tm slots[kSlots] = {};
  };
  struct TextSet {
    StrovaTextCell published{nullptr};
    char slots[kSlots][kTextWidth] = {};
  };

  bool EnsureClock();
  const StrovaTmCell *GetTmCell(int set);
  void Tick();
  static void BreakDown(int set, time_t t, struct tm *out);
  static void FormatText(int text, const struct tm &tm, char *out);

  const time_t t_construct_;
  const bool with_xml_factory_;

  std::atomic<ILockFactory *> lock_factory_{nullptr};
  std::atomic<IThreadFactory *> thread_factory_{nullptr};
  std::atomic<ILogFactory *> log_factory_{nullptr};
  std::atomic<IBizFAFrame *> bizfa_frame_{nullptr};
  std::atomic<IMetaDataManager *> metadata_manager_{nullptr};
  std::atomic<IEasyXMLFactory *> xml_factory_{nullptr};
  std::atomic<IEasyDebugReport *> debug_report_{nullptr};
  // The string pool lives for the process; the launcher belongs to the root.
  std::atomic<IStringPool *> string_pool_{nullptr};
  std::atomic<IThreadLauncher *> thread_launcher_{nullptr};
  std::atomic<IEasyTimer *> easy_timer_{nullptr};
  // Slot 25, kept for the process; the destructor ends its main thread.
  std::atomic<CAsyncInvoker *> async_invoker_{nullptr};

  // The cached object factory (slot 19).
  std::atomic<ICachedObjectFactory *> cached_object_factory_{nullptr};

  // The data-driven engine (slot 24).
  std::atomic<IDataDrivenEngine *> data_driven_engine_{nullptr};

  // The clock.
  std::unique_ptr<plat::IClockSource> clock_;
  std::mutex clock_mutex_;  // clock start and the first fill of a cell
  std::atomic<bool> clock_running_{false};
  StrovaTimeCell now_{0};
  TmSet tm_sets_[kSets];
  TextSet texts_[kSets][kTexts];
  // Bit 0 now; 1, 2 broken-down sets 0, 1; 3-5 texts of set 0; 6-8 texts of set 1.
  std::atomic<uint32_t> cell_flags_{0};

  std::atomic<StrovaMallocFn> p_malloc_;
  std::atomic<StrovaReallocFn> p_realloc_;
  std::atomic<StrovaFreeFn> p_free_;

  StrovaRunState run_state_;

  std::mutex table_mutex_;
  StrovaQuickAccess table_{};
};
