// Keys the program's dialogs take before their controls do. GUI thread.
#pragma once

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/event.h>

namespace ui {

// For a dialog's wxEVT_CHAR_HOOK: Escape ends the modal run with cancel.
// Needed where there is no cancel button, since wx would then take Escape
// for the OK button. True when the key was taken.
inline bool CancelOnEscape(wxDialog &dialog, const wxKeyEvent &event) {
  if (event.GetKeyCode() != WXK_ESCAPE || !dialog.IsModal()) return false;
  dialog.EndModal(wxID_CANCEL);
  return true;
}

// For a dialog's wxEVT_CHAR_HOOK: Enter while a drop-down list has the focus
// clicks the dialog's OK button. GTK's list would take Enter to open itself,
// while in the dialogs Enter accepts, as the default button says. True when
// the key was taken.
inline bool AcceptOnEnterInChoice(wxDialog &dialog, const wxKeyEvent &event) {
  const int key = event.GetKeyCode();
  if (key != WXK_RETURN && key != WXK_NUMPAD_ENTER) return false;
  if (!dialog.IsModal() || !dynamic_cast<wxChoice *>(wxWindow::FindFocus())) return false;
  wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
  ok.SetEventObject(&dialog);
  dialog.ProcessWindowEvent(ok);
  return true;
}

// For a dialog's wxEVT_CHAR_HOOK: Enter while one of the dialog's push
// buttons has the focus presses that button, as Space does, rather than
// whatever the dialog gives Enter otherwise. True when the key was taken.
inline bool PressFocusedButtonOnEnter(wxDialog &dialog, const wxKeyEvent &event) {
  const int key = event.GetKeyCode();
  if (key != WXK_RETURN && key != WXK_NUMPAD_ENTER) return false;
  auto *button = dynamic_cast<wxButton *>(wxWindow::FindFocus());
  if (!button || wxGetTopLevelParent(button) != &dialog || !button->IsEnabled()) return false;
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  button->ProcessWindowEvent(click);
  return true;
}

}  // namespace ui
