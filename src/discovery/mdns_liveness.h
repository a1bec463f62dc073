// Signs of life for peers that only mDNS reaches. The mDNS browser reports a service again only
// when its records change, and cached records outlive their owner by minutes, so neither tells
// whether such a peer is still there. For a peer heard over mDNS that has an HTTP port and has
// never sent a heartbeat here, this device asks its /ping every PROBE_INTERVAL; a good answer
// stores the peer's last mDNS report again, as a heartbeat would. Peers whose heartbeats arrive
// are never asked, so a network where heartbeats work sees no extra traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/device_table.h"
#include "discovery/state.h"

namespace vobrent::discovery {

// A peer is asked when it was last heard this long ago, and at most this often.
inline constexpr std::chrono::seconds PROBE_INTERVAL{4};
// Three tries fit into the 15 s expiry.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{2000};
// How often the mDNS thread looks for peers to ask.
inline constexpr std::chrono::seconds PROBE_TICK{1};
// A peer that has not answered for this long is no longer asked until mDNS reports it again.
// Longer than the 120 s lifetime of its host records: once they have expired, a peer that comes
// back announces records that are new to the cache, and the browser reports it anew.
inline constexpr std::chrono::seconds PROBE_GIVE_UP{180};
// Probes running at once (a hostile host can announce many services).
inline constexpr size_t PROBES_IN_FLIGHT_MAX = 32;

struct ProbeTarget {
  std::string id;
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const ProbeTarget&) const = default;
};

// Shared by the mDNS thread and the probes' completions; every member takes its own lock, which
// is taken before the table lock, never after it.
class MdnsLiveness {
 public:
  // A resolved service of the instance name `instance` gave this report.
  void on_report(const PeerReport& report, const std::string& instance,
                 std::chrono::steady_clock::time_point now);
  // The browser has withdrawn every service of this instance name.
  void on_removed(std::string_view instance);
  // The peers to ask now, each marked as being asked; forgets peers given up on.
  std::vector<ProbeTarget> due(DiscoveryState& state, std::chrono::steady_clock::time_point now);
  // The outcome of asking `id`. For a good answer, the report to store as a fresh sighting.
  std::optional<PeerReport> answered(const std::string& id, bool good,
                                     std::chrono::steady_clock::time_point now);
  size_t size() const;

 private:
  struct Peer {
    PeerReport report;  // the last mDNS report, stored again on a good answer
    std::string instance;
    std::chrono::steady_clock::time_point last_sign;  // last report or good answer
    std::optional<std::chrono::steady_clock::time_point> last_asked;
    size_t next_address = 0;  // moves on after a failed probe
    bool asking = false;
    bool sends_heartbeats = false;
  };
  bool wants_probe(Peer& peer, const DeviceEntry* entry,
                   std::chrono::steady_clock::time_point now) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Peer> peers_;
};

}  // namespace vobrent::discovery
