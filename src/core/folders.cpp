/*
 * Resolves where the program keeps settings, history, logs, received files and the webview
 * profile. A non-folder entry named PORTABLE_MARKER beside the running executable turns on
 * portable mode, which is detected once per process and puts every path under that folder's
 * "data". Otherwise the XDG variables, or fallbacks under the home folder, are joined with the
 * application identifier. Data shares the configuration folder, and logs use the state folder.
 * Without a home, settings_path fails, while the history, inbox, log and fixed-IP paths fall back
 * to relative or temporary folders.
 */
#include "core/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/constants.h"
#include "core/text.h"

namespace vobrent::folders {

namespace {

const char* kAppId = APP_IDENTIFIER.data();

// An environment variable that is set, valid text and an absolute path.
std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  // Empty or non-UTF-8 values count as unset, as does a relative path below, so the caller's next
  // fallback is used.
  if (v == nullptr || *v == '\0' || !is_valid_utf8(v)) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> home_dir() {
  if (auto h = env_dir("HOME")) return h;
  // Only when HOME gives nothing usable: the passwd entry of the real user id, again only if
  // absolute.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    fs::path p(pw->pw_dir);
    if (p.is_absolute()) return p;
  }
  return std::nullopt;
}

// $VAR, else ~/<fallback>, joined with the application identifier.
Result<fs::path> xdg_app_dir(const char* var, const char* home_relative) {
  // Example: XDG_CONFIG_HOME unset and HOME=/home/u give /home/u/.config followed by the
  // identifier.
  if (auto d = env_dir(var)) return *d / kAppId;
  if (auto h = home_dir()) return *h / home_relative / kAppId;
  return make_error("cannot resolve $" + std::string(var));
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  // Failure or an empty target means no executable is known, and so no portable mode.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<fs::path> detect_portable_dir(const fs::path& executable) {
  const fs::path parent = executable.parent_path();
  if (parent.empty()) return std::nullopt;
  std::error_code ec;
  const fs::file_status st = fs::status(parent / PORTABLE_MARKER, ec);  // follows links
  // A folder under the marker's name does not count; a missing marker or a failed lookup both mean
  // installed mode.
  if (ec || st.type() == fs::file_type::directory || !fs::exists(st)) return std::nullopt;
  return parent;
}

const std::optional<fs::path>& portable_dir() {
  // Computed on first use and kept, so portable mode cannot change while the process runs.
  static const std::optional<fs::path> dir = [] {
    const auto exe = executable_path();
    return exe ? detect_portable_dir(*exe) : std::nullopt;
  }();
  return dir;
}

std::optional<fs::path> portable_data_dir() {
  if (const auto& p = portable_dir()) return *p / "data";
  return std::nullopt;
}

Result<fs::path> app_config_dir() {
  return xdg_app_dir("XDG_CONFIG_HOME", ".config");
}

Result<fs::path> app_data_dir() {
  return app_config_dir();
}

Result<fs::path> app_log_dir() {
  auto d = xdg_app_dir("XDG_STATE_HOME", ".local/state");
  if (!d) return d;
  return *d / "logs";
}

Result<fs::path> settings_path() {
  if (auto p = portable_data_dir()) return *p / "settings.json";
  auto d = app_config_dir();
  // The resolver's own error text is replaced by this fixed one.
  if (!d) return make_error("failed to get app config dir");
  return *d / "settings.json";
}

fs::path history_path() {
  if (auto p = portable_data_dir()) return *p / "history.json";
  auto d = app_data_dir();
  return d ? *d / "history.json" : fs::path(".") / "history.json";
}

fs::path log_dir() {
  if (auto p = portable_data_dir()) return *p / "logs";
  if (auto d = app_log_dir()) return *d;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / APP_LOG_FALLBACK;
}

fs::path default_save_dir() {
  if (auto p = portable_data_dir()) return *p / "Inbox";
  auto d = app_data_dir();
  return d ? *d / "Inbox" : fs::path(".") / "Inbox";
}

std::optional<fs::path> webview_profile_dir() {
  if (auto p = portable_data_dir()) return *p / "webview";
  return std::nullopt;
}

fs::path fixed_ip_settings_path() {
  if (auto p = portable_data_dir()) return *p / "settings.json";
  const char* appdata = std::getenv("APPDATA");
  // Unlike env_dir, APPDATA need not be absolute. When it is unset and a config folder resolves,
  // this path equals settings_path's.
  if (appdata != nullptr && *appdata != '\0' && is_valid_utf8(appdata)) {
    return fs::path(appdata) / kAppId / "settings.json";
  }
  if (auto d = app_config_dir()) return *d / "settings.json";
  return fs::path(".") / kAppId / "settings.json";
}

}  // namespace vobrent::folders
