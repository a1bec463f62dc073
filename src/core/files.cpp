#include "core/files.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/os_error.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace vobrent {

namespace {

constexpr size_t TEMP_SUFFIX_LENGTH = 12;

// "." + the name of `path` + `suffix`: a hidden file named after it.
std::string hidden_name(const std::filesystem::path& path, std::string_view suffix) {
  // Built step by step: g++ 12 at -O3 warns falsely (-Wrestrict) on one chained concatenation.
  std::string name = ".";
  name += path.filename().string();
  name += suffix;
  return name;
}

std::string temp_prefix(const std::filesystem::path& path) {
  return hidden_name(path, ".tmp-");
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s;
  for (uint64_t v = rng(), i = 0; i < TEMP_SUFFIX_LENGTH; ++i, v >>= 4)
    s += hex_digit(static_cast<unsigned>(v & 15));
  return s;
}

std::function<void(const std::filesystem::path&)>& placing_step_observer() {
  static std::function<void(const std::filesystem::path&)> observer;
  return observer;
}

void placing_step(const std::filesystem::path& path) {
  if (auto& observer = placing_step_observer()) observer(path);
}

// Puts `tmp` in place of an existing `path`; false when there is no old file or the file system
// cannot link or swap names. A plain rename over the old file would make ext4 write the new data
// out first (its guard for writers that never flush), milliseconds that a caller who flushes later
// need not wait for. Until that flush a power loss may leave the new file empty, so the old one,
// when it was on disk already (no flushed copy is kept yet), becomes the flushed copy: linked
// under that name before the swap, as the journal replays the steps in order, so that no moment
// has the new file in place without the copy beside it.
bool swap_into_place(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  const std::filesystem::path copy = flushed_copy_path(path);
  placing_step(path);
  const bool linked = ::link(path.c_str(), copy.c_str()) == 0;
  // EEXIST: the copy kept already is older and on disk; keep that one.
  if (!linked && errno != EEXIST) return false;
  placing_step(path);
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    if (linked) ::unlink(copy.c_str());
    return false;
  }
  placing_step(path);
  ::unlink(tmp.c_str());  // the old file, now kept as the copy or older than it
  return true;
}

bool is_temp_name_of(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + TEMP_SUFFIX_LENGTH || !name.starts_with(prefix)) return false;
  return name.find_first_not_of(kHexDigits, prefix.size()) == std::string::npos;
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
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return make_error(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::chrono::system_clock::time_point modified_time(const struct stat& st) {
  using std::chrono::system_clock;
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

std::string temp_file_name(const std::filesystem::path& path) {
  return temp_prefix(path) + random_suffix();
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             DiskFlush flush) {
  const std::filesystem::path tmp = path.parent_path() / temp_file_name(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(errno_text(errno));
  Status st;
  if (const int err = write_all(fd, bytes.data(), bytes.size()); err != 0) {
    st = make_error(errno_text(err));
  }
  if (st.ok() && flush == DiskFlush::BeforeRename && ::fsync(fd) != 0) {
    st = make_error(errno_text(errno));
  }
  if (::close(fd) != 0 && st.ok()) st = make_error(errno_text(errno));
  if (st.ok() && flush == DiskFlush::ByCaller && swap_into_place(tmp, path)) return st;
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = make_error(errno_text(errno));
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

void observe_placing_steps_for_tests(std::function<void(const std::filesystem::path&)> observer) {
  placing_step_observer() = std::move(observer);
}

std::filesystem::path flushed_copy_path(const std::filesystem::path& path) {
  return path.parent_path() / hidden_name(path, ".flushed");
}

void drop_flushed_copy(const std::filesystem::path& path) {
  ::unlink(flushed_copy_path(path).c_str());
}

Status sync_file_and_folder(const std::filesystem::path& path) {
  auto sync = [](const std::filesystem::path& p) -> Status {
    const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return make_error(errno_text(errno));
    if (::fsync(fd.get()) != 0) return make_error(errno_text(errno));
    return {};
  };
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (Status st = sync(path); !st) return st;
  return sync(folder);
}

std::size_t remove_stale_temp_files(const std::filesystem::path& path,
                                    std::chrono::system_clock::time_point now,
                                    std::chrono::system_clock::duration min_age) {
  namespace fs = std::filesystem;
  const std::string prefix = temp_prefix(path);
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temp_name_of(it->path().filename().string(), prefix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (modified_time(st) <= now - min_age && ::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace vobrent
