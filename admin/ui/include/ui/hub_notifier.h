// The event hub's target in the program: each post queues one wx event to the
// application object (from any thread, never blocking on the GUI), whose
// handler runs the hub's Dispatch on the GUI thread.
//
// Clear comes before the main window goes: afterwards no post reaches the
// application and an event still queued dispatches nothing, so no listener
// runs on a window being destroyed. The entries stay in the hub.
#pragma once

#include <wx/event.h>

#include <atomic>
#include <memory>
#include <mutex>

class CEventHub;

namespace ui {

// The event each post queues to the application object.
wxDECLARE_EVENT(EVT_TVX_HUB_NOTIFY, wxThreadEvent);

class HubNotifier {
 public:
  // hub outlives the notifier (the process's hub is never destroyed).
  explicit HubNotifier(CEventHub &hub);
  // Clears.
  ~HubNotifier();
  HubNotifier(const HubNotifier &) = delete;
  HubNotifier &operator=(const HubNotifier &) = delete;

  // On the GUI thread, with the application object made: binds the handler
  // and sets the notifier as the hub's target. False without an application.
  bool Install();
  // On the GUI thread: clears the flag, empties the hub's target and unbinds
  // the handler. Once it returns, no post queues anything.
  void Clear();

 private:
  struct Shared {
    std::mutex post_mutex;  // a post's flag check and queueing against Clear
    std::atomic<bool> on{false};
  };
  void OnNotify(wxThreadEvent &event);

  CEventHub &hub_;
  std::shared_ptr<Shared> shared_;  // also held by the hub's notifier
  wxEvtHandler *bound_to_ = nullptr;
};

}  // namespace ui
