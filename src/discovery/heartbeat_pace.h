// When the heartbeat sender sends next. The sender may start before the HTTP server has bound,
// and a heartbeat that names port 0 leaves peers unable to send here: left to the steady beat,
// they would wait a whole interval for the port. So a beat that named no port is followed as
// soon as the server publishes one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vobrent::discovery {

class HeartbeatPace {
 public:
  // Returns after `interval`, or earlier, once the port is published, when the beat just sent
  // named port 0 (`sent_port`).
  void wait_next(std::uint16_t sent_port, std::chrono::steady_clock::duration interval);

  // The HTTP server has stored its port in HTTP_PORT: a sender waiting after a port-0 beat goes
  // on at once, as does one that gets here later.
  void port_published();

 private:
  std::mutex mutex_;
  std::condition_variable published_cv_;
  bool published_ = false;
};

}  // namespace vobrent::discovery
