#include "ui/modal_dialogs.h"

#include <wx/dialog.h>

#include <algorithm>

namespace ui {

ModalDialogs::ModalDialogs() {
  Register();
}

ModalDialogs::~ModalDialogs() {
  Unregister();
}

void ModalDialogs::EndInnermost() {
  // Only the innermost run's loop is the running one; an outer dialog ended
  // now would only hide, its loop going on with no way left to end it.
  if (!open_.empty() && open_.back()->IsModal()) open_.back()->EndModal(wxID_CANCEL);
}

int ModalDialogs::Enter(wxDialog *dialog) {
  open_.push_back(dialog);
  return wxID_NONE;  // the dialog runs
}

void ModalDialogs::Exit(wxDialog *dialog) {
  const auto it = std::find(open_.rbegin(), open_.rend(), dialog);
  if (it != open_.rend()) open_.erase(std::next(it).base());
}

}  // namespace ui
