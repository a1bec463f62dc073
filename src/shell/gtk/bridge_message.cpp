#include "shell/gtk/bridge_message.h"

#include "core/text.h"

namespace vobrent::shell::gtk {

Result<BridgeMessage> parse_bridge_message(std::string_view json_text) {
  Json message = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) {
    return make_error("invalid bridge message: expected an object {cmd, args}");
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    return make_error("invalid bridge message: \"cmd\" must be a text");
  }
  BridgeMessage out{cmd->get<std::string>(), Json::object()};
  auto args = message.find("args");
  if (args == message.end()) return out;
  if (!args->is_object()) {
    return make_error(format_text("invalid args for command {}: expected an object", out.cmd));
  }
  out.args = std::move(*args);
  return out;
}

}  // namespace vobrent::shell::gtk
