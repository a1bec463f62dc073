// An App for unit tests: records events, answers dialogs from a queue, runs a small runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/runtime.h"

namespace vobrent::testing {

// One emit() call as FakeApp received it, kept for later checks.
struct RecordedEvent {
  std::string name;
  shell::Json payload;
};

// Window, tray and dialog calls all succeed and are recorded in public fields that tests preset or
// read. Emitted events go to a mutex-guarded list that wait_for watches through the condition
// variable, so tests can wait for events raised on runtime threads.
class FakeApp : public shell::App {
 public:
  // threads is the runtime's worker count; runtime() and runtime_lane() hand out its context and
  // lanes.
  explicit FakeApp(unsigned threads = 2) : runtime_(threads, "test-runtime") {}

  Status emit(std::string_view event, const shell::Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload});
    // Wakes every wait_for caller so it recounts after each new event.
    cv_.notify_all();
    return {};
  }
  std::vector<RecordedEvent> events() {
    std::lock_guard lock(mu_);
    // Returns a copy, so callers can use it after the lock is released while other threads keep
    // emitting.
    return events_;
  }
  std::vector<RecordedEvent> events_named(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until `count` events named `name` have been emitted; false on time-out.
  bool wait_for(std::string_view name, size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // Recounts the matches on each wake-up. The result is false only if the count is still short
    // when the timeout passes.
    return cv_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (const auto& e : events_)
        n += e.name == name;
      return n >= count;
    });
  }

  bool has_main_window() override { return true; }
  Status show_main_window() override { return note("show"); }
  Status hide_main_window() override { return note("hide"); }
  Status focus_main_window() override { return note("focus"); }
  Status unminimize_main_window() override { return note("unminimize"); }
  bool main_window_active() override { return window_active; }
  // At once, on the caller's thread.
  void post_to_main_thread(std::function<void()> task) override { task(); }
  void exit(int code) override {
    // When begin_exit returns false, nothing is recorded, so exit_code keeps the code that was
    // first let through.
    if (!begin_exit()) return;
    std::lock_guard lock(mu_);
    exit_code = code;
    cv_.notify_all();
  }

  bool has_app_icon() override { return app_icon; }
  // The tray setters write plain fields without taking the mutex, unlike the window calls.
  Status create_tray_icon(std::string_view tooltip) override {
    tray_exists = true;
    tray_tooltip = tooltip;
    return {};
  }
  bool has_tray_icon() override { return tray_exists; }
  Status set_tray_menu(const std::vector<shell::MenuItem>& items) override {
    tray_menu = items;
    return {};
  }
  Status set_tray_tooltip(std::string_view t) override {
    tray_tooltip = t;
    return {};
  }
  Status set_tray_visible(bool v) override {
    tray_visible = v;
    return {};
  }

  std::optional<std::string> pick_file(std::string_view title,
                                       const std::vector<shell::FileFilter>&) override {
    // Answers come from dialog_answers; the title is recorded whether or not an answer was queued.
    return next_dialog(title);
  }
  std::optional<std::string> pick_folder(std::string_view title) override {
    return next_dialog(title);
  }
  std::optional<std::string> clipboard_uri_list() override { return clipboard; }
  boost::asio::io_context& runtime() override { return runtime_.context(); }
  boost::asio::any_io_executor runtime_lane() override { return runtime_.lane(); }

  // Test controls.
  std::deque<std::optional<std::string>> dialog_answers;
  std::vector<std::string> dialog_titles;
  std::optional<std::string> clipboard;
  std::vector<std::string> window_calls;
  // Empty until an exit() call gets past begin_exit.
  std::optional<int> exit_code;
  // Atomic so a test can change it while main_window_active() is read on another thread.
  std::atomic<bool> window_active{false};
  bool app_icon = true;
  bool tray_exists = false;
  bool tray_visible = true;
  std::string tray_tooltip;
  std::vector<shell::MenuItem> tray_menu;
  using App::dispatch_main_window_active;
  using App::dispatch_menu_event;
  using App::dispatch_tray_icon_event;

 private:
  // Appends under the mutex, so window_calls keeps the order in which the calls were made.
  Status note(const char* what) {
    std::lock_guard lock(mu_);
    window_calls.emplace_back(what);
    return {};
  }
  // Takes answers front first. An empty queue is read as a cancelled dialog, just like a queued
  // nullopt.
  std::optional<std::string> next_dialog(std::string_view title) {
    dialog_titles.emplace_back(title);
    if (dialog_answers.empty()) return std::nullopt;
    auto a = dialog_answers.front();
    dialog_answers.pop_front();
    return a;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  // Declared last, so it is destroyed before the mutex, condition variable and event list that
  // emit() uses.
  shell::Runtime runtime_;
};

}  // namespace vobrent::testing
