#include "discovery/mdns_liveness.h"

#include <algorithm>

namespace vobrent::discovery {

namespace {

// The preferred address first, then the others in their order.
std::vector<std::string> probe_addresses(const PeerReport& r) {
  std::vector<std::string> out{r.ip};
  for (const auto& a : r.all_ips) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace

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
  std::erase_if(peers_, [&](const auto& item) { return item.second.instance == instance; });
}

bool MdnsLiveness::wants_probe(Peer& p, const DeviceEntry* entry,
                               std::chrono::steady_clock::time_point now) const {
  if (entry != nullptr && entry->heard_heartbeat) p.sends_heartbeats = true;
  if (p.asking || p.sends_heartbeats || p.report.http_port == 0) return false;
  if (p.last_asked && now - *p.last_asked < PROBE_INTERVAL) return false;
  return entry == nullptr || now - entry->last_seen >= PROBE_INTERVAL;
}

std::vector<ProbeTarget> MdnsLiveness::due(DiscoveryState& state,
                                           std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::lock_guard table(state.devices_mutex);
  size_t asking = 0;
  std::vector<std::pair<const std::string*, Peer*>> wanted;
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& p = it->second;
    const auto entry = state.devices.find(it->first);
    const DeviceEntry* e = entry != state.devices.end() ? &entry->second : nullptr;
    if (e == nullptr && !p.asking && now - p.last_sign > PROBE_GIVE_UP) {
      it = peers_.erase(it);
      continue;
    }
    asking += p.asking;
    if (wants_probe(p, e, now)) wanted.emplace_back(&it->first, &p);
    ++it;
  }
  // Those asked longest ago first, so that a crowd of silent peers cannot starve the others.
  std::sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) {
    return a.second->last_asked < b.second->last_asked;
  });
  std::vector<ProbeTarget> out;
  for (auto& [id, p] : wanted) {
    if (asking + out.size() >= PROBES_IN_FLIGHT_MAX) break;
    const std::vector<std::string> addresses = probe_addresses(p->report);
    p->asking = true;
    p->last_asked = now;
    out.push_back({*id, addresses[p->next_address % addresses.size()], p->report.http_port});
  }
  return out;
}

std::optional<PeerReport> MdnsLiveness::answered(const std::string& id, bool good,
                                                 std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  Peer& p = it->second;
  p.asking = false;
  if (!good) {
    ++p.next_address;
    return std::nullopt;
  }
  p.last_sign = now;
  return p.report;
}

size_t MdnsLiveness::size() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

}  // namespace vobrent::discovery
