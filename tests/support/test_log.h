// The process-wide log in tests: installed once per test program into a temporary folder, with a
// fixed clock so that every line goes to one day file, and read back from that file. The folder
// is removed when the program ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "support/files.h"
#include "support/scoped.h"

namespace vobrent::testing {

// Installs the log (filter "info") on the first call; later calls only answer. Call it before the
// code under test logs: lines logged earlier are lost. Returns the file the lines go to.
inline const std::filesystem::path& start_test_log() {
  static const TempDir dir{"log"};
  static const std::filesystem::path file = [] {
    const std::chrono::system_clock::time_point day =
        std::chrono::sys_days{std::chrono::year{2025} / 3 / 4};
    if (!log::install(
            {dir.path, *log::parse_filter("info"), [day] { return day; }, log::QUEUE_CAPACITY})) {
      ADD_FAILURE() << "cannot install the log in " << dir.path;
    }
    return dir.path / log::file_name_for(day);
  }();
  return file;
}

// Everything logged so far.
inline std::string logged_text() {
  const std::filesystem::path& file = start_test_log();
  log::flush();
  return read_file(file);
}

}  // namespace vobrent::testing
