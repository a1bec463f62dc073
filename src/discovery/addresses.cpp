/*
 * Lists this host's IPv4 interface addresses from getifaddrs and picks the one that discovery
 * announces. ipv4_addresses walks the platform list and keeps the entries a predicate accepts.
 * query_ipv4_addresses wraps it with the getifaddrs/freeifaddrs pair, and the public queries
 * differ only in that predicate. InterfaceCache hands one query result to every caller under its
 * mutex until it is LOCAL_INTERFACES_REFRESH old. pick_primary_ip and announced_address reduce the
 * dotted texts to one address, and a configured fixed IP comes first.
 */
#include "discovery/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace vobrent::discovery {

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool is_dotted_ipv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    const size_t start = i;
    unsigned value = 0;
    // Reads at most three digits per part, so "1234.1.1.1" stops after "123" and then fails
    // because no full stop follows.
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    // Rejects an empty part, a value above 255 such as "256", and a leading zero such as "01"; a
    // lone "0" is allowed.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  // Anything after the fourth number, such as a trailing space, makes the text invalid.
  return i == text.size();
}

std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text) {
  in_addr a{};
  // The strict form is checked first; the std::string copy gives inet_pton the NUL-terminated text
  // it needs.
  if (!is_dotted_ipv4(text) || ::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) {
    return std::nullopt;
  }
  return ntohl(a.s_addr);
}

std::uint32_t directed_broadcast(const InterfaceAddress& a) {
  return a.address | ~a.netmask;
}

namespace {

bool qualifies(std::uint32_t address) {
  if ((address >> 24) == 127) return false;
  // (169 << 8) | 254 is the top sixteen bits of 169.254.x.x, so the whole link-local range is
  // dropped.
  if ((address >> 16) == ((169u << 8) | 254u)) return false;
  return address != 0;
}

// Callers must already have checked that sa_family is AF_INET, because the cast assumes a
// sockaddr_in.
std::uint32_t host_order(const sockaddr* sa) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

// The IPv4 entries of the list that `keep` keeps, in its order.
template <typename Keep>
std::vector<InterfaceAddress> ipv4_addresses(const ifaddrs* list, Keep keep) {
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    const std::uint32_t address = host_order(ifa->ifa_addr);
    if (!keep(address)) continue;
    // A missing netmask is read as a host route: the directed broadcast is the address itself.
    const std::uint32_t netmask =
        ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == AF_INET
            ? host_order(ifa->ifa_netmask)
            : 0xFFFFFFFFu;
    // if_nametoindex also returns 0 for an unknown name, so both cases give 0.
    const unsigned index = ifa->ifa_name != nullptr ? if_nametoindex(ifa->ifa_name) : 0;
    out.push_back({address, netmask, index});
  }
  return out;
}

template <typename Keep>
std::vector<InterfaceAddress> query_ipv4_addresses(Keep keep) {
  ifaddrs* list = nullptr;
  // On failure nothing was allocated, so it returns before freeing.
  if (getifaddrs(&list) != 0) return {};
  auto out = ipv4_addresses(list, keep);
  // The list can be freed here because InterfaceAddress holds only numbers and nothing points into
  // it.
  freeifaddrs(list);
  return out;
}

}  // namespace

std::vector<InterfaceAddress> qualifying_ipv4_addresses(const ifaddrs* list) {
  return ipv4_addresses(list, qualifies);
}

std::vector<InterfaceAddress> local_ipv4_interfaces() {
  return query_ipv4_addresses(qualifies);
}

std::vector<InterfaceAddress> host_ipv4_interfaces() {
  return query_ipv4_addresses([](std::uint32_t address) { return address != 0; });
}

bool on_local_subnet(std::string_view address, const std::vector<InterfaceAddress>& interfaces) {
  const auto ip = parse_dotted_ipv4(address);
  return ip && std::any_of(interfaces.begin(), interfaces.end(), [&](const InterfaceAddress& i) {
           return (*ip & i.netmask) == (i.address & i.netmask);
         });
}

InterfaceCache::InterfaceCache(LocalInterfaces query) : query_(std::move(query)) {}

InterfaceCache::Snapshot InterfaceCache::get(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // The cache also requeries when `now` is earlier than the last query. The query runs under the
  // lock, so concurrent callers wait for one result instead of querying twice.
  if (!taken_ || now - *taken_ >= LOCAL_INTERFACES_REFRESH || now < *taken_) {
    value_ = std::make_shared<const std::vector<InterfaceAddress>>(query_());
    taken_ = now;
  }
  // Callers keep their own snapshot even after a later refresh replaces value_.
  return value_;
}

std::vector<std::string> dotted_addresses(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<std::string> out;
  for (const auto& a : interfaces)
    out.push_back(dotted(a.address));
  return out;
}

std::vector<std::string> local_ipv4_texts() {
  return dotted_addresses(local_ipv4_interfaces());
}

std::string pick_primary_ip(const std::vector<std::string>& ips) {
  if (ips.empty()) return {};
  for (const auto& ip : ips) {
    if (ip.starts_with("192.168.")) return ip;
  }
  static constexpr std::array<std::string_view, 8> kPreferred172 = {
      "172.16.", "172.17.", "172.18.", "172.19.", "172.20.", "172.21.", "172.22.", "172.23."};
  for (const auto& ip : ips) {
    for (auto prefix : kPreferred172) {
      if (ip.starts_with(prefix)) return ip;
    }
  }
  return ips.front();
}

std::string announced_address(const std::vector<std::string>& local_ips) {
  // With no settings, or an empty fixed_ip, it falls back to choosing among the local addresses.
  if (auto s = settings::current_settings(); s && !s->fixed_ip.empty()) return s->fixed_ip;
  return pick_primary_ip(local_ips);
}

std::string announced_address() {
  return announced_address(local_ipv4_texts());
}

}  // namespace vobrent::discovery
