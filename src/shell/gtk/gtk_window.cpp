// The main window: fixed title and sizes, centred, and put away rather than destroyed on close.
#include "shell/gtk/gtk_app.h"

namespace vobrent::shell::gtk {

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer app) {
  static_cast<GtkApp*>(app)->close_main_window();
  return TRUE;  // the window lives on, behind the tray icon or minimised
}

void on_active_changed(GObject* window, GParamSpec*, gpointer app) {
  if (gtk_window_is_active(GTK_WINDOW(window))) static_cast<GtkApp*>(app)->main_window_activated();
}

void set_minimum_size(GtkWindow* window) {
  GdkGeometry geometry{};
  geometry.min_width = WINDOW_MIN_WIDTH;
  geometry.min_height = WINDOW_MIN_HEIGHT;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

}  // namespace

GtkWidget* create_main_window(GtkApp& app, WebKitWebView* view, GdkPixbuf* icon) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, WINDOW_TITLE);
  gtk_window_set_default_size(window, WINDOW_WIDTH, WINDOW_HEIGHT);
  set_minimum_size(window);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, TRUE);
  if (icon != nullptr) gtk_window_set_icon(window, icon);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), &app);
  g_signal_connect(widget, "notify::is-active", G_CALLBACK(on_active_changed), &app);
  return widget;
}

}  // namespace vobrent::shell::gtk
