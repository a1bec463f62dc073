#include "discovery/peer_address.h"

#include <arpa/inet.h>

#include <string>

#include "discovery/addresses.h"

namespace vobrent::discovery {

bool is_peer_address(std::uint32_t address) {
  const std::uint32_t first = address >> 24;
  if (first == 0 || first == 127) return false;
  if ((first & 0xF0) == 224) return false;  // 224.0.0.0/4
  return address != 0xFFFFFFFFu;
}

bool is_peer_address(std::string_view text) {
  if (!is_dotted_ipv4(text)) return false;
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return false;
  return is_peer_address(ntohl(a.s_addr));
}

}  // namespace vobrent::discovery
