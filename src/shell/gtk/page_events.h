// Events on their way to the page. The web process takes them one JavaScript call at a time; when
// it falls behind (a burst, a busy page), they wait here rather than in the web view's own
// queues, and an event that carries a whole state replaces its waiting predecessor, so that what
// waits stays bounded by what it describes, not by how often it changed.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace vobrent::shell::gtk {

// JavaScript calls with an event in flight at once.
inline constexpr size_t PAGE_EVENTS_IN_FLIGHT = 4;

struct PageEvent {
  std::string name;
  std::string payload_json;
  std::optional<std::string> key;  // events with the same key replace each other while waiting
};

// The key of an event whose newest payload makes the older ones worthless: `devices-changed` (the
// whole list) and the progress events of one transfer (`id`). None for every other event.
std::optional<std::string> replacement_key(std::string_view event, const Json& payload);

class PageEventQueue {
 public:
  explicit PageEventQueue(size_t in_flight_max = PAGE_EVENTS_IN_FLIGHT);

  // From any thread. A waiting event with the same key takes the new payload in its place;
  // otherwise the event joins the end. True when the caller is to run pump() on the main thread
  // (no pump is due yet and a call is free).
  bool push(PageEvent event);
  // Main thread: the events to hand to the page now, as many as calls are free, in order.
  std::vector<PageEvent> take();
  // Main thread: the page has finished one call (delivered or not).
  void done();
  size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::deque<PageEvent> waiting_;
  const size_t in_flight_max_;
  size_t in_flight_ = 0;
  bool pump_due_ = false;
};

}  // namespace vobrent::shell::gtk
