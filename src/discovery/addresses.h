// Which IPv4 addresses are this device's own, which one it announces, and under which name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
// The address (host byte order) of a text in that form; none for any other text.
std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text);
// The interface's directed broadcast address: address OR NOT netmask.
std::uint32_t directed_broadcast(const InterfaceAddress& a);

// The IPv4 entries of a platform interface list, in its order, without 127.0.0.0/8,
// 169.254.0.0/16 and 0.0.0.0; duplicates stay.
std::vector<InterfaceAddress> qualifying_ipv4_addresses(const ifaddrs* list);
// The same for the host's interfaces, queried now; empty when the query fails.
std::vector<InterfaceAddress> local_ipv4_interfaces();
// Every IPv4 address of the host's interfaces with its netmask, loopback and link-local included:
// the addresses that are this host's own. Empty when the query fails.
std::vector<InterfaceAddress> host_ipv4_interfaces();
// Whether a dotted address lies on the subnet of one of these interface addresses.
bool on_local_subnet(std::string_view address, const std::vector<InterfaceAddress>& interfaces);

// This host's interface addresses, asked for when needed (tests replace the query).
using LocalInterfaces = std::function<std::vector<InterfaceAddress>()>;

// The interfaces change rarely, and the channels need them for every datagram and record: one
// query serves everybody for LOCAL_INTERFACES_REFRESH. Safe from any thread.
inline constexpr std::chrono::seconds LOCAL_INTERFACES_REFRESH{1};
class InterfaceCache {
 public:
  using Snapshot = std::shared_ptr<const std::vector<InterfaceAddress>>;
  explicit InterfaceCache(LocalInterfaces query);
  // The interfaces as asked for at most LOCAL_INTERFACES_REFRESH before `now`.
  Snapshot get(std::chrono::steady_clock::time_point now);

 private:
  const LocalInterfaces query_;
  std::mutex mutex_;
  Snapshot value_;
  std::optional<std::chrono::steady_clock::time_point> taken_;
};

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
