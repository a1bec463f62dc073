#include "commands/command_table.h"

#include <functional>
#include <map>

#include "app/tray.h"
#include "commands/args.h"
#include "core/constants.h"
#include "core/identity.h"
#include "settings/settings.h"

namespace vobrent::commands {

using shell::Json;

namespace {

using Body = std::function<Result<Json>(shell::App&, const Json& args)>;

Result<Json> get_settings(shell::App&, const Json&) {
  return settings::to_json(settings::current_settings().value_or(settings::default_settings()));
}

Result<Json> get_self_info(shell::App&, const Json&) {
  Json info = Json::object();
  info["id"] = device_id();
  info["name"] = "";
  info["ips"] = Json::array();
  info["udpPort"] = DISCOVERY_PORT;
  info["httpPort"] = HTTP_PORT.load();
  info["mdnsOk"] = false;
  info["udpOk"] = false;
  info["protocolVersion"] = PROTOCOL_VERSION;
  return info;
}

Result<Json> quit(shell::App& app, const Json&) {
  app::quit_app(app);
  return Json(nullptr);
}

// Commands answered on the main thread, before invoke_handler returns.
const std::map<std::string, Body, std::less<>>& main_thread_commands() {
  static const std::map<std::string, Body, std::less<>> table = {
      {"get_settings", get_settings},
      {"get_self_info", get_self_info},
      {"quit_app", quit},
  };
  return table;
}

}  // namespace

// The bridge carries JSON objects only, so the raw-bytes argument error never arises here.
bool invoke_handler(shell::App& app, shell::Invocation inv) {
  const auto& table = main_thread_commands();
  auto it = table.find(inv.cmd);
  if (it == table.end()) return false;
  Result<Json> r = it->second(app, inv.args);
  if (r) {
    inv.responder->resolve(std::move(r.value()));
  } else {
    inv.responder->reject(r.error());
  }
  return true;
}

}  // namespace vobrent::commands
