// The command table: every command that the page (or another caller of the bridge) can invoke.
#pragma once

#include <string_view>
#include <vector>

#include "shell/app.h"

namespace vobrent::commands {

// Answers a recognised command (now, or later from the async runtime) and returns true; returns
// false without answering for any other name. Names compare exactly, case included.
bool invoke_handler(shell::App& app, shell::Invocation inv);

// The 22 command names, sorted.
std::vector<std::string_view> command_names();

}  // namespace vobrent::commands
