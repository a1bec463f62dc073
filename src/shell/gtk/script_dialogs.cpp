// alert() returns at once and leaves a native message box behind; confirm() waits for the box's
// answer (true only for OK) while the main loop goes on. Under automation WebKit keeps its own
// dialogs, which WebDriver can accept or dismiss.
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/main_thread.h"

namespace vobrent::shell::gtk {

namespace {

GtkWidget* message_box(GtkApp& app, const char* text, bool confirm) {
  GtkWidget* box = gtk_message_dialog_new(
      app.window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text);
  gtk_window_set_title(GTK_WINDOW(box), WINDOW_TITLE);
  return box;
}

void on_alert_response(GtkDialog* box, gint, gpointer) {
  gtk_widget_destroy(GTK_WIDGET(box));
}

void on_confirm_response(GtkDialog* box, gint response, gpointer data) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
  gtk_widget_destroy(GTK_WIDGET(box));
}

void show_alert(GtkApp& app, WebKitScriptDialog* dialog) {
  GtkWidget* box = message_box(app, webkit_script_dialog_get_message(dialog), false);
  // The page goes on at once. Not from inside the signal: WebKit releases the dialog after it.
  webkit_script_dialog_ref(dialog);
  post_to_main([dialog] {
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  g_signal_connect(box, "response", G_CALLBACK(on_alert_response), nullptr);
  gtk_widget_show(box);
}

void show_confirm(GtkApp& app, WebKitScriptDialog* dialog) {
  GtkWidget* box = message_box(app, webkit_script_dialog_get_message(dialog), true);
  g_signal_connect(box, "response", G_CALLBACK(on_confirm_response),
                   webkit_script_dialog_ref(dialog));
  gtk_widget_show(box);
}

}  // namespace

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  if (app.automation()) return FALSE;
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      show_alert(app, dialog);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      show_confirm(app, dialog);
      return TRUE;
    default:
      return FALSE;  // prompt and before-unload: WebKit's own dialogs
  }
}

}  // namespace vobrent::shell::gtk
