/*
 * Counts open connections against a cap and a per-address limit. It also keeps an intrusive list
 * of connections waiting for a request head, in deadline order. Cutting a member unlinks it and
 * frees its address slot under `mu_`; its cut() runs only after the lock is released. A cut member
 * still counts in `open_` until its Member is destroyed, but full() leaves it out. Changes run the
 * wake callback once, outside the lock.
 */
#include "transport/connection_table.h"

#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace vobrent::transport {

namespace {

// Descriptors kept for the rest of the program: its log, settings and history files, the file
// jobs' reads and copies, discovery's sockets, the window's.
constexpr std::size_t RESERVED_DESCRIPTORS = 128;

}  // namespace

// Only a member that join() accepted has `table_` set, so a refused one leaves no count behind.
ConnectionTable::Member::~Member() {
  if (table_) table_->leave(*this);
}

ConnectionTable::ConnectionTable(std::size_t cap, Clock::duration head_timeout,
                                 std::size_t per_address)
    : cap_(std::max<std::size_t>(cap, 1)),
      head_timeout_(head_timeout),
      per_address_(std::max<std::size_t>(per_address, 1)) {}

// Every member is appended with now plus the same timeout, so the list front always holds the
// earliest deadline; cut_overdue() and cut_oldest_waiting() rely on this.
void ConnectionTable::wait_from_now(Member& m) {
  m.deadline_ = Clock::now() + head_timeout_;  // taken under the lock: the list stays in order
  waiting_.push_back(m);
}

// Taken under the lock and run outside it; swapping it out runs each callback at most once, until
// on_change() sets one again.
std::function<void()> ConnectionTable::take_wake() {
  std::function<void()> w;
  w.swap(wake_);
  return w;
}

void ConnectionTable::release_address(const Member& m) {
  if (auto it = held_.find(m.from_); it != held_.end() && --it->second == 0) held_.erase(it);
}

// The address slot is freed at once so that a newcomer from that address fits. The returned
// shared_ptr keeps the member alive until cut() runs outside the lock.
std::shared_ptr<ConnectionTable::Member> ConnectionTable::mark_cut(Member& m) {
  if (m.is_linked()) waiting_.erase(waiting_.iterator_to(m));
  m.cut_ = true;
  ++cut_;
  release_address(m);
  return m.shared_from_this();
}

bool ConnectionTable::join(Member& m, const boost::asio::ip::address& from) {
  std::shared_ptr<Member> made_room;
  {
    std::lock_guard lock(mu_);
    std::size_t& held = held_[from];
    // Example: per_address 2 with two connections from A waiting. A third connection from A cuts
    // the older one, taking A's count from 2 to 1, then back to 2. If A's connections all have
    // their heads, the newcomer is refused.
    if (held >= per_address_) {
      auto oldest = std::find_if(waiting_.begin(), waiting_.end(),
                                 [&](const Member& w) { return w.from_ == from; });
      if (oldest == waiting_.end()) return false;
      made_room = mark_cut(*oldest);
    }
    ++held_[from];  // the reference above may be gone with a count that reached 0
    m.table_ = this;
    m.from_ = from;
    ++open_;
    wait_from_now(m);
  }
  if (made_room) made_room->cut();
  return true;
}

void ConnectionTable::leave(Member& m) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    --open_;
    // A cut member gave back its address slot in mark_cut(), so only the cut count is undone here.
    if (m.cut_)
      --cut_;
    else
      release_address(m);
    if (m.is_linked()) waiting_.erase(waiting_.iterator_to(m));
    wake = take_wake();
  }
  if (wake) wake();
}

void ConnectionTable::await_head(Member& m) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    // Does nothing for a cut member or one already waiting, so its deadline is never moved back.
    if (m.cut_ || m.is_linked()) return;
    wait_from_now(m);
    wake = take_wake();
  }
  if (wake) wake();
}

bool ConnectionTable::got_head(Member& m) {
  std::lock_guard lock(mu_);
  if (m.is_linked()) waiting_.erase(waiting_.iterator_to(m));
  // False: the member was cut before its head arrived, and the caller should drop it.
  return !m.cut_;
}

bool ConnectionTable::full() const {
  std::lock_guard lock(mu_);
  return open_ - cut_ >= cap_;
}

bool ConnectionTable::cut_oldest_waiting() {
  std::shared_ptr<Member> oldest;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) return false;
    oldest = mark_cut(waiting_.front());
  }
  oldest->cut();
  return true;
}

ConnectionTable::Clock::time_point ConnectionTable::cut_overdue(Clock::time_point now) {
  std::vector<std::shared_ptr<Member>> overdue;
  Clock::time_point next;
  {
    std::lock_guard lock(mu_);
    while (!waiting_.empty() && waiting_.front().deadline_ <= now) {
      overdue.push_back(mark_cut(waiting_.front()));
    }
    // A connection that begins to wait later falls due later than this.
    next = waiting_.empty() ? now + head_timeout_ : waiting_.front().deadline_;
  }
  for (auto& m : overdue)
    m->cut();
  return next;
}

void ConnectionTable::on_change(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

// Each connection may hold its socket and an upload's partial file.
std::size_t connection_cap(std::size_t wanted) {
  // Example: a limit of 1024 leaves (1024 - 128) / 2 = 448, so a wanted 500 becomes 448. A limit
  // of 128 or less gives 1.
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return wanted;
  const auto limit = static_cast<std::size_t>(r.rlim_cur);
  const std::size_t budget = limit > RESERVED_DESCRIPTORS ? (limit - RESERVED_DESCRIPTORS) / 2 : 1;
  return std::max<std::size_t>(1, std::min(wanted, budget));
}

}  // namespace vobrent::transport
