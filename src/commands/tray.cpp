/*
 * Keeps the tray's language in a process-wide, mutex-guarded flag, turns it into tray texts,
 * builds the tray menu and tooltip from them, and routes icon clicks and menu items to showing the
 * window or quitting. set_tray_locale only records the choice; build_tray_menu must run afterwards
 * for the texts to change.
 */
#include "commands/tray.h"

#include <mutex>

#include "core/log.h"
#include "core/process_store.h"
#include "core/protocol.h"

namespace vobrent::commands {

namespace {

const TrayTexts kChinese{"沃传 Vobrent — 局域网互传", "打开沃传", "退出"};
const TrayTexts kEnglish{"Vobrent — LAN file transfer", "Open Vobrent", "Quit"};

// The tray's language, a process-wide store.
struct TrayLocale {
  std::mutex mutex;
  bool english = false;
};
TrayLocale& tray_locale() {
  return process_store<TrayLocale>();
}

}  // namespace

void set_tray_locale(std::string_view locale) {
  TrayLocale& store = tray_locale();
  std::lock_guard lock(store.mutex);
  store.english = locale == "en";
}

TrayTexts current_tray_texts() {
  TrayLocale& store = tray_locale();
  std::lock_guard lock(store.mutex);
  // Returns a copy, so callers keep using the texts after the lock is released.
  return store.english ? kEnglish : kChinese;
}

Status build_tray_menu(shell::App& app) {
  const TrayTexts texts = current_tray_texts();
  // The texts are read first but applied only when an icon exists.
  if (!app.has_tray_icon()) return {};
  if (Status st =
          app.set_tray_menu({{"open", texts.open_label, true}, {"quit", texts.quit_label, true}});
      !st.ok()) {
    return st;
  }
  return app.set_tray_tooltip(texts.tooltip);
}

void on_tray_icon_event(shell::App& app, shell::TrayEvent event) {
  // Only a released left click opens the window; other icon events are ignored.
  if (event == shell::TrayEvent::LeftClickReleased) show_main_window(app);
}

void on_tray_menu_event(shell::App& app, const std::string& id) {
  // Menu ids other than "open" and "quit" are ignored.
  if (id == "open") {
    show_main_window(app);
  } else if (id == "quit") {
    quit_app(app);
  }
}

void show_main_window(shell::App& app) {
  if (!app.has_main_window()) return;
  (void)app.show_main_window();
  (void)app.focus_main_window();
  (void)app.emit(WINDOW_SHOWN_EVENT, nullptr);
}

void present_main_window(shell::App& app) {
  if (!app.has_main_window()) return;
  (void)app.present_main_window();
  (void)app.emit(WINDOW_SHOWN_EVENT, nullptr);
}

void quit_app(shell::App& app) {
  log::info(log::APP, "收到退出请求，正在关闭");
  if (app.has_tray_icon()) (void)app.set_tray_visible(false);
  app.exit(0);
}

}  // namespace vobrent::commands
