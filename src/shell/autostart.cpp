/*
 * Writes or deletes the autostart desktop entry, which sits in an autostart folder beside the
 * app's config folder. set_autostart finds that path, creates the folder and writes the entry
 * atomically, with an escaped Exec line.
 */
#include "shell/autostart.h"

#include <cstdlib>
#include <system_error>

#include "core/constants.h"
#include "core/files.h"
#include "core/folders.h"
#include "core/text.h"

namespace vobrent::shell {

namespace fs = std::filesystem;

namespace {

// Quotes a path for the Exec key of a desktop entry.
std::string quote_exec_arg(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Example: /opt/a$b becomes "/opt/a\$b" here, and the second pass below doubles that backslash
    // to give "/opt/a\\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  // The desktop-entry format escapes backslashes once more at the string level.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

Result<fs::path> autostart_entry_path() {
  auto cfg = folders::app_config_dir();  // .../com.qorvix.vobrent
  if (!cfg) return make_error(cfg.error());
  // The parent of the app's config folder is the config base, so the entry lands in its autostart
  // subfolder.
  return cfg->parent_path() / "autostart" / (std::string(APP_IDENTIFIER) + ".desktop");
}

Status set_autostart(bool enabled, const fs::path& executable) {
  auto path = autostart_entry_path();
  if (!path) return make_error(path.error());
  std::error_code ec;
  if (!enabled) {
    // With an error_code, remove reports no error for a missing file, so disabling twice succeeds.
    fs::remove(*path, ec);
    if (ec) return make_error(ec.message());
    return {};
  }
  fs::create_directories(path->parent_path(), ec);
  if (ec) return make_error(ec.message());
  const std::string entry = format_text(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      PRODUCT_NAME, quote_exec_arg(executable.string()));
  return write_file_atomically(*path, entry);
}

}  // namespace vobrent::shell
