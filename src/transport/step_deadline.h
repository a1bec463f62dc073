// A deadline on the current step of one TCP connection: when the step's time runs out without
// progress, the socket is closed, which ends every operation still waiting on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vobrent::transport {

class StepDeadline {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The timer runs on the socket's executor, which must be serial (a strand or a one-thread
  // context): its expiry closes the socket and so must never run beside an operation on it.
  // Every call below comes from that executor too.
  explicit StepDeadline(boost::asio::ip::tcp::socket& sock);
  StepDeadline(const StepDeadline&) = delete;
  StepDeadline& operator=(const StepDeadline&) = delete;

  // A new step that may go `limit` without progress; clears an earlier expiry. `moved`, when
  // given, is asked every quarter of `limit`: true when the step has progressed in a way that
  // only it can see (the peer took queued bytes), which restarts the clock.
  void start(Duration limit, std::function<bool()> moved = {});
  // The step moved on: its time counts again from now.
  void progress();
  // No step runs: nothing is closed until the next start().
  void stop();
  // The last step's time ran out (and the socket was closed for it).
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // the timer's handler holds it weakly: it may outlive us
};

}  // namespace vobrent::transport
