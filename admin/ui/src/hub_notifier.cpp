/*
 * Moves hub notifications onto the GUI thread: the target that Install gives the hub queues an
 * event on the application, and OnNotify then calls Dispatch there. Clear switches posting off
 * under post_mutex, removes the target and unbinds; the destructor calls Clear.
 */
#include "ui/hub_notifier.h"

#include <wx/app.h>

#include "admin/event_hub.h"

namespace ui {

wxDEFINE_EVENT(EVT_TVX_HUB_NOTIFY, wxThreadEvent);

HubNotifier::HubNotifier(CEventHub &hub) : hub_(hub), shared_(std::make_shared<Shared>()) {}

HubNotifier::~HubNotifier() {
  Clear();
}

bool HubNotifier::Install() {
  wxEvtHandler *app = wxTheApp;
  if (!app) return false;
  if (!bound_to_) {
    app->Bind(EVT_TVX_HUB_NOTIFY, &HubNotifier::OnNotify, this);
    bound_to_ = app;
  }
  shared_->on.store(true);
  // The lambda holds its own reference to the shared state, so a post that runs after this
  // notifier is gone still finds a live flag and mutex.
  std::shared_ptr<Shared> shared = shared_;
  hub_.SetTarget([shared, app] {
    // Held so that Clear, once it has the lock, knows no post is between the
    // check and the queueing.
    std::lock_guard<std::mutex> lock(shared->post_mutex);
    if (shared->on.load()) wxQueueEvent(app, new wxThreadEvent(EVT_TVX_HUB_NOTIFY));
  });
  return true;
}

void HubNotifier::Clear() {
  {
    std::lock_guard<std::mutex> lock(shared_->post_mutex);
    shared_->on.store(false);
  }
  hub_.SetTarget(nullptr);
  if (bound_to_) {
    bound_to_->Unbind(EVT_TVX_HUB_NOTIFY, &HubNotifier::OnNotify, this);
    bound_to_ = nullptr;
  }
}

void HubNotifier::OnNotify(wxThreadEvent &) {
  if (shared_->on.load()) hub_.Dispatch();
}

}  // namespace ui
