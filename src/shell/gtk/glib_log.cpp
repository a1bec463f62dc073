// GLib's structured log writer: every GLib, GTK and WebKit message of this process also goes into
// the program's log, with its log domain as the target.
#include <glib.h>

#include <atomic>
#include <string_view>

#include "core/log.h"
#include "shell/gtk/gtk_app.h"

namespace vobrent::shell::gtk {

namespace {

constexpr std::string_view DEFAULT_DOMAIN = "glib";

log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

std::string_view field_text(const GLogField& field) {
  const auto* text = static_cast<const char*>(field.value);
  if (text == nullptr) return {};
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<size_t>(field.length));
}

GLogWriterOutput write_message(GLogLevelFlags flags, const GLogField* fields, gsize count,
                               gpointer data) {
  std::string_view domain = DEFAULT_DOMAIN;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN" && !field_text(fields[i]).empty()) domain = field_text(fields[i]);
    if (key == "MESSAGE") message = field_text(fields[i]);
  }
  const log::Level level = level_of(flags);
  if (log::enabled(level, domain)) log::write(level, domain, message);
  // Also as GLib would have done (standard error, G_MESSAGES_DEBUG, fatal warnings).
  return g_log_writer_default(flags, fields, count, data);
}

}  // namespace

void route_glib_log() {
  // GLib accepts one writer per process.
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  g_log_set_writer_func(write_message, nullptr, nullptr);
}

}  // namespace vobrent::shell::gtk
