// SIGINT, SIGTERM and SIGHUP, the console's break and close events here, end the program through
// quit_app on the thread "ctrl-c", once per signal.
#pragma once

#include "shell/app.h"

namespace vobrent::app {

// Installs the handlers and starts the detached thread; false when any part cannot be set up.
bool start_console_event_thread(shell::App& app);

}  // namespace vobrent::app
