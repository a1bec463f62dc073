#include "transport/incoming_state.h"

namespace vobrent::transport {

Decision::State Decision::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Decision::on_change(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void Decision::settle(State s) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Waiting) return;
    state_ = s;
    wake = wake_;
  }
  if (wake) wake();
}

DecisionSender& DecisionSender::operator=(DecisionSender&& o) noexcept {
  if (this != &o) {
    if (d_) d_->settle(Decision::State::Closed);
    d_ = std::move(o.d_);
  }
  return *this;
}

DecisionSender::~DecisionSender() {
  if (d_) d_->settle(Decision::State::Closed);
}

void DecisionSender::send(bool accept) && {
  auto d = std::move(d_);
  if (d) d->settle(accept ? Decision::State::Accepted : Decision::State::Refused);
}

bool register_pending(IncomingState& state, PendingIncoming entry) {
  std::lock_guard lock(state.pending_mutex);
  const std::string key = entry.mid;
  return state.pending.try_emplace(key, std::move(entry)).second;
}

void remove_pending(IncomingState& state, const std::string& mid) {
  std::lock_guard lock(state.pending_mutex);
  state.pending.erase(mid);
}

std::shared_ptr<Decision> open_decision(IncomingState& state, const std::string& mid) {
  auto d = std::make_shared<Decision>();
  std::optional<DecisionSender> replaced;
  {
    std::lock_guard lock(state.decisions_mutex);
    auto it = state.decisions.find(mid);
    if (it != state.decisions.end()) {
      replaced.emplace(std::move(it->second));
      it->second = DecisionSender(d);
    } else {
      state.decisions.emplace(mid, DecisionSender(d));
    }
  }
  return d;  // `replaced` closes the older channel here, outside the lock
}

void close_decision(IncomingState& state, const std::string& mid,
                    const std::shared_ptr<Decision>& mine) {
  std::optional<DecisionSender> taken;
  {
    std::lock_guard lock(state.decisions_mutex);
    auto it = state.decisions.find(mid);
    if (it == state.decisions.end() || !it->second.belongs_to(mine)) return;
    taken.emplace(std::move(it->second));
    state.decisions.erase(it);
  }
}

Status deliver_decision(IncomingState& state, const std::string& mid, bool accept) {
  std::optional<DecisionSender> taken;
  {
    std::lock_guard lock(state.decisions_mutex);
    auto it = state.decisions.find(mid);
    if (it == state.decisions.end()) return make_error(std::string(NO_PENDING_TRANSFER));
    taken.emplace(std::move(it->second));
    state.decisions.erase(it);
  }
  std::move(*taken).send(accept);
  return {};
}

}  // namespace vobrent::transport
