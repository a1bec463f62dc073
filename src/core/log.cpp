// Placeholder until the real writer lands: keeps the API linkable.
#include "core/log.h"

namespace vobrent::log {

bool Filter::admits(Level, std::string_view) const { return true; }
std::optional<Filter> parse_filter(std::string_view) { return Filter{}; }
Filter filter_from_environment() { return Filter{}; }
std::string file_name_for(std::chrono::system_clock::time_point) { return FILE_PREFIX; }
std::string format_line(std::chrono::system_clock::time_point, Level, std::string_view target,
                        std::string_view message) {
  return std::string(target) + ": " + std::string(message) + "\n";
}
bool install(const Options&) { return true; }
void init_logging() {}
bool enabled(Level, std::string_view) { return false; }
void write(Level, std::string_view, std::string_view) {}
Stats stats() { return {}; }
void flush() {}

}  // namespace vobrent::log
