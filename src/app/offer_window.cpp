#include "app/offer_window.h"

#include "commands/tray.h"

namespace vobrent::app {

void show_window_on_offers(shell::App& app, transport::IncomingState& state) {
  state.on_offer = [&app] {
    app.post_to_main_thread([&app] { commands::present_main_window(app); });
  };
}

}  // namespace vobrent::app
