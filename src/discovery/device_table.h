// The device table's operations: reports from the two channels, sorted snapshots for the page
// and the sender, the `devices-changed` event and the janitor that forgets silent peers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol.h"
#include "discovery/state.h"
#include "shell/event_sink.h"

namespace vobrent::discovery {

inline constexpr std::chrono::seconds DEVICE_EXPIRY{15};
inline constexpr std::chrono::seconds JANITOR_TICK{2};
// Bounds that keep a host on the LAN from growing the table without end: peers listed at once
// (new ids wait until others expire), and addresses kept per peer (the most recently seen).
inline constexpr size_t DEVICE_TABLE_MAX = 512;
inline constexpr size_t DEVICE_ADDRESSES_MAX = 16;
inline constexpr std::chrono::seconds TABLE_FULL_WARNING_INTERVAL{60};

// One peer as the page and the sender see it. Field order is the order of its JSON keys.
struct Device {
  std::string id;                    // "id"
  std::string name;                  // "name"
  std::string ip;                    // "ip"
  std::vector<std::string> all_ips;  // "allIps"
  std::uint16_t http_port = 0;       // "httpPort"
  std::string version;               // "version"
  std::string source;                // "source"
  std::uint64_t last_seen_ms = 0;    // "lastSeenMs", Unix milliseconds of the last report
  bool operator==(const Device&) const = default;
};

shell::Json to_json(const Device& d);

// Where a sighting comes from, and what proves it (state.h).
struct Sighting {
  // The address that it came from: a heartbeat's datagram source, the address that answered a
  // probe. Empty for an mDNS record, which comes from the address that it resolves to: the
  // entry's own while that stands proven and the record names it, else the record's preferred
  // address (the report's `ip`).
  std::string_view from;
  Proof proof = Proof::Claim;
  // A heartbeat that a probe can check: unless its id has answered /ping at `from`, the report
  // joins the proofs wanted there (state.h).
  bool wants_proof = false;
  // A heartbeat from this very host (another user's program, peer_address.h): stored only while
  // its id stands proven at `from` by an answer; until then it only asks for that proof.
  bool only_where_proven = false;
};

// At most this many addresses wait for a proof at once; more wait for the next round.
inline constexpr size_t PROOFS_WANTED_MAX = 1024;

// Stores a report. True when the peer is new or its name, address, port, version or source
// changed; addresses are merged into all_ips, but a new address alone does not count. Callers
// emit `devices-changed` on true, after this has returned (the table lock is released).
// A sighting that carries a proof names the address that it came from: its report's `ip` and
// address list become `from`. What one address may hold, and where a proven peer stands, is
// bounded (source_quota.h): a sighting refused there is not stored (false), with one WARN per
// TABLE_FULL_WARNING_INTERVAL for a full address and for a full table. A peer that a stronger
// proof takes from where another held it starts its address list over.
bool upsert_device(DiscoveryState& state, PeerReport report, Sighting sighting = {});

// Whether the peer `id` stands at `address` on an answer to /ping there (state.h). Call with the
// table lock held.
bool proven_at(const DiscoveryState& state, const std::string& id, const std::string& address);

Device device_from_entry(const DiscoveryState& state, const std::string& id,
                         const DeviceEntry& entry);

// Every peer, sorted by lower-cased name (full Unicode mapping) compared byte by byte; peers whose
// names are equal but for case keep the table's order (stable).
std::vector<Device> snapshot_devices(DiscoveryState& state);

// The device list as a JSON array, keys in field order.
shell::Json device_list_json(const std::vector<Device>& devices);

// Sends a fresh snapshot to the page; a failed delivery is ignored. The first call after a quiet
// spell sends at once; calls within DEVICES_CHANGED_INTERVAL of the last event become one event,
// sent on the sink's runtime when the interval has passed, with the snapshot taken then.
void emit_devices_changed(shell::EventSink& sink, DiscoveryState& state);

// One janitor pass: removes every peer last heard strictly more than DEVICE_EXPIRY ago and
// returns how many went.
size_t remove_expired_devices(DiscoveryState& state);
// A pass followed by `devices-changed` when it removed something; true in that case.
bool run_janitor_pass(shell::EventSink& sink, DiscoveryState& state);

// Body of the thread `discovery-janitor`: every JANITOR_TICK one pass, and an event when it
// removed something. Never returns.
[[noreturn]] void run_device_janitor(shell::EventSink& sink, std::shared_ptr<DiscoveryState> state);

}  // namespace vobrent::discovery
