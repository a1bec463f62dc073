/*
 * Lets the heartbeat sender wait out its interval, cut short once the HTTP port is published after
 * a beat that named port 0.
 */
#include "discovery/heartbeat_pace.h"

#include <thread>

namespace vobrent::discovery {

void HeartbeatPace::wait_next(std::uint16_t sent_port,
                              std::chrono::steady_clock::duration interval) {
  // A beat that named a port has nothing to wait for, so it sleeps without the lock.
  if (sent_port != 0) {
    std::this_thread::sleep_for(interval);
    return;
  }
  std::unique_lock lock(mutex_);
  // published_ is never cleared, so once it is set every later port-0 wait returns at once.
  published_cv_.wait_for(lock, interval, [this] { return published_; });
}

void HeartbeatPace::port_published() {
  {
    std::lock_guard lock(mutex_);
    published_ = true;
  }
  published_cv_.notify_all();
}

}  // namespace vobrent::discovery
