// The application framework as the rest of the program sees it: one handle that emits events to
// the page, drives the main window and the tray icon, shows native dialogs, reads the clipboard's
// file list and runs the async runtime. The GTK desktop program and the headless test program each
// implement it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/result.h"
#include "shell/event_sink.h"

namespace vobrent::shell {

inline constexpr const char* MAIN_LABEL = "main";

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct FileFilter {
  std::string name;                   // "所有文件"
  std::vector<std::string> patterns;  // "*"
};

enum class TrayEvent { LeftClickReleased, LeftClickPressed, RightClick, DoubleClick, Other };

// Answers one invocation of a command exactly once, from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(std::string text) = 0;
};

struct Invocation {
  std::string cmd;
  Json args;  // an object; binary when the page sent raw bytes instead of one
  std::shared_ptr<Responder> responder;
};

class App;

// The command table: answers a recognised name (now or later) and returns true; false for any
// other name, which the bridge then rejects with "Command {} not found".
using InvokeHandler = std::function<bool(App&, Invocation)>;
using TrayIconHandler = std::function<void(App&, TrayEvent)>;
using MenuHandler = std::function<void(App&, const std::string& id)>;
using WindowActiveHandler = std::function<void(App&)>;

// Besides the event sink (emit, runtime) that it hands to the background channels:
class App : public EventSink {
 public:
  // The main window (main thread).
  virtual bool has_main_window() = 0;
  virtual Status show_main_window() = 0;
  virtual Status hide_main_window() = 0;
  virtual Status focus_main_window() = 0;
  virtual Status unminimize_main_window() = 0;
  // The main window is in front of the user: shown, not minimised, and holding the keyboard
  // focus.
  virtual bool main_window_active() = 0;
  // `h` runs on the main thread each time the main window becomes active.
  void on_main_window_active(WindowActiveHandler h) { window_active_handler_ = std::move(h); }
  // Brings the window in front of the user wherever it is (hidden, minimised, covered by other
  // windows): shown, un-minimised, raised and focused. A shell that can raise a window does more
  // than this default.
  virtual Status present_main_window() {
    (void)unminimize_main_window();
    if (Status shown = show_main_window(); !shown) return shown;
    return focus_main_window();
  }

  // Runs `task` on the main thread, after the caller has moved on; safe from any thread.
  virtual void post_to_main_thread(std::function<void()> task) = 0;

  // Ends the event loop and the process with `code`; safe from any thread.
  virtual void exit(int code) = 0;
  // `handler` runs once when the program begins to end (its first exit request), on the thread
  // that asked, before the event loop is told: for what must stop as soon as quitting begins.
  // Given after that request, it runs at once. Safe from any thread.
  void on_exit_requested(std::function<void()> handler);

  // The tray icon "main". Creating it and
  // setting its menu happen on the main thread; has_tray_icon and set_tray_visible may be called
  // from any thread (quitting on a signal hides the icon from the signal thread).
  virtual bool has_app_icon() = 0;
  virtual Status create_tray_icon(std::string_view tooltip) = 0;
  virtual bool has_tray_icon() = 0;
  virtual Status set_tray_menu(const std::vector<MenuItem>& items) = 0;
  virtual Status set_tray_tooltip(std::string_view tooltip) = 0;
  virtual Status set_tray_visible(bool visible) = 0;
  void on_tray_icon(TrayIconHandler h) { tray_icon_handler_ = std::move(h); }
  void on_menu(MenuHandler h) { menu_handler_ = std::move(h); }

  // Native dialogs (main thread; block until the user closes them). None when cancelled.
  virtual std::optional<std::string> pick_file(std::string_view title,
                                               const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::string> pick_folder(std::string_view title) = 0;

  // The clipboard's list of files, as text/uri-list content; none when it holds no such list.
  virtual std::optional<std::string> clipboard_uri_list() = 0;

  // One of the runtime's single-threaded lanes, for a send task (see Runtime::lane).
  virtual boost::asio::any_io_executor runtime_lane() = 0;

 protected:
  // For exit(): true for the program's first exit request only, once its handler has run.
  bool begin_exit();
  void dispatch_tray_icon_event(TrayEvent e) {
    if (tray_icon_handler_) tray_icon_handler_(*this, e);
  }
  void dispatch_menu_event(const std::string& id) {
    if (menu_handler_) menu_handler_(*this, id);
  }
  void dispatch_main_window_active() {
    if (window_active_handler_) window_active_handler_(*this);
  }

 private:
  TrayIconHandler tray_icon_handler_;
  MenuHandler menu_handler_;
  WindowActiveHandler window_active_handler_;
  std::mutex exit_mu_;
  bool exit_begun_ = false;  // guarded by exit_mu_
  std::function<void()> exit_handler_;
};

// Rejection text of the bridge for a name that the command table does not know.
std::string command_not_found_text(std::string_view cmd);

}  // namespace vobrent::shell
