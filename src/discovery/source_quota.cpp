#include "discovery/source_quota.h"

#include <algorithm>

namespace vobrent::discovery {

namespace {

size_t held_by(const DeviceMap& devices, std::string_view source) {
  return static_cast<size_t>(std::count_if(devices.begin(), devices.end(), [&](const auto& item) {
    return item.second.seen_from == source;
  }));
}

// The least recently seen entry of the address that holds the most entries (among equal holders,
// the oldest entry of all), when that address holds at least two more than the newcomer's, or
// the newcomer's holds none. Taking a place from an address that holds only one more would just
// hand the surplus on: a flood from many addresses would then churn the table without end.
std::optional<std::string> displaced_entry(const DeviceMap& devices, size_t held) {
  std::unordered_map<std::string_view, size_t> holdings;
  for (const auto& [id, e] : devices)
    ++holdings[e.seen_from];
  size_t most = 0;
  for (const auto& [source, count] : holdings)
    most = std::max(most, count);
  if (most < (held == 0 ? 1 : held + 2)) return std::nullopt;
  const DeviceMap::value_type* oldest = nullptr;
  for (const auto& item : devices) {
    if (holdings[item.second.seen_from] != most) continue;
    if (oldest == nullptr || item.second.last_seen < oldest->second.last_seen) oldest = &item;
  }
  return oldest->first;
}

}  // namespace

Admission admit_sighting(const DeviceMap& devices, const std::string& id, std::string_view source,
                         size_t table_max) {
  const auto it = devices.find(id);
  if (it != devices.end() && it->second.seen_from == source) return {};
  const size_t held = held_by(devices, source);
  if (held >= DEVICES_PER_SOURCE_MAX) return {Admission::Verdict::SourceFull, std::nullopt};
  if (it != devices.end() || devices.size() < table_max) return {};
  if (auto evict = displaced_entry(devices, held)) return {Admission::Verdict::Store, evict};
  return {Admission::Verdict::TableFull, std::nullopt};
}

}  // namespace vobrent::discovery
