// The outer layout the program's small dialogs share. GUI thread.
#pragma once

#include <wx/dialog.h>
#include <wx/sizer.h>

namespace ui {

// The margin around a dialog's content: 7 dialog units.
inline int DialogMargin(wxWindow &dialog) {
  return dialog.ConvertDialogToPixels(wxSize(7, 7)).x;
}

// The body above the closing buttons, inside the margin; the dialog takes
// the size that fits. The buttons are a row (stretched to the width) or one
// button (at the right).
inline void FitBodyAndButtons(wxDialog &dialog, wxSizer *body, wxSizer *buttons) {
  auto *top = new wxBoxSizer(wxVERTICAL);
  const int margin = DialogMargin(dialog);
  top->Add(body, 0, wxEXPAND | wxALL, margin);
  top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, margin);
  dialog.SetSizerAndFit(top);
}

inline void FitBodyAndButtons(wxDialog &dialog, wxSizer *body, wxWindow *button) {
  auto *row = new wxBoxSizer(wxHORIZONTAL);
  row->AddStretchSpacer(1);
  row->Add(button, 0, wxALIGN_CENTER_VERTICAL);
  FitBodyAndButtons(dialog, body, row);
}

}  // namespace ui
