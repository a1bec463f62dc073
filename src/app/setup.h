// The start-up sequence: brings up every part of the program in a fixed order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "core/result.h"
#include "settings/settings.h"
#include "shell/app.h"
#include "shell/process.h"

namespace vobrent::app {

inline constexpr std::uint16_t HTTP_PORT_BASE = 53318;
inline constexpr std::uint16_t HTTP_PORT_SPREAD = 100;

// The stored port, or one of 53318..53417 taken from the clock.
std::uint16_t choose_http_port(const settings::Settings& s,
                               std::chrono::system_clock::time_point now);

using ProgramRunner = std::function<Result<shell::ProcessOutput>(const std::vector<std::string>&)>;

// Makes sure an inbound firewall rule "Vobrent-HTTP-{port}" exists, through netsh; every failure
// is ignored.
void ensure_firewall_rule(std::uint16_t port, const ProgramRunner& run = shell::run_program);

// The services that the command table and set-up share, made before the shell runs.
commands::Services create_services();

// The set-up step over the program's services; fails only when the tray icon cannot be made.
Status setup(shell::App& app, const commands::Services& services);

}  // namespace vobrent::app
