// Whole files for tests: writing bytes, reading them back, and reproducible random contents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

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

}  // namespace vobrent::testing
