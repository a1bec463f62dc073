/*
 * Computes XXH3-64 digests of strings and files and writes them as fixed-width hexadecimal.
 * Xxh3Stream keeps the library's streaming state behind a pointer, reset when built and freed when
 * destroyed. The helper feed reads an open descriptor in chunks into such a stream. file_hash and
 * hash_file_prefix open the file, run feed, and turn the negative errno it may return into the
 * system's error text.
 */
#include "transport/file_hash.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "core/os_error.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace vobrent::transport {

std::uint64_t xxh3_of(std::string_view bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

std::string hash_hex(std::uint64_t digest) {
  // Digits are filled from the last position, four bits at a time: 0x1f puts 'f' at position 15
  // and '1' at 14, and the leading zeros stay.
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, digest >>= 4)
    out[static_cast<size_t>(i)] = hex_digit(static_cast<unsigned>(digest & 15));
  return out;
}

struct Xxh3Stream::State {
  XXH3_state_t* xxh = XXH3_createState();
};

Xxh3Stream::Xxh3Stream() : state_(new State) {
  XXH3_64bits_reset(state_->xxh);
}

Xxh3Stream::~Xxh3Stream() {
  XXH3_freeState(state_->xxh);
  delete state_;
}

void Xxh3Stream::update(const void* data, std::size_t n) {
  XXH3_64bits_update(state_->xxh, data, n);
}

std::uint64_t Xxh3Stream::digest() const {
  return XXH3_64bits_digest(state_->xxh);
}

namespace {

// Reads the file from its start into one HASH_CHUNK buffer, at most `limit` bytes, feeding `h`.
// Returns the bytes read, or the errno of the failure as a negative number.
long long feed(int fd, std::uint64_t limit, Xxh3Stream& h) {
  const std::unique_ptr<char[]> buf(new char[HASH_CHUNK]);
  std::uint64_t total = 0;
  while (total < limit) {
    // Never asks for more than is left, so a 5-byte prefix reads exactly 5 bytes even with 4 MiB
    // chunks.
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(HASH_CHUNK, limit - total));
    const ssize_t n = ::read(fd, buf.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Negated so the caller can tell a failure from a byte count.
      return -errno;
    }
    // End of file before `limit`: the short total is left for the caller to judge.
    if (n == 0) break;
    h.update(buf.get(), static_cast<size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  return static_cast<long long>(total);
}

}  // namespace

Result<std::string> file_hash(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return make_error(os_error_text(errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Xxh3Stream h;
  // No practical limit: reads until end of file.
  const long long r = feed(fd.get(), UINT64_MAX, h);
  if (r < 0) return make_error(os_error_text(static_cast<int>(-r)));
  return hash_hex(h.digest());
}

Status hash_file_prefix(const std::filesystem::path& path, std::uint64_t length, Xxh3Stream& h) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return make_error(os_error_text(errno));
  const long long r = feed(fd.get(), length, h);
  if (r < 0) return make_error(os_error_text(static_cast<int>(-r)));
  // The file ended before `length` bytes, so the stream holds fewer bytes than the caller asked
  // for.
  if (static_cast<std::uint64_t>(r) != length)
    return make_error("the file is shorter than expected");
  return {};
}

}  // namespace vobrent::transport
