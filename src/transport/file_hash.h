// The file hash both sides of a transfer compute and compare: XXH3-64, seed 0, as 16 lower-case
// hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vobrent::transport {

inline constexpr std::size_t HASH_CHUNK = 4 * 1024 * 1024;

std::uint64_t xxh3_of(std::string_view bytes);
// Exactly 16 lower-case hexadecimal digits, zero-padded.
std::string hash_hex(std::uint64_t digest);

// A streaming XXH3-64 (seed 0).
class Xxh3Stream {
 public:
  Xxh3Stream();
  ~Xxh3Stream();
  Xxh3Stream(const Xxh3Stream&) = delete;
  Xxh3Stream& operator=(const Xxh3Stream&) = delete;
  void update(const void* data, std::size_t n);
  std::uint64_t digest() const;

 private:
  struct State;
  State* state_;
};

// The hash of the whole file, read from start to end in HASH_CHUNK pieces into one buffer. The
// error is the system's text of the failed open or read ("... (os error N)").
Result<std::string> file_hash(const std::filesystem::path& path);

// Feeds the first `length` bytes of the file to `h`; fails when they cannot all be read.
Status hash_file_prefix(const std::filesystem::path& path, std::uint64_t length, Xxh3Stream& h);

}  // namespace vobrent::transport
