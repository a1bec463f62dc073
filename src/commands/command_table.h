// The command table: every command that the page (or another caller of the bridge) can invoke.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "transport/incoming_state.h"

namespace vobrent::commands {

// What the commands use besides the app. Start-up makes them once and hands the same ones to the
// parts they are shared with (the receiving server).
struct Services {
  // Never null: where respond_incoming delivers the user's answer to a waiting upload.
  std::shared_ptr<transport::IncomingState> incoming;
};

// The command table over `services`, as the shell calls it: answers a recognised command (now, or
// later from the async runtime) and returns true; returns false without answering for any other
// name. Names compare exactly, case included.
shell::InvokeHandler command_table(Services services);

// The 22 command names, sorted.
std::vector<std::string_view> command_names();

}  // namespace vobrent::commands
