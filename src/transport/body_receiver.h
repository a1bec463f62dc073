// Streaming an upload's body into its partial file, with the incoming-progress rule, the stall
// limit and a hash of the bytes as they are written.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transport/file_hash.h"
#include "transport/receiver_context.h"

namespace vobrent::transport {

// The hash of the partial file as it is written: the resumed prefix read back once, then every
// chunk right after its write, while it is still in cache. It stands for a read of the whole
// file afterwards only while the file is as the upload left it (see FileStamp).
struct RunningHash {
  Xxh3Stream xxh;
  bool usable = true;  // false: the prefix could not be read; hash the file itself
};

// What identifies a file as the upload last wrote it. The change time is among it because a
// program can set the modification time back, but not the change time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const;
};
std::optional<FileStamp> stamp_of_fd(int fd);

// The hash of the stored partial file: the running hash while the file at `path` still carries
// `stamp` (one metadata query), else a read of the whole file (its error text on failure).
Result<std::string> stored_file_hash(const std::filesystem::path& path, const RunningHash& running,
                                     const std::optional<FileStamp>& stamp);

struct Received {
  Status opened;                   // failed: the partial file could not be opened; nothing written
  Status written;                  // failed: a write failed
  bool disk_full = false;          // unaccepted bytes found no room above the disk's reserve
  bool stalled = false;            // the body broke the stall rule; connection dropped
  std::optional<FileStamp> stamp;  // the partial file as the last write left it
};

// Writes the body into the partial file `path` from `offset` on (appending to the `offset` bytes
// already there, which are hashed first; from 0 the file is created or emptied), reading the next
// chunk from the network while the previous one is written, and never reading or writing beyond
// `size`. Each chunk goes through a buffer of the context's pool, taken when the body has bytes
// ready and given back once they are written. The file is opened by the job of the first write (an
// empty body opens it on its own), so that it costs no trip of its own to the file pool, and closed
// at the end. Emits "incoming-progress" after each pause of a progress tick (at most once per
// minimum interval, never at 0 bytes). While `decision` is not accepted, the room for each chunk
// is claimed from the context's disk reserve, as `holder`, before the chunk is read; a chunk that
// gets none ends the body (disk_full), the rest not read. `owner`, when given, is recorded as the
// address that the partial file belongs to, by the job that opens it (see partial_owner.h).
boost::asio::awaitable<Received> receive_body(
    const UploadContext& ctx, RequestBody& body, const std::filesystem::path& path,
    std::shared_ptr<RunningHash> hash, std::shared_ptr<DiskReserve::Holder> holder,
    std::shared_ptr<const Decision> decision, std::optional<std::string> owner,
    const OfferKey& offer, std::uint64_t offset, std::uint64_t size);

}  // namespace vobrent::transport
