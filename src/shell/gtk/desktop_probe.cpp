/*
 * Asks the X server, through GDK, what the desktop offers. Each probe first checks that the
 * default display is X11 and otherwise gives its non-X answer: no tray, a window manager present,
 * or GDK_CURRENT_TIME.
 */
#include "shell/gtk/desktop_probe.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cstring>
#include <string>

namespace vobrent::shell::gtk {

namespace {

GdkDisplay* x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display) ? display : nullptr;
}

}  // namespace

bool x_tray_present() {
  GdkDisplay* display = x11_display();
  if (display == nullptr) return false;
  ::Display* x = GDK_DISPLAY_XDISPLAY(display);
  // For example, screen 0 gives the selection _NET_SYSTEM_TRAY_S0, which a tray manager owns while
  // it runs.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(x, atom) != None;
}

bool window_manager_present() {
  GdkDisplay* display = x11_display();
  if (display == nullptr) return true;
  const char* name =
      gdk_x11_screen_get_window_manager_name(gdk_display_get_default_screen(display));
  // The name "unknown" means no window manager has announced itself, and it counts as none.
  return name != nullptr && std::strcmp(name, "unknown") != 0;
}

guint32 present_time(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (x11_display() == nullptr || surface == nullptr) return GDK_CURRENT_TIME;
  return gdk_x11_get_server_time(surface);
}

}  // namespace vobrent::shell::gtk
