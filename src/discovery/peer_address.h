// Which IPv4 addresses a peer can have. Some addresses name no other host, whatever a datagram or
// an mDNS record claims: 0.0.0.0/8 ("this network", only ever a source while a host has no
// address yet), 127.0.0.0/8 (this very host), 224.0.0.0/4 (multicast groups) and 255.255.255.255
// (everybody on the link). A peer stored at one of them would make this device send its files and
// probes to itself or to a crowd, and anyone on the LAN could list a device there. 169.254.0.0/16
// stays allowed: two computers joined by a cable without a DHCP server talk over it.
#pragma once

#include <cstdint>
#include <string_view>

namespace vobrent::discovery {

// `address` in host byte order.
bool is_peer_address(std::uint32_t address);
// A dotted IPv4 address (is_dotted_ipv4) that is_peer_address.
bool is_peer_address(std::string_view text);

}  // namespace vobrent::discovery
