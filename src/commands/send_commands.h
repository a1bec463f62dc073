// The send commands and their cancellation: the page's entry to the sender.
#pragma once

#include <string>

#include "shell/app.h"

namespace vobrent::commands {

// Asynchronous commands, run as tasks on the async runtime; each reads its own arguments.
void send_file(shell::App& app, shell::Invocation inv);             // id, deviceId, filePath
void send_files(shell::App& app, shell::Invocation inv);            // batchId, deviceId, filePaths
void send_clipboard_files(shell::App& app, shell::Invocation inv);  // batchId, deviceId

// Stops the send registered under a transfer or batch id and forgets it; unknown ids do nothing.
void cancel_send(const std::string& id);

}  // namespace vobrent::commands
