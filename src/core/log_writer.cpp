#include "core/log_writer.h"

#include <fcntl.h>
#include <pthread.h>

#include <cerrno>

#include "core/files.h"
#include "core/os_error.h"

namespace vobrent::log {

namespace {

// Lines are collected and written in pieces of about this size; the queue running empty writes
// out whatever is collected.
constexpr size_t kWriteChunk = 64 * 1024;
// The writer's pause between turns while lines keep coming.
constexpr std::chrono::milliseconds kGatherPause{1};

std::chrono::sys_days utc_day(TimePoint t) {
  return std::chrono::floor<std::chrono::days>(t);
}

}  // namespace

DailyFileWriter::DailyFileWriter(std::filesystem::path dir) : dir_(std::move(dir)) {}

DailyFileWriter::~DailyFileWriter() {
  flush();
}

Status DailyFileWriter::open(TimePoint now) {
  return open_day(utc_day(now));
}

Status DailyFileWriter::open_day(std::chrono::sys_days day) {
  const std::filesystem::path path = dir_ / file_name_for(day);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    return make_error(path.string() + ": " + errno_text(errno));
  }
  flush();  // what is collected belongs to the old file
  fd_ = std::move(fd);
  day_ = day;
  return {};
}

void DailyFileWriter::write(TimePoint t, std::string_view line) {
  if (!fd_.valid()) {
    if (!open(t)) return;
  } else if (t >= day_ + std::chrono::days{1}) {
    (void)open(t);  // on failure the line stays with the file we have
  }
  buffer_ += line;
  if (buffer_.size() >= kWriteChunk) flush();
}

void DailyFileWriter::flush() {
  // A failed write loses these lines: the log has nowhere to report it.
  if (fd_.valid() && !buffer_.empty()) (void)write_all(fd_.get(), buffer_.data(), buffer_.size());
  buffer_.clear();
}

std::filesystem::path DailyFileWriter::current_path() const {
  return fd_.valid() ? dir_ / file_name_for(day_) : std::filesystem::path();
}

LogQueue::LogQueue(LineSink& sink, size_t capacity) : sink_(sink), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "log-writer");
}

LogQueue::~LogQueue() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  work_cv_.notify_one();
  thread_.join();
}

bool LogQueue::push(TimePoint t, std::string line) {
  std::unique_lock lk(mu_);
  if (pending_.size() >= capacity_) {
    ++dropped_;
    return false;
  }
  pending_.push_back(Entry{t, std::move(line)});
  ++accepted_;
  // Wake the writer only when it sleeps: a busy writer finds the line on its next turn.
  const bool wake = writer_idle_;
  writer_idle_ = false;
  lk.unlock();
  if (wake) work_cv_.notify_one();
  return true;
}

void LogQueue::flush() {
  std::unique_lock lk(mu_);
  const unsigned long long target = accepted_;
  ++flush_waiters_;
  work_cv_.notify_one();  // ends the writer's pause between turns
  done_cv_.wait(lk, [&] { return flushed_ >= target; });
  --flush_waiters_;
}

Stats LogQueue::stats() const {
  std::lock_guard lk(mu_);
  return Stats{accepted_, dropped_, written_};
}

bool LogQueue::take(std::deque<Entry>& batch) {
  std::unique_lock lk(mu_);
  writer_idle_ = true;
  work_cv_.wait(lk, [&] { return !pending_.empty() || stopping_; });
  writer_idle_ = false;
  if (pending_.empty()) return false;
  batch.swap(pending_);
  return true;
}

void LogQueue::run() {
  std::deque<Entry> batch;
  while (take(batch)) {
    for (const Entry& e : batch)
      sink_.write(e.time, e.line);
    const size_t n = batch.size();
    batch.clear();
    std::unique_lock lk(mu_);
    written_ += n;
    const unsigned long long count = written_;
    const bool flush_now = pending_.empty() || flush_waiters_ > 0;
    lk.unlock();
    if (flush_now) {
      sink_.flush();
      publish_flushed(count);
    }
    // Let lines gather before the next turn, so that a busy caller neither wakes the writer nor
    // meets it at the lock every few lines. flush() and stopping cut the pause short.
    lk.lock();
    work_cv_.wait_for(lk, kGatherPause, [&] { return stopping_ || flush_waiters_ > 0; });
  }
  sink_.flush();
}

void LogQueue::publish_flushed(unsigned long long count) {
  {
    std::lock_guard lk(mu_);
    flushed_ = count;
  }
  done_cv_.notify_all();
}

}  // namespace vobrent::log
