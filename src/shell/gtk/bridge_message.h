// The page's bridge message, {cmd, args} or {cmd, bytes}, as the command table receives it.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/app.h"

namespace vobrent::shell::gtk {

// Name under which the page posts: window.webkit.messageHandlers.vobrent.postMessage({cmd, args}).
// The page sends raw bytes in place of args as {cmd, bytes: [0-255, ...]}: a typed array itself
// reaches this side as a plain object.
inline constexpr const char* BRIDGE_HANDLER = "vobrent";

struct BridgeMessage {
  std::string cmd;
  Json args;  // an object ({} when the page gave none), or binary for a bytes payload
};

// Reads the JSON text of one posted message. Errors are the texts the page's promise rejects with.
Result<BridgeMessage> parse_bridge_message(std::string_view json_text);

}  // namespace vobrent::shell::gtk
