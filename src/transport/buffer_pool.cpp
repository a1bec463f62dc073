/*
 * Lends a fixed number of page buffers to coroutines. acquire() takes an idle buffer, or counts a
 * new one while fewer than `buffers_` are lent, or else queues a Waiter and sleeps on its Signal.
 * Ending a Lease calls put_back(), which hands the buffer straight to the oldest waiter still
 * alive, so `lent_` stays unchanged. Only when no waiter is left does the buffer go to the idle
 * list. `lent_`, `idle_`, `waiters_` and `closed_` are read and changed only under `mu_`.
 */
#include "transport/buffer_pool.h"

#include <boost/asio/this_coro.hpp>

#include "transport/async_util.h"

namespace vobrent::transport {

struct BufferPool::Waiter {
  explicit Waiter(asio::any_io_executor ex) : woken(std::make_shared<Signal>(ex)) {}
  std::shared_ptr<Signal> woken;
  Lease granted;  // set under the pool's lock; given back with the waiter if it never takes it
};

BufferPool::Lease& BufferPool::Lease::operator=(Lease&& o) noexcept {
  // Self-move would give the buffer back and then move from the emptied lease.
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

BufferPool::Lease::~Lease() {
  give_back();
}

void BufferPool::Lease::give_back() {
  // A moved-from or default lease has no pool or no buffer, so it gives nothing back.
  if (pool_ && buf_) pool_->put_back(std::move(buf_));
  pool_.reset();
}

std::shared_ptr<BufferPool> BufferPool::create(std::size_t buffers, std::size_t buffer_size,
                                               std::size_t idle_kept) {
  return std::shared_ptr<BufferPool>(new BufferPool(buffers, buffer_size, idle_kept));
}

asio::awaitable<BufferPool::Lease> BufferPool::acquire() {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  PageBuffer reused;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      reused = std::move(idle_.back());
      idle_.pop_back();
      ++lent_;
    } else if (lent_ < buffers_) {
      ++lent_;
    } else {
      waiter = std::make_shared<Waiter>(ex);
      waiters_.push_back(waiter);
    }
  }
  // Every new or reused buffer has already been counted in `lent_` under the lock; the allocation
  // itself happens outside it.
  if (reused) co_return Lease(shared_from_this(), std::move(reused));
  if (!waiter) {
    try {
      co_return Lease(shared_from_this(), PageBuffer(buffer_size_));
    } catch (...) {
      std::lock_guard lock(mu_);
      // The slot counted for this allocation is returned, or a failed allocation would shrink the
      // pool for good.
      --lent_;
      throw;
    }
  }
  co_await waiter->woken->wait();
  // `granted` was set under this lock by put_back() before raise(), so reading it here needs the
  // same lock.
  std::lock_guard lock(mu_);
  co_return std::move(waiter->granted);
}

void BufferPool::put_back(PageBuffer buf) {
  std::shared_ptr<Waiter> next;
  std::vector<PageBuffer> unmapped;  // outside the lock, at the end
  {
    std::lock_guard lock(mu_);
    // Waiters are held weakly: one whose coroutine is gone has expired and is skipped, so the
    // buffer is not lent to nobody.
    while (!closed_ && !next && !waiters_.empty()) {
      next = waiters_.front().lock();
      waiters_.pop_front();
    }
    if (next) {
      next->granted = Lease(shared_from_this(), std::move(buf));
    } else {
      --lent_;
      if (!closed_) idle_.push_back(std::move(buf));
      // Unmapping costs every thread of the process a flush, so a buffer stays mapped while
      // others are out; once all are back, the few kept are enough.
      while (lent_ == 0 && idle_.size() > idle_kept_) {
        unmapped.push_back(std::move(idle_.back()));
        idle_.pop_back();
      }
    }
  }
  // Raised outside the lock; the waiter resumes on its own executor and then takes `mu_`.
  if (next) next->woken->raise();
}

void BufferPool::close() {
  std::vector<PageBuffer> idle;
  std::lock_guard lock(mu_);
  closed_ = true;
  // `idle` is declared before the lock guard, so the swapped-out buffers are destroyed after the
  // lock is released.
  idle.swap(idle_);
}

std::size_t BufferPool::mapped() const {
  std::lock_guard lock(mu_);
  return lent_ + idle_.size();
}

}  // namespace vobrent::transport
