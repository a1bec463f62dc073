// An offer must be seen, but no host on the LAN may pull the window in front of the user's work
// at will. The window comes forward (shown, un-minimised, raised and focused) for a prompt that
// the user has not seen yet, once its offer has waited a moment (an offer that ends at once
// brings nothing forward), and at most once every 10 s whatever arrives. An offer that comes
// while the user has the window in front only shows its prompt. Every prompt there is when the
// window is in front, brought there by this rule or by the user, counts as seen.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "shell/app.h"
#include "transport/incoming_state.h"

namespace vobrent::app {

struct OfferWindowTimings {
  // How long an offer must have waited before the window comes forward for it.
  std::chrono::milliseconds settle{1000};
  // The least time between two times that offers bring the window forward.
  std::chrono::milliseconds gap{10000};
};

// The rule, apart from the window and the clock.
class RaiseSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  // True while the offer waits for the user.
  using Waiting = std::function<bool()>;

  explicit RaiseSchedule(OfferWindowTimings timings = {}) : timings_(timings) {}

  // An offer came at `now`; `in_front`: the user had the window in front then.
  void offer_came(Clock::time_point now, bool in_front, Waiting waiting);
  // The user has the window in front: every prompt so far is seen.
  void window_seen() { unseen_.clear(); }
  // Whether the window comes forward at `now`; when it does, every prompt counts as seen.
  bool raise_now(Clock::time_point now, bool in_front);
  // When raise_now may next say yes; none while no prompt waits unseen.
  std::optional<Clock::time_point> due() const;

 private:
  struct Unseen {
    Clock::time_point came;
    Waiting waiting;
  };

  OfferWindowTimings timings_;
  std::vector<Unseen> unseen_;
  std::optional<Clock::time_point> last_raise_;
};

// Lets the offers that the receiver announces through `state` bring the main window forward by
// that rule, on the main thread. Before the server starts.
void show_window_on_offers(shell::App& app, transport::IncomingState& state,
                           OfferWindowTimings timings = {});

}  // namespace vobrent::app
