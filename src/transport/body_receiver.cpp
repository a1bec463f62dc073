#include "transport/body_receiver.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/os_error.h"
#include "core/protocol.h"
#include "core/unique_fd.h"
#include "transport/partial_owner.h"

namespace vobrent::transport {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often, and how long, a write of unaccepted bytes that found no room tries again while
// another upload makes way (which takes a trip to the file pool to delete its file).
constexpr auto ROOM_POLL = std::chrono::milliseconds(20);
constexpr auto ROOM_WAIT = std::chrono::seconds(5);

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The running hash while the file still carries `stamp`, else none.
std::optional<std::string> unchanged_file_hash(const fs::path& path, const RunningHash& running,
                                               const std::optional<FileStamp>& stamp) {
  struct stat st {};
  if (running.usable && stamp && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      stamp_of(st) == *stamp)
    return hash_hex(running.xxh.digest());
  return std::nullopt;
}

// The partial file and the one job in flight on the file pool (opening it, or a write while the
// next chunk is read from the network).
class WriteSlot : public std::enable_shared_from_this<WriteSlot> {
 public:
  WriteSlot(asio::any_io_executor ex, asio::any_io_executor pool, fs::path path,
            std::uint64_t offset, std::shared_ptr<RunningHash> hash, DiskReserve& reserve,
            std::shared_ptr<DiskReserve::Holder> holder, std::optional<std::string> owner)
      : ex_(ex),
        pool_(std::move(pool)),
        timer_(ex),
        path_(std::move(path)),
        offset_(offset),
        hash_(std::move(hash)),
        reserve_(reserve),
        holder_(std::move(holder)),
        owner_(std::move(owner)) {}

  bool busy() const { return busy_; }
  bool opened() const { return opened_; }
  // Bytes that have reached the file so far (read by the ticker).
  std::uint64_t written() const { return written_.load(); }

  // Writes the first n bytes of `chunk`, opening the file first if needed, with the room that
  // `claim` holds for them (none for accepted bytes); the buffer goes back to its pool once
  // written.
  void start(BufferPool::Lease chunk, size_t n, DiskReserve::Claim claim) {
    run(std::move(chunk), n, claim);
  }
  // Only opens the file (a body with no bytes still leaves its partial file).
  void open() { run({}, 0, {}); }

  // Waits for the job; then opened_status() and written_status() tell how it went.
  asio::awaitable<void> wait() {
    while (!done_.load()) {
      timer_.expires_at(Clock::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    busy_ = false;
  }
  const Status& opened_status() const { return open_status_; }
  const Status& written_status() const { return write_status_; }
  bool failed() const { return !open_status_ || !write_status_; }

  // The file as the last write left it; closes it. Call when no job is in flight.
  std::optional<FileStamp> close() {
    auto stamp = file_.valid() ? stamp_of_fd(file_.get()) : std::nullopt;
    file_.reset();
    return stamp;
  }

 private:
  void run(BufferPool::Lease chunk, size_t n, DiskReserve::Claim claim) {
    busy_ = true;
    opened_ = true;
    done_.store(false);
    asio::post(pool_, [self = shared_from_this(), chunk = std::move(chunk), n, claim]() mutable {
      if (self->open_file() && n > 0) self->write(chunk.data(), n, claim);
      self->reserve_.release(claim);  // a write that did not happen
      chunk = {};
      self->done_.store(true);
      asio::post(self->ex_, [self] { self->timer_.cancel(); });
    });
  }

  // On the pool. From offset 0 the file is created or emptied; later it is appended to, after
  // the bytes already there have been fed to the hash. A link in its place is not followed. Its
  // owner is recorded before its first byte, so that no byte of it is ever another's to continue.
  bool open_file() {
    if (file_.valid()) return true;
    const int flags =
        O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (offset_ > 0 ? O_APPEND : O_CREAT | O_TRUNC);
    file_.reset(::open(path_.c_str(), flags, 0666));
    if (!file_.valid()) {
      open_status_ = make_error(os_error_text(errno));
      return false;
    }
    if (owner_) mark_owner(file_.get(), path_, *owner_);
    if (offset_ > 0) hash_->usable = hash_file_prefix(path_, offset_, hash_->xxh).ok();
    return true;
  }

  // The claim's bytes count as the upload's once written, and as in flight no more.
  void write(const char* data, size_t n, DiskReserve::Claim& claim) {
    const int err = write_all(file_.get(), data, n);
    if (err != 0) {
      write_status_ = make_error(os_error_text(err));
      return;
    }
    reserve_.written(*holder_, claim);
    hash_->xxh.update(data, n);
    written_ += n;
  }

  asio::any_io_executor ex_;
  asio::any_io_executor pool_;
  asio::steady_timer timer_;
  fs::path path_;
  std::uint64_t offset_;
  std::shared_ptr<RunningHash> hash_;
  DiskReserve& reserve_;
  std::shared_ptr<DiskReserve::Holder> holder_;
  std::optional<std::string> owner_;
  UniqueFd file_;  // touched by the job in flight only, or by the loop between jobs
  bool busy_ = false;
  bool opened_ = false;  // an open has been started
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> written_{0};
  Status open_status_;
  Status write_status_;
};

// Shared between the receive loop and its ticker (same executor).
struct TickState {
  explicit TickState(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool stopped = false;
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
// minimum interval). The connection itself ends a body that stalls.
asio::awaitable<void> run_ticker(std::shared_ptr<TickState> t, shell::App& app, RequestBody& body,
                                 OfferKey offer, std::uint64_t total, ReceiverTimings tm) {
  Clock::time_point last_tick = Clock::now();
  while (!t->stopped) {
    t->timer.expires_at(std::max(body.last_arrival(), last_tick) + tm.progress_tick);
    co_await t->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (t->stopped) co_return;
    const auto now = Clock::now();
    if (now - std::max(body.last_arrival(), last_tick) < tm.progress_tick) continue;
    last_tick = now;
    const std::uint64_t received = t->received();
    if (received > 0 && now - t->last_progress >= tm.progress_min_interval) {
      nlohmann::json p;
      p["ip"] = offer.ip;
      p["mid"] = offer.mid;
      p[RECEIVED_KEY] = received;
      p["total"] = total;
      emit_sorted(app, INCOMING_PROGRESS_EVENT, p);
      t->last_progress = now;
    }
  }
}

}  // namespace

bool FileStamp::operator==(const FileStamp& o) const {
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) &&
         same(ctime, o.ctime);
}

std::optional<FileStamp> stamp_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

Result<std::string> stored_file_hash(const fs::path& path, const RunningHash& running,
                                     const std::optional<FileStamp>& stamp) {
  if (auto h = unchanged_file_hash(path, running, stamp)) return *h;
  return file_hash(path);
}

// Room for up to `n` bytes of the body, claimed before they are read, so that an upload that
// waits for room holds no buffer meanwhile. Accepted bytes need none. While the room is taken,
// another upload may be making way: the claim is made again every ROOM_POLL, until it is granted,
// this upload is told to end, or ROOM_WAIT has passed. None granted: the disk counts as full.
asio::awaitable<DiskReserve::Claim> claim_room(DiskReserve& reserve, DiskReserve::Holder& holder,
                                               const Decision& decision, const fs::path& dir,
                                               std::uint64_t n) {
  using Verdict = DiskReserve::Verdict;
  const auto give_up = Clock::now() + ROOM_WAIT;
  std::optional<asio::steady_timer> pause;
  for (;;) {
    if (decision.state() == Decision::State::Accepted)
      co_return DiskReserve::Claim{Verdict::Granted};
    const auto claim = reserve.claim(holder, dir, n);
    if (claim.verdict != Verdict::Wait) co_return claim;
    if (decision.state() != Decision::State::Waiting || Clock::now() >= give_up) co_return claim;
    if (!pause) pause.emplace(co_await asio::this_coro::executor);
    pause->expires_after(ROOM_POLL);
    co_await pause->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Received> receive_body(const UploadContext& ctx, RequestBody& body,
                                       const fs::path& path, std::shared_ptr<RunningHash> hash,
                                       std::shared_ptr<DiskReserve::Holder> holder,
                                       std::shared_ptr<const Decision> decision,
                                       std::optional<std::string> owner, const OfferKey& offer,
                                       std::uint64_t offset, std::uint64_t size) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<WriteSlot>(ex, ctx.file_pool, path, offset, std::move(hash),
                                          ctx.reserve, holder, std::move(owner));
  auto tick = std::make_shared<TickState>(ex);
  tick->offset = offset;
  tick->writes = slot;
  tick->last_progress = Clock::now();
  asio::co_spawn(ex, run_ticker(tick, ctx.app, body, offer, size, ctx.timings), asio::detached);

  Received out;
  const std::uint64_t to_read = size > offset ? size - offset : 0;
  std::uint64_t read_total = 0;
  bool ended = false;
  bool failed = false;  // a job failed: stop reading
  while (!ended && read_total < to_read) {
    const size_t cap =
        static_cast<size_t>(std::min<std::uint64_t>(HASH_CHUNK, to_read - read_total));
    co_await body.wait_readable();
    // Unaccepted bytes need room, claimed for what has arrived (at least a byte, so that the read
    // tells of an end or a failure); accepted ones are read as far as they go.
    const size_t want = decision->state() == Decision::State::Accepted
                            ? cap
                            : static_cast<size_t>(std::clamp<std::uint64_t>(body.ready(), 1, cap));
    DiskReserve::Claim room =
        co_await claim_room(ctx.reserve, *holder, *decision, path.parent_path(), want);
    if (!room.granted()) {  // the rest of the body is not read
      out.disk_full = true;
      break;
    }
    // Taken only now that bytes are ready, and the read below does not wait for the network: an
    // upload whose peer is silent or slow holds no buffer.
    BufferPool::Lease chunk = co_await ctx.buffers.acquire();
    auto [ec, n] = co_await body.read({chunk.data(), want});
    ctx.reserve.shrink(room, n);
    read_total += n;
    if (slot->busy()) {
      co_await slot->wait();
      failed = slot->failed();
      if (failed) {
        ctx.reserve.release(room);
        break;
      }
    }
    if (n > 0) slot->start(std::move(chunk), n, room);
    if (ec) {
      // A body that broke off ends the loop like its end; a stalled one is given up.
      out.stalled = body.stalled();
      break;
    }
    ended = n == 0;
  }
  if (!failed && !slot->opened()) slot->open();
  if (slot->busy()) co_await slot->wait();
  tick->stop();
  out.opened = slot->opened_status();
  out.written = slot->written_status();

  out.stamp = slot->close();
  co_return out;
}

}  // namespace vobrent::transport
