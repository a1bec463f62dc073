// The web view of the page: its web context (data folder, page scheme, automation), the bridge,
// and the handlers that keep it on the page's origin.
#include <cstdio>
#include <cstdlib>

#include "core/constants.h"
#include "core/log.h"
#include "shell/gtk/automation.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/navigation_policy.h"

namespace vobrent::shell::gtk {

namespace {

constexpr const char* DATA_FOLDER_VARIABLE = "WEBVIEW2_USER_DATA_FOLDER";

// The profile folder of portable mode when set; else WebKit's default folders.
WebKitWebContext* create_context() {
  // Unset and set-but-empty are treated alike: both give a context with WebKit's default data and
  // cache folders.
  const char* folder = std::getenv(DATA_FOLDER_VARIABLE);
  if (folder == nullptr || *folder == '\0') return webkit_web_context_new();
  // Data and cache share the one folder; the context holds the manager from here on, so the local
  // reference is released just after.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", folder, "base-cache-directory", folder, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

// Copies out what decide_navigation needs; a null URI becomes the empty string, which neither
// is_page_uri nor opens_with_system accepts, so that request is always blocked.
NavigationRequest describe(WebKitNavigationAction* action, bool new_window) {
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationRequest r;
  r.uri = uri != nullptr ? uri : "";
  r.new_window = new_window;
  r.link_click =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  r.mouse_button = webkit_navigation_action_get_mouse_button(action);
  // Ctrl or Shift sets ctrl_or_shift; Alt, Meta or Super set alt_or_meta, which makes
  // primary_activation false and so rules out opening with the system.
  r.ctrl_or_shift = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  r.alt_or_meta = (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  return r;
}

void open_with_system(GtkApp& app, const std::string& uri) {
  log::debug(log::SHELL, "opening {} with the system", uri);
  GError* error = nullptr;
  // GTK sets error only on failure, so it is read and freed only in that branch.
  if (!gtk_show_uri_on_window(app.window(), uri.c_str(), GDK_CURRENT_TIME, &error)) {
    log::warn(log::SHELL, "cannot open {} with the system: {}", uri, error->message);
    g_error_free(error);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer app) {
  // FALSE leaves response decisions to WebKit's default handling; only navigation and new-window
  // actions reach the policy below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // A new-window action is flagged so that decide_navigation never allows it into this view: it
  // either opens with the system or is blocked.
  const NavigationRequest request =
      describe(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
  switch (decide_navigation(request)) {
    case NavigationVerdict::Allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::OpenWithSystem:
      // The view stays where it is while the URI goes to the desktop's handler.
      webkit_policy_decision_ignore(decision);
      open_with_system(*static_cast<GtkApp*>(app), request.uri);
      break;
    case NavigationVerdict::Block:
      log::info(log::SHELL, "navigation to {} blocked", request.uri);
      webkit_policy_decision_ignore(decision);
      break;
  }
  // TRUE marks the decision as taken here, since each verdict has called use or ignore.
  return TRUE;
}

// window.close() of the page, and WebDriver closing the session's window.
// Under automation the program ends with its window, but only after the driver has had its
// answer: exiting inside the signal races the session's reply ("no such window").
void on_close(WebKitWebView*, gpointer app) {
  auto* self = static_cast<GtkApp*>(app);
  // Outside automation the page's close request is ignored and the window stays.
  if (!self->automation()) return;
  (void)self->hide_main_window();
  // The exit runs 500 ms later with code 0, through the GtkApp pointer passed as the timer's data.
  g_timeout_add(
      500,
      [](gpointer p) -> gboolean {
        static_cast<GtkApp*>(p)->exit(0);
        return G_SOURCE_REMOVE;
      },
      app);
}

// Only logged, with the reason as its number; the view is left as it is.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  log::error(log::SHELL, "the web process of the page ended (reason {})", static_cast<int>(reason));
}

// The app has one view, so each session's request gets the main window's view, shown first; a
// failed show is logged and the view is returned anyway.
WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer app) {
  auto* self = static_cast<GtkApp*>(app);
  if (auto shown = self->show_main_window(); !shown) {
    log::warn(log::SHELL, "automation session without a window: {}", shown.error());
  }
  return self->view();
}

WebKitApplicationInfo* application_info() {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, AUTOMATION_APP_NAME);
  // Parts that sscanf cannot read stay 0: a version "2.1" gives 2.1.0, and text that does not
  // start with a digit gives 0.0.0.
  unsigned parts[3] = {0, 0, 0};
  std::sscanf(std::string(APP_VERSION).c_str(), "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
  webkit_application_info_set_version(info, parts[0], parts[1], parts[2]);
  return info;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer app) {
  WebKitApplicationInfo* info = application_info();
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), app);
}

// Every handler gets the GtkApp as user data, so the app must outlive the view.
void connect_view(WebKitWebView* view, GtkApp& app) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &app);
  g_signal_connect(view, "close", G_CALLBACK(on_close), &app);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &app);
}

}  // namespace

WebKitWebView* create_web_view(GtkApp& app) {
  WebKitWebContext* context = create_context();
  register_page_scheme(context);
  // Only in automation mode may a driver attach, and only then is the session handler connected.
  if (app.automation()) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  attach_bridge(content, app);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", gboolean{app.automation()}, nullptr));
  // The context and the content manager stay, like the view, for the life of the process.
  connect_view(view, app);
  return view;
}

}  // namespace vobrent::shell::gtk
