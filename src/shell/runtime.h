// The app's multi-thread async runtime: one io_context run by a pool of worker threads, and
// single-threaded lanes beside it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vobrent::shell {

class Runtime {
 public:
  // threads == 0: one worker per logical processor.
  explicit Runtime(unsigned threads = 0, const char* name = "async-runtime");
  ~Runtime();  // stops the workers and the lanes and joins them
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Run by every worker at once: an I/O object (a stream, a timer) used here lives on a strand of
  // its own (boost::asio::make_strand), so that its completions and other uses never overlap.
  boost::asio::io_context& context() { return io_; }

  // A single-threaded executor for a task that makes many small I/O steps in a row (an upload):
  // on the shared pool every completion may wake another worker, which costs more than the step
  // itself. Lanes start on first use, at most one per worker, and are handed out in turn; a task
  // keeps its lane. Long blocking work does not belong on a lane: post it to context().
  boost::asio::any_io_executor lane();

 private:
  struct Lane;
  // Declared first, destroyed last: jobs still queued on the pool may hold work on a lane.
  std::mutex lanes_mutex_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  size_t next_lane_ = 0;
  bool stopping_ = false;  // the destructor has begun: no new lanes
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace vobrent::shell
