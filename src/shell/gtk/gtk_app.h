// App on GTK 3 + WebKitGTK 4.1: one window holding the web view of the embedded page, an
// AppIndicator tray icon, GTK file choosers and the CLIPBOARD selection.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/gtk/page_events.h"
#include "shell/runtime.h"
#include "shell/shell.h"

namespace vobrent::shell::gtk {

inline constexpr const char* WINDOW_TITLE = "沃传 Vobrent";
inline constexpr int WINDOW_WIDTH = 880;
inline constexpr int WINDOW_HEIGHT = 660;
inline constexpr int WINDOW_MIN_WIDTH = 700;
inline constexpr int WINDOW_MIN_HEIGHT = 500;
inline constexpr const char* MISSING_ICON_TEXT = "缺少应用图标";

class GtkApp final : public App {
 public:
  GtkApp(ShellOptions options, bool automation);
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  // Creates the web view and the main window and shows it with the page loading.
  Status build();
  // Runs the set-up hook from the loop's first iteration, then the loop; returns the exit code.
  int run();

  Status emit(std::string_view event, const Json& payload) override;
  bool has_main_window() override { return window_ != nullptr; }
  Status show_main_window() override;
  Status hide_main_window() override;
  Status focus_main_window() override;
  Status unminimize_main_window() override;
  bool main_window_active() override;
  Status present_main_window() override;
  void post_to_main_thread(std::function<void()> task) override;
  void exit(int code) override;

  bool has_app_icon() override { return icon_ != nullptr; }
  Status create_tray_icon(std::string_view tooltip) override;
  bool has_tray_icon() override { return tray_ != nullptr; }
  Status set_tray_menu(const std::vector<MenuItem>& items) override;
  Status set_tray_tooltip(std::string_view tooltip) override;
  // Also from other threads (the quit path of a console signal): applied on the main thread.
  Status set_tray_visible(bool visible) override;

  std::optional<std::string> pick_file(std::string_view title,
                                       const std::vector<FileFilter>& filters) override;
  std::optional<std::string> pick_folder(std::string_view title) override;
  std::optional<std::string> clipboard_uri_list() override;

  boost::asio::io_context& runtime() override { return runtime_.context(); }
  boost::asio::any_io_executor runtime_lane() override { return runtime_.lane(); }

  // Entry points of the GTK signal handlers (main thread).
  void invoke(Invocation invocation);
  void menu_item_activated(const std::string& id) { dispatch_menu_event(id); }
  // The main window has become the active one.
  void main_window_activated() { dispatch_main_window_active(); }
  // The window's close button: hidden behind the tray icon when the user can see the icon, else
  // minimised so that the task bar leads back to it.
  void close_main_window();
  // The StatusNotifier host has (or no longer has) the tray icon.
  void tray_connected(bool connected) { tray_connected_ = connected; }
  // The page has finished an event's call: the next waiting events go.
  void event_delivered();
  bool automation() const { return automation_; }
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }

 private:
  void run_setup();
  void quit_loop();
  // Hands waiting events to the page while calls are free (main thread).
  void pump_events();
  // Starts the page's call for one event; false when there is no page to call.
  bool deliver_event(const PageEvent& event);
  std::optional<std::string> run_chooser(GtkFileChooserNative* chooser);
  // The tray icon is where the user can see it: with a StatusNotifier host or an X tray.
  bool tray_icon_seen();

  ShellOptions options_;
  const bool automation_;
  Runtime runtime_;
  PageEventQueue events_;
  GdkPixbuf* icon_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<AppIndicator*> tray_{nullptr};  // set once on the main thread
  bool tray_connected_ = false;               // main thread
  struct WindowPosition {
    int x = 0;
    int y = 0;
  };
  std::optional<WindowPosition> hidden_at_;
  GtkNativeDialog* open_chooser_ = nullptr;  // the file chooser being run, closed on exit
  std::atomic<int> exit_code_{0};
  std::atomic<bool> loop_ended_{false};
};

// The pieces that GtkApp is built from, one file each.

// GLib, GTK and WebKit messages into the program's log, under their log domain as the target.
void route_glib_log();
// The embedded application icon; null when it cannot be decoded.
GdkPixbuf* load_app_icon();
// The icon as a file for the tray (AppIndicator takes a theme name or a path).
Result<std::string> write_tray_icon_file();
// Serves the embedded page under app://localhost.
void register_page_scheme(WebKitWebContext* context);
// Answers the page's {cmd, args} messages through the command table.
void attach_bridge(WebKitUserContentManager* manager, GtkApp& app);
// The web view of the page with its navigation, dialog and automation handlers.
WebKitWebView* create_web_view(GtkApp& app);
// The main window around `view`, not yet shown.
GtkWidget* create_main_window(GtkApp& app, WebKitWebView* view, GdkPixbuf* icon);
// The page's alert and confirm as native message boxes that leave the loop running.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer app);

}  // namespace vobrent::shell::gtk
