#include "transport/placement.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/files.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "transport/file_hash.h"
#include "transport/names.h"

namespace vobrent::transport {

namespace fs = std::filesystem;

namespace {

// Copies `from` to a new file `to` that must not exist yet; 0 or the errno of the failure (an
// incomplete copy is removed).
int copy_exclusive(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return errno;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out.valid()) return errno;
  const std::unique_ptr<char[]> buf(new char[HASH_CHUNK]);
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.get(), HASH_CHUNK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    err = write_all(out.get(), buf.get(), static_cast<size_t>(n));
    if (err != 0) break;
  }
  if (err == 0) return 0;
  out.reset();
  ::unlink(to.c_str());
  return err;
}

}  // namespace

Result<fs::path> place_received_file(const fs::path& partial, const fs::path& dir,
                                     const std::string& safe_name) {
  fs::path previous;
  for (;;) {
    const fs::path dest = unique_destination_path(dir, safe_name);
    if (dest == previous) return make_error(os_error_text(EEXIST));  // the last resort is taken
    previous = dest;
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0)
      return dest;
    if (errno == EEXIST) continue;
    // No rename without replacing here: a hard link cannot replace either.
    if (::link(partial.c_str(), dest.c_str()) == 0) {
      ::unlink(partial.c_str());
      return dest;
    }
    if (errno == EEXIST) continue;
    const int err = copy_exclusive(partial, dest);
    if (err == EEXIST) continue;
    if (err != 0) return make_error(os_error_text(err));
    ::unlink(partial.c_str());
    return dest;
  }
}

}  // namespace vobrent::transport
