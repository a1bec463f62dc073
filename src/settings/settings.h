// The settings store: six user settings in memory, mirrored in settings.json.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vobrent::settings {

inline constexpr const char* DEFAULT_DEVICE_NAME = "我的电脑";
inline constexpr const char* DEFAULT_LOCALE = "zh-CN";
// What an HTTP port must be, as error texts name it.
inline constexpr const char* HTTP_PORT_EXPECTED = "a whole number from 0 to 65535";

// Field order is the order of settings.json and of the page's record; for_each_field names each
// field's key.
struct Settings {
  std::string device_name;
  std::string locale = DEFAULT_LOCALE;
  bool auto_start = false;
  std::string save_dir;
  std::uint16_t http_port = 0;
  std::string fixed_ip;
  bool operator==(const Settings&) const = default;
};

// The keys of settings.json and of the page's record, in field order.
inline constexpr std::array<std::string_view, 6> KEYS = {"deviceName", "locale",   "autoStart",
                                                         "saveDir",    "httpPort", "fixedIp"};

// Calls visit(key, field) for each field of `s` (a Settings, const or not), in field order.
template <class S, class Visit>
void for_each_field(S& s, Visit&& visit) {
  visit(KEYS[0], s.device_name);
  visit(KEYS[1], s.locale);
  visit(KEYS[2], s.auto_start);
  visit(KEYS[3], s.save_dir);
  visit(KEYS[4], s.http_port);
  visit(KEYS[5], s.fixed_ip);
}

// $COMPUTERNAME unchanged when set, UTF-8 and not blank; else the host name; else "我的电脑".
std::string default_device_name();
Settings default_settings();

// The record as a JSON object with its keys in field order.
nlohmann::ordered_json to_json(const Settings& s);

// The strict reader of settings.json text. Unknown keys are skipped; anything else that is not
// exactly right rejects the whole text with "<reader's description> at line L column C".
// deviceName is returned as read (blank names are replaced by load_settings).
Result<Settings> parse_settings_json(std::string_view text);

// settings.json: two-space pretty JSON, keys in field order, UTF-8 unescaped, no final newline.
Result<std::string> serialize_settings_pretty(const Settings& s);

// Start-up load from settings_path(): defaults when missing, unreadable or not UTF-8 (silently)
// or rejected (WARN "settings.json 解析失败，使用默认设置: {}"); blank names get the default.
// Makes the record current and returns it.
Settings load_settings();
Settings load_settings_from(const std::filesystem::path& path);

// Normalises the name, writes settings.json (atomically) and then makes the record current.
Result<Settings> save_settings_file(const Settings& s);
Result<Settings> save_settings_file_at(const std::filesystem::path& path, const Settings& s);

// SETTINGS: a copy of the current record; none before the start-up load.
std::optional<Settings> current_settings();
void set_current_settings(const Settings& s);

}  // namespace vobrent::settings
