// SIGTERM and SIGINT as a request to close the program: a desktop's log-out
// sends SIGTERM, and without a window manager nothing else closes the window.
#pragma once

#include <functional>

namespace ui {

// With the application object made: from now on SIGTERM and SIGINT call
// request_close on the GUI thread (from the event loop, never inside the
// signal handler). A later call replaces the callable; an empty one ignores
// the signals. False when wx could not take the signals.
bool CloseOnSignals(std::function<void()> request_close);

}  // namespace ui
