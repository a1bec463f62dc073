// Whole-buffer writes to a descriptor, whole-file reading and crash-safe whole-file writing.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vobrent {

// Writes all `n` bytes at `p`, again after an interruption; 0, or the errno of the first failure.
int write_all(int fd, const char* p, std::size_t n);

// Reads the whole file; the error is the system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that readers and crashes see either the old or the new file:
// writes a temporary file in the same folder, flushes it to disk, then renames it over `path`.
// The folder is not created. The error is the system's text.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The modification time of a stat record.
std::chrono::system_clock::time_point modified_time(const struct stat& st);

// The temporary file of write_file_atomically(path): "." + its name + ".tmp-" + 12 random
// lower-case hexadecimal digits, in the same folder.
std::string temp_file_name(const std::filesystem::path& path);

// A temporary file that old was left by a process killed between writing and renaming it; a
// younger one may be another instance's write in progress.
inline constexpr std::chrono::minutes STALE_TEMP_AGE{10};

// Removes the temporary files of write_file_atomically(path) last modified before `now - min_age`.
// Returns how many went.
std::size_t remove_stale_temp_files(const std::filesystem::path& path,
                                    std::chrono::system_clock::time_point now,
                                    std::chrono::system_clock::duration min_age);

}  // namespace vobrent
