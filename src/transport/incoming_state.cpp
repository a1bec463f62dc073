/*
 * Keeps the receiver's shared record of uploads being handled and the one-shot channels that carry
 * the user's answer to each waiting handler. Registration checks duplicates, the per-address share
 * and the overall bound, and may displace another offer, all under one hold of pending_mutex.
 * Channels live in a separate map under decisions_mutex, and every sending end is dropped or sent
 * only after that lock is released, so a handler's wake callback never runs while the map is
 * locked.
 */
#include "transport/incoming_state.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace vobrent::transport {

namespace {

namespace fs = std::filesystem;

// An entry whose channel is not yet set still counts as waiting, so it already takes up room.
bool waits(const PendingIncoming& upload) {
  return !upload.decision || upload.decision->state() == Decision::State::Waiting;
}

// The offers that wait for the user, by address. Call with the pending lock held.
std::map<std::string, std::size_t> waiting_by_address(const IncomingState& state) {
  // Counts only waiting offers; for example, two from A and one from B give {A: 2, B: 1}.
  std::map<std::string, std::size_t> held;
  for (const auto& [key, upload] : state.pending)
    if (waits(upload)) ++held[key.ip];
  return held;
}

// The oldest waiting offer of the addresses that hold `most`. Call with the pending lock held.
PendingIncoming* oldest_of_biggest(IncomingState& state,
                                   const std::map<std::string, std::size_t>& held,
                                   std::size_t most) {
  // Entries without a channel are skipped because they cannot be told to go; held.at cannot throw,
  // since each waiting entry's address was counted.
  PendingIncoming* oldest = nullptr;
  for (auto& [key, upload] : state.pending)
    if (upload.decision && waits(upload) && held.at(key.ip) == most &&
        (!oldest || upload.order < oldest->order))
      oldest = &upload;
  return oldest;
}

// A name beside `wanted` that no upload uses and no file holds (an unfinished file that a sender
// may resume stays untouched). Call with the pending lock held.
fs::path free_partial_path(const IncomingState& state, const fs::path& wanted) {
  // Tries "~1", "~2" and so on with no upper bound; an error other than absence yields a type
  // other than not_found, so that name is skipped.
  for (unsigned n = 1;; ++n) {
    fs::path candidate = wanted;
    candidate += "~" + std::to_string(n);
    std::error_code ec;
    if (!partial_in_use(state, candidate) &&
        fs::symlink_status(candidate, ec).type() == fs::file_type::not_found)
      return candidate;
  }
}

}  // namespace

Decision::State Decision::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Decision::on_change(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

// Only the first settle takes effect, and later ones return early; the wake runs after the lock is
// released, so a wake that calls state() does not block on mu_.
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

// The channel held before is closed before the other one is taken, so it never stays open with no
// sender.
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
  // Moving the pointer out first leaves the destructor nothing to close.
  auto d = std::move(d_);
  if (d) d->settle(accept ? Decision::State::Accepted : Decision::State::Refused);
}

bool partial_in_use(const IncomingState& state, const fs::path& path) {
  const fs::path p = path.lexically_normal();
  for (const auto& [key, upload] : state.pending)
    if (upload.partial_path.lexically_normal() == p) return true;
  return false;
}

bool written_from_elsewhere(IncomingState& state, const fs::path& path, const std::string& ip) {
  const fs::path p = path.lexically_normal();
  std::lock_guard lock(state.pending_mutex);
  for (const auto& [key, upload] : state.pending)
    if (key.ip != ip && upload.partial_path.lexically_normal() == p) return true;
  return false;
}

Admission register_pending(IncomingState& state, PendingIncoming& entry, std::size_t max_waiting,
                           std::optional<PendingIncoming>* made_way) {
  std::shared_ptr<Decision> displaced;
  OfferKey displaced_key;
  {
    // With max_waiting 64 all held, A 40 and B 24: a new address (own 0) displaces A's oldest. B
    // with 24 does too. B with 39 is Busy, and A with 40 is TooMany.
    std::lock_guard lock(state.pending_mutex);
    OfferKey key{entry.ip, entry.mid};
    if (state.pending.contains(key)) return Admission::Duplicate;
    const auto held = waiting_by_address(state);
    const auto mine = held.find(entry.ip);
    const std::size_t own = mine == held.end() ? 0 : mine->second;
    if (own >= MAX_WAITING_OFFERS_PER_ADDRESS) return Admission::TooMany;
    std::size_t total = 0, most = 0;
    for (const auto& [ip, n] : held) {
      total += n;
      most = std::max(most, n);
    }
    // A max_waiting of 0 acts as 1.
    if (total >= std::max<std::size_t>(max_waiting, 1)) {
      if (own >= most) return Admission::TooMany;
      // One fewer than the biggest holder is not enough: an address whose offer has just made
      // way holds one fewer, and would take a place back at once, round and round.
      if (own > 0 && own + 1 >= most) return Admission::Busy;
      PendingIncoming* oldest = oldest_of_biggest(state, held, most);
      if (!oldest) return Admission::Busy;  // none that can be told to go
      displaced = oldest->decision;
      displaced_key = OfferKey{oldest->ip, oldest->mid};
      // Settling under the pending lock makes the next count skip this offer at once.
      displaced->displace();  // no longer waiting: it counts no more
      if (made_way) *made_way = *oldest;
    }
    // The free name is chosen after the bound checks, so a refused entry keeps its path.
    if (!entry.resumable || partial_in_use(state, entry.partial_path)) {
      entry.partial_path = free_partial_path(state, entry.partial_path);
      entry.resumable = false;
    }
    entry.order = ++state.registrations;
    state.pending.emplace(std::move(key), entry);
  }
  // The channel is removed only after the pending lock is released, so both locks are never held
  // at once.
  if (displaced) close_decision(state, displaced_key, displaced);
  return Admission::Registered;
}

void remove_pending(IncomingState& state, const OfferKey& key) {
  std::lock_guard lock(state.pending_mutex);
  state.pending.erase(key);
}

void open_decision(IncomingState& state, const OfferKey& key, std::shared_ptr<Decision> d) {
  // The replaced sender is destroyed when the function returns, after the lock is released; its
  // Closed settle and wake run there.
  std::optional<DecisionSender> replaced;
  {
    std::lock_guard lock(state.decisions_mutex);
    auto it = state.decisions.find(key);
    if (it != state.decisions.end()) {
      replaced.emplace(std::move(it->second));
      it->second = DecisionSender(std::move(d));
    } else {
      state.decisions.emplace(key, DecisionSender(std::move(d)));
    }
  }
  // `replaced` closes the older channel here, outside the lock
}

void close_decision(IncomingState& state, const OfferKey& key,
                    const std::shared_ptr<Decision>& mine) {
  std::optional<DecisionSender> taken;
  {
    std::lock_guard lock(state.decisions_mutex);
    auto it = state.decisions.find(key);
    // A newer channel stored under the same key by a later open_decision is left in place.
    if (it == state.decisions.end() || !it->second.belongs_to(mine)) return;
    taken.emplace(std::move(it->second));
    state.decisions.erase(it);
  }
}

Status deliver_decision(IncomingState& state, const std::string& mid, bool accept,
                        const std::optional<std::string>& ip) {
  std::optional<DecisionSender> taken;
  {
    std::lock_guard lock(state.decisions_mutex);
    auto found = state.decisions.end();
    if (ip) {
      found = state.decisions.find(OfferKey{*ip, mid});
    } else {
      // With no address given, a second match under mid ends the search with an error rather than
      // picking one.
      for (auto it = state.decisions.begin(); it != state.decisions.end(); ++it) {
        if (it->first.mid != mid) continue;
        if (found != state.decisions.end())
          return make_error(std::string(SEVERAL_PENDING_TRANSFERS));
        found = it;
      }
    }
    if (found == state.decisions.end()) return make_error(std::string(NO_PENDING_TRANSFER));
    taken.emplace(std::move(found->second));
    state.decisions.erase(found);
  }
  // The answer is sent outside the lock; a handler already settled ignores it.
  std::move(*taken).send(accept);
  return {};
}

}  // namespace vobrent::transport
