#include "transport/step_deadline.h"

#include <algorithm>

namespace vobrent::transport {

using Clock = std::chrono::steady_clock;

struct StepDeadline::State : std::enable_shared_from_this<State> {
  explicit State(boost::asio::ip::tcp::socket& s) : sock(s), timer(s.get_executor()) {}

  // Progress only moves `deadline` on; the timer finds out when it fires and waits again, so a
  // busy body costs a clock read per piece, not a timer update. A step with a `moved` check is
  // looked at four times per limit, so that its clock restarts soon after the peer moved.
  void wait() {
    waiting = true;
    Clock::time_point at = deadline;
    if (moved) at = std::min(at, Clock::now() + limit / 4);
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
      if (auto self = weak.lock()) self->fired();
    });
  }

  void fired() {
    waiting = false;
    if (!running) return;
    if (moved && moved()) deadline = Clock::now() + limit;
    if (Clock::now() < deadline) {
      wait();
      return;
    }
    running = false;
    expired = true;
    boost::system::error_code ignored;
    sock.close(ignored);
  }

  boost::asio::ip::tcp::socket& sock;
  boost::asio::steady_timer timer;
  Clock::time_point deadline;
  Duration limit{};
  std::function<bool()> moved;
  bool running = false;  // a step is being timed
  bool waiting = false;  // the timer has a wait outstanding
  bool expired = false;
};

StepDeadline::StepDeadline(boost::asio::ip::tcp::socket& sock)
    : state_(std::make_shared<State>(sock)) {}

void StepDeadline::start(Duration limit, std::function<bool()> moved) {
  State& s = *state_;
  s.limit = limit;
  s.moved = std::move(moved);
  s.deadline = Clock::now() + limit;
  s.running = true;
  s.expired = false;
  if (!s.waiting) {
    s.wait();
  } else if (s.timer.expiry() > s.deadline) {
    s.timer.cancel();  // its handler waits again, until the nearer deadline
  }
}

void StepDeadline::progress() {
  state_->deadline = Clock::now() + state_->limit;
}

void StepDeadline::stop() {
  state_->running = false;
}

bool StepDeadline::expired() const {
  return state_->expired;
}

}  // namespace vobrent::transport
