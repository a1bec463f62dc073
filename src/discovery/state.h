// The process-wide discovery state: this device's announced name, its local addresses as taken at
// start-up, the table of peers heard on either channel and the two channel health flags.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/once_cell.h"
#include "discovery/addresses.h"
#include "discovery/change_coalescer.h"
#include "discovery/heartbeat_pace.h"

namespace vobrent::discovery {

inline constexpr std::string_view SOURCE_UDP = "udp";
inline constexpr std::string_view SOURCE_MDNS = "mdns";

// devices-changed goes out at most this often; a burst of changes costs the page one more event.
inline constexpr std::chrono::milliseconds DEVICES_CHANGED_INTERVAL{100};

// Ages are measured on the monotonic clock; the wall clock only dates records for the page.
// Tests replace both.
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
};

// One report of a peer by a channel.
struct PeerReport {
  std::string id;
  std::string name;
  std::string ip;
  std::vector<std::string> all_ips;
  std::uint16_t http_port = 0;
  std::string version;
  std::string_view source;  // SOURCE_UDP or SOURCE_MDNS
  bool operator==(const PeerReport&) const = default;
};

// What backs the address that a sighting of a peer comes from, weakest first. Any host can
// announce any record and put any address into a heartbeat; sending a datagram from an address
// takes a raw socket to forge; only the host that holds an address can answer a connection to it.
enum class Proof : std::uint8_t {
  Claim,     // an mDNS record, or a heartbeat that names another address than its source
  Datagram,  // a heartbeat that comes from the very address that it names
  Answer,    // /ping at that address answered with the peer's id
};

// A proof holds while the sightings that carry it go on: two heartbeat intervals and a margin,
// so that one lost heartbeat or one failed probe costs a peer nothing.
inline constexpr std::chrono::seconds PROOF_HOLD{12};

// One peer in the table; the table's key is the peer's id.
struct DeviceEntry {
  std::string name;  // from its last report
  std::string ip;    // preferred address from its last report
  // The addresses reported since the entry was made, in first-seen order: the most recently seen
  // DEVICE_ADDRESSES_MAX of them (device_table.h).
  std::vector<std::string> all_ips;
  std::string version;  // the reporting channel's version text
  std::chrono::steady_clock::time_point last_seen;
  std::string_view source;      // SOURCE_UDP or SOURCE_MDNS of the last report
  std::uint16_t http_port = 0;  // 0: the peer has reported none yet
  // The address that its latest sighting came from: the entry counts for it (source_quota.h).
  std::string seen_from;
  // The strongest proof of seen_from since the entry counts for it, and when a sighting last
  // carried a proof there (Datagram or Answer).
  Proof proof = Proof::Claim;
  std::chrono::steady_clock::time_point proved_at;
  // For each of all_ips, the number of the report that last named it (reports counts them).
  std::vector<std::uint64_t> ip_seen;
  std::uint64_t reports = 0;

  // The proof that the entry's address stands on at `now`: its proof while it holds, else Claim.
  Proof standing(std::chrono::steady_clock::time_point now) const {
    return proof != Proof::Claim && now - proved_at <= PROOF_HOLD ? proof : Proof::Claim;
  }
};

class DiscoveryState {
 public:
  explicit DiscoveryState(std::string device_name, Clocks clocks = {},
                          LocalInterfaces interfaces = host_ipv4_interfaces);
  DiscoveryState(const DiscoveryState&) = delete;
  DiscoveryState& operator=(const DiscoveryState&) = delete;

  // The announced name: a copy taken under its own lock.
  std::string device_name() const;
  void set_device_name(std::string name);

  // Local IPv4 addresses (dotted) as start-up found them. Only the first call stores; later
  // calls return false. Reads before it see an empty list.
  bool set_local_ips(std::vector<std::string> ips);
  const std::vector<std::string>& local_ips() const;

  // Health flags; they only ever go from false to true.
  std::atomic<bool> mdns_ok{false};
  std::atomic<bool> udp_ok{false};

  const Clocks clocks;

  // This host's interface addresses, for the channels' address checks.
  InterfaceCache::Snapshot local_interfaces() { return interfaces_.get(clocks.monotonic()); }

  // The device table. Every reader and writer holds devices_mutex, never together with the name
  // lock, and never while emitting an event.
  std::mutex devices_mutex;
  std::unordered_map<std::string, DeviceEntry> devices;
  // When the last "table full" warning was logged (under devices_mutex).
  std::optional<std::chrono::steady_clock::time_point> table_full_warned;
  // When the last "address holds its most" warning was logged (under devices_mutex).
  std::optional<std::chrono::steady_clock::time_point> source_full_warned;
  // Heartbeats whose address has not answered /ping with their id yet, by that address (at most
  // PROOFS_WANTED_MAX addresses, DEVICES_PER_SOURCE_MAX ids each): the probe schedule takes them
  // (probe_schedule.h). Under devices_mutex.
  std::unordered_map<std::string, std::vector<PeerReport>> proofs_wanted;

  // When the heartbeat sender beats next (heartbeat_pace.h).
  HeartbeatPace heartbeat_pace;

  // Paces devices-changed (emit_devices_changed).
  ChangeCoalescer devices_changed{DEVICES_CHANGED_INTERVAL};

 private:
  InterfaceCache interfaces_;
  mutable std::mutex name_mutex_;
  std::string device_name_;
  OnceCell<std::vector<std::string>> local_ips_;
};

}  // namespace vobrent::discovery
