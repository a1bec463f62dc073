// This program's stable identifier on the network: one per user of a machine, since two users
// logged in at once each run a program of their own, with its own port and save folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vobrent::app {

// 32 lower-case hex digits derived from the machine id and the user's id with an app-specific
// hash, so the raw machine id never leaves the machine; none when the machine id is missing or
// empty.
std::optional<std::string> device_id_from_machine_id(std::string_view machine_id, uid_t user);

// The id from `machine_id_file` and `user`, else the one stored in `fallback_file` (the user's
// own, created with a random id when missing or malformed). Never empty.
std::string obtain_device_id(const std::filesystem::path& machine_id_file, uid_t user,
                             const std::filesystem::path& fallback_file);

// obtain_device_id with /etc/machine-id, this process's user and "device-id" beside settings.json.
std::string obtain_device_id();

}  // namespace vobrent::app
