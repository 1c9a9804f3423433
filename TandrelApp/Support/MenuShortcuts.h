// Makes the shortcuts a menu shows beside its items work while the menu is open. An open menu holds the
// keyboard, and neither a menu popped up on its own (the tray's) nor one dropped from the menu bar is
// the active window in which the application matches its shortcuts, so without this a shortcut shown in
// the menu would do nothing exactly while the user can read it. GUI thread only.
#pragma once

class QMenu;

namespace MenuShortcuts {

// From now on a key press in the open `menu` that matches the shortcut of one of its enabled items
// closes the menu and chooses that item, as a click on it would.
void workWhileOpen(QMenu& menu);

} // namespace MenuShortcuts
