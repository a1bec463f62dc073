// The tray icon's texts and menu, showing the main window, and the one way the program ends.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/app.h"

namespace vobrent::commands {

struct TrayTexts {
  std::string tooltip;
  std::string open_label;
  std::string quit_label;
};

// TRAY_TEXTS: English only for exactly "en", Chinese for anything else. Takes effect at the next
// build_tray_menu.
void set_tray_locale(std::string_view locale);
TrayTexts current_tray_texts();

// Gives the tray icon "main" a fresh two-item menu ("open", "quit") and tooltip in the selected
// language; succeeds without effect when there is no icon.
Status build_tray_menu(shell::App& app);

void on_tray_icon_event(shell::App& app, shell::TrayEvent event);
void on_tray_menu_event(shell::App& app, const std::string& id);

// Shows and focuses the main window, then emits "window-shown".
void show_main_window(shell::App& app);

// Brings the main window in front of the user (un-minimised, shown, raised and focused), then
// emits "window-shown": for what the user must see or asked for from outside the window (an
// offer, a second launch of the program).
void present_main_window(shell::App& app);

// Logs the quit line, hides the tray icon and ends the program with exit code 0.
void quit_app(shell::App& app);

}  // namespace vobrent::commands
