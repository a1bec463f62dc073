#include "transport/partial_sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "core/files.h"
#include "transport/names.h"
#include "transport/partial_owner.h"

namespace vobrent::transport {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::vector<fs::path> files_in(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  return out;
}

// Records of owners whose partial file has gone (a program that stopped between the two
// deletions), unless an upload is about to write that partial file.
void sweep_orphan_records(const fs::path& dir, IncomingState& state) {
  for (const fs::path& record : files_in(dir, OWNER_RECORD_PREFIX)) {
    const auto partial = partial_of_record(record);
    std::lock_guard lock(state.pending_mutex);
    struct stat st {};
    if (!partial || partial_in_use(state, *partial) || ::lstat(partial->c_str(), &st) == 0)
      continue;
    ::unlink(record.c_str());
  }
}

}  // namespace

std::size_t sweep_partial_files(const fs::path& dir, IncomingState& state,
                                system_clock::time_point now, system_clock::duration max_age) {
  std::size_t removed = 0;
  for (const fs::path& p : files_in(dir, PARTIAL_FILE_PREFIX)) {
    // Tested and removed under the pending lock: an upload that registers this file meanwhile
    // either keeps it or finds it gone and starts afresh.
    std::lock_guard lock(state.pending_mutex);
    struct stat st {};
    if (partial_in_use(state, p) || ::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (modified_time(st) > now - max_age) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
    forget_owner(p);
  }
  sweep_orphan_records(dir, state);
  return removed;
}

}  // namespace vobrent::transport
