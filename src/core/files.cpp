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

struct PlacingTestHooks {
  std::function<void(const std::filesystem::path&, PlacingStep)> observer;
  PlacingFailures failures;
};

PlacingTestHooks& placing_hooks() {
  static PlacingTestHooks hooks;
  return hooks;
}

void placing_step(const std::filesystem::path& path, PlacingStep step) {
  if (auto& observer = placing_hooks().observer) observer(path, step);
}

// `call()`, or the failure with `err` that a test puts in its place.
template <typename Call>
int call_or_fail(int err, Call call) {
  if (err == 0) return call();
  errno = err;
  return -1;
}

int link_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return call_or_fail(placing_hooks().failures.link,
                      [&] { return ::link(from.c_str(), to.c_str()); });
}

int exchange_names(const std::filesystem::path& a, const std::filesystem::path& b) {
  return call_or_fail(placing_hooks().failures.exchange, [&] {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
}

// fsync() of the file or folder at `path`.
Status flush_path(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return make_error(errno_text(errno));
  if (::fsync(fd.get()) != 0) return make_error(errno_text(errno));
  return {};
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : ".";
}

// Puts the names in the folder of `path` on disk; false where this file system cannot.
bool flush_folder(const std::filesystem::path& path) {
  const int fail = placing_hooks().failures.flush_folder;
  if (call_or_fail(fail, [&] { return flush_path(folder_of(path)).ok() ? 0 : -1; }) != 0)
    return false;
  placing_step(path, PlacingStep::FolderFlushed);
  return true;
}

// Where hard links are missing: the old file's bytes, flushed, under the copy's name, which is
// flushed too. False when that cannot be done; no copy is left then.
bool write_flushed_copy(const std::filesystem::path& path, const std::filesystem::path& copy) {
  Status st;
  if (const int fail = placing_hooks().failures.copy) {
    st = make_error(errno_text(fail));
  } else if (auto old = read_whole_file(path)) {
    st = write_file_atomically(copy, *old, DiskFlush::BeforeRename);
  } else {
    st = make_error(old.error());
  }
  if (!st) return false;
  placing_step(path, PlacingStep::CopyWritten);
  if (flush_folder(path)) return true;
  ::unlink(copy.c_str());  // a copy that may not be on disk must not pass for one that is
  return false;
}

// Puts `tmp`, written but not flushed, in place of `path`, so that at every step a power loss
// leaves a version that is on disk.
//
// The old file, when it was on disk already (no flushed copy is kept yet), becomes the flushed
// copy: linked under that name, and the two names then swapped. A plain rename over the old file
// would make ext4 write the new data out first (its guard for writers that never flush),
// milliseconds that a caller who flushes later need not wait for. The link comes before the swap,
// as the journal replays the steps in order, so that no moment has the new file in place without
// the copy beside it.
//
// Portable copies meet other file systems (FUSE, NTFS, some NFS): without hard links the copy is
// written out and flushed instead; without the swap a plain rename follows, and since nothing
// there says that a name reaches the disk before a later one, the folder is flushed first. Where
// no copy can be kept, the new file is flushed before it takes the old one's place.
Status place_unflushed(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  const std::filesystem::path copy = flushed_copy_path(path);
  placing_step(path, PlacingStep::Start);
  bool linked = false;
  bool kept = false;    // a flushed copy of the version on disk is beside the file
  bool had_old = true;  // there is a version on disk to keep
  if (link_file(path, copy) == 0) {
    linked = kept = true;
    placing_step(path, PlacingStep::CopyLinked);
  } else if (errno == EEXIST) {
    kept = true;  // the copy kept already is older and on disk; keep that one
  } else if (errno == ENOENT) {
    had_old = false;  // the first version: nothing on disk before it
  } else {
    // No hard links here, so no EEXIST either: a copy that is there already is older and kept.
    struct stat st {};
    kept = ::lstat(copy.c_str(), &st) == 0 || write_flushed_copy(path, copy);
  }
  if (had_old && exchange_names(tmp, path) == 0) {
    placing_step(path, PlacingStep::Exchanged);
    ::unlink(tmp.c_str());  // the old file, now kept as the copy or older than it
    placing_step(path, PlacingStep::OldRemoved);
    return {};
  }
  if (linked && !flush_folder(path)) {
    ::unlink(copy.c_str());
    kept = false;
  }
  if (had_old && !kept) {
    if (Status st = flush_path(tmp); !st) return st;
    placing_step(path, PlacingStep::NewFlushed);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return make_error(errno_text(errno));
  placing_step(path, PlacingStep::Renamed);
  return {};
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
  if (st.ok()) {
    if (flush == DiskFlush::ByCaller) {
      st = place_unflushed(tmp, path);
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
      st = make_error(errno_text(errno));
    }
  }
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

void observe_placing_steps_for_tests(
    std::function<void(const std::filesystem::path&, PlacingStep)> observer) {
  placing_hooks().observer = std::move(observer);
}

void fail_placing_calls_for_tests(PlacingFailures failures) {
  placing_hooks().failures = failures;
}

std::filesystem::path flushed_copy_path(const std::filesystem::path& path) {
  return path.parent_path() / hidden_name(path, ".flushed");
}

void drop_flushed_copy(const std::filesystem::path& path) {
  ::unlink(flushed_copy_path(path).c_str());
}

Status sync_file_and_folder(const std::filesystem::path& path) {
  if (Status st = flush_path(path); !st) return st;
  return flush_path(folder_of(path));
}

std::size_t remove_stale_temp_files(const std::filesystem::path& path,
                                    std::chrono::system_clock::time_point now,
                                    std::chrono::system_clock::duration min_age) {
  namespace fs = std::filesystem;
  const std::string prefix = temp_prefix(path);
  const std::string copy_prefix = temp_prefix(flushed_copy_path(path));
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temp_name_of(name, prefix) && !is_temp_name_of(name, copy_prefix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (modified_time(st) <= now - min_age && ::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace vobrent
