// The dialogs that run modally in this process now, innermost last, seen
// through wx's modal dialog hook: the program's own, its boxes and the
// toolkit's pickers (which the list of top-level windows does not hold).
// While one is open, its caller waits on the GUI thread's stack, in the
// dialog's nested loop.
//
// GUI thread only, like every window.
#pragma once

#include <wx/modalhook.h>

#include <vector>

class wxDialog;

namespace ui {

class ModalDialogs : public wxModalDialogHook {
 public:
  // Registered with wx from construction to destruction.
  ModalDialogs();
  ~ModalDialogs() override;
  ModalDialogs(const ModalDialogs &) = delete;
  ModalDialogs &operator=(const ModalDialogs &) = delete;

  // Some dialog's modal run has not returned yet (one ended is still open
  // until its loop has come back).
  bool any() const { return !open_.empty(); }
  // Ends the innermost open dialog's modal run with cancel, unless it was
  // ended already. Only that one's loop can end now: wx would only hide an
  // outer one, whose loop would then never end. Call again once it has
  // returned to end the next.
  void EndInnermost();

 protected:
  int Enter(wxDialog *dialog) override;
  void Exit(wxDialog *dialog) override;

 private:
  std::vector<wxDialog *> open_;  // in the order they opened
};

}  // namespace ui
