#include "discovery/change_coalescer.h"

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace vobrent::discovery {

struct ChangeCoalescer::Shared {
  std::mutex mutex;  // held while a send runs, so that sends never overlap
  std::chrono::steady_clock::duration interval;
  std::optional<std::chrono::steady_clock::time_point> last_sent;
  std::function<void()> gathered;  // the send that the timer will run; empty when none waits
  bool timer_set = false;
};

ChangeCoalescer::ChangeCoalescer(std::chrono::steady_clock::duration interval)
    : shared_(std::make_shared<Shared>()) {
  shared_->interval = interval;
}

ChangeCoalescer::~ChangeCoalescer() {
  // A timer still set finds nothing to send.
  std::lock_guard lock(shared_->mutex);
  shared_->gathered = nullptr;
}

void ChangeCoalescer::request(boost::asio::io_context& timers, std::function<void()> send) {
  std::shared_ptr<Shared> s = shared_;
  std::lock_guard lock(s->mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!s->timer_set && (!s->last_sent || now - *s->last_sent >= s->interval)) {
    s->last_sent = now;
    send();
    return;
  }
  s->gathered = std::move(send);
  if (s->timer_set) return;
  s->timer_set = true;
  // On a strand: the runtime is run by several threads, and a timer is not safe to use from two
  // at once.
  auto timer = std::make_shared<boost::asio::steady_timer>(boost::asio::make_strand(timers),
                                                           *s->last_sent + s->interval);
  timer->async_wait([s, timer](const boost::system::error_code&) {
    std::lock_guard lock(s->mutex);
    s->timer_set = false;
    if (!s->gathered) return;
    const std::function<void()> gathered = std::exchange(s->gathered, nullptr);
    s->last_sent = std::chrono::steady_clock::now();
    gathered();
  });
}

}  // namespace vobrent::discovery
