// The received file's move to its final name.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace vobrent::transport {

// Moves the partial file to a free name in `dir` without ever replacing a file: rename without
// replacing, else a hard link, else an exclusive copy; a name taken meanwhile moves on to the
// next free one. The partial file goes only once its data is at the final path; on failure it
// stays, with the error text.
Result<std::filesystem::path> place_received_file(const std::filesystem::path& partial,
                                                  const std::filesystem::path& dir,
                                                  const std::string& safe_name);

}  // namespace vobrent::transport
