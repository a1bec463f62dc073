// Partial files that no transfer will finish: a stalled upload keeps its partial file for a resume
// that may never come, and a receiver that stopped during a transfer leaves one. A day after their
// last write they go.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "transport/incoming_state.h"

namespace vobrent::transport {

inline constexpr std::chrono::hours PARTIAL_FILE_MAX_AGE{24};
inline constexpr std::chrono::hours PARTIAL_SWEEP_INTERVAL{1};

// Removes every entry of `dir` named ".vobrent-incoming-*" that is not a folder, is not the partial
// file of an upload in `state` and was last modified before `now - max_age`, with its owner's
// record; and every owner's record whose partial file has gone. Returns how many partial files
// went.
std::size_t sweep_partial_files(const std::filesystem::path& dir, IncomingState& state,
                                std::chrono::system_clock::time_point now,
                                std::chrono::system_clock::duration max_age = PARTIAL_FILE_MAX_AGE);

}  // namespace vobrent::transport
