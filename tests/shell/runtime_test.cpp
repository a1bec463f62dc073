#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

namespace vobrent::shell {
namespace {

namespace asio = boost::asio;

// Send tasks rely on a lane running one handler at a time on one thread (they use no strand).
TEST(RuntimeLanes, ALaneRunsEveryHandlerOnOneThreadAndLanesAreSharedOutInTurn) {
  Runtime rt(2, "test-runtime");
  const auto first = rt.lane();
  const auto second = rt.lane();
  EXPECT_NE(first, second);
  EXPECT_EQ(rt.lane(), first);  // no more lanes than workers
  EXPECT_EQ(rt.lane(), second);

  std::set<std::thread::id> threads;  // touched by the lane only
  std::promise<void> done;
  constexpr int POSTS = 1000;
  int ran = 0;
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p)
    posters.emplace_back([&] {
      for (int i = 0; i < POSTS / 4; ++i)
        asio::post(first, [&] {
          threads.insert(std::this_thread::get_id());
          if (++ran == POSTS) done.set_value();
        });
    });
  for (auto& t : posters)
    t.join();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(threads.size(), 1u);
}

// A job still queued on the pool holds work on a lane; ending the runtime must not touch a lane
// that is already gone.
TEST(RuntimeLanes, EndsWhilePoolJobsHoldWorkOnALane) {
  for (int round = 0; round < 20; ++round) {
    Runtime rt(1, "test-runtime");
    const auto lane = rt.lane();
    for (int i = 0; i < 50; ++i)
      asio::post(rt.context(), [work = asio::make_work_guard(lane)] {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      });
  }
}

// A send command running on the pool asks for a lane; the runtime may be ending at that moment.
TEST(RuntimeLanes, AHandlerAskingForALaneWhileTheRuntimeEndsLetsItEnd) {
  std::atomic<bool> started{false};
  std::atomic<bool> ending{false};
  auto rt = std::make_unique<Runtime>(1, "test-runtime");
  asio::post(rt->context(), [&, r = rt.get()] {
    started = true;
    while (!ending)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the destructor is joining
    (void)r->lane();
  });
  while (!started)
    std::this_thread::yield();
  ending = true;
  auto ended = std::async(std::launch::async, [&] { rt.reset(); });
  if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fputs("the runtime did not end: a handler waits on it\n", stderr);
    std::_Exit(1);  // the runtime cannot be destroyed now; end the test binary
  }
}

}  // namespace
}  // namespace vobrent::shell
