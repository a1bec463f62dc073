#include "discovery/source_quota.h"

#include <algorithm>
#include <tuple>

namespace vobrent::discovery {

namespace {

using Clock = std::chrono::steady_clock;

size_t held_by(const DeviceMap& devices, std::string_view source) {
  return static_cast<size_t>(std::count_if(devices.begin(), devices.end(), [&](const auto& item) {
    return item.second.seen_from == source;
  }));
}

// Of two entries, the one to give way first: the one standing on less proof, then the one seen
// longer ago.
bool gives_way_before(const DeviceEntry& a, const DeviceEntry& b, Clock::time_point now) {
  return std::make_tuple(a.standing(now), a.last_seen) <
         std::make_tuple(b.standing(now), b.last_seen);
}

// The entry at `source` that gives way first among those standing on less than `proof`.
std::optional<std::string> weaker_at(const DeviceMap& devices, std::string_view source, Proof proof,
                                     Clock::time_point now) {
  const DeviceMap::value_type* weakest = nullptr;
  for (const auto& item : devices) {
    const DeviceEntry& e = item.second;
    if (e.seen_from != source || e.standing(now) >= proof) continue;
    if (weakest == nullptr || gives_way_before(e, weakest->second, now)) weakest = &item;
  }
  if (weakest == nullptr) return std::nullopt;
  return weakest->first;
}

// Among the entries that stand on no more than `proof`: the one that gives way first at the
// address that holds the most of them (among equal holders, the first of all), when that address
// holds at least two more than the newcomer's, or the newcomer's holds none. Taking a place from
// an address that holds only one more would just hand the surplus on: a flood from many
// addresses would then churn the table without end.
std::optional<std::string> displaced_entry(const DeviceMap& devices, size_t held, Proof proof,
                                           Clock::time_point now) {
  std::unordered_map<std::string_view, size_t> holdings;
  for (const auto& [id, e] : devices) {
    if (e.standing(now) <= proof) ++holdings[e.seen_from];
  }
  size_t most = 0;
  for (const auto& [source, count] : holdings)
    most = std::max(most, count);
  if (most == 0 || most < (held == 0 ? 1 : held + 2)) return std::nullopt;
  const DeviceMap::value_type* first = nullptr;
  for (const auto& item : devices) {
    const DeviceEntry& e = item.second;
    if (e.standing(now) > proof || holdings[e.seen_from] != most) continue;
    if (first == nullptr || gives_way_before(e, first->second, now)) first = &item;
  }
  return first->first;
}

// Whether the sighting leaves the entry where it stands: the same address counted and named, and
// for a claim the same HTTP port, or one where none was known yet (a claim that names another port
// for a proven address would send this device's files elsewhere as surely as another address).
bool at_home(const DeviceEntry& e, const SightingAt& at) {
  return e.seen_from == at.source && e.ip == at.ip &&
         (at.proof != Proof::Claim || e.http_port == at.http_port || e.http_port == 0);
}

}  // namespace

Admission admit_sighting(const DeviceMap& devices, const std::string& id, const SightingAt& at,
                         Clock::time_point now, size_t table_max) {
  const auto it = devices.find(id);
  if (it != devices.end()) {
    const Proof standing = it->second.standing(now);
    const bool speaks_for_itself = at.from_source && at.source == it->second.seen_from;
    if (!at_home(it->second, at) && !speaks_for_itself && standing != Proof::Claim &&
        at.proof <= standing) {
      return {Admission::Verdict::Held, std::nullopt};
    }
    if (it->second.seen_from == at.source) return {};
  }
  const size_t held = held_by(devices, at.source);
  if (held >= DEVICES_PER_SOURCE_MAX) {
    if (auto weaker = weaker_at(devices, at.source, at.proof, now)) {
      return {Admission::Verdict::Store, weaker};
    }
    return {Admission::Verdict::SourceFull, std::nullopt};
  }
  if (it != devices.end() || devices.size() < table_max) return {};
  if (auto evict = displaced_entry(devices, held, at.proof, now)) {
    return {Admission::Verdict::Store, evict};
  }
  return {Admission::Verdict::TableFull, std::nullopt};
}

}  // namespace vobrent::discovery
