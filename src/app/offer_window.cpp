#include "app/offer_window.h"

#include "commands/tray.h"

namespace vobrent::app {

void show_window_for_offer(shell::App& app) {
  if (!app.has_main_window() || app.main_window_in_view()) return;
  // Showing and focusing alone leave a minimised window where it is.
  (void)app.unminimize_main_window();
  commands::show_main_window(app);
}

void show_window_on_offers(shell::App& app, transport::IncomingState& state) {
  state.on_offer = [&app] { app.post_to_main_thread([&app] { show_window_for_offer(app); }); };
}

}  // namespace vobrent::app
