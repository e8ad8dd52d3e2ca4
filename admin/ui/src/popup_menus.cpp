#include "ui/popup_menus.h"

#include <dlfcn.h>
#include <wx/menu.h>
#include <wx/window.h>

#include <algorithm>
#include <vector>

namespace ui {

namespace {

// Innermost last.
std::vector<wxMenu *> &OpenMenus() {
  static std::vector<wxMenu *> open;
  return open;
}

// The toolkit has no portable call that takes a popup menu down. With GTK
// the menu's own popdown does it as Escape would, and wx's loop then sees the
// menu hidden. The function is taken from the GTK library wx already loaded
// (its headers are not a build dependency); without it nothing is done.
void TakeDown(wxMenu &menu) {
#ifdef __WXGTK__
  using Popdown = void (*)(void *gtk_menu);
  static const auto popdown = reinterpret_cast<Popdown>(dlsym(RTLD_DEFAULT, "gtk_menu_popdown"));
  if (popdown && menu.m_menu && menu.m_popupShown) popdown(menu.m_menu);
#else
  (void)menu;
#endif
}

}  // namespace

void RunPopupMenu(wxWindow &window, wxMenu &menu) {
  OpenMenus().push_back(&menu);
  window.PopupMenu(&menu);
  std::vector<wxMenu *> &open = OpenMenus();
  open.erase(std::find(open.begin(), open.end(), &menu));
}

bool PopupMenuOpen() {
  return !OpenMenus().empty();
}

void DismissPopupMenus() {
  // A copy: taking one down runs the toolkit's handlers and wx's.
  const std::vector<wxMenu *> open = OpenMenus();
  for (auto it = open.rbegin(); it != open.rend(); ++it) TakeDown(**it);
}

}  // namespace ui
