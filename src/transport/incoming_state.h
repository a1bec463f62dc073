// The receiver's shared record: the uploads being handled (the duplicate guard) and the channels
// through which the user's answer reaches the waiting upload handler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vobrent::transport {

inline constexpr std::string_view NO_PENDING_TRANSFER = "没有待确认的传输";

struct PendingIncoming {
  std::string mid;
  std::string name;  // sanitised
  std::filesystem::path partial_path;
  std::filesystem::path save_dir;
  std::uint64_t size = 0;  // announced
};

// One-shot channel carrying one boolean (true = accept) from the decision command to the handler.
// The handler's end is the shared Decision; the sending end closes the channel when it is dropped
// without a value.
class Decision {
 public:
  // What the waiting handler sees.
  enum class State { Waiting, Accepted, Refused, Closed };
  State state() const;
  // Called (from any thread) whenever the state leaves Waiting; set by the handler before it waits.
  void on_change(std::function<void()> wake);

 private:
  friend class DecisionSender;
  void settle(State s);

  mutable std::mutex mu_;
  State state_ = State::Waiting;
  std::function<void()> wake_;
};

class DecisionSender {
 public:
  explicit DecisionSender(std::shared_ptr<Decision> d) : d_(std::move(d)) {}
  DecisionSender(DecisionSender&&) noexcept = default;
  DecisionSender& operator=(DecisionSender&& o) noexcept;
  DecisionSender(const DecisionSender&) = delete;
  DecisionSender& operator=(const DecisionSender&) = delete;
  ~DecisionSender();  // closes the channel when nothing was sent

  // Delivers the answer; a handler that stopped waiting takes it without effect.
  void send(bool accept) &&;
  bool belongs_to(const std::shared_ptr<Decision>& d) const { return d_ == d; }

 private:
  std::shared_ptr<Decision> d_;
};

struct IncomingState {
  // Called on the server's threads after each offer has gone to the page. Set by start-up before
  // the server starts, and read only after that.
  std::function<void()> on_offer;
  std::mutex pending_mutex;
  std::map<std::string, PendingIncoming> pending;
  std::mutex decisions_mutex;
  std::map<std::string, DecisionSender> decisions;
};

// Registers an upload under its mid unless one is there already (then false): the duplicate test
// and the insertion happen under one hold of the lock.
bool register_pending(IncomingState& state, PendingIncoming entry);
void remove_pending(IncomingState& state, const std::string& mid);

// Stores the sending end of a new channel under mid (replacing, and so closing, an older one) and
// returns the handler's end.
std::shared_ptr<Decision> open_decision(IncomingState& state, const std::string& mid);
// Removes mid's entry when it is still the given channel's (which closes the channel).
void close_decision(IncomingState& state, const std::string& mid,
                    const std::shared_ptr<Decision>& mine);

// The decision command's body: takes mid's entry and sends `accept` through it; "没有待确认的传输"
// when no upload waits under mid.
Status deliver_decision(IncomingState& state, const std::string& mid, bool accept);

}  // namespace vobrent::transport
