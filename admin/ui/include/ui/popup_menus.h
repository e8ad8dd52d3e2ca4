// The program's popup menus. Each runs a loop of its own on the GUI thread's
// stack until it is gone, and the entry chosen runs inside that loop. A close
// must neither wait for the user to dismiss one nor end what it was opened
// over while it is up: every popup goes through here, which knows the open
// ones and takes them down.
//
// GUI thread only, like every window.
#pragma once

class wxMenu;
class wxWindow;

namespace ui {

// Pops menu up over window at the pointer and returns once it is gone (after
// the chosen entry, if any, has run).
void RunPopupMenu(wxWindow &window, wxMenu &menu);

// Some popup menu's loop has not returned yet.
bool PopupMenuOpen();

// Takes every popup menu on the screen down, as Escape does: no entry is
// chosen, and each one's loop returns once this thread is back in it.
void DismissPopupMenus();

}  // namespace ui
