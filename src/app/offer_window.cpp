#include "app/offer_window.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "commands/tray.h"
#include "core/log.h"

namespace vobrent::app {

namespace {

// Offers that have ended are dropped when the list grows this long: it stays as short as the
// offers that wait, which the receiver bounds.
constexpr std::size_t PRUNE_AT = 64;

using Clock = RaiseSchedule::Clock;

// The rule applied to the real window: asks whether the window is in front when an offer comes
// and when a raise falls due, and wakes itself up with a timer of the async runtime. The schedule
// is read and changed under one lock (the fake shells of tests call in from several threads).
class OfferWindow : public std::enable_shared_from_this<OfferWindow> {
 public:
  OfferWindow(shell::App& app, OfferWindowTimings timings) : app_(app), schedule_(timings) {}

  // Main thread.
  void offer_came(std::weak_ptr<const transport::Decision> decision) {
    const bool in_front = app_.main_window_active();
    auto waiting = [decision] {
      const auto d = decision.lock();
      return d != nullptr && d->state() == transport::Decision::State::Waiting;
    };
    std::unique_lock lock(mu_);
    schedule_.offer_came(Clock::now(), in_front, std::move(waiting));
    arm(lock);
  }

  // Main thread.
  void window_seen() {
    std::lock_guard lock(mu_);
    schedule_.window_seen();
  }

  // Main thread.
  void raise_when_due() {
    const bool in_front = app_.main_window_active();
    std::unique_lock lock(mu_);
    const bool raise = schedule_.raise_now(Clock::now(), in_front);
    arm(lock);
    lock.unlock();
    if (!raise) return;
    log::info(log::APP, "an offer waits for the user: bringing the window forward");
    commands::present_main_window(app_);
  }

 private:
  // Starts a timer for the schedule's next due time unless one runs for that time or earlier.
  void arm(const std::unique_lock<std::mutex>&) {
    const auto due = schedule_.due();
    if (!due || (armed_ && *armed_ <= *due)) return;
    armed_ = *due;
    auto timer = std::make_shared<boost::asio::steady_timer>(app_.runtime(), *due);
    timer->async_wait([self = shared_from_this(), timer, at = *due](boost::system::error_code ec) {
      if (ec) return;
      self->app_.post_to_main_thread([self, at] {
        {
          std::lock_guard lock(self->mu_);
          if (self->armed_ == at) self->armed_.reset();
        }
        self->raise_when_due();
      });
    });
  }

  shell::App& app_;
  std::mutex mu_;
  RaiseSchedule schedule_;                  // guarded by mu_
  std::optional<Clock::time_point> armed_;  // guarded by mu_
};

}  // namespace

void RaiseSchedule::offer_came(Clock::time_point now, bool in_front, Waiting waiting) {
  if (in_front) {
    window_seen();
    return;
  }
  if (unseen_.size() >= PRUNE_AT)
    std::erase_if(unseen_, [](const Unseen& u) { return !u.waiting(); });
  unseen_.push_back({now, std::move(waiting)});
}

bool RaiseSchedule::raise_now(Clock::time_point now, bool in_front) {
  if (in_front) {
    window_seen();
    return false;
  }
  std::erase_if(unseen_, [](const Unseen& u) { return !u.waiting(); });
  const auto at = due();
  if (!at || now < *at) return false;
  last_raise_ = now;
  window_seen();
  return true;
}

std::optional<Clock::time_point> RaiseSchedule::due() const {
  if (unseen_.empty()) return std::nullopt;
  // The oldest prompt is the first to have waited long enough.
  Clock::time_point at = unseen_.front().came + timings_.settle;
  if (last_raise_) at = std::max(at, *last_raise_ + timings_.gap);
  return at;
}

void show_window_on_offers(shell::App& app, transport::IncomingState& state,
                           OfferWindowTimings timings) {
  auto window = std::make_shared<OfferWindow>(app, timings);
  state.on_offer = [&app, window](const std::shared_ptr<const transport::Decision>& decision) {
    app.post_to_main_thread([window, weak = std::weak_ptr<const transport::Decision>(decision)] {
      window->offer_came(weak);
    });
  };
  app.on_main_window_active([window](shell::App&) { window->window_seen(); });
}

}  // namespace vobrent::app
