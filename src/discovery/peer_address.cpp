/*
 * Sorts out IPv4 addresses, given in host byte order or as dotted text, that could belong to
 * another host. The plain checks reject reserved ranges by their first octet. The interface-aware
 * checks also reject this host's own addresses and the network and broadcast addresses of its
 * subnets. Text that does not parse is never a peer address.
 */
#include "discovery/peer_address.h"

#include <algorithm>

namespace vobrent::discovery {

bool is_peer_address(std::uint32_t address) {
  const std::uint32_t first = address >> 24;
  if (first == 0 || first == 127) return false;
  // Masking keeps the top four bits, so every first octet from 224 to 239 matches.
  if ((first & 0xF0) == 224) return false;  // 224.0.0.0/4
  return address != 0xFFFFFFFFu;
}

bool is_peer_address(std::string_view text) {
  const auto address = parse_dotted_ipv4(text);
  return address && is_peer_address(*address);
}

bool names_this_host(std::uint32_t address, const std::vector<InterfaceAddress>& interfaces) {
  return std::any_of(interfaces.begin(), interfaces.end(), [address](const InterfaceAddress& i) {
    if (address == i.address) return true;
    // A netmask of 0xFFFFFFFE or 0xFFFFFFFF is a /31 or /32, where every address is a host, so
    // only the exact match above counts.
    if (i.netmask >= 0xFFFFFFFEu) return false;
    const std::uint32_t network = i.address & i.netmask;
    return address == network || address == (network | ~i.netmask);
  });
}

bool is_own_address(std::uint32_t address, const std::vector<InterfaceAddress>& interfaces) {
  return std::any_of(interfaces.begin(), interfaces.end(),
                     [address](const InterfaceAddress& i) { return address == i.address; });
}

bool is_own_address(std::string_view text, const std::vector<InterfaceAddress>& interfaces) {
  const auto address = parse_dotted_ipv4(text);
  return address && is_own_address(*address, interfaces);
}

bool is_peer_address(std::string_view text, const std::vector<InterfaceAddress>& interfaces) {
  const auto address = parse_dotted_ipv4(text);
  return address && is_peer_address(*address) && !names_this_host(*address, interfaces);
}

}  // namespace vobrent::discovery
