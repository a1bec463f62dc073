// Which IPv4 addresses are this device's own, which one it announces, and under which name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

struct ifaddrs;

namespace vobrent::discovery {

// One qualifying interface address. Values are in host byte order.
struct InterfaceAddress {
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
  unsigned interface_index = 0;  // 0 when the platform gave no usable interface
  bool operator==(const InterfaceAddress&) const = default;
};

// "192.168.1.20"
std::string dotted(std::uint32_t address);
// True for exactly that form: four decimal numbers from 0 to 255 without leading zeros, joined by
// full stops, nothing around them.
bool is_dotted_ipv4(std::string_view text);
// The interface's directed broadcast address: address OR NOT netmask.
std::uint32_t directed_broadcast(const InterfaceAddress& a);

// The IPv4 entries of a platform interface list, in its order, without 127.0.0.0/8,
// 169.254.0.0/16 and 0.0.0.0; duplicates stay.
std::vector<InterfaceAddress> qualifying_ipv4_addresses(const ifaddrs* list);
// The same for the host's interfaces, queried now; empty when the query fails.
std::vector<InterfaceAddress> local_ipv4_interfaces();
// The dotted forms of the addresses, in order.
std::vector<std::string> dotted_addresses(const std::vector<InterfaceAddress>& interfaces);
// The dotted forms of local_ipv4_interfaces() (start-up stores them as local_ips).
std::vector<std::string> local_ipv4_texts();

// First "192.168." text, else the first with one of "172.16." to "172.23.", else the first;
// empty for an empty list. Only leading characters are compared.
std::string pick_primary_ip(const std::vector<std::string>& ips);

// The fixed IP exactly as stored when set, else pick_primary_ip(local_ips) (possibly empty).
std::string announced_address(const std::vector<std::string>& local_ips);
// The same with the host's addresses, queried now.
std::string announced_address();

}  // namespace vobrent::discovery
