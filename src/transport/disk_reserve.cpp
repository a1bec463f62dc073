#include "transport/disk_reserve.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

namespace vobrent::transport {

namespace {

bool in_state(const std::shared_ptr<Decision>& d, Decision::State s) {
  return d->state() == s;
}

std::uint64_t whole_blocks(std::uint64_t n, std::uint64_t block) {
  return block > 1 ? (n + block - 1) / block * block : n;
}

}  // namespace

std::optional<DiskSpace> disk_space_of(const std::filesystem::path& dir) {
  struct statvfs vfs {};
  struct stat st {};
  if (::statvfs(dir.c_str(), &vfs) != 0 || ::stat(dir.c_str(), &st) != 0) return std::nullopt;
  const auto unit = static_cast<std::uint64_t>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
  return DiskSpace{static_cast<std::uint64_t>(vfs.f_blocks) * unit,
                   static_cast<std::uint64_t>(vfs.f_bavail) * unit, st.st_dev, unit, unit};
}

std::uint64_t disk_reserve(std::uint64_t size) {
  return std::min(size / DISK_RESERVE_SHARE, DISK_RESERVE_MAX);
}

DiskReserve::Holder::~Holder() {
  reserve_.forget(entry_);
}

std::shared_ptr<DiskReserve::Holder> DiskReserve::join(std::shared_ptr<Decision> decision) {
  std::lock_guard lock(mu_);
  holders_.push_back(Entry{std::move(decision)});
  return std::shared_ptr<Holder>(new Holder(*this, std::prev(holders_.end())));
}

void DiskReserve::forget(std::list<Entry>::iterator e) {
  std::lock_guard lock(mu_);
  holders_.erase(e);
}

// The upload on `device` that holds the most bytes among those that still wait for the user
// (only they can be told to make way), when it holds more than `mine`. Call with the lock held.
DiskReserve::Entry* DiskReserve::holds_more_than(const Entry& mine, dev_t device) {
  Entry* most = nullptr;
  for (Entry& e : holders_)
    if (e.device == device && e.bytes > 0 && in_state(e.decision, Decision::State::Waiting) &&
        (!most || e.bytes > most->bytes))
      most = &e;
  return most && most != &mine && most->bytes > mine.bytes ? most : nullptr;
}

DiskReserve::Claim DiskReserve::claim(Holder& h, const std::filesystem::path& dir,
                                      std::uint64_t n) {
  // Asked under the lock: a write that a claim of another thread let through meanwhile shows in
  // the answer or in the claims in flight, never in neither.
  std::lock_guard lock(mu_);
  const auto space = space_(dir);
  if (!space) return Claim{Verdict::Granted, 0, 0};
  Entry& mine = *h.entry_;
  mine.device = space->device;
  std::uint64_t& flying = in_flight_[space->device];
  const std::uint64_t keep = disk_reserve(space->size);
  const std::uint64_t taken = keep + flying;
  const std::uint64_t room = space->available > taken ? space->available - taken : 0;
  const std::uint64_t side_file = mine.claimed ? 0 : space->side_file;
  const std::uint64_t need = whole_blocks(n, space->block) + side_file;
  if (room >= need) {
    flying += need;
    mine.claimed = true;
    return Claim{Verdict::Granted, space->device, need, space->block, side_file};
  }
  if (flying == 0) in_flight_.erase(space->device);
  // What uploads told to make way will free: enough, and this one only waits for it.
  std::uint64_t freeing = 0;
  for (const Entry& e : holders_)
    if (e.device == space->device && in_state(e.decision, Decision::State::NoRoom))
      freeing += e.bytes;
  if (room + freeing >= need) return Claim{Verdict::Wait};
  Entry* most = holds_more_than(mine, space->device);
  if (!most) return Claim{Verdict::Full};
  most->decision->make_way();
  return Claim{Verdict::Wait};
}

void DiskReserve::give_back(const Claim& c, std::uint64_t bytes) {
  auto it = in_flight_.find(c.device);
  if (it == in_flight_.end()) return;
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) in_flight_.erase(it);
}

void DiskReserve::shrink(Claim& c, std::uint64_t n) {
  const std::uint64_t need = whole_blocks(n, c.block) + c.side_file;
  if (c.bytes <= need) return;
  std::lock_guard lock(mu_);
  give_back(c, c.bytes - need);
  c.bytes = need;
}

void DiskReserve::written(Holder& h, Claim& c) {
  if (c.bytes == 0) return;
  std::lock_guard lock(mu_);
  h.entry_->bytes += c.bytes;
  give_back(c, c.bytes);
  c.bytes = 0;
}

void DiskReserve::release(Claim& c) {
  if (c.bytes == 0) return;
  std::lock_guard lock(mu_);
  give_back(c, c.bytes);
  c.bytes = 0;
}

}  // namespace vobrent::transport
