/*
 * Queues page events behind one mutex so that any thread can push while the main thread drains
 * them. push() merges or appends an event and reports whether a pump must be scheduled. take()
 * hands out as many waiting events as there are free calls and counts them as in flight, and
 * done() frees one call. The order per event is push, then take in the pump, then done when the
 * page's call ends.
 */
#include "shell/gtk/page_events.h"

#include <algorithm>

#include "core/protocol.h"

namespace vobrent::shell::gtk {

// A progress key is the event name, a newline and the transfer's id, so different transfers never
// merge. A payload that is not an object, or whose id is not a string, gets no key and always
// queues on its own.
std::optional<std::string> replacement_key(std::string_view event, const Json& payload) {
  if (event == DEVICES_CHANGED_EVENT) return std::string(event);
  if (event == SEND_PROGRESS_EVENT || event == INCOMING_PROGRESS_EVENT) {
    const auto id = payload.is_object() ? payload.find("id") : payload.end();
    if (id != payload.end() && id->is_string()) {
      return std::string(event) + "\n" + id->get<std::string>();
    }
  }
  return std::nullopt;
}

PageEventQueue::PageEventQueue(size_t in_flight_max) : in_flight_max_(in_flight_max) {}

bool PageEventQueue::push(PageEvent event) {
  std::lock_guard lock(mutex_);
  // Only keyed events are searched. A match takes the new payload but keeps its place in the
  // queue, so a transfer that keeps reporting is not pushed back behind later events.
  auto same = event.key ? std::find_if(waiting_.begin(), waiting_.end(),
                                       [&](const PageEvent& e) { return e.key == event.key; })
                        : waiting_.end();
  if (same != waiting_.end()) {
    same->payload_json = std::move(event.payload_json);
  } else {
    waiting_.push_back(std::move(event));
  }
  // Returns true at most once until take() clears pump_due_. With every call busy it returns false
  // and leaves pump_due_ unset; done() does not ask for a pump itself.
  if (pump_due_ || in_flight_ >= in_flight_max_) return false;
  pump_due_ = true;
  return true;
}

std::vector<PageEvent> PageEventQueue::take() {
  std::lock_guard lock(mutex_);
  // Cleared first, so the next push() may request another pump even when this take leaves events
  // waiting.
  pump_due_ = false;
  std::vector<PageEvent> out;
  // E.g. a limit of 4 with 1 in flight and 6 waiting takes 3 events and leaves 3.
  while (in_flight_ < in_flight_max_ && !waiting_.empty()) {
    out.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    ++in_flight_;
  }
  return out;
}

void PageEventQueue::done() {
  std::lock_guard lock(mutex_);
  // The guard keeps the counter from wrapping below zero when done() is called more often than
  // events were taken.
  if (in_flight_ > 0) --in_flight_;
}

size_t PageEventQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace vobrent::shell::gtk
