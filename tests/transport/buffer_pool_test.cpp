#include "transport/buffer_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace vobrent::transport {
namespace {

namespace asio = boost::asio;

// Borrowers on one io_context; the test gives buffers back between polls.
struct Borrowers {
  asio::io_context io;
  std::shared_ptr<BufferPool> pool;
  std::vector<int> served;  // in the order the buffers were lent
  std::vector<BufferPool::Lease> held;

  explicit Borrowers(std::shared_ptr<BufferPool> p) : pool(std::move(p)) {}
  void borrow(int id) {
    asio::co_spawn(
        io,
        [this, id]() -> asio::awaitable<void> {
          BufferPool::Lease lease = co_await pool->acquire();
          lease.data()[lease.size() - 1] = 'x';  // the whole buffer is there
          served.push_back(id);
          held.push_back(std::move(lease));
        },
        asio::detached);
  }
  // Runs what is ready (also after an earlier poll ran out of work).
  void poll() {
    io.restart();
    io.poll();
  }
  void give_back_first() {
    held.erase(held.begin());
    poll();
  }
};

TEST(BufferPool, LendsAtMostItsBuffersAndWakesWaitersInTurn) {
  Borrowers b(BufferPool::create(2, 4096, 1));
  for (int id = 0; id < 4; ++id)
    b.borrow(id);
  b.poll();
  EXPECT_EQ(b.served, (std::vector<int>{0, 1}));
  EXPECT_EQ(b.pool->mapped(), 2u);
  b.give_back_first();
  EXPECT_EQ(b.served, (std::vector<int>{0, 1, 2}));
  b.give_back_first();
  EXPECT_EQ(b.served, (std::vector<int>{0, 1, 2, 3}));
  // Nobody waits: a buffer given back stays mapped while another is out, and once all are back
  // only the one kept idle does.
  b.give_back_first();
  EXPECT_EQ(b.pool->mapped(), 2u);
  b.give_back_first();
  EXPECT_EQ(b.pool->mapped(), 1u);
  b.borrow(4);
  b.poll();
  EXPECT_EQ(b.served.back(), 4);
}

TEST(BufferPool, AfterClosingBuffersGoBackToTheSystemAndWakeNobody) {
  Borrowers b(BufferPool::create(1, 4096, 1));
  b.borrow(0);
  b.borrow(1);
  b.poll();
  b.pool->close();
  b.give_back_first();
  EXPECT_EQ(b.served, (std::vector<int>{0}));
  EXPECT_EQ(b.pool->mapped(), 0u);
}

}  // namespace
}  // namespace vobrent::transport
