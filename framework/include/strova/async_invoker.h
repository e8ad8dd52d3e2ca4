// Deferred calls (root slot 25): a callback with a record of argument words,
// run when due by the invoker's main thread or on a thread of its own.
#pragma once

#include <climits>
#include <cstdint>
#include <ctime>

class IAsyncInvoker;
struct AsyncCall;

// The work of a call; the return value lands in the call's `result`. The call
// is the invoker's copy, valid during the callback only.
using AsyncCallback = int (*)(IAsyncInvoker *invoker, const AsyncCall *call);

// call_flags bits.
enum : int {
  ASYNC_CALL_DELAY = 1,       // due `when` seconds after queuing (monotonic)
  ASYNC_CALL_AT = 2,          // due when the root's "now" reaches `when`
  ASYNC_CALL_OWN_THREAD = 8,  // runs on a thread of its own
};

constexpr int kAsyncCallTimeOut = INT_MAX;
constexpr int kAsyncCallQueued = 1;

struct AsyncCall {
  int id;  // 1, 2, ...
  AsyncCallback callback;
  intptr_t user_data;
  int priority;  // lower runs first
  intptr_t param1;
  intptr_t param2;
  time_t posted;  // the root's "now" when queued
  int when;       // seconds of delay (ASYNC_CALL_DELAY) or an absolute time (ASYNC_CALL_AT)
  int time_out;   // always kAsyncCallTimeOut
  // Milliseconds of the tick count at queuing; the start when the call runs;
  // afterwards its duration.
  unsigned ticks;
  int result;
  int call_flags;
  int state;  // kAsyncCallQueued while queued
};

// Operations are declared in slot order; all but FreeMemory hold the
// invoker's lock.
class IAsyncInvoker {
 public:
  // The new call's id, or 0 when nothing was queued: a null callback, no main
  // thread, or the invoker has ended.
  virtual int Invoke(AsyncCallback callback, intptr_t user_data, int call_flags, int when,
                     intptr_t param1, intptr_t param2, int priority) = 0;
  // Invoke with the call's own arguments, `when` replaced by value; 0 for null.
  virtual int InvokeCopyWith(const AsyncCall *call, int value) = 0;
  // Invoke with the call's own arguments; 0 for null.
  virtual int InvokeAgain(const AsyncCall *call) = 0;
  // Removes a queued call; false when no queued call has that id (a call
  // already taken to run is no longer queued).
  virtual bool Cancel(int id) = 0;
  // kAsyncCallQueued for a queued call, else -1.
  virtual int GetCallState(int id) = 0;
  // A copy of the queued call, freed with FreeMemory; null when none.
  virtual AsyncCall *GetCall(int id) = 0;
  virtual void FreeMemory(void *p) = 0;

 protected:
  ~IAsyncInvoker() = default;
};
