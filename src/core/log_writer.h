// The two halves of the log's writing path: the daily UTC file and the bounded lossy queue that
// one background thread drains into it. The process-wide log (log.h) wraps one of each; tests
// build their own with a temporary folder and chosen times.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace vobrent::log {

using TimePoint = std::chrono::system_clock::time_point;

// Where the writer thread puts lines. Called from that one thread only.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // `t` is the time of the event, which decides the day file.
  virtual void write(TimePoint t, std::string_view line) = 0;
  // Called whenever the queue runs empty and before flush() returns.
  virtual void flush() = 0;
};

// Appends lines to "vobrent.log.YYYY-MM-DD" in `dir`, one file per UTC day. Files are opened for
// appending, so several runs on one day share a file. A line whose event time has reached the next
// UTC midnight after the open file's date moves the writer to the file of that line's date; when
// that file cannot be opened the line goes to the old file and the next line tries again. Write
// errors are not reported: the log has nowhere to report them, and later lines are still tried.
class DailyFileWriter : public LineSink {
 public:
  explicit DailyFileWriter(std::filesystem::path dir);
  ~DailyFileWriter() override;
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Opens (or creates) the file of the UTC day of `now`.
  Status open(TimePoint now);
  void write(TimePoint t, std::string_view line) override;
  void flush() override;
  // The file lines currently go to; empty before a successful open().
  std::filesystem::path current_path() const;

 private:
  Status open_day(std::chrono::sys_days day);

  std::filesystem::path dir_;
  UniqueFd fd_;
  std::chrono::sys_days day_{};
  std::string buffer_;
};

// A bounded queue of formatted lines with one writer thread that drains it into a sink. push()
// never waits for the disk or for space: a line that finds `capacity` lines waiting is dropped
// and counted. Lines reach the sink in queue order, so one thread's lines keep their order. The
// writer flushes the sink whenever the queue runs empty, and pauses 1 ms between turns so that
// lines logged in a burst are written in large batches.
class LogQueue {
 public:
  LogQueue(LineSink& sink, size_t capacity);
  // Writes what is still queued, then stops the thread. The process-wide queue is never destroyed.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Safe from any thread; returns false when the line was dropped.
  bool push(TimePoint t, std::string line);
  // Blocks until every line pushed before the call has been handed to the sink and flushed.
  void flush();
  Stats stats() const;

 private:
  struct Entry {
    TimePoint time;
    std::string line;
  };

  void run();
  // The writer's turn: takes every waiting line; false when stopping with nothing left.
  bool take(std::deque<Entry>& batch);
  void publish_flushed(unsigned long long count);

  LineSink& sink_;
  const size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // the writer waits here for lines
  std::condition_variable done_cv_;  // flush() waits here for the writer
  std::deque<Entry> pending_;        // a deque: growing never moves the waiting lines
  bool writer_idle_ = false;
  bool stopping_ = false;
  int flush_waiters_ = 0;
  unsigned long long accepted_ = 0;
  unsigned long long dropped_ = 0;
  unsigned long long written_ = 0;  // handed to the sink
  unsigned long long flushed_ = 0;  // handed to the sink and flushed

  std::thread thread_;
};

}  // namespace vobrent::log
