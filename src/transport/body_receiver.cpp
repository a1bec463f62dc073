#include "transport/body_receiver.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "transport/placement.h"

namespace vobrent::transport {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

struct ChunkBuffers {
  std::unique_ptr<char[]> data[2] = {std::unique_ptr<char[]>(new char[HASH_CHUNK]),
                                     std::unique_ptr<char[]>(new char[HASH_CHUNK])};
};

// One disk write in flight on the file pool while the next chunk is read from the network.
class WriteSlot : public std::enable_shared_from_this<WriteSlot> {
 public:
  WriteSlot(asio::any_io_executor ex, asio::any_io_executor pool, std::shared_ptr<UniqueFd> file,
            std::shared_ptr<ChunkBuffers> bufs, std::shared_ptr<RunningHash> hash)
      : ex_(ex),
        pool_(std::move(pool)),
        timer_(ex),
        file_(std::move(file)),
        bufs_(std::move(bufs)),
        hash_(std::move(hash)) {}

  bool busy() const { return busy_; }
  // Bytes that have reached the file so far (read by the ticker).
  std::uint64_t written() const { return written_.load(); }

  void start(int index, size_t n) {
    busy_ = true;
    done_.store(false);
    asio::post(pool_, [self = shared_from_this(), index, n] {
      const char* data = self->bufs_->data[index].get();
      const int err = write_all(self->file_->get(), data, n);
      self->error_ = err == 0 ? std::string() : os_error_text(err);
      if (err == 0) {
        self->hash_->xxh.update(data, n);
        self->written_ += n;
      }
      self->done_.store(true);
      asio::post(self->ex_, [self] { self->timer_.cancel(); });
    });
  }

  // The error text of the write, empty on success.
  asio::awaitable<std::string> wait() {
    while (!done_.load()) {
      timer_.expires_at(Clock::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    busy_ = false;
    co_return error_;
  }

 private:
  asio::any_io_executor ex_;
  asio::any_io_executor pool_;
  asio::steady_timer timer_;
  std::shared_ptr<UniqueFd> file_;
  std::shared_ptr<ChunkBuffers> bufs_;
  std::shared_ptr<RunningHash> hash_;
  bool busy_ = false;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> written_{0};
  std::string error_;
};

// Shared between the receive loop and its ticker (same executor).
struct TickState {
  explicit TickState(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool stopped = false;
  bool reading = false;
  bool stalled = false;
  std::uint64_t offset = 0;
  std::shared_ptr<const WriteSlot> writes;
  Clock::time_point last_progress;
  std::uint64_t received() const { return offset + writes->written(); }
  void stop() {
    stopped = true;
    timer.cancel();
  }
};

// Beside the receive loop: "incoming-progress" after each pause of a tick (at most one per
// minimum interval), and the end of a body that has stopped arriving with its connection open.
asio::awaitable<void> run_ticker(std::shared_ptr<TickState> t, shell::App& app, RequestBody& body,
                                 std::string mid, std::uint64_t total, ReceiverTimings tm) {
  Clock::time_point last_tick = Clock::now();
  while (!t->stopped) {
    t->timer.expires_at(std::max(body.last_arrival(), last_tick) + tm.progress_tick);
    co_await t->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (t->stopped) co_return;
    const auto now = Clock::now();
    if (now - std::max(body.last_arrival(), last_tick) < tm.progress_tick) continue;
    last_tick = now;
    if (t->reading && now - body.last_arrival() >= tm.body_stall_timeout) {
      t->stalled = true;
      body.abort();
      co_return;
    }
    const std::uint64_t received = t->received();
    if (received > 0 && now - t->last_progress >= tm.progress_min_interval) {
      nlohmann::json p;
      p["mid"] = mid;
      p["received"] = received;
      p["total"] = total;
      emit_sorted(app, INCOMING_PROGRESS_EVENT, p);
      t->last_progress = now;
    }
  }
}

}  // namespace

bool FileStamp::operator==(const FileStamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec;
}

std::optional<FileStamp> stamp_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

Result<std::string> stored_file_hash(const fs::path& path, const RunningHash& running,
                                     const std::optional<FileStamp>& stamp) {
  struct stat st {};
  if (running.usable && stamp && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      stamp_of(st) == *stamp)
    return hash_hex(running.xxh.digest());
  return file_hash(path);
}

asio::awaitable<Received> receive_body(const UploadContext& ctx, RequestBody& body,
                                       std::shared_ptr<UniqueFd> file,
                                       std::shared_ptr<RunningHash> hash, const std::string& mid,
                                       std::uint64_t offset, std::uint64_t size) {
  auto ex = co_await asio::this_coro::executor;
  auto bufs = std::make_shared<ChunkBuffers>();
  auto slot = std::make_shared<WriteSlot>(ex, ctx.file_pool, file, bufs, std::move(hash));
  auto tick = std::make_shared<TickState>(ex);
  tick->offset = offset;
  tick->writes = slot;
  tick->last_progress = Clock::now();
  asio::co_spawn(ex, run_ticker(tick, ctx.app, body, mid, size, ctx.timings), asio::detached);

  Received out;
  const std::uint64_t to_read = size > offset ? size - offset : 0;
  std::uint64_t read_total = 0;
  int cur = 0;
  bool ended = false;
  while (!ended && read_total < to_read) {
    const size_t cap =
        static_cast<size_t>(std::min<std::uint64_t>(HASH_CHUNK, to_read - read_total));
    tick->reading = true;
    auto [ec, n] = co_await body.read({bufs->data[cur].get(), cap});
    tick->reading = false;
    read_total += n;
    if (slot->busy()) {
      out.write_error = co_await slot->wait();
      if (!out.write_error.empty()) break;
    }
    if (n > 0) {
      slot->start(cur, n);
      cur ^= 1;
    }
    if (ec) {
      // A body that broke off ends the loop like its end; a stalled one is given up.
      out.stalled = tick->stalled;
      out.body_failed = !tick->stalled;
      break;
    }
    ended = n == 0;
  }
  if (slot->busy()) {
    std::string err = co_await slot->wait();
    if (out.write_error.empty()) out.write_error = std::move(err);
  }
  tick->stop();
  co_return out;
}

}  // namespace vobrent::transport
