// The discovery tests' view of the process log: installed once into a fresh folder with a fixed
// clock, so that a test can look for the lines it caused.
#pragma once

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"

namespace vobrent::discovery::log_capture {

// Never destroyed: the clean-up at exit still needs it.
inline std::filesystem::path& log_dir_storage() {
  static auto* dir = new std::filesystem::path();
  return *dir;
}

inline const std::filesystem::path& log_dir() {
  static const bool installed = [] {
    auto& d = log_dir_storage();
    d = std::filesystem::temp_directory_path() /
        ("vobrent-discovery-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(d);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(log_dir_storage(), ignored);
    });
    const auto day = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4};
    return log::install(
        {d, *log::parse_filter("info"), [day] { return day; }, log::QUEUE_CAPACITY});
  }();
  (void)installed;
  return log_dir_storage();
}

// Call before the code under test logs.
inline void start() {
  (void)log_dir();
}

// Everything logged so far.
inline std::string logged_text() {
  log::flush();
  std::ifstream in(log_dir() / "vobrent.log.2025-03-04");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True when a line "<level> <target>: <message>" was logged (the level right-aligned in five).
inline bool logged(std::string_view level, std::string_view message) {
  const std::string want =
      std::string(level) + " vobrent_lib::discovery: " + std::string(message) + "\n";
  return logged_text().find(want) != std::string::npos;
}

}  // namespace vobrent::discovery::log_capture
