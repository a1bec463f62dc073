// The program's log: levels, targets, a filter from VOBRENT_LOG, daily UTC files written by one
// background thread through a bounded lossy queue. A logging call never waits for the disk.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace vobrent::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets of the program's own lines.
inline constexpr std::string_view APP = "vobrent_lib";
inline constexpr std::string_view SETTINGS = "vobrent_lib::settings";
inline constexpr std::string_view DISCOVERY = "vobrent_lib::discovery";
inline constexpr std::string_view TRANSPORT = "vobrent_lib::transport";
inline constexpr std::string_view COMMANDS = "vobrent_lib::commands";
inline constexpr std::string_view SHELL = "vobrent_lib::shell";

inline constexpr size_t QUEUE_CAPACITY = 128000;
inline constexpr const char* FILE_PREFIX = "vobrent.log";
inline constexpr const char* FILTER_VARIABLE = "VOBRENT_LOG";

// One filter directive: an optional target (a prefix of module paths) and the most verbose level
// it admits; Level 0 ("off") admits nothing.
struct Directive {
  std::optional<std::string> target;
  int max_level = 0;
};

struct Filter {
  std::vector<Directive> directives;
  bool admits(Level level, std::string_view target) const;
};

// Parses the directive list ("info", "warn,vobrent_lib::discovery=debug", ...); none on bad input.
// Entries are separated by ","; empty entries are skipped, so "" gives a filter that admits
// nothing. An entry is a level (off, error, warn, info, debug, trace; any case), "target=level", or
// a bare target, which admits every level of that target. A target directive covers the target
// itself and the paths below it ("a" covers "a" and "a::b", not "ab"); the longest covering target
// decides, else the last bare level, else nothing is admitted. One bad entry (unknown level, empty
// target, spaces, "[", "{") makes the whole list bad.
std::optional<Filter> parse_filter(std::string_view directives);
// The filter of the process: from VOBRENT_LOG, or "info" when unset, not UTF-8 or unparsable.
Filter filter_from_environment();

// The file name of a UTC day: "vobrent.log.YYYY-MM-DD".
std::string file_name_for(std::chrono::system_clock::time_point t);
// One formatted line, ending in "\n": "2025-03-04T05:06:07.123456Z  INFO target: message".
std::string format_line(std::chrono::system_clock::time_point t, Level level,
                        std::string_view target, std::string_view message);

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
  std::filesystem::path dir;
  Filter filter;
  Clock clock;  // empty: the system clock; called from every logging thread
  size_t capacity = QUEUE_CAPACITY;
};

// Counters of the installed writer, for tests and benchmarks.
struct Stats {
  unsigned long long accepted = 0;  // queued
  unsigned long long dropped = 0;   // found the queue full
  unsigned long long written = 0;   // handed to the file by the writer thread
};

// Installs the process-wide log once: creates the folder, opens today's UTC file for appending and
// starts the writer thread. Returns false when the file cannot be opened; then nothing is logged.
// Later calls do nothing and return the first call's result.
bool install(const Options& options);
// The start-up step: the log folder of the program's folders and the filter from the environment.
void init_logging();

bool enabled(Level level, std::string_view target);
// Formats one line on the calling thread and queues it; returns at once. Applies the filter itself,
// so it is also the entry point for other libraries' messages (GLib, WebKit, Avahi), which pass
// their own domain as the target. Safe from any thread; does nothing before install().
void write(Level level, std::string_view target, std::string_view message);

Stats stats();
// Blocks until every line queued so far is on disk (tests and orderly shutdown only).
void flush();

template <class... Args>
void error(std::string_view target, std::string_view pattern, const Args&... args) {
  if (enabled(Level::Error, target)) write(Level::Error, target, format_text(pattern, args...));
}
template <class... Args>
void warn(std::string_view target, std::string_view pattern, const Args&... args) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, format_text(pattern, args...));
}
template <class... Args>
void info(std::string_view target, std::string_view pattern, const Args&... args) {
  if (enabled(Level::Info, target)) write(Level::Info, target, format_text(pattern, args...));
}
template <class... Args>
void debug(std::string_view target, std::string_view pattern, const Args&... args) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, format_text(pattern, args...));
}

}  // namespace vobrent::log
