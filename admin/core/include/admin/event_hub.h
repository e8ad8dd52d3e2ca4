// CEventHub: the administration program's one channel from the producer
// machine and worker threads to the windows. Any thread posts a numbered
// event, optionally with a record; the hub queues its own copy and tells the
// target (a notifier the window layer sets) once per post; the GUI thread then
// calls Dispatch, which hands each queued event to the listeners of its code
// and frees the copy.
//
// Dispatch runs the listeners without holding the hub's lock: it takes one
// entry off the queue under the lock, releases it, calls the listeners, frees
// the record and repeats until the queue is empty. So a listener may wait for
// a thread that is posting, and a nested Dispatch never delivers an entry
// twice. The notifier is called after the lock is released; it must be
// thread-safe and must not block.
#pragma once

#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <vector>

#include "md/md.h"

// The event codes; the same numbers everywhere in the program.
enum AdminEventCode : int {
  EVT_PRODUCER_START = 1,
  EVT_INIT_OK = 2,
  EVT_LOGIN_START = 3,
  EVT_LOGIN_OK = 4,
  EVT_LOGIN_FAILED = 5,  // record: qzErr
  EVT_LOG_OUT = 6,
  EVT_CONNECTION_LOST = 7,
  EVT_FEATURE_UPDATE = 8,
  EVT_ADD_PROJECT_OK = 9,
  EVT_ADD_PROJECT_FAILED = 10,
  EVT_SUBMIT_START = 11,
  EVT_SUBMIT_DONE = 12,
  EVT_UPLOAD_MODULE_OK = 13,
  EVT_UPLOAD_MODULE_FAILED = 14,
  EVT_MODULE_CHANGED = 15,  // record: CellUdp
  EVT_DATA_REFRESH_START = 16,
  EVT_DATA_REFRESH_DONE = 17,
  EVT_REQ_COMMON_START = 18,
  EVT_REQ_COMMON_DONE = 19,
  EVT_REQ_ACCOUNT_START = 20,
  EVT_REQ_ACCOUNT_DONE = 21,
  EVT_REQ_ONLINE_START = 22,
  EVT_REQ_ONLINE_DONE = 23,
  EVT_REQ_HISTORY_START = 24,
  EVT_REQ_HISTORY_DONE = 25,
  EVT_REQ_FEATURE_START = 26,
  EVT_REQ_FEATURE_DONE = 27,
  EVT_REQ_CRASH_START = 28,
  EVT_REQ_CRASH_DONE = 29,
  EVT_REQ_JOURNAL_START = 30,
  EVT_REQ_JOURNAL_DONE = 31,
  EVT_WRITE_LOG = 32,
  EVT_SUBMIT_PROGRESS = 34,  // record: msgPrgPtNofity
};

class CEventListener {
 public:
  virtual ~CEventListener() = default;
  // On the dispatching thread. cls and record are null for events without a
  // record; the record is the hub's and valid only during the call.
  virtual void OnEvent(int code, const md::md_class *cls, const void *record) = 0;
};

class CEventHub {
 public:
  using Notifier = std::function<void()>;

  // The process's hub: made at first use, never destroyed, so a post during
  // exit touches nothing freed.
  static CEventHub &Instance();

  // Tests make hubs of their own. The destructor frees the records still
  // queued through their class.
  CEventHub() = default;
  ~CEventHub();
  CEventHub(const CEventHub &) = delete;
  CEventHub &operator=(const CEventHub &) = delete;

  // The target told once per post; an empty notifier clears it. A post racing
  // with this call may still reach the old notifier once.
  void SetTarget(Notifier notifier);
  // Adds the listener for each code in order; a listener is held once per
  // code.
  void Register(CEventListener *listener, std::initializer_list<int> codes);
  // Every code from first to last inclusive; nothing when first > last.
  void RegisterRange(CEventListener *listener, int first, int last);
  void Unregister(CEventListener *listener, std::initializer_list<int> codes);
  // From every code of the table; a listener calls this in its destructor.
  void UnregisterAll(CEventListener *listener);

  // From any thread. With cls the hub queues a new record of that class, a
  // copy of record when it is not null (else the class's default state);
  // without cls the record pointer is ignored. False only when the copy could
  // not be made (nothing is queued then).
  bool Post(int code, const md::md_class *cls, const void *record);
  bool PostCode(int code) { return Post(code, nullptr, nullptr); }

  // On the GUI thread: delivers everything queued, posts made by listeners
  // during the pass included.
  void Dispatch();

  // Entries waiting for a dispatch.
  size_t QueuedCount();

 private:
  struct Entry {
    int code = 0;
    const md::md_class *cls = nullptr;
    void *record = nullptr;
  };
  // Caller holds mutex_.
  void AddListener(CEventListener *listener, int code);
  void RemoveListener(CEventListener *listener, int code);
  // Frees the entry's record through its class, if it has one.
  static void FreeEntry(Entry *entry);

  std::recursive_mutex mutex_;
  Notifier notifier_;
  std::deque<Entry> queue_;
  std::map<int, std::vector<CEventListener *>> listeners_;
};

// Set by the producer machine's build_run_ctx to &CEventHub::Instance().
extern CEventHub *g_EventHub;
