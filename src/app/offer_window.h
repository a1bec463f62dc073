// An offer must be seen: every incoming transfer brings the main window in front of the user,
// whether it was hidden, minimised or merely covered by other windows, so that its prompt is
// where the user looks.
#pragma once

#include "shell/app.h"
#include "transport/incoming_state.h"

namespace vobrent::app {

// Lets every offer that the receiver announces through `state` present the main window on the
// main thread. Before the server starts.
void show_window_on_offers(shell::App& app, transport::IncomingState& state);

}  // namespace vobrent::app
