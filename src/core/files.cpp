#include "core/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace vobrent {

namespace {

std::string system_text(int err) {
  return std::strerror(err);
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint64_t v = rng(), i = 0; i < 12; ++i, v >>= 4)
    s += hex[v & 15];
  return s;
}

}  // namespace

int write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(system_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return make_error(system_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // Built step by step: g++ 12 at -O3 warns falsely (-Wrestrict) on one chained concatenation.
  std::string name = ".";
  name += path.filename().string();
  name += ".tmp-";
  name += random_suffix();
  const std::filesystem::path tmp = path.parent_path() / name;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(system_text(errno));
  Status st;
  if (const int err = write_all(fd, bytes.data(), bytes.size()); err != 0) {
    st = make_error(system_text(err));
  }
  if (st.ok() && ::fsync(fd) != 0) st = make_error(system_text(errno));
  if (::close(fd) != 0 && st.ok()) st = make_error(system_text(errno));
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = make_error(system_text(errno));
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

}  // namespace vobrent
