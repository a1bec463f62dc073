// The settings and identity commands: reading and changing the settings, and what this device
// announces.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/result.h"
#include "discovery/state.h"
#include "settings/settings.h"
#include "shell/app.h"

namespace vobrent::commands {

// A saved name reaches discovery only when it is 1 to 64 bytes long.
inline constexpr std::size_t MAX_DEVICE_NAME_BYTES = 64;

// The current settings, or the defaults while none are loaded.
settings::Settings settings_or_defaults();

// `old` with every Settings key of `next` applied (other keys ignored); the error is the JSON
// reader's cause for the first value of the wrong type.
Result<settings::Settings> merge_settings(const settings::Settings& old, const shell::Json& next);

// Merges `next` onto the current settings and stores the result, then hands a new name to
// discovery, a new language to the tray and the start-with-the-system choice to the session.
// A new, non-blank save folder must be creatable and writable first.
// Errors: the invalid-args text for `next`, "保存文件夹无法创建或写入: {folder}: {cause}", or the
// store's text (then nothing else changes).
Result<settings::Settings> save_settings(shell::App& app, const shell::Json& next);

// Stores `ip`, trimmed, as the fixed IP: writes settings.json at the fixed-IP path, then makes the
// record current. The error is the system's text of the failed write.
Status set_fixed_ip(std::string_view ip);

// SelfInfo: id, name, ips, udpPort, httpPort, mdnsOk, udpOk, protocolVersion.
shell::Json self_info_json(const discovery::DiscoveryState& state);

}  // namespace vobrent::commands
