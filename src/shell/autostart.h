// Start with the system: an XDG autostart entry that starts the executable without arguments.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace vobrent::shell {

// $XDG_CONFIG_HOME (else ~/.config)/autostart/com.qorvix.vobrent.desktop
Result<std::filesystem::path> autostart_entry_path();

// Creates (or rewrites) the entry for `executable`, or removes it; removing a missing entry
// succeeds.
Status set_autostart(bool enabled, const std::filesystem::path& executable);

}  // namespace vobrent::shell
