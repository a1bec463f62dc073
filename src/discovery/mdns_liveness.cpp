/*
 * Tracks peers learned from mDNS reports and decides which to probe over HTTP when the device
 * table holds no recent sighting of them. on_report records or refreshes a peer, on_removed drops
 * it by instance, due picks probe targets and marks them as asking, and answered clears that mark
 * and may return the report as a sign of life. mutex_ guards peers_ and endpoints_asked_. The
 * device table's lock is taken only while mutex_ is held, and always in that order. Each target
 * from due is expected to come back through answered, since until then its peer is never picked
 * again.
 */
#include "discovery/mdns_liveness.h"

#include <algorithm>

namespace vobrent::discovery {

namespace {

// The preferred address first, then the others in their order.
std::vector<std::string> probe_addresses(const PeerReport& r) {
  // For example, ip "a" with all_ips ["b", "a", "c"] gives ["a", "b", "c"].
  std::vector<std::string> out{r.ip};
  for (const auto& a : r.all_ips) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// True when the port matches and the probed address is the report's ip or one of its all_ips.
bool names_endpoint(const PeerReport& r, const ProbeTarget& probe) {
  return r.http_port == probe.port &&
         (r.ip == probe.address ||
          std::find(r.all_ips.begin(), r.all_ips.end(), probe.address) != r.all_ips.end());
}

std::string endpoint_key(const std::string& address, std::uint16_t port) {
  return address + ":" + std::to_string(port);
}

// Missing from the table, or its latest sighting, over either channel, is PROBE_AGE old.
bool needs_sign_of_life(const DeviceEntry* entry, std::chrono::steady_clock::time_point now) {
  return entry == nullptr || now - entry->last_seen >= PROBE_AGE;
}

const DeviceEntry* find_entry(const DiscoveryState& state, const std::string& id) {
  const auto it = state.devices.find(id);
  return it != state.devices.end() ? &it->second : nullptr;
}

}  // namespace

// Once DEVICE_TABLE_MAX peers are tracked, new ids are ignored while known ones still update. Any
// change of the address set resets the rotation, so the preferred address is tried first again.
void MdnsLiveness::on_report(const PeerReport& report, const std::string& instance,
                             std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(report.id);
  if (it == peers_.end()) {
    if (peers_.size() >= DEVICE_TABLE_MAX) return;
    it = peers_.emplace(report.id, Peer{}).first;
  }
  Peer& p = it->second;
  if (p.report.ip != report.ip || p.report.all_ips != report.all_ips) p.next_address = 0;
  p.report = report;
  p.instance = instance;
  p.last_sign = now;
}

void MdnsLiveness::on_removed(std::string_view instance) {
  std::lock_guard lock(mutex_);
  // Every id reported under that instance name is dropped.
  std::erase_if(peers_, [&](const auto& item) { return item.second.instance == instance; });
}

bool MdnsLiveness::wants_probe(const Peer& p, const DeviceEntry* entry,
                               std::chrono::steady_clock::time_point now) const {
  // No probe while one is outstanding, or when the peer advertised no HTTP port.
  if (p.asking || p.report.http_port == 0) return false;
  if (p.last_asked && now - *p.last_asked < PROBE_INTERVAL) return false;
  return needs_sign_of_life(entry, now);
}

// Endpoint entries older than PROBE_INTERVAL expire first. Under the table lock, peers absent from
// the table, not being asked, and silent past PROBE_GIVE_UP are dropped. Outstanding probes are
// counted so that new ones stay within PROBES_IN_FLIGHT_MAX together with them. Only addresses on
// a local subnet are probed.
std::vector<ProbeTarget> MdnsLiveness::due(DiscoveryState& state,
                                           const LocalInterfaces& local_interfaces,
                                           std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(endpoints_asked_,
                [&](const auto& item) { return now - item.second >= PROBE_INTERVAL; });
  std::unique_lock table(state.devices_mutex);
  size_t asking = 0;
  std::vector<std::pair<const std::string*, Peer*>> wanted;
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& p = it->second;
    const DeviceEntry* e = find_entry(state, it->first);
    if (e == nullptr && !p.asking && now - p.last_sign > PROBE_GIVE_UP) {
      it = peers_.erase(it);
      continue;
    }
    asking += p.asking;
    if (wants_probe(p, e, now)) wanted.emplace_back(&it->first, &p);
    ++it;
  }
  table.unlock();  // the interfaces are asked for without holding up the channels
  if (wanted.empty()) return {};
  // Those asked longest ago first, so that a crowd of silent peers cannot starve the others.
  std::sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) {
    return a.second->last_asked < b.second->last_asked;
  });
  const std::vector<InterfaceAddress> local = local_interfaces();
  std::vector<ProbeTarget> out;
  for (auto& [id, p] : wanted) {
    if (asking + out.size() >= PROBES_IN_FLIGHT_MAX) break;
    std::vector<std::string> addresses = probe_addresses(p->report);
    std::erase_if(addresses, [&](const std::string& a) { return !on_local_subnet(a, local); });
    if (addresses.empty()) continue;
    // next_address rotates on each failed answer; with 3 usable addresses and next_address 4,
    // index 1 is tried.
    const std::string& address = addresses[p->next_address % addresses.size()];
    // Asked already this period for another peer: its answer may count for this one too.
    if (!endpoints_asked_.emplace(endpoint_key(address, p->report.http_port), now).second) continue;
    p->asking = true;
    p->last_asked = now;
    out.push_back({*id, address, p->report.http_port});
  }
  return out;
}

// The probed peer's asking mark is cleared in every case, and it moves to its next address unless
// the answer carried its own id. The answer counts for whichever known peer it names, provided
// that peer's report lists the probed endpoint and the table still lacks a recent sighting of it.
// Only then is last_sign refreshed and the report returned.
std::optional<PeerReport> MdnsLiveness::answered(DiscoveryState& state, const ProbeTarget& probe,
                                                 const std::optional<std::string>& answer_id,
                                                 std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (auto asked = peers_.find(probe.id); asked != peers_.end()) {
    asked->second.asking = false;
    if (answer_id != probe.id) ++asked->second.next_address;
  }
  if (!answer_id) return std::nullopt;
  const auto it = peers_.find(*answer_id);
  if (it == peers_.end() || !names_endpoint(it->second.report, probe)) return std::nullopt;
  {
    std::lock_guard table(state.devices_mutex);
    if (!needs_sign_of_life(find_entry(state, *answer_id), now)) return std::nullopt;
  }
  it->second.last_sign = now;
  return it->second.report;
}

size_t MdnsLiveness::size() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

}  // namespace vobrent::discovery
