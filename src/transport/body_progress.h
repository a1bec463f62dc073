// The stall rule of a request body, measured as progress: a body must deliver at least
// `min_bytes` for each `window` that the server spends waiting for it. Only the time spent waiting
// for the network counts, so a server that is slow to take the bytes (all upload buffers lent, a
// slow disk) never blames the peer; bytes of framing (chunk sizes) are no progress, so a peer
// that trickles them gains nothing.
#pragma once

#include <chrono>
#include <cstdint>

namespace vobrent::transport {

struct StallRule {
  std::chrono::milliseconds window{30'000};
  std::uint64_t min_bytes = 64 * 1024;
};

class BodyProgress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BodyProgress(StallRule rule) : rule_(rule), left_(rule.window) {}

  void wait_begins(Clock::time_point now);
  void wait_ends(Clock::time_point now);
  // `n` bytes of the body have arrived.
  void arrived(std::uint64_t n);

  // The body has stalled at `now`: a whole window of waiting passed with too few bytes.
  bool stalled(Clock::time_point now) const { return now >= due(now); }
  // The earliest moment at which it can stall if nothing more arrives.
  Clock::time_point due(Clock::time_point now) const;

 private:
  StallRule rule_;
  Clock::duration left_;     // waiting time left in the current window
  std::uint64_t bytes_ = 0;  // arrived in the current window
  bool waiting_ = false;
  Clock::time_point since_{};  // the current wait's start, while waiting
};

}  // namespace vobrent::transport
