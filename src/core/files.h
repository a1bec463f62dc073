// Whole-buffer writes to a descriptor, whole-file reading and crash-safe whole-file writing, with
// its later flush to disk and the removal of the temporary files a killed writer left.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vobrent {

// Writes all `n` bytes at `p`, again after an interruption; 0, or the errno of the first failure.
int write_all(int fd, const char* p, std::size_t n);

// Reads the whole file; the error is the system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// When write_file_atomically flushes the new file to disk.
enum class DiskFlush {
  // Before the rename: even a power loss leaves either the old or the new file.
  BeforeRename,
  // Not at all: the caller runs sync_file_and_folder soon after, off its hurry, then
  // drop_flushed_copy. A power loss before that may leave the file empty, but the last version
  // that was on disk stays beside it as its flushed copy. Where the file system lets no copy be
  // kept, the new file is flushed before the rename after all.
  ByCaller,
};

// Replaces `path` with `bytes` so that readers and a killed process see either the old or the
// new file: writes a temporary file in the same folder, (flushes it to disk,) then renames it over
// `path`. The folder is not created. The error is the system's text.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             DiskFlush flush = DiskFlush::BeforeRename);

// Flushes the file at `path` and the folder entry that names it to disk, so that the last
// rename over it survives a power loss. The error is the system's text.
Status sync_file_and_folder(const std::filesystem::path& path);

// ".{name}.flushed" beside `path`: the version of the file that was last known to be on disk,
// kept while newer versions written with DiskFlush::ByCaller may not be.
std::filesystem::path flushed_copy_path(const std::filesystem::path& path);
// Once sync_file_and_folder(path) has covered every write: the copy is needed no more.
void drop_flushed_copy(const std::filesystem::path& path);

// The steps by which a DiskFlush::ByCaller write puts its new version in place, each named by
// what has just been done.
enum class PlacingStep {
  Start,          // nothing yet: the new version is in its temporary file
  CopyLinked,     // the old file is linked under the flushed copy's name
  CopyWritten,    // the old file's bytes are written and flushed under the flushed copy's name
  FolderFlushed,  // the folder's names are on disk
  NewFlushed,     // the new version's bytes are on disk
  Exchanged,      // the new version and the old file have swapped names
  OldRemoved,     // the old file's swapped name is gone
  Renamed,        // the new version is renamed over the old file
};

// Tests only: `observer` is called with the file's path and each step of a DiskFlush::ByCaller
// write, once it is done. The folder then holds what a power loss at that moment can leave (on
// a file system whose journal replays name changes in order; elsewhere only what has been
// flushed). An empty function ends the observation.
void observe_placing_steps_for_tests(
    std::function<void(const std::filesystem::path&, PlacingStep)> observer);

// Tests only: the calls of a DiskFlush::ByCaller write that fail with the given errno (0: the
// system's call), as on a file system that lacks them.
struct PlacingFailures {
  int link = 0;          // link(): hard links
  int exchange = 0;      // renameat2(RENAME_EXCHANGE)
  int copy = 0;          // writing the old file's bytes as the flushed copy
  int flush_folder = 0;  // fsync() of the folder
};
void fail_placing_calls_for_tests(PlacingFailures failures);

// The modification time of a stat record.
std::chrono::system_clock::time_point modified_time(const struct stat& st);

// The temporary file of write_file_atomically(path): "." + its name + ".tmp-" + 12 random
// lower-case hexadecimal digits, in the same folder.
std::string temp_file_name(const std::filesystem::path& path);

// A temporary file that old was left by a process killed between writing and renaming it; a
// younger one may be another instance's write in progress.
inline constexpr std::chrono::minutes STALE_TEMP_AGE{10};

// Removes the temporary files of write_file_atomically(path), and of the flushed copy that it
// writes where hard links are missing, last modified before `now - min_age`. Returns how many
// went.
std::size_t remove_stale_temp_files(const std::filesystem::path& path,
                                    std::chrono::system_clock::time_point now,
                                    std::chrono::system_clock::duration min_age);

}  // namespace vobrent
