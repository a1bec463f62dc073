// How often the UDP listener answers one source address: at most once per REPLY_INTERVAL, so that
// a host that floods heartbeats gets one reply a second, not one per datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace vobrent::discovery {

inline constexpr std::chrono::seconds REPLY_INTERVAL{1};
// Sources remembered at once; with more (forged) sources inside one interval, new ones get no
// reply until the interval has passed for others.
inline constexpr size_t REPLY_SOURCES_MAX = 4096;

// Used by the listener thread only.
class ReplyLimiter {
 public:
  // True when a reply to `source` (an IPv4 address in host order) may go out at `now`; it then
  // counts as sent.
  bool allow(std::uint32_t source, std::chrono::steady_clock::time_point now);

 private:
  std::unordered_map<std::uint32_t, std::chrono::steady_clock::time_point> last_reply_;
};

}  // namespace vobrent::discovery
