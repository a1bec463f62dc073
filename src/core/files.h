// Whole-buffer writes to a descriptor, whole-file reading and crash-safe whole-file writing.
#pragma once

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

}  // namespace vobrent
