// The log filter: which levels of which targets reach the file.
#include <cstdlib>

#include "core/log.h"
#include "core/text.h"

namespace vobrent::log {

namespace {

constexpr int kOff = 0;

std::optional<int> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"off", kOff},
      {"error", static_cast<int>(Level::Error)},
      {"warn", static_cast<int>(Level::Warn)},
      {"info", static_cast<int>(Level::Info)},
      {"debug", static_cast<int>(Level::Debug)},
      {"trace", static_cast<int>(Level::Trace)},
  };
  for (const auto& [name, level] : kNames) {
    if (equals_ignoring_case(s, name)) return level;
  }
  return std::nullopt;
}

// A module path such as "vobrent_lib::discovery" or a library's domain such as "Gtk". Spaces,
// control characters and the characters of span and field syntax are refused, so that such an
// entry makes the whole variable unparsable instead of silently matching nothing.
bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
    if (c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"') return false;
  }
  return true;
}

std::optional<Directive> parse_directive(std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) {
    if (const auto level = parse_level(entry)) return Directive{std::nullopt, *level};
    if (!valid_target(entry)) return std::nullopt;
    return Directive{std::string(entry), static_cast<int>(Level::Trace)};
  }
  const std::string_view target = entry.substr(0, eq);
  const auto level = parse_level(entry.substr(eq + 1));
  if (!valid_target(target) || !level) return std::nullopt;
  return Directive{std::string(target), *level};
}

// "vobrent_lib" covers "vobrent_lib" and "vobrent_lib::settings", not "vobrent_libx".
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

bool Filter::admits(Level level, std::string_view target) const {
  const Directive* chosen = nullptr;  // the longest matching target; later ones win a tie
  const Directive* bare = nullptr;    // the last directive without a target
  for (const Directive& d : directives) {
    if (!d.target) {
      bare = &d;
    } else if (covers(*d.target, target) &&
               (chosen == nullptr || d.target->size() >= chosen->target->size())) {
      chosen = &d;
    }
  }
  if (chosen == nullptr) chosen = bare;
  return chosen != nullptr && static_cast<int>(level) <= chosen->max_level;
}

std::optional<Filter> parse_filter(std::string_view directives) {
  Filter filter;
  while (true) {
    const size_t comma = directives.find(',');
    const std::string_view entry = directives.substr(0, comma);
    if (!entry.empty()) {
      auto directive = parse_directive(entry);
      if (!directive) return std::nullopt;
      filter.directives.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

Filter filter_from_environment() {
  const Filter fallback{{Directive{std::nullopt, static_cast<int>(Level::Info)}}};
  const char* value = std::getenv(FILTER_VARIABLE);
  if (value == nullptr || !is_valid_utf8(value)) return fallback;
  auto parsed = parse_filter(value);
  return parsed ? std::move(*parsed) : fallback;
}

}  // namespace vobrent::log
