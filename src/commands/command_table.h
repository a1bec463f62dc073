// The command table: every command that the page can invoke.
#pragma once

#include "shell/app.h"

namespace vobrent::commands {

// Answers a recognised command (now, or later from the async runtime) and returns true; returns
// false without answering for any other name.
bool invoke_handler(shell::App& app, shell::Invocation inv);

}  // namespace vobrent::commands
