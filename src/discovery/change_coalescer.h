// Paces an event that always carries the whole current state (`devices-changed`): the first
// request after a quiet spell goes out at once; requests that follow within the interval are
// gathered into one event that goes out when the interval has passed, built at that moment.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace vobrent::discovery {

class ChangeCoalescer {
 public:
  explicit ChangeCoalescer(std::chrono::steady_clock::duration interval);
  // A gathered event that has not gone out yet is dropped.
  ~ChangeCoalescer();
  ChangeCoalescer(const ChangeCoalescer&) = delete;
  ChangeCoalescer& operator=(const ChangeCoalescer&) = delete;

  // Runs `send` now, or later on `timers` in place of every request gathered until then. Sends
  // never overlap, so the last one out carries the latest state.
  void request(boost::asio::io_context& timers, std::function<void()> send);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vobrent::discovery
