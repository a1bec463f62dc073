// What a sighting may do to the table: how much of it one address may hold, and when a sighting
// may take a peer from where it stands. Every sighting of a peer comes from an address: a
// heartbeat from its datagram's source, an mDNS record from the address that it resolves to, a
// /ping answer from the address asked. A host that invents ids would otherwise fill the whole
// table (DEVICE_TABLE_MAX) with them, and keep every new peer off the list for as long as it goes
// on; a host that announces records or heartbeats under a real peer's id would move that peer to
// itself.
//
// Sightings rank by their proof (state.h): a claim, a datagram from the address it names, an
// answer to /ping there with the peer's id. An entry stands on the proof of its own sightings
// while they go on (DeviceEntry::standing).
//
// An entry counts for the address of its latest sighting. One address holds at most
// DEVICES_PER_SOURCE_MAX entries: a sighting that would give it more takes the place of the
// weakest entry there that stands on less proof than the sighting carries (the oldest of them),
// and is not stored when there is none. When the table is full all the same (many addresses, or
// forged ones), a new peer takes the place of the least recently seen entry, among those that
// stand on no more proof than it carries, of the address that holds the most of those, when that
// address holds at least two more than the new peer's own, or the new peer's address holds none
// yet: a newcomer finds a place, places move towards an even share without changing hands back
// and forth, and a peer whose address answered /ping never gives way to datagrams or records.
//
// A peer whose address stands proven does not move to another address (or, by a claim, to
// another HTTP port than the one known) on a sighting that carries no more proof, as long as its
// own sightings go on; only a heartbeat from that very address may name another one for it (the
// peer's own fixed address).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "discovery/state.h"

namespace vobrent::discovery {

// A computer runs one instance; a few more leave room for test setups and virtual machines that
// share one address towards the LAN.
inline constexpr size_t DEVICES_PER_SOURCE_MAX = 8;

using DeviceMap = std::unordered_map<std::string, DeviceEntry>;

// Where a sighting would put its peer, and on what.
struct SightingAt {
  std::string_view source;  // the address it counts for
  std::string_view ip;      // the address it names for the peer
  std::uint16_t http_port = 0;
  Proof proof = Proof::Claim;
  // It came from `source` itself (a heartbeat, an answer), not from a record that names it.
  bool from_source = false;
};

// What a sighting may do to the table.
struct Admission {
  enum class Verdict {
    Store,       // store it (in place of `evict`, when set)
    SourceFull,  // its address holds DEVICES_PER_SOURCE_MAX entries that stand on as much proof
    TableFull,   // a new peer, a full table, and no address holds enough more than its own
    Held,        // the peer stands proven elsewhere, and the sighting carries no more proof
  };
  Verdict verdict = Verdict::Store;
  std::optional<std::string> evict;  // the id of the entry that this sighting replaces
  bool operator==(const Admission&) const = default;
};

// For a sighting of `id` in a table of at most `table_max` entries, at `now`.
Admission admit_sighting(const DeviceMap& devices, const std::string& id, const SightingAt& at,
                         std::chrono::steady_clock::time_point now, size_t table_max);

}  // namespace vobrent::discovery
