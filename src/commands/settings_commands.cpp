/*
 * Implements the settings commands: a JSON object of changes is merged onto the current settings,
 * checked and stored, and each changed value is then passed to the parts that use it.
 * merge_settings visits the Settings fields through settings::for_each_field and picks a
 * read_field overload by field type, so every field must be a string, a boolean or a 16-bit port.
 * save_settings checks a new save folder before writing and runs the discovery, tray and autostart
 * steps only after the store succeeds, so a failed store leaves them untouched. set_fixed_ip
 * writes its own file and makes that record current without those steps.
 */
#include "commands/settings_commands.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "commands/args.h"
#include "commands/tray.h"
#include "core/constants.h"
#include "core/files.h"
#include "core/folders.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/text.h"
#include "discovery/discovery.h"
#include "shell/autostart.h"

namespace vobrent::commands {

namespace fs = std::filesystem;
using settings::Settings;
using shell::Json;

namespace {

// A missing key keeps the old value; a present key of the wrong type is an error, a null included.
Status read_field(const Json& next, std::string_view key, std::string& field) {
  auto it = next.find(key);
  if (it == next.end()) return {};
  if (!it->is_string()) return make_error(invalid_type_text(*it, "a string"));
  field = it->get<std::string>();
  return {};
}

Status read_field(const Json& next, std::string_view key, bool& field) {
  auto it = next.find(key);
  if (it == next.end()) return {};
  if (!it->is_boolean()) return make_error(invalid_type_text(*it, "a boolean"));
  field = it->get<bool>();
  return {};
}

Status read_field(const Json& next, std::string_view key, std::uint16_t& field) {
  auto it = next.find(key);
  if (it == next.end()) return {};
  // Accepts 0 to 65535. For example, 8080 is stored, 70000 and -1 get the value error, and 80.5 or
  // "80" get the type error.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 65535) {
    field = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    return {};
  }
  if (it->is_number_integer()) {  // negative, or above the range
    return make_error(format_text("invalid value: {}, expected {}", describe_json(*it),
                                  settings::HTTP_PORT_EXPECTED));
  }
  return make_error(invalid_type_text(*it, settings::HTTP_PORT_EXPECTED));
}

// Hands a new name to discovery and renews the mDNS record; a name over the limit stays in the
// settings only, and discovery keeps announcing the old one until the next start.
void announce_name(const std::string& name) {
  auto state = discovery::discovery_state();
  if (!state) {
    log::error(log::COMMANDS, "discovery state not initialized");
    return;
  }
  std::string trimmed = trim_unicode_white_space(name);
  // Trimmed before the limit is checked, so a 70-byte name with 10 bytes of edge spaces still goes
  // out; the limit counts bytes, not characters.
  if (trimmed.empty() || trimmed.size() > MAX_DEVICE_NAME_BYTES) return;
  state->set_device_name(std::move(trimmed));
  // Re-registers the service so that the renamed record reaches the network.
  discovery::register_mdns_service(*state);
}

// Creates the folder when missing and writes (then removes) a file in it: a folder that fails
// here would fail every file sent later, long after the user chose it.
Status check_save_dir(const std::string& dir) {
  const auto refused = [&](int err) {
    return make_error(format_text("保存文件夹无法创建或写入: {}: {}", dir, errno_text(err)));
  };
  std::error_code ec;
  // Succeeds without change when the folder already exists.
  fs::create_directories(dir, ec);
  if (ec) return refused(ec.value());
  // A path that exists as a file is reported as ENOTDIR.
  if (!fs::is_directory(dir, ec)) return refused(ENOTDIR);
  // mkstemp replaces the trailing six X characters in place, which needs a writable buffer; the
  // unique name leaves any existing file alone.
  std::string probe = (fs::path(dir) / ".vobrent-write-check-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return refused(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

void apply_autostart(bool enabled) {
  std::error_code ec;
  // The running executable's path, read through the /proc link, is what the autostart entry points
  // to.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A missing executable path only matters when enabling; disabling goes ahead regardless.
  Status st = enabled && ec ? Status(make_error(ec.message())) : shell::set_autostart(enabled, exe);
  if (st.ok()) return;
  // An autostart failure is only logged, so the save itself still succeeds.
  log::warn(log::COMMANDS, enabled ? "开机自启开启失败: {}" : "开机自启关闭失败: {}", st.error());
}

}  // namespace

Settings settings_or_defaults() {
  return settings::current_settings().value_or(settings::default_settings());
}

Result<Settings> merge_settings(const Settings& old, const Json& next) {
  Settings s = old;
  Status st;  // the first fault, in field order
  // The lambda is generic, so each field's type selects its read_field overload at compile time;
  // once st holds an error, later fields are skipped.
  settings::for_each_field(s, [&](std::string_view key, auto& field) {
    if (st.ok()) st = read_field(next, key, field);
  });
  if (!st.ok()) return make_error(st.error());
  return s;
}

Result<Settings> save_settings(shell::App& app, const Json& next) {
  const Settings old = settings_or_defaults();
  auto merged = merge_settings(old, next);
  if (!merged) return make_error(invalid_args_text("save_settings", "next", merged.error()));
  // A blank folder means the default one, which the receiver creates itself.
  if (merged->save_dir != old.save_dir && !is_blank(merged->save_dir)) {
    // Checked before the settings file is written, so a folder that fails leaves the stored
    // settings unchanged.
    if (Status st = check_save_dir(merged->save_dir); !st.ok()) return make_error(st.error());
  }
  auto saved = settings::save_settings_file(*merged);
  // A store error returns here, before any of the steps below.
  if (!saved) return saved;

  // Each step compares against old, so fields that did not change trigger nothing.
  if (saved->device_name != old.device_name) announce_name(saved->device_name);
  if (saved->locale != old.locale) {
    set_tray_locale(saved->locale);
    (void)build_tray_menu(app);
  }
  apply_autostart(saved->auto_start);  // on every save, so that a lost entry comes back
  log::info(log::COMMANDS, "设置已保存：设备名={}", saved->device_name);
  return saved;
}

Status set_fixed_ip(std::string_view ip) {
  Settings s = settings_or_defaults();
  // Only fixed_ip changes; every other field comes from the current settings or the defaults.
  s.fixed_ip = trim_unicode_white_space(ip);
  const fs::path path = folders::fixed_ip_settings_path();
  std::error_code ec;
  // A bare file name has no parent, so the current folder is used.
  fs::create_directories(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  auto text = settings::serialize_settings_pretty(s);
  if (!text) return make_error(text.error());
  if (Status st = write_file_atomically(path, *text); !st.ok()) return st;
  // Made current only after the write has succeeded.
  settings::set_current_settings(s);
  return {};
}

Json self_info_json(const discovery::DiscoveryState& state) {
  Json info = Json::object();
  info["id"] = device_id();
  info["name"] = state.device_name();
  info["ips"] = state.local_ips();
  info["udpPort"] = DISCOVERY_PORT;
  // The port and both status flags are atomics, each read once.
  info["httpPort"] = HTTP_PORT.load();
  info["mdnsOk"] = state.mdns_ok.load();
  info["udpOk"] = state.udp_ok.load();
  info["protocolVersion"] = PROTOCOL_VERSION;
  return info;
}

}  // namespace vobrent::commands
