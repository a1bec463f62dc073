// The free space that offered files may not take before the user accepts them: bodies arrive
// while the prompt waits, and any host on the LAN can offer, so unaccepted bytes stop short of a
// reserve (10 % of the save folder's file system, at most 4 GiB), which keeps the disk usable for
// accepted transfers and for every other program. Writes of unaccepted bytes claim their room
// here first: the claims of writes still in flight count as taken, so the reserve holds however
// many offers write at once. Where room runs out, the offer that holds the most unaccepted bytes
// makes way: a newcomer is not locked out by offers that filled the disk before it. One instance
// per server, used from its file threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "transport/incoming_state.h"

namespace vobrent::transport {

inline constexpr std::uint64_t DISK_RESERVE_MAX = 4ULL << 30;
inline constexpr std::uint64_t DISK_RESERVE_SHARE = 10;  // a tenth of the file system

// What a file system holds: its size, the bytes that an unprivileged writer may still use, and
// the device that tells file systems apart.
struct DiskSpace {
  std::uint64_t size = 0;
  std::uint64_t available = 0;
  dev_t device = 0;
  // Files take whole blocks of this size: a write of n bytes takes at most n rounded up to it.
  std::uint64_t block = 1;
  // What a side file of a few bytes takes (an upload's owner record, written with its first
  // bytes): a block.
  std::uint64_t side_file = 0;
};
// The file system of a folder; none when it cannot be asked.
using DiskSpaceFn = std::function<std::optional<DiskSpace>(const std::filesystem::path& dir)>;
std::optional<DiskSpace> disk_space_of(const std::filesystem::path& dir);

// The reserve of a file system of `size` bytes.
std::uint64_t disk_reserve(std::uint64_t size);

class DiskReserve {
  struct Entry {
    std::shared_ptr<Decision> decision;
    dev_t device = 0;
    std::uint64_t bytes = 0;  // written while the user had not accepted them
    bool claimed = false;     // its first claim, which holds its side file too, was granted
  };

 public:
  explicit DiskReserve(DiskSpaceFn space = disk_space_of) : space_(std::move(space)) {}

  // One upload's place in the reckoning, from its first write until it ends (after its partial
  // file has gone or has been accepted).
  class Holder {
   public:
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

   private:
    friend class DiskReserve;
    Holder(DiskReserve& r, std::list<Entry>::iterator e) : reserve_(r), entry_(e) {}
    DiskReserve& reserve_;
    std::list<Entry>::iterator entry_;
  };
  // `decision` tells whether the upload's bytes are accepted, and is how it is told to make way
  // (Decision::State::NoRoom).
  std::shared_ptr<Holder> join(std::shared_ptr<Decision> decision);

  // Room for up to `n` bytes about to be written into `dir`, of an upload whose user has not
  // accepted them. Granted when the file system keeps its reserve after them and after every
  // claim still in flight (a file system that cannot be asked grants it: the write then tells).
  // Otherwise, when another unaccepted upload holds more bytes than this one, the one that holds
  // the most is told to make way and this one should wait and claim again (Wait); when none holds
  // more, this one is the one to end (Full). A granted claim shrinks to the bytes that came
  // (shrink()), counts as the upload's once they are written (written()), and goes back when they
  // are not (release()); each leaves it empty.
  enum class Verdict { Granted, Wait, Full };
  // A claim counts whole blocks: however the bytes fall on the file's blocks, they take no more.
  struct Claim {
    Verdict verdict = Verdict::Full;
    dev_t device = 0;
    std::uint64_t bytes = 0;
    std::uint64_t block = 1;
    std::uint64_t side_file = 0;  // counted in `bytes`: the first claim of an upload
    bool granted() const { return verdict == Verdict::Granted; }
  };
  Claim claim(Holder& h, const std::filesystem::path& dir, std::uint64_t n);
  void shrink(Claim& c, std::uint64_t n);
  void written(Holder& h, Claim& c);
  void release(Claim& c);

 private:
  void forget(std::list<Entry>::iterator e);
  void give_back(const Claim& c, std::uint64_t bytes);  // call with the lock held
  Entry* holds_more_than(const Entry& mine, dev_t device);

  DiskSpaceFn space_;
  std::mutex mu_;
  std::map<dev_t, std::uint64_t> in_flight_;  // claimed bytes not yet written, by file system
  std::list<Entry> holders_;
};

}  // namespace vobrent::transport
