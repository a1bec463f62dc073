/*
 * Tracks when each source address was last answered, allows one reply per interval, and bounds how
 * many sources it remembers.
 */
#include "discovery/reply_limit.h"

namespace vobrent::discovery {

bool ReplyLimiter::allow(std::uint32_t source, std::chrono::steady_clock::time_point now) {
  auto it = last_reply_.find(source);
  if (it != last_reply_.end()) {
    if (now - it->second < REPLY_INTERVAL) return false;
    it->second = now;
    return true;
  }
  if (last_reply_.size() >= REPLY_SOURCES_MAX) {
    // Only when full: drop sources whose interval has passed, and admit the new one if that freed
    // room.
    std::erase_if(last_reply_, [&](const auto& e) { return now - e.second >= REPLY_INTERVAL; });
    if (last_reply_.size() >= REPLY_SOURCES_MAX) return false;
  }
  last_reply_.emplace(source, now);
  return true;
}

}  // namespace vobrent::discovery
