/*
 * Close marks the shared state closing under its mutex and then wakes every waiter; both readers
 * take the same mutex.
 */
#include "ui/gui_bridge.h"

namespace ui {

void GuiBridge::Close() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
}

bool GuiBridge::closing() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->closing;
}

int GuiBridge::waiting_count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->waiting;
}

}  // namespace ui
