// Whom this device asks /ping (ping_probe.h), and when. Two kinds of question:
//
// - A sign of life for a peer that only mDNS reaches. The mDNS browser reports a service again
//   only when its records change, and cached records outlive their owner by minutes, so neither
//   tells whether such a peer is still there. For each service followed (by instance name) that
//   has an HTTP port and whose peer's latest sighting, over either channel, is older than
//   PROBE_AGE (or which is missing from the table), this device asks /ping at one of the service's
//   addresses; an answer that carries the peer's id stores the service's report again, as a
//   heartbeat would. Heartbeats arrive more often than PROBE_AGE, so a network where they work
//   sees no such probe, and a peer whose heartbeats stop is asked from then on.
// - A proof for a heartbeat. Its datagram proves the address it came from only as far as nobody
//   forges a source address; /ping answered there with the peer's id proves it for good (state.h),
//   so that neither records nor datagrams can take the peer's place. A heartbeat whose id has not
//   answered at its source asks once (DiscoveryState::proofs_wanted).
//
// Whatever the records and datagrams say: only addresses on a subnet of this host's interfaces
// are asked; each address and port at most once per PROBE_INTERVAL however many peers name it,
// and after each failure half as often again, down to once per RETRY_MAX; one that has answered
// before at least once per tenth of the time since its last answer, so that a peer that restarts
// or comes back from a long cut is soon found; and there, once between two answers, a heartbeat
// that asks for a proof is asked about a probe period after the last failure, as it tells that the
// peer is back. At most PROBES_IN_FLIGHT_MAX at once: addresses
// that have answered before go first, then those never asked (the newest first), then the others
// (those asked longest ago first), so that a crowd of records or forged sources that never answer
// can neither starve the peers that do nor keep a newcomer waiting.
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
#include "discovery/heartbeat.h"
#include "discovery/state.h"

namespace vobrent::discovery {

// A peer is asked for a sign of life when its latest sighting is this old: one heartbeat interval
// and a margin, so that a peer whose heartbeats arrive is not asked.
inline constexpr std::chrono::seconds PROBE_AGE = HEARTBEAT_INTERVAL + std::chrono::seconds(1);
// The probe period: a service, and an address and port, are asked at most this often.
inline constexpr std::chrono::seconds PROBE_INTERVAL{4};
// Three tries fit into the 15 s expiry.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{2000};
// How often the mDNS thread looks for probes to send.
inline constexpr std::chrono::seconds PROBE_TICK{1};
// The longest pause between two probes of an address and port that keep failing; for one that has
// answered before, at most this share of the time since its last answer (and no less than
// PROBE_INTERVAL).
inline constexpr std::chrono::seconds RETRY_MAX{64};
inline constexpr int ANSWERED_RETRY_SHARE = 10;
// A service whose peer has never answered and that has not been reported for this long, while
// its peer is missing from the table, is no longer asked until mDNS reports it again. Longer than
// the 120 s lifetime of host records: once they have expired, a peer that comes back announces
// records that are new to the cache, and the browser reports it anew. A service whose peer has
// answered is followed until the browser withdraws it.
inline constexpr std::chrono::seconds PROBE_GIVE_UP{180};
// Probes running at once (a hostile host can announce many services).
inline constexpr size_t PROBES_IN_FLIGHT_MAX = 32;
// Services followed at once: beyond it, a new one takes the place of one whose peer never answered.
inline constexpr size_t SERVICES_FOLLOWED_MAX = DEVICE_TABLE_MAX;
// Addresses and ports whose probes are remembered.
inline constexpr size_t ENDPOINTS_REMEMBERED_MAX = 4096;

// One probe: the peer it is for, where it goes, and the service that asks (empty for a proof).
struct ProbeTarget {
  std::string id;
  std::string address;
  std::uint16_t port = 0;
  std::string instance;
  bool operator==(const ProbeTarget&) const = default;
};

// Shared by the mDNS thread and the probes' completions; every member takes its own lock, which
// is taken before the table lock, never after it.
class ProbeSchedule {
 public:
  // A resolved service of the instance name `instance` gave this report.
  void on_report(const PeerReport& report, const std::string& instance,
                 std::chrono::steady_clock::time_point now);
  // The browser has withdrawn every service of this instance name.
  void on_removed(std::string_view instance);
  // The probes to send now, each address and port marked as being asked. Takes the table's new
  // proofs wanted; forgets services given up on and proofs that are no longer wanted.
  std::vector<ProbeTarget> due(DiscoveryState& state, std::chrono::steady_clock::time_point now);
  // The outcome of a probe: the id in a good answer, none for no good answer. The report to store
  // as a sighting proven by that answer, if any: the heartbeat that wanted this proof, else the
  // latest service of the answering peer that names the address and port asked, when that peer is
  // due for a sign of life. For the service that asked, any other outcome is a failed probe, and
  // its next probe goes to its next address.
  std::optional<PeerReport> answered(DiscoveryState& state, const ProbeTarget& probe,
                                     const std::optional<std::string>& answer_id,
                                     std::chrono::steady_clock::time_point now);
  // Services followed, and heartbeats that wait for a proof.
  size_t services() const;
  size_t proofs_wanted() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Service {
    PeerReport report;  // the last mDNS report, stored again on a good answer
    Clock::time_point reported;
    Clock::time_point last_sign;  // last report or good answer
    std::optional<Clock::time_point> last_asked;
    size_t next_address = 0;  // moves on after a failed probe
    bool answered = false;    // its peer has answered at one of its addresses
  };
  struct ProofWanted {
    PeerReport report;  // the heartbeat, stored again on a good answer
    Clock::time_point first_seen;
    Clock::time_point last_seen;
  };
  struct Endpoint {
    std::optional<Clock::time_point> last_asked;
    std::optional<Clock::time_point> last_answered;  // with a good answer, whatever its id
    unsigned failures = 0;                           // in a row
    bool asking = false;
    // A heartbeat has come from here since the failures: asked once a probe period after the
    // last; `back_used` once that ask has gone out, until the next good answer.
    bool heard_back = false;
    bool back_used = false;
  };
  struct Choice;

  void take_proofs_wanted(std::unordered_map<std::string, std::vector<PeerReport>> wanted,
                          Clock::time_point now);
  void forget_stale(DiscoveryState& state, Clock::time_point now,
                    std::vector<std::string>& services_due);
  // A heartbeat that asks for a proof has come from this address and port.
  void note_heard_back(const std::string& key);
  bool endpoint_due(const std::string& key, Clock::time_point now) const;
  void forget_old_endpoints(Clock::time_point now);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Service> services_;                 // by instance name
  std::unordered_map<std::string, std::vector<ProofWanted>> proofs_;  // by address
  std::unordered_map<std::string, Endpoint> endpoints_;               // by "address:port"
};

}  // namespace vobrent::discovery
