// Whole-file reading and crash-safe whole-file writing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vobrent {

// Reads the whole file; the error is the system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that readers and crashes see either the old or the new file:
// writes a temporary file in the same folder, flushes it to disk, then renames it over `path`.
// The folder is not created. The error is the system's text.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vobrent
