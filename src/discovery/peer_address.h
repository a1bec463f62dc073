// Which IPv4 addresses a peer can have. Some addresses name no other host, whatever a datagram or
// an mDNS record claims: 0.0.0.0/8 ("this network", only ever a source while a host has no
// address yet), 127.0.0.0/8 (this very host), 224.0.0.0/4 (multicast groups) and 255.255.255.255
// (everybody on the link). On a given host, so do its own interface addresses and the network
// and broadcast addresses of its own subnets (a peer's netmask is unknown, but this host's are
// known). A peer stored at one of them would make this device send its files and probes to
// itself or to a crowd, and anyone on the LAN could list a device there. 169.254.0.0/16 stays
// allowed: two computers joined by a cable without a DHCP server talk over it.
//
// One exception: another user of this very computer can run a program of their own, which
// announces this host's address with an id and port of its own. Such a peer is listed at this
// host's address once /ping answered there with its id (probe_schedule.h), never on a claim.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "discovery/addresses.h"

namespace vobrent::discovery {

// `address` in host byte order.
bool is_peer_address(std::uint32_t address);
// A dotted IPv4 address (is_dotted_ipv4) that is_peer_address.
bool is_peer_address(std::string_view text);

// Whether `address` (host byte order) is one of these interface addresses, or the network or
// broadcast address of one's subnet (a subnet of /31 or /32 has neither: RFC 3021).
bool names_this_host(std::uint32_t address, const std::vector<InterfaceAddress>& interfaces);
// Whether `address` (host byte order) is one of these interface addresses itself.
bool is_own_address(std::uint32_t address, const std::vector<InterfaceAddress>& interfaces);
bool is_own_address(std::string_view text, const std::vector<InterfaceAddress>& interfaces);
// A dotted IPv4 address that is_peer_address and that names none of this host's `interfaces`.
bool is_peer_address(std::string_view text, const std::vector<InterfaceAddress>& interfaces);

}  // namespace vobrent::discovery
