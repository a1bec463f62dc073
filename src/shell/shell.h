// Entry points of the two shells that implement App: the GTK desktop program and the headless
// program for tests.
#pragma once

#include <functional>
#include <iosfwd>

#include "shell/app.h"

namespace vobrent::shell {

struct ShellOptions {
  InvokeHandler invoke;               // the command table
  std::function<Status(App&)> setup;  // runs once on the main thread when the loop is ready
};

// Builds the main window (label "main", "沃传 Vobrent", 880 x 660, at least 700 x 500, centred)
// with the embedded page and runs the GTK main loop; returns the exit code given to App::exit.
// Under WebKit automation (VOBRENT_AUTOMATION=1 or the argument --automation) the main web view
// is handed to the automation session.
int run_gtk_shell(int argc, char** argv, ShellOptions options);

// No window and no tray: reads one JSON object per line from `in` and writes one per line to
// `out` (see headless.cpp for the protocol). Returns the exit code.
int run_headless_shell(std::istream& in, std::ostream& out, ShellOptions options);

}  // namespace vobrent::shell
