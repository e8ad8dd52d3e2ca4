// The registry of the framework's named threads.
//
// BeginThread records a thread from the creator before its body runs (the
// start hands the new tid over first), so a body's OnThreadEnter always finds
// its record and a record never outlives its thread because of the start
// race. Every operation holds the factory's section, registered with the lock
// factory as "CThreadFactory"; the creator holds it only while the new thread
// publishes its id, never while the body runs.
#pragma once

#include <cstdint>
#include <map>

#include "platform/critical_section.h"
#include "platform/thread.h"
#include "strova/lock_factory.h"
#include "strova/root.h"
#include "strova/thread_factory.h"

class CThreadFactory final : public IThreadFactory {
 public:
  explicit CThreadFactory(IStrovaRoot *root);
  ~CThreadFactory();
  CThreadFactory(const CThreadFactory &) = delete;
  CThreadFactory &operator=(const CThreadFactory &) = delete;

  plat::Thread BeginThread(const char *name, plat::ThreadProc proc, void *arg) override;
  bool RegisterThread(const char *name) override;
  bool GetThreadName(uint32_t thread_id, char out[64]) override;
  bool IsThreadKnown(uint32_t thread_id) override;
  bool WriteThreadReport(const char *path, bool open, bool list_unregistered) override;
  IStrovaRoot *GetRoot() override { return root_; }
  bool OnThreadEnter(uint32_t thread_id) override;
  bool OnThreadExit(uint32_t thread_id) override;

  // A copy of one record, for inspection; false when the id is unknown.
  bool FindThread(uint32_t thread_id, ThreadInfo *out);

 private:
  void Record(uint32_t thread_id, const char *name);

  IStrovaRoot *const root_;
  plat::CriticalSection cs_;
  ILockFactory *registered_with_ = nullptr;
  std::map<uint32_t, ThreadInfo> threads_;
};
