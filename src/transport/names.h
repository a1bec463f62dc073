// Names on the receiving disk: the sanitised file name, the save folder, the partial file that a
// transfer writes (and a later one resumes), and a free final name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vobrent::transport {

namespace fs = std::filesystem;

inline constexpr std::string_view DEFAULT_FILE_NAME = "vobrent.bin";
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 180;
inline constexpr int UNIQUE_NAME_TRIES = 998;
inline constexpr std::string_view PARTIAL_FILE_PREFIX = ".vobrent-incoming-";
// The record of the address that a kept partial file belongs to (see partial_owner.h).
inline constexpr std::string_view OWNER_RECORD_PREFIX = ".vobrent-owner-";

// The sender's name as the receiver uses it everywhere: the last component of the name read as a
// Windows path (either separator; drive and share prefixes dropped), without control characters,
// direction controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and outer white space,
// at most MAX_FILE_NAME_BYTES bytes with its extension kept. Never empty; never holds "/" or "\";
// never starts with PARTIAL_FILE_PREFIX or OWNER_RECORD_PREFIX (DEFAULT_FILE_NAME instead).
std::string sanitize_file_name(std::string_view name);

// The save folder: the settings' saveDir exactly as stored when it is not blank, else the default
// "Inbox" folder. Not created here.
fs::path resolve_save_dir();

// The longest partial file name that an upload may use: file systems take names of 255 bytes,
// and a second writer's name adds "~n" to it. A device id with a name of MAX_FILE_NAME_BYTES stays
// well below it.
inline constexpr std::size_t MAX_PARTIAL_NAME_BYTES = 240;

// ".vobrent-incoming-{mid}-{name}". An ordinary device id is used as given; a mid that holds a
// path separator, ".." or a NUL is replaced by a digest of itself, so that the name stays a
// single component of the save folder and a later request with the same mid finds it again.
std::string partial_file_name(std::string_view mid, std::string_view safe_name);
fs::path partial_file_path(const fs::path& dir, std::string_view mid, std::string_view safe_name);

// A final path in `dir` that is free right now: the name itself, else "stem (n).ext" for n = 1 to
// 998, else "vobrent-{xxh3 of the name}.bin" unchecked. Reserves nothing.
fs::path unique_destination_path(const fs::path& dir, std::string_view safe_name);

// The name split at its last dot for unique_destination_path: ("report", "pdf"), ("notes", ""),
// (".profile", none) — has_ext is false when there is no dot or the only dot leads.
struct StemExt {
  std::string stem;
  std::string ext;
  bool has_ext = false;
};
StemExt split_stem_ext(std::string_view name);

// The last component of a local (POSIX) path when there is one and it is valid UTF-8, else
// DEFAULT_FILE_NAME: the name a sender gives a file.
std::string sent_file_name(std::string_view path);

}  // namespace vobrent::transport
