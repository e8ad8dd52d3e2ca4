// The event hub. The lock guards the queue, the listener table and the
// notifier; no listener and no notifier is ever called with it held.
#include "admin/event_hub.h"

#include <memory>
#include <new>
#include <utility>

CEventHub *g_EventHub = nullptr;

CEventHub &CEventHub::Instance() {
  // Built once in static storage and never destroyed: a thread that posts
  // while the process exits finds the hub whole. Whatever it holds then stays
  // reachable from this storage.
  alignas(CEventHub) static unsigned char storage[sizeof(CEventHub)];
  static CEventHub *const hub = ::new (static_cast<void *>(storage)) CEventHub();
  return *hub;
}

CEventHub::~CEventHub() {
  for (Entry &entry : queue_) FreeEntry(&entry);
}

void CEventHub::FreeEntry(Entry *entry) {
  if (entry->cls && entry->record) entry->cls->delete_record(entry->record);
  entry->record = nullptr;
}

void CEventHub::SetTarget(Notifier notifier) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::swap(notifier_, notifier);
  }
  // The old notifier (now in the argument) is destroyed outside the lock.
}

void CEventHub::AddListener(CEventListener *listener, int code) {
  std::vector<CEventListener *> &list = listeners_[code];
  for (CEventListener *held : list) {
    if (held == listener) return;
  }
  list.push_back(listener);
}

void CEventHub::RemoveListener(CEventListener *listener, int code) {
  auto found = listeners_.find(code);
  if (found == listeners_.end()) return;
  std::vector<CEventListener *> &list = found->second;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == listener) {
      list.erase(it);
      return;
    }
  }
}

void CEventHub::Register(CEventListener *listener, std::initializer_list<int> codes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (int code : codes) AddListener(listener, code);
}

void CEventHub::RegisterRange(CEventListener *listener, int first, int last) {
  if (first > last) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Counted so that last == INT_MAX ends the loop without overflow.
  for (int code = first;; ++code) {
    AddListener(listener, code);
    if (code == last) break;
  }
}

void CEventHub::Unregister(CEventListener *listener, std::initializer_list<int> codes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (int code : codes) RemoveListener(listener, code);
}

void CEventHub::UnregisterAll(CEventListener *listener) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto &[code, list] : listeners_) RemoveListener(listener, code);
}

bool CEventHub::Post(int code, const md::md_class *cls, const void *record) {
  // The copy is made before the lock is taken: it may be large, and nothing
  // else needs the hub meanwhile.
  Entry entry{code, cls, nullptr};
  if (cls) {
    entry.record = cls->new_record();
    if (!entry.record) return false;
    if (record && !cls->copy_record(entry.record, record)) {
      FreeEntry(&entry);
      return false;
    }
  }
  Notifier notifier;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    try {
      queue_.push_back(entry);
    } catch (const std::bad_alloc &) {
      FreeEntry(&entry);
      return false;
    }
    notifier = notifier_;
  }
  if (notifier) notifier();
  return true;
}

void CEventHub::Dispatch() {
  for (;;) {
    Entry entry;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (queue_.empty()) return;
      entry = queue_.front();
      queue_.pop_front();
    }
    // Freed when the delivery ends, however it ends.
    std::unique_ptr<Entry, void (*)(Entry *)> free_record(&entry, &FreeEntry);
    // The live vector by position, its length read anew for each call: a
    // listener may register or unregister while it runs.
    for (size_t position = 0;; ++position) {
      CEventListener *listener = nullptr;
      {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto found = listeners_.find(entry.code);
        if (found == listeners_.end() || position >= found->second.size()) break;
        listener = found->second[position];
      }
      listener->OnEvent(entry.code, entry.cls, entry.record);
    }
  }
}

size_t CEventHub::QueuedCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return queue_.size();
}
