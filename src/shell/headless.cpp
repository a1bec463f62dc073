// The headless shell: the same application without window or tray, driven over stdin/stdout.
//
// Input, one JSON object per line:
//   {"id": ANY, "cmd": NAME, "args": {...}}  invokes a command ("args" may be left out)
//   {"dialog": "/path"} or {"dialog": null}  queues the answer of the next native dialog
//   {"clipboard": ["/a", "/b"]}              sets the clipboard's file list ([] empties it)
//   {"menu": ID}                             chooses a tray menu item
//   {"tray": "left-click"}                   clicks the tray icon
// Output, one JSON object per line:
//   {"id": ANY, "ok": true, "result": VALUE} or {"id": ANY, "ok": false, "error": TEXT}
//   {"event": NAME, "payload": VALUE}
// The program ends on App::exit (quit_app) or when stdin closes. Tests and tools outside the
// repository drive instances through this protocol: keep it stable.
#include <atomic>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/process_store.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "shell/uri_list.h"

namespace vobrent::shell {

namespace {

namespace asio = boost::asio;

class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write(const Json& j) {
    const std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(mu_);
    out_ << line << '\n';
    out_.flush();
  }

 private:
  std::ostream& out_;
  std::mutex mu_;
};

class HeadlessResponder : public Responder {
 public:
  HeadlessResponder(LineWriter& w, Json id) : writer_(w), id_(std::move(id)) {}
  void resolve(Json value) override {
    if (answered_.exchange(true)) return;
    Json line = Json::object();
    line["id"] = id_;
    line["ok"] = true;
    line["result"] = std::move(value);
    writer_.write(line);
  }
  void reject(std::string text) override {
    if (answered_.exchange(true)) return;
    Json line = Json::object();
    line["id"] = id_;
    line["ok"] = false;
    line["error"] = std::move(text);
    writer_.write(line);
  }

 private:
  LineWriter& writer_;
  Json id_;
  std::atomic<bool> answered_{false};
};

class HeadlessApp : public App {
 public:
  HeadlessApp(LineWriter& w, asio::io_context& main) : writer_(w), main_(main) {}

  Status emit(std::string_view event, const Json& payload) override {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = payload;
    writer_.write(line);
    return {};
  }
  bool has_main_window() override { return true; }
  Status show_main_window() override { return {}; }
  Status hide_main_window() override { return {}; }
  Status focus_main_window() override { return {}; }
  // Nothing to bring into view: there is no window.
  Status unminimize_main_window() override { return {}; }
  bool main_window_active() override { return false; }
  void post_to_main_thread(std::function<void()> task) override {
    asio::post(main_, std::move(task));
  }
  void exit(int code) override {
    if (!begin_exit()) return;  // the first exit request wins
    exit_code_ = code;
    main_.stop();
  }
  bool has_app_icon() override { return true; }
  Status create_tray_icon(std::string_view) override {
    tray_ = true;
    return {};
  }
  bool has_tray_icon() override { return tray_; }
  Status set_tray_menu(const std::vector<MenuItem>&) override { return {}; }
  Status set_tray_tooltip(std::string_view) override { return {}; }
  Status set_tray_visible(bool) override { return {}; }
  std::optional<std::string> pick_file(std::string_view, const std::vector<FileFilter>&) override {
    return next_dialog_answer();
  }
  std::optional<std::string> pick_folder(std::string_view) override { return next_dialog_answer(); }
  std::optional<std::string> clipboard_uri_list() override {
    std::lock_guard lock(mu_);
    return clipboard_;
  }
  asio::io_context& runtime() override { return runtime_.context(); }
  boost::asio::any_io_executor runtime_lane() override { return runtime_.lane(); }

  int exit_code() const { return exit_code_; }
  void queue_dialog_answer(std::optional<std::string> a) {
    std::lock_guard lock(mu_);
    dialog_answers_.push_back(std::move(a));
  }
  void set_clipboard(std::optional<std::string> uri_list) {
    std::lock_guard lock(mu_);
    clipboard_ = std::move(uri_list);
  }
  using App::dispatch_menu_event;
  using App::dispatch_tray_icon_event;

 private:
  std::optional<std::string> next_dialog_answer() {
    std::lock_guard lock(mu_);
    if (dialog_answers_.empty()) return std::nullopt;  // a dialog nobody answers is cancelled
    auto a = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    return a;
  }

  LineWriter& writer_;
  asio::io_context& main_;
  Runtime runtime_;
  std::atomic<int> exit_code_{0};
  bool tray_ = false;
  std::mutex mu_;
  std::deque<std::optional<std::string>> dialog_answers_;
  std::optional<std::string> clipboard_;
};

void invoke(HeadlessApp& app, LineWriter& writer, const InvokeHandler& handler, const Json& msg) {
  const Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
  auto responder = std::make_shared<HeadlessResponder>(writer, id);
  if (!msg["cmd"].is_string()) return responder->reject("\"cmd\" must be a string");
  Json args = msg.contains("args") ? msg["args"] : Json::object();
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) return responder->reject("\"args\" must be an object");
  const std::string cmd = msg["cmd"].get<std::string>();
  if (!handler || !handler(app, Invocation{cmd, std::move(args), responder})) {
    responder->reject(command_not_found_text(cmd));
  }
}

// Handles one input line on the main thread.
void handle_line(HeadlessApp& app, LineWriter& writer, const InvokeHandler& handler,
                 const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  Json msg = Json::parse(line, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    writer.write(Json{{"ok", false}, {"error", "input is not a JSON object"}});
    return;
  }
  if (msg.contains("cmd")) return invoke(app, writer, handler, msg);
  if (msg.contains("dialog")) {
    const Json& d = msg["dialog"];
    if (d.is_string()) return app.queue_dialog_answer(d.get<std::string>());
    if (d.is_null()) return app.queue_dialog_answer(std::nullopt);
  } else if (msg.contains("clipboard") && msg["clipboard"].is_array()) {
    std::vector<std::string> paths;
    for (const auto& p : msg["clipboard"])
      if (p.is_string()) paths.push_back(p.get<std::string>());
    return app.set_clipboard(paths.empty() ? std::nullopt
                                           : std::optional(uri_list_from_paths(paths)));
  } else if (msg.contains("menu") && msg["menu"].is_string()) {
    return app.dispatch_menu_event(msg["menu"].get<std::string>());
  } else if (msg.contains("tray") && msg["tray"] == "left-click") {
    return app.dispatch_tray_icon_event(TrayEvent::LeftClickReleased);
  }
  writer.write(Json{{"ok", false}, {"error", "unknown input: " + line}});
}

// The application and its loop live until the process ends: detached threads (discovery, the
// server, stdin's reader) hold references to them. Kept reachable from here, never freed.
struct Instance {
  explicit Instance(std::ostream& out, InvokeHandler h)
      : writer(out),
        work(main_loop.get_executor()),
        app(writer, main_loop),
        handler(std::move(h)) {}
  LineWriter writer;
  asio::io_context main_loop;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  HeadlessApp app;
  InvokeHandler handler;
};
// Every instance ever run, a process-wide store.
struct Instances {
  std::mutex mutex;
  std::vector<Instance*> list;
};

}  // namespace

int run_headless_shell(std::istream& in, std::ostream& out, ShellOptions options) {
  auto* instance = new Instance(out, std::move(options.invoke));
  {
    Instances& all = process_store<Instances>();
    std::lock_guard lock(all.mutex);
    all.list.push_back(instance);
  }
  auto* writer = &instance->writer;
  auto* main_loop = &instance->main_loop;
  auto* app = &instance->app;
  auto* handler = &instance->handler;

  if (options.setup) {
    if (Status st = options.setup(*app); !st.ok()) {
      std::cerr << "Failed to setup app: error encountered during setup hook: " << st.error()
                << std::endl;
      return 1;
    }
  }
  // stdin is read on a thread of its own so that an exit from any thread ends the loop at once.
  std::thread([&in, app, writer, main_loop, handler] {
    std::string line;
    while (std::getline(in, line)) {
      asio::post(*main_loop, [=] { handle_line(*app, *writer, *handler, line); });
    }
    asio::post(*main_loop, [app] { app->exit(0); });
  }).detach();
  main_loop->run();
  return app->exit_code();
}

}  // namespace vobrent::shell
