// An offer must be seen: while the main window is hidden or minimised, an incoming transfer
// brings it back so that its prompt is in front of the user.
#pragma once

#include "shell/app.h"
#include "transport/incoming_state.h"

namespace vobrent::app {

// Un-minimises, shows and focuses the main window unless it is in view (main thread).
void show_window_for_offer(shell::App& app);

// Lets every offer that the receiver announces through `state` call show_window_for_offer on the
// main thread. Before the server starts.
void show_window_on_offers(shell::App& app, transport::IncomingState& state);

}  // namespace vobrent::app
