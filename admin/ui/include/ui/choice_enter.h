// Enter on a drop-down list: GTK's list takes it to open itself, while in
// the program's dialogs Enter accepts, as the default button says.
#pragma once

#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/event.h>

namespace ui {

// For a dialog's wxEVT_CHAR_HOOK: Enter while a wxChoice has the focus
// clicks the dialog's OK button; true when the key was taken so.
inline bool AcceptOnEnterInChoice(wxDialog &dialog, const wxKeyEvent &event) {
  const int key = event.GetKeyCode();
  if (key != WXK_RETURN && key != WXK_NUMPAD_ENTER) return false;
  if (!dialog.IsModal() || !dynamic_cast<wxChoice *>(wxWindow::FindFocus())) return false;
  wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
  ok.SetEventObject(&dialog);
  dialog.ProcessWindowEvent(ok);
  return true;
}

}  // namespace ui
