// Signs of life for peers that only mDNS reaches. The mDNS browser reports a service again only
// when its records change, and cached records outlive their owner by minutes, so neither tells
// whether such a peer is still there. For a peer heard over mDNS that has an HTTP port and whose
// latest sighting, over either channel, is older than PROBE_AGE, this device asks /ping at one of
// its addresses; an answer that carries the peer's id stores the peer's last mDNS report again, as
// a heartbeat would. Heartbeats arrive more often than PROBE_AGE, so a network where they work
// sees no extra traffic, and a peer whose heartbeats stop later is asked from then on.
//
// Whatever the records say, only addresses on a subnet of this host's interfaces are asked, and
// each address and port at most once per PROBE_INTERVAL however many peers name it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/addresses.h"
#include "discovery/device_table.h"
#include "discovery/heartbeat.h"
#include "discovery/state.h"

namespace vobrent::discovery {

// A peer is asked when its latest sighting is this old: one heartbeat interval and a margin, so
// that a peer whose heartbeats arrive is not asked.
inline constexpr std::chrono::seconds PROBE_AGE = HEARTBEAT_INTERVAL + std::chrono::seconds(1);
// The probe period: a peer, and an address and port, are asked at most this often.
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

// One probe: the peer it is for, and where it goes.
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
  // The probes to send now, each peer marked as being asked; forgets peers given up on.
  std::vector<ProbeTarget> due(DiscoveryState& state, const LocalInterfaces& local_interfaces,
                               std::chrono::steady_clock::time_point now);
  // The outcome of a probe: the id in a good answer, none for no good answer. The answer is a
  // sighting of the peer whose id it carries, when that peer names the probe's address and port
  // and is due for a sign of life (the peer asked for, or another one behind the same address):
  // the report to store. For the peer asked for, any other outcome is a failed probe.
  std::optional<PeerReport> answered(DiscoveryState& state, const ProbeTarget& probe,
                                     const std::optional<std::string>& answer_id,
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
  };
  bool wants_probe(const Peer& peer, const DeviceEntry* entry,
                   std::chrono::steady_clock::time_point now) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Peer> peers_;
  // "address:port" of each probe sent within the last PROBE_INTERVAL, with when it was sent.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> endpoints_asked_;
};

}  // namespace vobrent::discovery
