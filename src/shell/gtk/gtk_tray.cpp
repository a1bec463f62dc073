// The tray icon "main" as an AppIndicator (StatusNotifierItem, or an X tray icon where no
// StatusNotifier host runs).
//
// Platform limits: an AppIndicator reports no clicks on the icon itself: a click opens the menu
// (where its "open" item shows the window), so the tray-icon handler receives no events here.
// The tooltip is the indicator's title, which not every host displays.
#include "core/text.h"
#include "shell/gtk/desktop_probe.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/main_thread.h"

namespace vobrent::shell::gtk {

namespace {

constexpr const char* INDICATOR_ID = "vobrent";
constexpr const char* ITEM_ID_KEY = "vobrent-menu-id";

Error no_tray() {
  return make_error("no tray icon \"main\"");
}

void on_item_activate(GtkMenuItem* item, gpointer app) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), ITEM_ID_KEY));
  if (id != nullptr) static_cast<GtkApp*>(app)->menu_item_activated(id);
}

GtkWidget* menu_item(const MenuItem& item, GtkApp& app) {
  GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  g_object_set_data_full(G_OBJECT(widget), ITEM_ID_KEY, g_strdup(item.id.c_str()), g_free);
  g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), &app);
  return widget;
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer app) {
  static_cast<GtkApp*>(app)->tray_connected(connected != FALSE);
}

}  // namespace

bool GtkApp::tray_icon_seen() {
  // Without a StatusNotifier host the indicator falls back to an X tray icon, which only an X
  // tray shows; stock GNOME has neither.
  return tray_ != nullptr && (tray_connected_ || x_tray_present());
}

Status GtkApp::create_tray_icon(std::string_view tooltip) {
  if (tray_ != nullptr) return make_error("tray icon \"main\" already exists");
  if (icon_ == nullptr) return make_error(MISSING_ICON_TEXT);
  Result<std::string> icon_file = write_tray_icon_file();
  if (!icon_file) return make_error(icon_file.error());
  AppIndicator* tray = app_indicator_new(INDICATOR_ID, icon_file->c_str(),
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(tray, std::string(tooltip).c_str());
  g_signal_connect(tray, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed),
                   this);
  // AppIndicator shows nothing until the icon has a menu.
  app_indicator_set_menu(tray, GTK_MENU(gtk_menu_new()));
  app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
  tray_ = tray;
  return {};
}

Status GtkApp::set_tray_menu(const std::vector<MenuItem>& items) {
  if (tray_ == nullptr) return no_tray();
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : items) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(item, *this));
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray_, GTK_MENU(menu));  // replaces and releases the previous menu
  return {};
}

Status GtkApp::set_tray_tooltip(std::string_view tooltip) {
  if (tray_ == nullptr) return no_tray();
  app_indicator_set_title(tray_, std::string(tooltip).c_str());
  return {};
}

Status GtkApp::set_tray_visible(bool visible) {
  AppIndicator* tray = tray_;
  if (tray == nullptr) return no_tray();
  run_on_main([tray, visible] {
    app_indicator_set_status(tray,
                             visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  });
  return {};
}

}  // namespace vobrent::shell::gtk
