// The page's commands: window.webkit.messageHandlers.vobrent.postMessage({cmd, args}) returns a
// promise that the command table settles, now or later, from any thread. A result reaches the
// page as its JSON text, which the page parses: a JavaScript value handed across would lose the
// order of the records' keys on its way to the page.
#include <memory>

#include "core/log.h"
#include "shell/gtk/bridge_message.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/main_thread.h"

namespace vobrent::shell::gtk {

namespace {

// The WebKit side of one pending promise. Main thread only, including its destruction.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void resolve(const std::string& json) {
    JSCValue* value = jsc_value_new_string(context, json.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  void reject(const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }
};

class GtkResponder final : public Responder {
 public:
  explicit GtkResponder(std::shared_ptr<PendingReply> pending) : pending_(std::move(pending)) {}
  ~GtkResponder() override {
    // Unanswered: release the reply on the main thread all the same.
    if (pending_) run_on_main([pending = std::move(pending_)] {});
  }

  void resolve(Json value) override {
    if (!claim()) return;
    std::string json = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    run_on_main(
        [pending = std::move(pending_), json = std::move(json)] { pending->resolve(json); });
  }

  void reject(std::string text) override {
    if (!claim()) return;
    run_on_main([pending = std::move(pending_), text = std::move(text)] { pending->reject(text); });
  }

 private:
  // The first answer wins; later ones are dropped.
  bool claim() { return !answered_.exchange(true); }

  std::atomic<bool> answered_{false};
  std::shared_ptr<PendingReply> pending_;
};

std::string message_json(JSCValue* message) {
  char* text = jsc_value_to_json(message, 0);
  std::string json = text != nullptr ? text : "";
  g_free(text);
  return json;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer app) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  Result<BridgeMessage> parsed = parse_bridge_message(message_json(message));
  if (!parsed) {
    log::warn(log::SHELL, "refused a message from the page: {}", parsed.error());
    pending->reject(parsed.error());
    return TRUE;
  }
  auto responder = std::make_shared<GtkResponder>(std::move(pending));
  static_cast<GtkApp*>(app)->invoke(
      Invocation{std::move(parsed->cmd), std::move(parsed->args), std::move(responder)});
  return TRUE;
}

}  // namespace

void attach_bridge(WebKitUserContentManager* manager, GtkApp& app) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, BRIDGE_HANDLER,
                                                                         nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + BRIDGE_HANDLER;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), &app);
}

}  // namespace vobrent::shell::gtk
