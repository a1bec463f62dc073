// Small Asio helpers of the transfer code: blocking jobs on a pool, and a wake-up signal that one
// coroutine awaits and any thread can raise.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vobrent::transport {

namespace asio = boost::asio;

// Runs `f` on `pool` and completes with its result on the initiator's executor. Not cancellable:
// a job that has started always finishes, so it must own (or share) everything it touches.
// Pass a named job: g++ 12 destroys closure and aggregate temporaries of a co_await expression
// twice, so none may appear inside one.
template <class F, class Token>
auto async_blocking(asio::any_io_executor pool, F f, Token&& token) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<Token, void(R)>(
      [](auto handler, asio::any_io_executor pool, F f) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), work = std::move(work),
                          f = std::move(f)]() mutable {
          R r = f();
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      token, std::move(pool), std::move(f));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::any_io_executor pool, F f) {
  co_return co_await async_blocking(std::move(pool), std::move(f), asio::use_awaitable);
}

// A flag that a coroutine waits for. raise() may be called from any thread; the waiting coroutine
// resumes on its own executor. Keep it in a shared_ptr so that late raisers find it alive.
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  explicit Signal(asio::any_io_executor ex) : ex_(ex), timer_(ex) {}

  void raise() {
    if (raised_.exchange(true)) return;
    asio::post(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
  }
  bool raised() const { return raised_.load(); }

  // Waits until raised or until `deadline`; true when raised.
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
    while (!raised_.load()) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer_.expires_at(deadline);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
  }
  asio::awaitable<void> wait() {
    co_await wait_until(std::chrono::steady_clock::time_point::max());
  }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::atomic<bool> raised_{false};
};

}  // namespace vobrent::transport
