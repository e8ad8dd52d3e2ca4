// Finding the program's dialogs and their controls while a modal run is open,
// and giving a control the keyboard as a user does, for the window tests that
// drive the dialogs.
#pragma once

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include <chrono>
#include <functional>
#include <utility>

#include "gui/gui_harness.h"

namespace guitest {

template <typename T>
T *Child(wxWindow *dialog, int id) {
  return dynamic_cast<T *>(wxWindow::FindWindowById(id, dialog));
}

// The open modal dialog with that id; null when none.
inline wxDialog *ModalDialog(int id) {
  for (wxWindow *window : wxTopLevelWindows) {
    auto *dialog = dynamic_cast<wxDialog *>(window);
    if (dialog && dialog->GetId() == id && dialog->IsModal()) return dialog;
  }
  return nullptr;
}

// Queues inside to run within the modal run of the dialog with that id, which
// the caller opens next. With no such dialog open then, the test fails and
// the harness ends the run.
inline void InsideModal(int id, std::function<void(wxDialog &)> inside) {
  wxTheApp->CallAfter([id, inside = std::move(inside)] {
    wxDialog *dialog = ModalDialog(id);
    ASSERT_NE(dialog, nullptr) << id;
    inside(*dialog);
  });
}

// Runs the action once, inside the dialog's modal run, as soon as a modal
// dialog with that id is open (the dialog's caller waits in that run).
class WhenDialogOpens : public wxTimer {
 public:
  WhenDialogOpens(int id, std::function<void(wxDialog &)> action)
      : id_(id), action_(std::move(action)) {
    Start(20);
  }
  ~WhenDialogOpens() override { Stop(); }
  void Notify() override {
    wxDialog *dialog = ModalDialog(id_);
    if (!dialog || ran_) return;
    Stop();
    ran_ = true;
    action_(*dialog);
  }
  bool ran() const { return ran_; }

 private:
  int id_;
  std::function<void(wxDialog &)> action_;
  bool ran_ = false;
};

// A click as the control sends it: wxEVT_BUTTON from the control, on to the
// dialog.
inline void Press(wxWindow *dialog, int id) {
  wxWindow *control = wxWindow::FindWindowById(id, dialog);
  ASSERT_NE(control, nullptr) << id;
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(control);
  control->GetEventHandler()->ProcessEvent(click);
}

// The pointer over the dialog's corner (the display's focus follows it,
// there being no window manager), then the control's keyboard focus; false
// when the focus did not come.
inline bool FocusForKeys(wxUIActionSimulator &input, wxDialog &dialog, wxWindow *control) {
  dialog.Raise();
  input.MouseMove(dialog.GetScreenPosition() + wxPoint(3, 3));
  control->SetFocus();
  return PumpUntil([&] { return dialog.IsActive() && wxWindow::FindFocus() == control; });
}

// A right click at a point of the screen over a list of `owner`, then the
// popup's item chosen as a keyboard user does once the menu shows: `downs`
// times Down, then Enter. False when no menu showed. The owner may be gone
// after the chosen command.
inline bool ChooseFromPopup(wxUIActionSimulator &input, wxWindow &owner, const wxPoint &screen,
                            int downs) {
  wxTimer keys;
  keys.Bind(wxEVT_TIMER, [&](wxTimerEvent &) {
    for (int i = 0; i < downs; ++i) input.Char(WXK_DOWN);
    input.Char(WXK_RETURN);
  });
  bool shown = false;
  const auto opened = [&](wxMenuEvent &event) {
    event.Skip();
    if (!event.IsPopup() || shown) return;
    shown = true;
    keys.StartOnce(100);
  };
  wxWeakRef<wxWindow> window(&owner);
  owner.Bind(wxEVT_MENU_OPEN, opened);
  owner.Raise();
  input.MouseMove(screen);
  PumpFor(std::chrono::milliseconds(50));
  input.MouseClick(wxMOUSE_BTN_RIGHT);
  // The menu's own loop runs inside the click's handling; it has ended once
  // the pump comes back after the menu was shown.
  const bool done = PumpUntil([&] { return shown && !keys.IsRunning(); }, std::chrono::seconds(10));
  PumpFor(std::chrono::milliseconds(100));
  if (window) window->Unbind(wxEVT_MENU_OPEN, opened);
  return done;
}

}  // namespace guitest
