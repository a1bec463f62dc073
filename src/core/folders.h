// Where the program keeps its files: portable mode beside the executable, else per-user folders.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace vobrent::folders {

namespace fs = std::filesystem;

inline constexpr const char* PORTABLE_MARKER = "vobrent.portable";
inline constexpr const char* APP_LOG_FALLBACK = "Vobrent";

// Portable when a *file* (links followed) named vobrent.portable lies in the executable's folder.
std::optional<fs::path> detect_portable_dir(const fs::path& executable);

// PORTABLE_DIR: detected once per process on first read, then fixed.
const std::optional<fs::path>& portable_dir();

// The portable data folder, PORTABLE_DIR/data, when in portable mode.
std::optional<fs::path> portable_data_dir();

// The per-user folders (each fails when it cannot be resolved from the environment):
// configuration and data folder: $XDG_CONFIG_HOME (else ~/.config) / com.qorvix.vobrent;
// log folder: $XDG_STATE_HOME (else ~/.local/state) / com.qorvix.vobrent / logs.
Result<fs::path> app_config_dir();
Result<fs::path> app_data_dir();
Result<fs::path> app_log_dir();

// settings.json; fails with "failed to get app config dir" when no folder can be resolved.
Result<fs::path> settings_path();
// history.json; falls back to ./history.json.
fs::path history_path();
// The log folder; falls back to the temporary folder joined with "Vobrent".
fs::path log_dir();
// The default save folder "Inbox"; falls back to ./Inbox.
fs::path default_save_dir();
// The web view's profile folder in portable mode, none otherwise.
std::optional<fs::path> webview_profile_dir();
// settings.json as the fixed-IP command writes it: portable data folder, else $APPDATA, else the
// per-user configuration folder, else ./com.qorvix.vobrent/settings.json.
fs::path fixed_ip_settings_path();

}  // namespace vobrent::folders
