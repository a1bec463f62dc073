// How much of the device table one source address may hold. Every sighting of a peer comes from
// an address: a heartbeat from its datagram's source, an mDNS record from the address that it
// resolves to. A host that invents ids would otherwise fill the whole table (DEVICE_TABLE_MAX)
// with them, and keep every new peer off the list for as long as it goes on.
//
// An entry counts for the address of its latest sighting. One address holds at most
// DEVICES_PER_SOURCE_MAX entries: a sighting that would give it more is not stored. When the
// table is full all the same (many addresses, or forged ones), a new peer takes the place of the
// least recently seen entry of the address that holds the most, when that address holds at least
// two more than the new peer's own, or the new peer's address holds none yet: a newcomer always
// finds a place, and places move towards an even share without changing hands back and forth.
#pragma once

#include <cstddef>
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

// What a sighting may do to the table.
struct Admission {
  enum class Verdict {
    Store,       // store it (in place of `evict`, when set)
    SourceFull,  // its address holds DEVICES_PER_SOURCE_MAX entries already
    TableFull,   // a new peer, a full table, and no address holds enough more than its own
  };
  Verdict verdict = Verdict::Store;
  std::optional<std::string> evict;  // the id of the entry that a new peer replaces
  bool operator==(const Admission&) const = default;
};

// For a sighting of `id` from `source` in a table of at most `table_max` entries.
Admission admit_sighting(const DeviceMap& devices, const std::string& id, std::string_view source,
                         size_t table_max);

}  // namespace vobrent::discovery
