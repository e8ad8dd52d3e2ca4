#include "common/bizfa_base.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "common/str_buf.h"
#include "platform/thread.h"
#include "strova/clock_slots.h"
#include "strova/log.h"
#include "strova/root.h"
#include "strova/thread_factory.h"

IBizFAFrame *g_BizFAFrame = nullptr;

namespace {

constexpr int kLockTimeout = 5;
// Own-log numbers tried past the instance id before the search gives up.
constexpr unsigned kOwnLogNames = 1000;
// A log line with its CR LF, and the text of a trace before it is cut.
constexpr size_t kLineWidth = 256;
constexpr size_t kTextWidth = 512;

IStrovaRoot *Root() {
  IBizFAFrame *frame = g_BizFAFrame;
  return frame ? frame->GetRoot() : nullptr;
}

// A log file shared by every machine of the process.
struct SharedLog {
  explicit SharedLog(const char *fallback) : default_path(fallback) {}
  CEasyMappedLogFile file;
  std::optional<std::string> path;  // set by the first SetAllLogPath / SetErrLogPath
  bool started = false;             // opened once: a reopen continues the file
  const char *const default_path;
};

// Process-wide state of the logs, guarded by cs.
struct SharedState {
  plat::CriticalSection cs;
  ILockFactory *registered_with = nullptr;
  IBizFAFrame *frame = nullptr;  // the frame whose root gave the two below
  const StrovaTextCell *time_cell = nullptr;
  SharedLog all{"./biz_log/all.txt"};
  SharedLog err{"./biz_log/err.txt"};
};

SharedState &Shared() {
  static SharedState state;
  return state;
}

// Holds the shared lock. On first need, whatever the log mode, it registers
// the lock and takes the time cell; a root without the cell is asked again
// next time.
class SharedGuard {
 public:
  SharedGuard() : state_(Shared()), guard_(state_.cs, -1) {
    IBizFAFrame *frame = g_BizFAFrame;
    if (frame != state_.frame) {
      // A new root: the cell and the registration of the old one are gone.
      state_.frame = frame;
      state_.registered_with = nullptr;
      state_.time_cell = nullptr;
    }
    IStrovaRoot *root = frame ? frame->GetRoot() : nullptr;
    if (!root) return;
    if (!state_.registered_with) {
      ILockFactory *locks = root->GetLockFactory();
      if (locks && locks->RegisterLock(state_.cs.Ref(), "CBizFASaveAct", kLockTimeout)) {
        state_.registered_with = locks;
      }
    }
    if (!state_.time_cell) {
      state_.time_cell = root->GetTimeTextCell(STROVA_TEXT_MONTH_TIME, STROVA_SET_UTC);
    }
  }
  SharedState &operator*() { return state_; }
  SharedState *operator->() { return &state_; }

  // The root's "MM-DD hh:mm:ss" UTC text, or the same made from time().
  void TimeText(char (&out)[32]) const {
    const char *text =
        state_.time_cell ? state_.time_cell->load(std::memory_order_acquire) : nullptr;
    if (text) {
      // The root's clock rewrites the slot some seconds later: copy it the
      // way the clock writes it.
      strova_clock::LoadText(text, out, sizeof out);
      return;
    }
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    snprintf(out, sizeof out, "%02d-%02d %02d:%02d:%02d", utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
             utc.tm_min, utc.tm_sec);
  }

 private:
  SharedState &state_;
  plat::CsGuard guard_;
};

// Under the shared lock: append to a shared log, opening it on first need
// with a CR LF between runs. A log that cannot be opened is tried again at the
// next line.
void WriteShared(SharedLog &log, const char *line) {
  if (!log.file.IsOpen()) {
    if (log.started) {
      if (!log.file.Reopen()) return;
    } else {
      if (!log.file.Open(log.path ? log.path->c_str() : log.default_path, false, true)) return;
      log.started = true;
      log.file.WriteText("\r\n");
    }
  }
  log.file.WriteText(line);
}

// What a trace line shows, read from the machine when the trace is made.
struct TraceFacts {
  const BizFADesc *desc;
  int code;
  int a;
  intptr_t b;
  int node;     // the runner's current node
  int running;  // the id being executed
  int last;     // the id of the last handler that ran
};

TraceFacts ReadFacts(CBizFABase &machine, int code, int a, intptr_t b) {
  TraceFacts f{nullptr, code, a, b, 0, 0, 0};
  if (IBizFAAutomaton *fa = machine.GetAutomaton()) {
    f.desc = fa->GetDesc();
    f.node = fa->GetCurNode();
    f.running = fa->GetCurEvent();
    f.last = fa->GetLastEvent();
  }
  return f;
}

// "Class::" for the console and the shared logs.
void ClassQualifier(const TraceFacts &f, char (&out)[64]) {
  snprintf(out, sizeof out, "%s::", f.desc && f.desc->class_name ? f.desc->class_name : "?");
}

// The text of a trace without time and line end, state names prefixed with
// qualifier. The console words code 2 its own way and names unknown codes;
// no one shows code 8, and the logs show no unknown code. False when there is
// nothing to show.
bool FormatTraceText(char *out, size_t size, const TraceFacts &f, const char *qualifier,
                     bool console) {
  char name_a[kLineWidth];
  snprintf(name_a, sizeof name_a, "%s%s", qualifier, BizFAStateName(f.desc, f.a));
  switch (f.code) {
    case BIZ_FA_TRACE_ILLEGAL_EVENT:
      snprintf(out, size, "illegal event at state: %d, %s", f.node, name_a);
      return true;
    case BIZ_FA_TRACE_INVALID_RETURN:
      if (console) {
        snprintf(out, size, "invalid return when exceute: %s, at state: %d, return: %s%d",
                 BizFAStateName(f.desc, f.last), f.node, qualifier, f.a);
      } else {
        snprintf(out, size, "invalid return at state: %d, return: %s%d", f.node, qualifier, f.a);
      }
      return true;
    case BIZ_FA_TRACE_INTERNAL_EVENT:
      snprintf(out, size, "execute internal event at state: %d, %s", f.node, name_a);
      return true;
    case BIZ_FA_TRACE_RETURN_NOT_INTERNAL:
      snprintf(out, size, "return not internal event at state: %d, %s", f.node, name_a);
      return true;
    case BIZ_FA_TRACE_STOP_AT_INTERNAL:
      snprintf(out, size, "stop at internal: %d -> %s -> %d", static_cast<int>(f.b), name_a,
               f.node);
      return true;
    case BIZ_FA_TRACE_OVERLAPPED:
      snprintf(out, size, "overlapped at state: %d, invoker %s, doing %s%s", f.node, name_a,
               qualifier, BizFAStateName(f.desc, f.running));
      return true;
    case BIZ_FA_TRACE_CALL:
      snprintf(out, size, "call: %-4d%s", f.node, name_a);
      return true;
    case BIZ_FA_TRACE_RETURN:
      return false;
    default:
      if (!console) return false;
      snprintf(out, size, "unknow BIZ FA msg_code: %d", f.code);
      return true;
  }
}

// "time: text" and CR LF, cut so that the whole line has at most 255
// characters and still ends in CR LF.
void FormatLogLine(char (&line)[kLineWidth], const char *time, const char *text) {
  int n = snprintf(line, sizeof line - 2, "%s: %s", time, text);
  n = std::clamp(n, 0, static_cast<int>(sizeof line) - 3);
  memcpy(line + n, "\r\n", 3);
}

// A text ends in CR LF: a lone LF is replaced, a missing end is added.
void EndInCrLf(std::string &text) {
  const size_t n = text.size();
  if (n >= 2 && text[n - 2] == '\r' && text[n - 1] == '\n') return;
  if (n >= 1 && text[n - 1] == '\n') text.pop_back();
  text += "\r\n";
}

// Only the first path counts: the stored copy, or null when one was set.
const char *SetPathOnce(std::optional<std::string> &stored, const char *path) {
  if (!path || stored) return nullptr;
  stored = path;
  return stored->c_str();
}

bool IsError(int code) {
  return code != BIZ_FA_TRACE_CALL && code != BIZ_FA_TRACE_RETURN;
}

}  // namespace

bool InitBizFA(IStrovaRoot *root) {
  g_BizFAFrame = root ? root->GetBizFAFrame() : nullptr;
  return g_BizFAFrame != nullptr;
}

// ---------------------------------------------------------------------------
// CBizFABase

CBizFABase::CBizFABase(const char *class_name, const BizFADesc *) {
  if (!class_name) class_name = "";
  registered_frame_ = g_BizFAFrame;
  if (registered_frame_) instance_id_ = registered_frame_->RegisterMachine(this);
  snprintf(class_name_copy_, sizeof class_name_copy_, "%s", class_name);
  char lock_name[128];
  snprintf(lock_name, sizeof lock_name, "%s - %d", class_name, instance_id_);
  IStrovaRoot *root = Root();
  ILockFactory *locks = root ? root->GetLockFactory() : nullptr;
  if (locks && locks->RegisterLock(lock_.Section().Ref(), lock_name, kLockTimeout)) {
    registered_with_ = locks;
  }
}

CBizFABase::~CBizFABase() {
  if (registered_frame_) registered_frame_->UnregisterMachine(this);
  if (registered_with_) registered_with_->UnregisterLock(lock_.Section().Key());
}

int CBizFABase::AddRef() {
  return refcount_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

int CBizFABase::Release() {
  const int count = refcount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // No lock is held here: Destroy deletes the machine with its lock.
  return count == 0 ? Destroy() : count;
}

int CBizFABase::GetRefCount() {
  return refcount_.load(std::memory_order_acquire);
}

const BizFADesc *CBizFABase::Desc() {
  IBizFAAutomaton *fa = GetAutomaton();
  return fa ? fa->GetDesc() : nullptr;
}

bool CBizFABase::PostDescEvent(int BizFADesc::*id) {
  plat::CsGuard guard(lock_.Section(), -1);
  const BizFADesc *desc = Desc();
  return desc && GetAutomaton()->PostEvent(desc->*id, 0);
}

bool CBizFABase::Start() {
  return PostDescEvent(&BizFADesc::start_id);
}

bool CBizFABase::Stop() {
  return PostDescEvent(&BizFADesc::end_id);
}

unsigned CBizFABase::ProxyThread(void *machine) {
  IStrovaRoot *root = Root();
  IThreadFactory *threads = root ? root->GetThreadFactory() : nullptr;
  const auto self = static_cast<uint32_t>(plat::CurrentThreadId());
  if (threads) threads->OnThreadEnter(self);
  static_cast<CBizFABase *>(machine)->Start();
  if (threads) threads->OnThreadExit(self);
  return 0;
}

bool CBizFABase::StartProxy() {
  plat::CsGuard guard(lock_.Section(), -1);
  IStrovaRoot *root = Root();
  IThreadFactory *threads = root ? root->GetThreadFactory() : nullptr;
  if (!threads) return false;
  // The handle is dropped: the thread runs detached.
  return static_cast<bool>(
      threads->BeginThread("CBizFABase::__Thread_BizFAProxy", &CBizFABase::ProxyThread, this));
}

int CBizFABase::SetTraceFlags(int flags) {
  return trace_flags_.exchange(flags, std::memory_order_acq_rel);
}

int CBizFABase::GetTraceFlags() {
  return trace_flags_.load(std::memory_order_acquire);
}

int CBizFABase::PostBizMsg(IBizFAMachine *receiver, int msg, const BizMsgParam *param) {
  plat::CsGuard guard(lock_.Section(), -1);
  IBizFAFrame *frame = g_BizFAFrame;
  return frame ? static_cast<int>(frame->PostBizMsg(this, receiver, msg, param)) : 0;
}

int CBizFABase::ProxyInvoke(BizFAProxyCallback callback, intptr_t a, intptr_t b, bool own_thread) {
  IBizFAFrame *frame = g_BizFAFrame;
  return frame ? frame->Invoke(callback, static_cast<CBizFABase *>(this), a, b, own_thread) : 0;
}

bool CBizFABase::CheckFrameLimit(int count) {
  IBizFAFrame *frame = g_BizFAFrame;
  return frame && frame->CheckLimit(count);
}

void CBizFABase::Trace(int code, int a, intptr_t b) {
  plat::CsGuard guard(lock_.Section(), -1);
  IBizFAFrame *frame = g_BizFAFrame;
  if (!frame) return;
  const TraceFacts facts = ReadFacts(*this, code, a, b);
  char qualifier[64];
  ClassQualifier(facts, qualifier);
  char text[kTextWidth];
  if (FormatTraceText(text, sizeof text, facts, qualifier, true)) ConsoleText(frame, text, false);
  const int flags = GetTraceFlags();
  if ((flags & BIZ_FA_HOOK_ERRORS) && IsError(code)) {
    intptr_t first[2] = {0, 0};
    if (IBizFAAutomaton *fa = GetAutomaton()) fa->GetFirstEvent(first);
    const BizFATraceRecord record{code, facts.desc, 0, static_cast<int>(first[0]), a};
    frame->OnMachineTrace(&record);
  }
  if ((flags & BIZ_FA_HOOK_CALLS) && code == BIZ_FA_TRACE_CALL) {
    frame->OnMachineCall(this, facts.node, a);
  }
}

void CBizFABase::ConsoleText(IBizFAFrame *frame, const char *text, bool line_end) {
  if (IEasyLog *log = console_log_.load(std::memory_order_acquire)) {
    log->Write(text);  // the log takes one line end off
  } else if (frame) {
    // Texts may hold '%': they are printed, never used as a format.
    frame->Trace(this, line_end ? "%s" : "%s\n", text);
  }
}

intptr_t CBizFABase::GetDescReserved() {
  const BizFADesc *desc = Desc();
  return desc ? desc->reserved : 0;
}

const char *CBizFABase::GetClassName() {
  const BizFADesc *desc = Desc();
  return desc && desc->class_name ? desc->class_name : "";
}

int CBizFABase::GetInstanceId() {
  return instance_id_;
}

IBizFAFrame *CBizFABase::GetFrame() {
  return g_BizFAFrame;
}

void CBizFABase::FreeMemory(void *p) {
  std::free(p);
}

plat::LockStat *CBizFABase::Lock() {
  return lock_.Lock();
}

void CBizFABase::Unlock() {
  lock_.Unlock();
}

const char *CBizFABase::GetName() {
  return class_name_copy_;
}

// ---------------------------------------------------------------------------
// CBizFASaveAct

CBizFASaveAct::CBizFASaveAct(const char *class_name, const BizFADesc *desc, int log_mode)
    : CBizFABase(class_name, desc), log_mode_(log_mode) {
  if (log_mode_ != 0) {
    SharedGuard take_lock_and_cell;
  }
  if (IStrovaRoot *root = Root()) text_.reset(root->NewTextBuffer());
}

CBizFASaveAct::~CBizFASaveAct() {
  {
    plat::CsGuard shared(Shared().cs, -1);
    own_log_.Close();
  }
  text_.reset();
  own_log_path_.reset();
}

void CBizFASaveAct::Trace(int code, int a, intptr_t b) {
  plat::CsGuard guard(MachineLock().Section(), -1);
  if (log_mode_ & (BIZ_FA_LOG_OWN | BIZ_FA_LOG_SHARED)) {
    const TraceFacts facts = ReadFacts(*this, code, a, b);
    char own_line[kLineWidth];
    bool own_written = false;
    {
      SharedGuard shared;
      char time[32];
      shared.TimeText(time);
      char text[kTextWidth];
      if ((log_mode_ & BIZ_FA_LOG_OWN) && FormatTraceText(text, sizeof text, facts, "", false) &&
          OpenOwnLog()) {
        FormatLogLine(own_line, time, text);
        own_written = own_log_.WriteText(own_line);
      }
      char qualifier[64];
      ClassQualifier(facts, qualifier);
      if ((log_mode_ & BIZ_FA_LOG_SHARED) &&
          FormatTraceText(text, sizeof text, facts, qualifier, false)) {
        char line[kLineWidth];
        FormatLogLine(line, time, text);
        WriteShared(shared->all, line);
        if (code != BIZ_FA_TRACE_CALL) WriteShared(shared->err, line);
      }
    }
    if (own_written) OnLog(own_line);
  }
  // Errors reach the console whatever the mode says.
  if ((log_mode_ & BIZ_FA_LOG_CONSOLE) || IsError(code)) CBizFABase::Trace(code, a, b);
}

void CBizFASaveAct::LogInfo(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  WriteLog(false, fmt, args);
  va_end(args);
}

void CBizFASaveAct::LogError(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  WriteLog(true, fmt, args);
  va_end(args);
}

void CBizFASaveAct::WriteLog(bool error, const char *fmt, va_list args) {
  std::string text;
  bool own_written = false;
  try {
    SharedGuard shared;
    text = FormatText(fmt, args);
    char time[32];
    shared.TimeText(time);
    const std::string stamped = std::string(time) + "\t" + text;
    const std::string line = error ? "error at time: " + stamped : stamped;
    if (error) WriteShared(shared->err, stamped.c_str());
    if (log_mode_ & BIZ_FA_LOG_SHARED) WriteShared(shared->all, line.c_str());
    if ((log_mode_ & BIZ_FA_LOG_OWN) && OpenOwnLog())
      own_written = own_log_.WriteText(line.c_str());
  } catch (const std::bad_alloc &) {
    return;  // a text too large to hold is not written
  }
  if (own_written) OnLog(text.c_str());
  if (log_mode_ & BIZ_FA_LOG_CONSOLE) ConsoleText(g_BizFAFrame, text.c_str(), true);
}

std::string CBizFASaveAct::FormatText(const char *fmt, va_list args) {
  std::string text;
  va_list copy;
  va_copy(copy, args);
  if (text_) {
    text_->Clear();
    if (text_->AppendFormatV(fmt, copy)) text.assign(text_->GetText(), text_->GetLength());
  } else {
    // No text object from the root: the common buffer formats the same way.
    CEasyStrBuf buffer;
    if (buffer.AppendFormatV(fmt, copy)) text = buffer.GetText();
  }
  va_end(copy);
  EndInCrLf(text);
  return text;
}

bool CBizFASaveAct::OpenOwnLog() {
  if (own_log_.IsOpen()) return true;
  if (own_log_started_) return own_log_.Reopen();
  if (own_log_path_) {
    if (!own_log_.Open(own_log_path_->c_str(), false, false)) return false;
  } else {
    // Two processes running the same machine write different files: a name
    // held by another writer moves the search on; any other failure ends it
    // until the next line.
    bool opened = false;
    for (unsigned i = 0; i < kOwnLogNames && !opened; ++i) {
      char path[600];
      snprintf(path, sizeof path, "./biz_log/%s-%u.txt", GetClassName(),
               static_cast<unsigned>(GetInstanceId()) + i);
      opened = own_log_.Open(path, false, false);
      if (!opened && own_log_.GetLastError() != EWOULDBLOCK) return false;
    }
    if (!opened) return false;
  }
  // Every run starts its own log afresh.
  if (!own_log_.Truncate(0) || !own_log_.Reopen()) {
    own_log_.Close();
    return false;
  }
  own_log_started_ = true;
  return own_log_.WriteText("\r\n");
}

void CBizFASaveAct::CloseOwnLog() {
  plat::CsGuard shared(Shared().cs, -1);
  own_log_.Close();
}

void CBizFASaveAct::OnLog(const char *) {}

void CBizFASaveAct::SetAllLogPath(const char *path) {
  SharedGuard shared;
  SetPathOnce(shared->all.path, path);
}

void CBizFASaveAct::SetErrLogPath(const char *path) {
  SharedGuard shared;
  SetPathOnce(shared->err.path, path);
}

const char *CBizFASaveAct::SetLogPath(const char *path) {
  SharedGuard shared;
  return SetPathOnce(own_log_path_, path);
}
