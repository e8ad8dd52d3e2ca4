#include "ui/close_signals.h"

#include <wx/app.h>

#include <csignal>
#include <utility>

namespace ui {

namespace {

// Read and written on the GUI thread only: wx calls the handler from its
// event loop.
std::function<void()> &CloseRequest() {
  static std::function<void()> request;
  return request;
}

void OnCloseSignal(int) {
  if (CloseRequest()) CloseRequest()();
}

}  // namespace

bool CloseOnSignals(std::function<void()> request_close) {
  if (!wxTheApp) return false;
  CloseRequest() = std::move(request_close);
  return wxTheApp->SetSignalHandler(SIGTERM, OnCloseSignal) &&
         wxTheApp->SetSignalHandler(SIGINT, OnCloseSignal);
}

}  // namespace ui
