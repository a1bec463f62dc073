// What the desktop around the window offers, asked of the display server: whether a tray can show
// the icon, whether a window manager can minimise the window, and a time stamp that a window
// manager accepts for a request that no user event of this program carries.
#pragma once

#include <gtk/gtk.h>

namespace vobrent::shell::gtk {

// An X tray (a system-tray manager owning _NET_SYSTEM_TRAY_S<screen>) runs on the display.
// False on other displays: there only a StatusNotifier host shows the icon.
bool x_tray_present();

// A window manager runs: minimising needs one (an X display without a manager leaves a window
// where it is). True on other displays, whose compositor manages every window.
bool window_manager_present();

// The display server's current time for requests about `window` (raise, focus), so that focus
// stealing prevention counts them as newer than the user's last action in another window;
// GDK_CURRENT_TIME where the display has no such clock.
guint32 present_time(GtkWindow* window);

}  // namespace vobrent::shell::gtk
