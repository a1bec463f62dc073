// The app's multi-thread async runtime: one io_context run by a pool of worker threads.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace vobrent::shell {

class Runtime {
 public:
  // threads == 0: one worker per logical processor.
  explicit Runtime(unsigned threads = 0, const char* name = "async-runtime");
  ~Runtime();  // stops the workers and joins them
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace vobrent::shell
