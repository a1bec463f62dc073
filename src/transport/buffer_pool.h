// The memory that uploads write through: a fixed number of buffers shared by every upload of a
// server, so that many uploads at once cannot take more. An upload takes a buffer only when its
// body has bytes ready and gives it back once they are written; one that finds none free waits.
// Once every buffer is back, all but a few go back to the system.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "transport/page_buffer.h"

namespace vobrent::transport {

class Signal;

inline constexpr std::size_t UPLOAD_BUFFERS = 8;       // of HASH_CHUNK bytes: 32 MiB in all
inline constexpr std::size_t IDLE_UPLOAD_BUFFERS = 2;  // kept mapped while nobody needs them

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // A buffer on loan; it goes back to its pool when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    char* data() const { return buf_.data(); }
    std::size_t size() const { return buf_.size(); }

   private:
    friend class BufferPool;
    Lease(std::shared_ptr<BufferPool> pool, PageBuffer buf)
        : pool_(std::move(pool)), buf_(std::move(buf)) {}
    void give_back();
    std::shared_ptr<BufferPool> pool_;
    PageBuffer buf_;
  };

  static std::shared_ptr<BufferPool> create(std::size_t buffers, std::size_t buffer_size,
                                            std::size_t idle_kept);

  // A free buffer, at once or when one is given back (first come, first served).
  boost::asio::awaitable<Lease> acquire();

  // After this, buffers given back only go back to the system: no waiting upload is woken, since
  // its runtime may be gone. The server calls it once its threads have stopped.
  void close();

  std::size_t mapped() const;  // buffers that exist now, lent or idle

 private:
  struct Waiter;
  BufferPool(std::size_t buffers, std::size_t buffer_size, std::size_t idle_kept)
      : buffers_(buffers), buffer_size_(buffer_size), idle_kept_(idle_kept) {}
  void put_back(PageBuffer buf);

  const std::size_t buffers_;
  const std::size_t buffer_size_;
  const std::size_t idle_kept_;
  mutable std::mutex mu_;
  std::size_t lent_ = 0;
  std::vector<PageBuffer> idle_;
  std::deque<std::weak_ptr<Waiter>> waiters_;
  bool closed_ = false;
};

}  // namespace vobrent::transport
