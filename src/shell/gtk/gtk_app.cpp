#include "shell/gtk/gtk_app.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/log.h"
#include "shell/gtk/automation.h"
#include "shell/gtk/desktop_probe.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/navigation_policy.h"

namespace vobrent::shell::gtk {

namespace {

// Calls window.__vobrentEvent(name, payload) when the page has installed it. The payload travels
// as JSON text: a GVariant cannot carry arbitrary JSON values.
constexpr const char* EVENT_BODY =
    "window.__vobrentEvent && window.__vobrentEvent(name, JSON.parse(payload))";

void on_event_delivered(GObject* view, GAsyncResult* result, gpointer app) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    log::debug(log::SHELL, "event not delivered to the page: {}", error->message);
    g_error_free(error);
  }
  static_cast<GtkApp*>(app)->event_delivered();
}

std::string json_text(const Json& value) {
  // Invalid UTF-8 from the system (file names) is replaced rather than thrown on.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

GtkApp::GtkApp(ShellOptions options, bool automation)
    : options_(std::move(options)), automation_(automation) {}

Status GtkApp::build() {
  icon_ = load_app_icon();
  if (icon_ != nullptr) gtk_window_set_default_icon(icon_);
  view_ = create_web_view(*this);
  window_ = create_main_window(*this, view_, icon_);
  webkit_web_view_load_uri(view_, PAGE_ENTRY);
  gtk_widget_show_all(window_);
  return {};
}

int GtkApp::run() {
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        static_cast<GtkApp*>(self)->run_setup();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  loop_ended_ = true;
  // Async commands and send tasks stop here; threads of the program that outlive the loop may
  // still call emit(), which then answers with an error.
  runtime_.context().stop();
  return exit_code_.load();
}

void GtkApp::run_setup() {
  if (!options_.setup) return;
  Status status;
  try {
    status = options_.setup(*this);
  } catch (const std::exception& e) {
    status = make_error(e.what());
  }
  if (status) return;
  std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
               status.error().c_str());
  exit(1);
}

Status GtkApp::emit(std::string_view event, const Json& payload) {
  if (loop_ended_) return make_error("the event loop has ended");
  // The events wait in events_ (bounded: see page_events.h), not in the main loop's queue.
  if (events_.push({std::string(event), json_text(payload), replacement_key(event, payload)})) {
    post_to_main([this] { pump_events(); });
  }
  return {};
}

void GtkApp::pump_events() {
  for (;;) {
    const std::vector<PageEvent> batch = events_.take();
    if (batch.empty()) return;
    bool started = false;
    for (const auto& e : batch) {
      if (deliver_event(e)) {
        started = true;
      } else {
        events_.done();
      }
    }
    if (started) return;  // their completions pump the rest
  }
}

void GtkApp::event_delivered() {
  events_.done();
  pump_events();
}

bool GtkApp::deliver_event(const PageEvent& event) {
  if (view_ == nullptr || loop_ended_) return false;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "name", "s", event.name.c_str());
  g_variant_dict_insert(&args, "payload", "s", event.payload_json.c_str());
  webkit_web_view_call_async_javascript_function(view_, EVENT_BODY, -1, g_variant_dict_end(&args),
                                                 nullptr, nullptr, nullptr, on_event_delivered,
                                                 this);
  return true;
}

Status GtkApp::show_main_window() {
  if (window_ == nullptr) return make_error("no window \"main\"");
  // GTK would centre the window again; it comes back where it was hidden.
  if (hidden_at_ && !gtk_widget_get_visible(window_)) {
    gtk_window_move(GTK_WINDOW(window_), hidden_at_->x, hidden_at_->y);
  }
  gtk_widget_show(window_);
  return {};
}

Status GtkApp::hide_main_window() {
  if (window_ == nullptr) return make_error("no window \"main\"");
  if (gtk_widget_get_visible(window_)) {
    WindowPosition at;
    gtk_window_get_position(GTK_WINDOW(window_), &at.x, &at.y);
    hidden_at_ = at;
  }
  gtk_widget_hide(window_);
  return {};
}

Status GtkApp::focus_main_window() {
  if (window_ == nullptr) return make_error("no window \"main\"");
  GdkWindow* surface = gtk_widget_get_window(window_);
  if (surface == nullptr || !gtk_widget_get_visible(window_)) {
    return make_error("window \"main\" is not shown");
  }
  // A focus request only: gtk_window_present would also map (and so un-minimise) the window.
  gdk_window_focus(surface, gtk_get_current_event_time());
  return {};
}

Status GtkApp::unminimize_main_window() {
  if (window_ == nullptr) return make_error("no window \"main\"");
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

bool GtkApp::main_window_active() {
  if (window_ == nullptr || !gtk_widget_get_visible(window_)) return false;
  GdkWindow* surface = gtk_widget_get_window(window_);
  if (surface == nullptr || (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    return false;
  }
  return gtk_window_is_active(GTK_WINDOW(window_));
}

Status GtkApp::present_main_window() {
  if (Status shown = show_main_window(); !shown) return shown;  // back where it was hidden
  gtk_window_deiconify(GTK_WINDOW(window_));
  // Raises and focuses; the request carries no event of the user's, so it takes the server's
  // time, which a window manager's focus stealing prevention lets through.
  gtk_window_present_with_time(GTK_WINDOW(window_), present_time(GTK_WINDOW(window_)));
  return {};
}

void GtkApp::close_main_window() {
  // Without a window manager nothing can minimise the window; hidden, it comes back with the
  // next launch of the program or an offer.
  if (tray_icon_seen() || !window_manager_present()) {
    (void)hide_main_window();
    return;
  }
  gtk_window_iconify(GTK_WINDOW(window_));
}

void GtkApp::post_to_main_thread(std::function<void()> task) {
  post_to_main(std::move(task));
}

void GtkApp::exit(int code) {
  // The first request decides the code (a failed set-up stays a failure).
  if (begin_exit()) exit_code_ = code;
  post_to_main([this] { quit_loop(); });
}

void GtkApp::quit_loop() {
  if (loop_ended_ || gtk_main_level() == 0) return;
  if (AppIndicator* tray = tray_) app_indicator_set_status(tray, APP_INDICATOR_STATUS_PASSIVE);
  // A file chooser runs a loop of its own; closing it lets gtk_main return at once.
  if (open_chooser_ != nullptr) gtk_native_dialog_hide(open_chooser_);
  gtk_main_quit();
}

void GtkApp::invoke(Invocation invocation) {
  const std::string cmd = invocation.cmd;
  std::shared_ptr<Responder> responder = invocation.responder;
  bool known = false;
  try {
    known = options_.invoke && options_.invoke(*this, std::move(invocation));
  } catch (const std::exception& e) {
    responder->reject(format_text("command {} failed: {}", cmd, e.what()));
    return;
  }
  if (!known) responder->reject(command_not_found_text(cmd));
}

}  // namespace vobrent::shell::gtk

namespace vobrent::shell {

int run_gtk_shell(int argc, char** argv, ShellOptions options) {
  gtk::route_glib_log();
  const bool automation =
      gtk::automation_requested(argc, argv, std::getenv(gtk::AUTOMATION_VARIABLE));
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while building Vobrent: cannot open the display\n");
    return 1;
  }
  g_set_application_name("Vobrent");
  // Kept for the life of the process: threads of the program may still hold it while main returns.
  static gtk::GtkApp* app = nullptr;
  app = new gtk::GtkApp(std::move(options), automation);
  Status built = app->build();
  if (!built) {
    std::fprintf(stderr, "error while building Vobrent: %s\n", built.error().c_str());
    return 1;
  }
  return app->run();
}

}  // namespace vobrent::shell
