// The registry of the framework's named threads.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/thread.h"

class IStrovaRoot;

struct ThreadInfo {
  uint32_t thread_id;  // kernel tid
  char name[64];
  time_t created;
  time_t entered;
  time_t exited;
};

// Operations are declared in slot order.
class IThreadFactory {
 public:
  // Starts proc(arg) recorded under name; an empty handle when it fails.
  virtual plat::Thread BeginThread(const char *name, plat::ThreadProc proc, void *arg) = 0;
  virtual bool RegisterThread(const char *name) = 0;
  virtual bool GetThreadName(uint32_t thread_id, char out[64]) = 0;
  virtual bool IsThreadKnown(uint32_t thread_id) = 0;
  virtual bool WriteThreadReport(const char *path, bool open, bool list_unregistered) = 0;
  virtual IStrovaRoot *GetRoot() = 0;
  virtual bool OnThreadEnter(uint32_t thread_id) = 0;
  virtual bool OnThreadExit(uint32_t thread_id) = 0;

 protected:
  ~IThreadFactory() = default;
};
