// The HTTP server's open connections: how many there are against the cap, and which of them wait
// for a request head (a new connection, or one kept alive after an answer), oldest first, each
// with the deadline of that head, and how many each source address holds. Used from every I/O
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>
#include <boost/intrusive/list.hpp>

namespace vobrent::transport {

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection, owned by a shared_ptr; counted from join() until it is destroyed. The table
  // ends it through cut() only while it waits for a head; a connection that then finds
  // got_head() false must end.
  class Member : public boost::intrusive::list_base_hook<>,
                 public std::enable_shared_from_this<Member> {
   public:
    virtual ~Member();

   private:
    friend class ConnectionTable;
    // Called on any thread, without the table's lock.
    virtual void cut() = 0;
    ConnectionTable* table_ = nullptr;
    boost::asio::ip::address from_;
    // Guarded by the table's lock.
    Clock::time_point deadline_;
    bool cut_ = false;
  };

  ConnectionTable(std::size_t cap, Clock::duration head_timeout, std::size_t per_address);

  // A new connection from `from`, waiting for its first head from now. When that address holds
  // its share already, the oldest of its connections that waits for a head is cut to make room;
  // while none waits, the new one is refused (false: it never joined; close it at once).
  bool join(Member& m, const boost::asio::ip::address& from);
  // The connection waits for its next head from now.
  void await_head(Member& m);
  // Its head has arrived (or its reading ended); false when it was cut meanwhile.
  bool got_head(Member& m);

  // As many connections as the cap allows, not counting those that were cut and are ending.
  bool full() const;
  // Cuts the connection that has waited longest for a head; false when none waits.
  bool cut_oldest_waiting();
  // Cuts every connection whose head is overdue at `now`; returns when the next one falls due.
  Clock::time_point cut_overdue(Clock::time_point now);
  // `wake` is called once, on any thread, when a connection leaves or begins to wait for a head:
  // when a full table may make room.
  void on_change(std::function<void()> wake);

 private:
  void leave(Member& m);
  void wait_from_now(Member& m);
  // Marks `m` cut (under the lock); it no longer counts against the cap or its address's share.
  std::shared_ptr<Member> mark_cut(Member& m);
  void release_address(const Member& m);
  std::function<void()> take_wake();

  const std::size_t cap_;
  const Clock::duration head_timeout_;
  const std::size_t per_address_;
  mutable std::mutex mu_;
  boost::intrusive::list<Member> waiting_;  // oldest first, so by deadline
  std::size_t open_ = 0;
  std::size_t cut_ = 0;                                             // cut and not yet left
  std::unordered_map<boost::asio::ip::address, std::size_t> held_;  // open, not cut, by address
  std::function<void()> wake_;
};

// The cap for a server that wants `wanted` connections, within the process's descriptor limit.
std::size_t connection_cap(std::size_t wanted);

}  // namespace vobrent::transport
