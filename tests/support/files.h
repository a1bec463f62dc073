// Whole files for tests: writing bytes, reading them back, and reproducible random contents.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "core/files.h"

namespace vobrent::testing {

// Creates or replaces the file with exactly `bytes`; the folder must exist.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole file; a file that cannot be read gives "<unreadable: reason>", which no test expects.
inline std::string read_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  return bytes ? *bytes : "<unreadable: " + bytes.error() + ">";
}

// `n` bytes from a generator seeded with `seed`: the same arguments give the same bytes.
inline std::string random_bytes(size_t n, std::uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s)
    c = static_cast<char>(rng());
  return s;
}

// Sets the file's access and modification times (a link's own, not its target's); false on failure.
inline bool set_modified_time(const std::filesystem::path& path,
                              std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec when{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
  const timespec times[2] = {when, when};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Waits until a change made from now on gets a later change time than the file's: the kernel
// may stamp two changes within one tick of its coarse clock alike.
inline void wait_past_change_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec ||
        (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vobrent::testing
