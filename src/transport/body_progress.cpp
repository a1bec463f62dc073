#include "transport/body_progress.h"

namespace vobrent::transport {

void BodyProgress::wait_begins(Clock::time_point now) {
  if (waiting_) return;
  waiting_ = true;
  since_ = now;
}

void BodyProgress::wait_ends(Clock::time_point now) {
  if (!waiting_) return;
  waiting_ = false;
  left_ -= now - since_;
}

void BodyProgress::arrived(std::uint64_t n) {
  bytes_ += n;
  if (bytes_ < rule_.min_bytes) return;
  // Enough for this window: a new one begins, counted from the current wait if one goes on.
  bytes_ = 0;
  left_ = rule_.window;
  since_ = Clock::now();
}

BodyProgress::Clock::time_point BodyProgress::due(Clock::time_point now) const {
  return (waiting_ ? since_ : now) + left_;
}

}  // namespace vobrent::transport
