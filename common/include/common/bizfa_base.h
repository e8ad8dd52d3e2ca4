// The base of every BizFA state machine: its identity in the process-wide
// frame, its named lock, a reference count, Start and Stop, and the trace
// sink that turns the runner's trace codes into console lines
// (CBizFABase); and the machine's logs (CBizFASaveAct): its own log, the
// shared "all" and "err" logs, and LogInfo / LogError for the handlers.
//
// Console texts (the trace texts and the LogInfo / LogError echo) go through
// the frame's Trace, or to the machine's console log when one is set: a
// program whose standard output is not its own keeps its run there.
//
// A program calls InitBizFA(root) before it builds the first machine; every
// machine reaches the frame, and through it the framework, only through
// g_BizFAFrame. A machine class derives from CBizFASaveAct, embeds a
// CBizFAAutomaton built over MachineLock(), hands it itself with SetOwner
// once constructed, and implements Destroy, OnBizMsg and GetAutomaton.
//
// Locks: the machine lock ("<class> - <instance id>") serialises posts,
// traces and the runner; the process-wide lock "CBizFASaveAct" guards the
// three log files and the machine's text buffer. Whoever needs both takes the
// machine lock first. OnLog and the console echo run outside the shared lock.
//
// Log lines carry the root's UTC "MM-DD hh:mm:ss" text; while the root has no
// such cell (its clock cannot start) the same text is made from time().
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/bizfa_runner.h"
#include "common/mapped_file.h"
#include "strova/bizfa_frame.h"
#include "strova/lock_factory.h"
#include "strova/text_buffer.h"

class IEasyLog;
class IStrovaRoot;

// The frame every machine of the process uses; set by InitBizFA.
extern IBizFAFrame *g_BizFAFrame;

// Stores the root's frame (slot 3) in g_BizFAFrame; false when there is none.
bool InitBizFA(IStrovaRoot *root);

// Trace flags: which traces reach the frame's hooks.
enum : int {
  BIZ_FA_HOOK_ERRORS = 1,  // codes other than 7 and 8 go to OnMachineTrace
  BIZ_FA_HOOK_CALLS = 2,   // code 7 goes to OnMachineCall
};

// Log modes of CBizFASaveAct.
enum : int {
  BIZ_FA_LOG_CONSOLE = 1,  // echo through the frame
  BIZ_FA_LOG_OWN = 2,      // the machine's own log
  BIZ_FA_LOG_SHARED = 4,   // "all" (and "err" for errors)
};

// Operations are declared in slot order; IBizFAMachine's four keep their
// places here.
class CBizFABase : public IBizFAMachine {
 public:
  // Registers with the frame (instance id) and registers the named lock. The
  // descriptor is not used: the machine's runner carries it.
  CBizFABase(const char *class_name, const BizFADesc *desc);
  CBizFABase(const CBizFABase &) = delete;
  CBizFABase &operator=(const CBizFABase &) = delete;

  // Lock-free; Release calls Destroy, with no machine lock held, when the
  // count returns to 0 and returns its result.
  int AddRef() override;
  int Release() override;
  // Deletes the machine.
  virtual int Destroy() = 0;
  virtual int GetRefCount();
  // Post the descriptor's start / end id under the machine lock; the whole
  // run executes on the calling thread.
  virtual bool Start();
  virtual bool Stop();
  // Runs Start on a thread "CBizFABase::__Thread_BizFAProxy" of the thread
  // factory. The thread takes no reference: the caller keeps the machine
  // alive until it has run. False when no thread was started.
  virtual bool StartProxy();
  // Returns the old flags.
  virtual int SetTraceFlags(int flags);
  virtual int GetTraceFlags();
  // The frame's PostBizMsg with this machine as the sender; the due tick's
  // low bits, 0 when nothing was queued. Both machines must hold references.
  virtual int PostBizMsg(IBizFAMachine *receiver, int msg, const BizMsgParam *param);
  // The frame's Invoke with this machine (as CBizFABase *) as the user data.
  virtual int ProxyInvoke(BizFAProxyCallback callback, intptr_t a, intptr_t b, bool own_thread);
  bool OnBizMsg(IBizFAMachine *sender, int msg, void *data, int size) override = 0;
  virtual bool CheckFrameLimit(int count);
  // The trace sink: the console text through the frame, then the frame's
  // hooks as the trace flags say.
  virtual void Trace(int code, int a, intptr_t b);
  virtual IBizFAAutomaton *GetAutomaton() = 0;
  // The descriptor's second word.
  virtual intptr_t GetDescReserved();
  // The descriptor's class name (GetName is the constructor's).
  virtual const char *GetClassName();
  int GetInstanceId() override;
  virtual IBizFAFrame *GetFrame();
  // Frees a block the machine handed out (std::malloc).
  virtual void FreeMemory(void *p);
  virtual plat::LockStat *Lock();
  virtual void Unlock();
  // Unregisters from the frame and from the lock factory.
  virtual ~CBizFABase();
  // The class name given to the constructor, cut to 47 characters.
  virtual const char *GetName();

  // The lock the machine's runner is built over.
  CBizFALock &MachineLock() { return lock_; }

  // The log that takes the console texts (written to its file and echoed by
  // it) in place of the frame's Trace; null gives them back to the frame.
  // The log must outlive every later console text, or be taken back first.
  void SetConsoleLog(IEasyLog *log) { console_log_.store(log, std::memory_order_release); }

 protected:
  // One console text: to the console log when set, else through the frame.
  // The text ends in a line end when line_end says so; else the frame's
  // line gets one.
  void ConsoleText(IBizFAFrame *frame, const char *text, bool line_end);

 private:
  static unsigned ProxyThread(void *machine);
  // The runner's descriptor, or null.
  const BizFADesc *Desc();
  // Posts the descriptor's start or end id under the machine lock.
  bool PostDescEvent(int BizFADesc::*id);

  CBizFALock lock_;
  IBizFAFrame *registered_frame_ = nullptr;  // the frame that gave the instance id
  char class_name_copy_[48] = {};
  int instance_id_ = 0;
  std::atomic<int> refcount_{0};
  std::atomic<int> trace_flags_{BIZ_FA_HOOK_ERRORS | BIZ_FA_HOOK_CALLS};
  ILockFactory *registered_with_ = nullptr;
  std::atomic<IEasyLog *> console_log_{nullptr};
};

class CBizFASaveAct : public CBizFABase {
 public:
  // log_mode: BIZ_FA_LOG_* bits.
  CBizFASaveAct(const char *class_name, const BizFADesc *desc, int log_mode);
  ~CBizFASaveAct() override;

  // Own log, shared logs, then the base sink when the console bit is set or
  // the code is an error.
  void Trace(int code, int a, intptr_t b) override;

  // Format printf-style, end the text in CR LF and write it, with the time,
  // where the log mode says; LogError always writes "err" too.
  virtual void LogInfo(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  virtual void LogError(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // Called with every text written to the own log; empty here.
  virtual void OnLog(const char *text);
  // Process-wide paths of the shared and error logs in place of
  // "./biz_log/all.txt" and "./biz_log/err.txt"; only the first call of the
  // process counts, and only before the log is first opened.
  virtual void SetAllLogPath(const char *path);
  // This machine's own log path in place of "./biz_log/<class>-<n>.txt": the
  // stored copy, or null when a path was already set.
  virtual const char *SetLogPath(const char *path);
  virtual void SetErrLogPath(const char *path);
  // Closes the own log file; a later line opens it again and continues it.
  void CloseOwnLog();

 private:
  void WriteLog(bool error, const char *fmt, va_list args) __attribute__((format(printf, 3, 0)));
  // Under the shared lock: the text formatted into text_, ending in CR LF.
  std::string FormatText(const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
  // Under the shared lock: the own log open, on first need found and emptied.
  bool OpenOwnLog();

  CEasyMappedLogFile own_log_;
  std::optional<std::string> own_log_path_;
  std::unique_ptr<IEasyTextBuffer> text_;
  int log_mode_;
  bool own_log_started_ = false;  // named and emptied: a reopen continues it
};
