// The process-wide home of the BizFA state machines (root slot 3): it numbers
// the machines and keeps their registry, prints their console lines, delivers
// timed messages from one machine to another on its executor thread and runs
// proxy calls on a proxy thread or on a thread of their own.
//
// Machines live in the common library; the frame sees them only through
// IBizFAMachine below, so this header needs nothing of theirs.
#pragma once

#include <cstdint>

class IStrovaRoot;
struct BizFADesc;

// The machine as the frame sees it: exactly the operations of the machine base
// (CBizFABase) that the frame calls, declared in the base's slot order. The
// machine base derives from it and keeps these at its slots 0, 1, 11 and 17.
class IBizFAMachine {
 public:
  virtual int AddRef() = 0;
  // Destroys the machine when the count returns to 0.
  virtual int Release() = 0;
  // A message posted by sender, delivered on the frame's executor thread.
  virtual bool OnBizMsg(IBizFAMachine *sender, int msg, void *data, int size) = 0;
  virtual int GetInstanceId() = 0;

 protected:
  ~IBizFAMachine() = default;
};

// One message to post. With free_data 1 the frame owns data once PostBizMsg
// is called and frees it with std::free (the allocator behind the frame's
// FreeMemory), after delivery or at once when nothing is queued: data must
// come from std::malloc, calloc or realloc. With 0 data stays the sender's.
struct BizMsgParam {
  void *data;
  int size;
  int delay_ms;
  uint8_t free_data;
};

// What a machine's trace hands to OnMachineTrace.
struct BizFATraceRecord {
  int code;
  const BizFADesc *desc;
  int reserved;  // 0
  int first_id;  // the event that started the current chain
  int a;
};

// A proxy call: user_data and the two parameters are the words given to
// Invoke.
using BizFAProxyCallback = void (*)(void *user_data, intptr_t param1, intptr_t param2);

// The frame's millisecond tick count (a monotonic 64-bit count); tests hold
// it still or move it.
class IBizFATickSource {
 public:
  virtual uint64_t GetTickCount() = 0;

 protected:
  ~IBizFATickSource() = default;
};

// Operations are declared in slot order. All but Reserved9, Reserved16 and
// FreeMemory hold the frame's lock.
class IBizFAFrame {
 public:
  virtual ~IBizFAFrame() = default;
  // The new id: 1 for the first machine, then 2, 3 ...; ids are never reused.
  virtual int RegisterMachine(IBizFAMachine *machine) = 0;
  // Keyed by the machine's own GetInstanceId; false when it is not registered.
  virtual bool UnregisterMachine(IBizFAMachine *machine) = 0;
  // Takes a reference on both machines until the message is delivered or
  // dropped; the caller must hold its own. Returns the low 32 bits of the
  // due tick; 0 when nothing was queued (a null machine or param, no executor
  // thread, the frame is ending).
  virtual unsigned PostBizMsg(IBizFAMachine *sender, IBizFAMachine *receiver, int msg,
                              const BizMsgParam *param) = 0;
  // Hands the call to the proxy invoker; returns its number (1, 2, ...), or 0
  // when it could not be queued.
  virtual int Invoke(BizFAProxyCallback callback, void *user_data, intptr_t param1, intptr_t param2,
                     bool own_thread) = 0;
  // Prints the formatted text on stdout under the frame's lock and flushes.
  // Texts that are not formats go as Trace(machine, "%s", text).
  virtual void Trace(IBizFAMachine *machine, const char *fmt, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  // Hooks of the machines' trace; they take and release the lock only.
  virtual void OnMachineCall(IBizFAMachine *machine, int node, int id) = 0;
  virtual void OnMachineTrace(const BizFATraceRecord *record) = 0;
  // 0 when the machine is not registered.
  virtual int FindMachineId(IBizFAMachine *machine) = 0;
  virtual int Reserved9(intptr_t a) = 0;
  virtual IBizFAMachine *GetMachine(int id) = 0;
  // The machine with the smallest id, then the one with the next larger id.
  virtual IBizFAMachine *FirstMachine() = 0;
  virtual IBizFAMachine *NextMachine(int id) = 0;
  virtual int GetBizMsgCount() = 0;
  virtual int GetLastMachineId() = 0;
  // Always true: the frame sets no machine limit.
  virtual bool CheckLimit(int count) = 0;
  virtual bool Reserved16(intptr_t a, intptr_t b) = 0;
  // std::free.
  virtual void FreeMemory(void *p) = 0;
  virtual IStrovaRoot *GetRoot() = 0;
};
