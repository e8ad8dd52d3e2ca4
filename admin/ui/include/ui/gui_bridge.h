// The GUI-thread bridge: windows are touched on the GUI thread only, so a
// worker that needs something done there (a question to the user, above all)
// hands it over and waits for the result.
//
// RunOnGui runs fn directly when called on the GUI thread; from any other
// thread it queues fn to the application object (CallAfter) and waits for it
// to have run. Once Close was called (the main window is closing or gone) it
// gives closing_answer at once, on every thread, and Close releases every
// worker still waiting with its closing_answer; a fn queued but not yet run is
// then never run. A fn already running on the GUI thread when Close comes
// (a modal dialog, say) runs to its end, but its result is dropped: so fn must
// own what it uses (copies), never refer to the asking thread's data.
//
// The GUI thread is wx's main thread. Every member is thread-safe.
#pragma once

#include <wx/app.h>
#include <wx/thread.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ui {

class GuiBridge {
 public:
  GuiBridge() : state_(std::make_shared<State>()) {}
  // Releases waiting workers, as Close does.
  ~GuiBridge() { Close(); }
  GuiBridge(const GuiBridge &) = delete;
  GuiBridge &operator=(const GuiBridge &) = delete;

  template <typename T>
  T RunOnGui(std::function<T()> fn, T closing_answer);

  // From now on every question gets its closing answer; waiting workers are
  // released at once.
  void Close();
  bool closing() const;
  // Workers waiting for the GUI thread now.
  int waiting_count() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;
    int waiting = 0;
  };
  template <typename T>
  struct Call {
    std::function<T()> fn;
    std::optional<T> result;  // set under State::mutex
  };

  std::shared_ptr<State> state_;  // shared with the queued calls
};

template <typename T>
T GuiBridge::RunOnGui(std::function<T()> fn, T closing_answer) {
  if (closing()) return closing_answer;
  if (wxThread::IsMain()) return fn();
  wxAppConsole *app = wxTheApp;
  if (!app) return closing_answer;  // no application: nobody could answer

  auto call = std::make_shared<Call<T>>();
  call->fn = std::move(fn);
  std::shared_ptr<State> state = state_;
  app->CallAfter([state, call] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->closing) return;
    }
    T result = call->fn();
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      call->result = std::move(result);
    }
    state->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  ++state->waiting;
  state->changed.wait(lock, [&] { return call->result.has_value() || state->closing; });
  --state->waiting;
  // A result that came before the close is the user's answer.
  if (call->result) return std::move(*call->result);
  return closing_answer;
}

}  // namespace ui
