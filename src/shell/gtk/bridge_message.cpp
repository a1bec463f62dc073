/*
 * Checks one posted bridge message and turns it into a command name plus arguments. An args object
 * passes through, a bytes list becomes a JSON binary value, and a message with neither gets an
 * empty object. Every malformed shape becomes an error text rather than an exception.
 */
#include "shell/gtk/bridge_message.h"

#include <cstdint>
#include <vector>

#include "core/text.h"

namespace vobrent::shell::gtk {

namespace {

Result<Json> read_bytes(const Json& list) {
  const auto error = [] {
    return make_error("invalid bridge message: \"bytes\" must be a list of bytes");
  };
  if (!list.is_array()) return error();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(list.size());
  for (const Json& b : list) {
    // Only unsigned integers up to 255 pass, so -1, 3.0, true and 256 all reject the whole list.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return error();
    bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return Json::binary(std::move(bytes));
}

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view json_text) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // gets the first error.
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
  auto bytes = message.find("bytes");
  if (bytes != message.end()) {
    if (args != message.end()) {
      return make_error("invalid bridge message: \"args\" and \"bytes\" together");
    }
    // Each command reports a bytes payload for the first argument it reads.
    Result<Json> binary = read_bytes(*bytes);
    if (!binary) return make_error(binary.error());
    out.args = std::move(*binary);
    return out;
  }
  // A message without args keeps the empty object set above.
  if (args == message.end()) return out;
  if (!args->is_object()) {
    return make_error(format_text("invalid args for command {}: expected an object", out.cmd));
  }
  out.args = std::move(*args);
  return out;
}

}  // namespace vobrent::shell::gtk
