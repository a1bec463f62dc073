// This machine's stable identifier on the network.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vobrent::app {

// 32 lower-case hex digits derived from the machine id with an app-specific hash, so the raw
// machine id never leaves the machine; none when the machine id is missing or empty.
std::optional<std::string> device_id_from_machine_id(std::string_view machine_id);

// The id from /etc/machine-id, else the one stored in `fallback_file` (created with a random id
// when missing or malformed). Never empty.
std::string obtain_device_id(const std::filesystem::path& machine_id_file,
                             const std::filesystem::path& fallback_file);

// obtain_device_id with /etc/machine-id and "device-id" beside settings.json.
std::string obtain_device_id();

}  // namespace vobrent::app
