#include "shell/runtime.h"

#include <pthread.h>

namespace vobrent::shell {

struct Runtime::Lane {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] {
    pthread_setname_np(pthread_self(), "async-lane");
    io.run();
  }};
};

Runtime::Runtime(unsigned threads, const char* name) : guard_(io_.get_executor()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this, name] {
      pthread_setname_np(pthread_self(), name);
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  {
    std::lock_guard lock(lanes_mutex_);
    stopping_ = true;
    for (auto& l : lanes_)
      l->io.stop();
  }
  // Not under the lock: a handler still running may ask for a lane before its worker ends.
  for (auto& t : workers_)
    t.join();
  for (auto& l : lanes_)
    l->thread.join();
}

boost::asio::any_io_executor Runtime::lane() {
  std::lock_guard lock(lanes_mutex_);
  if (stopping_) return io_.get_executor();  // stopped: what is posted there never runs
  if (lanes_.size() < workers_.size()) {
    lanes_.push_back(std::make_unique<Lane>());
    return lanes_.back()->io.get_executor();
  }
  return lanes_[next_lane_++ % lanes_.size()]->io.get_executor();
}

}  // namespace vobrent::shell
