#include "transport/server_connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/text.h"

namespace vobrent::transport {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t HEADER_LIMIT = 64 * 1024;
constexpr size_t SCRATCH_SIZE = 64 * 1024;
// A chunk's size line (with its extensions), or the trailer, held whole at most: a peer that
// sends a longer one is refused, not buffered.
constexpr size_t CHUNK_LINE_LIMIT = HEADER_LIMIT;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The connection's timer: it closes the connection when the current deadline passes (the body's
// stall rule, or the answer's write deadline). It lives as long as the connection and runs on its
// thread; the connection's end leaves it nothing to touch.
struct Connection::Watch {
  explicit Watch(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  Connection* conn = nullptr;
};

Connection::Connection(tcp::socket sock, ConnectionLimits limits)
    : sock_(std::move(sock)),
      limits_(limits),
      watch_(std::make_shared<Watch>(sock_.get_executor())),
      progress_(limits.stall) {
  watch_->conn = this;
  asio::co_spawn(sock_.get_executor(), watchdog(watch_), asio::detached);
}

Connection::~Connection() {
  watch_->conn = nullptr;
  watch_->timer.cancel();
}

asio::awaitable<void> Connection::watchdog(std::shared_ptr<Watch> w) {
  while (w->conn) {
    const auto due = w->conn->due();
    if (Clock::now() >= due) {
      w->conn->stalled_ = w->conn->reading_body_;
      w->conn->abort();
      co_return;
    }
    w->timer.expires_at(due);
    co_await w->timer.async_wait(use_tuple);
  }
}

// With nothing due, the watchdog still looks again within the shortest limit: a deadline that
// begins meanwhile then falls after its wake-up, and needs no wake-up of its own.
Connection::Clock::time_point Connection::due() const {
  const auto now = Clock::now();
  if (write_due_) return *write_due_;
  if (reading_body_) return progress_.due(now);
  return now + std::min<Clock::duration>(limits_.write_timeout, limits_.stall.window);
}

// A new deadline comes sooner than the one the watchdog sleeps until (rarely: see due()).
void Connection::wake_watchdog() {
  if (due() < watch_->timer.expiry()) watch_->timer.cancel();
}

void Connection::body_ended() {
  body_done_ = true;
  reading_body_ = false;  // the watchdog's next wake-up finds nothing due
}

RequestParser& Connection::new_request() {
  parser_.emplace();
  parser_->body_limit(boost::none);
  parser_->header_limit(HEADER_LIMIT);
  need_bytes_ = false;
  return *parser_;
}

void Connection::begin_body() {
  chunked_ = parser_->chunked();
  body_left_ = chunked_ ? 0 : parser_->content_length().value_or(0);
  body_done_ = chunked_ ? parser_->is_done() : body_left_ == 0;
  const auto& req = parser_->get();
  continue_pending_ = !body_done_ && req.version() == 11 &&
                      equals_ignoring_case(req[http::field::expect], "100-continue");
  last_arrival_ = Clock::now();
  reading_body_ = !body_done_;
  if (reading_body_) {
    progress_ = BodyProgress(limits_.stall);
    wake_watchdog();
  }
}

asio::awaitable<std::pair<Connection::error_code, size_t>> Connection::read(std::span<char> into) {
  if (body_done_) co_return std::pair{error_code(), size_t{0}};
  if (aborted_ || interrupted_)
    co_return std::pair{error_code(asio::error::operation_aborted), size_t{0}};
  if (auto ec = co_await send_continue()) co_return std::pair{ec, size_t{0}};
  auto [ec, n] = chunked_ ? co_await read_chunked(into) : co_await read_sized(into);
  if (n > 0) {
    last_arrival_ = Clock::now();
    progress_.arrived(n);
  }
  if (body_done_) body_ended();
  co_return std::pair{ec, n};
}

// The peer that asked for "100 Continue" sends nothing before it.
asio::awaitable<Connection::error_code> Connection::send_continue() {
  if (!continue_pending_) co_return error_code();
  continue_pending_ = false;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  write_due_ = Clock::now() + limits_.write_timeout;
  wake_watchdog();
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(kContinue), use_tuple);
  write_due_.reset();
  co_return ec;
}

asio::awaitable<Connection::error_code> Connection::write(
    http::response<http::string_body>& message) {
  write_due_ = Clock::now() + limits_.write_timeout;
  wake_watchdog();
  auto [ec, n] = co_await http::async_write(sock_, message, use_tuple);
  write_due_.reset();
  co_return ec;
}

// The one place where a body waits for the peer: it holds no buffer meanwhile, and the time
// counts against the stall rule. Readiness is tested with a peek first: the socket's readiness
// is reported once, so bytes that arrived before the wait began would wake it no more.
asio::awaitable<Connection::error_code> Connection::wait_for_bytes() {
  for (;;) {
    char c;
    const ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
      co_return error_code();  // the read tells
    progress_.wait_begins(Clock::now());
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, use_tuple);
    progress_.wait_ends(Clock::now());
    if (stalled_) co_return asio::error::timed_out;
    if (interrupted_) co_return asio::error::operation_aborted;
    if (ec) co_return ec;
  }
}

std::uint64_t Connection::ready() const {
  int queued = 0;
  if (::ioctl(const_cast<tcp::socket&>(sock_).native_handle(), FIONREAD, &queued) != 0) queued = 0;
  const std::uint64_t n = buf_.size() + static_cast<std::uint64_t>(std::max(queued, 0));
  return chunked_ ? n : std::min(n, body_left_);
}

// Moves into the buffer what has already arrived, without waiting.
std::pair<Connection::error_code, size_t> Connection::take_arrived() {
  error_code ec;
  sock_.non_blocking(true, ec);
  size_t n = 0;
  if (!ec) n = sock_.read_some(buf_.prepare(SCRATCH_SIZE), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  buf_.commit(n);
  if (n > 0) need_bytes_ = false;
  return {ec, n};
}

asio::awaitable<void> Connection::wait_readable() {
  if (body_done_ || aborted_ || interrupted_) co_return;
  if (auto ec = co_await send_continue()) co_return;  // the read that follows fails
  if (chunked_) co_return co_await wait_chunk_data();
  if (buf_.size() == 0) co_await wait_for_bytes();
}

// Parses what the buffer holds into `into` from `got` on. With no room left it parses only the
// framing, up to the first byte of data. Stops where the buffer runs out (need_bytes_ tells
// whether the parser needs more than it holds).
Connection::error_code Connection::parse_chunks(std::span<char> into, size_t& got) {
  auto& body = parser_->get().body();
  while (!parser_->is_done() && buf_.size() > 0 && !need_bytes_) {
    const size_t room = into.size() - got;
    body.data = room > 0 ? into.data() + got : nullptr;
    body.size = room;
    body.more = true;
    error_code ec;
    buf_.consume(parser_->put(buf_.data(), ec));
    got += room - body.size;
    if (ec == http::error::need_buffer) return {};  // data waits for room
    if (ec == http::error::need_more) {
      if (buf_.size() >= CHUNK_LINE_LIMIT) return http::error::bad_chunk;
      need_bytes_ = true;
    } else if (ec) {
      return ec;
    }
  }
  if (parser_->is_done()) body_done_ = true;
  return {};
}

// Waits until a byte of data is in the buffer, past its chunk's size line, or the body has ended
// or failed: the read that follows copies without waiting for the network.
asio::awaitable<void> Connection::wait_chunk_data() {
  for (;;) {
    size_t none = 0;
    if (parse_chunks({}, none)) co_return;  // the read that follows reports it
    if (body_done_ || (buf_.size() > 0 && !need_bytes_)) co_return;
    auto [ec, n] = take_arrived();
    if (ec) co_return;
    if (n == 0 && co_await wait_for_bytes()) co_return;
  }
}

// Takes whatever has already arrived, and waits only while nothing has, so that a fast sender
// gives large chunks and a pause hands over what came before it.
asio::awaitable<std::pair<Connection::error_code, size_t>> Connection::read_sized(
    std::span<char> into) {
  const size_t want = static_cast<size_t>(std::min<std::uint64_t>(into.size(), body_left_));
  size_t got = std::min(buf_.size(), want);
  if (got > 0) {
    std::memcpy(into.data(), buf_.data().data(), got);
    buf_.consume(got);
  }
  error_code ec;
  for (;;) {
    sock_.non_blocking(true, ec);
    while (!ec && got < want)
      got += sock_.read_some(asio::buffer(into.data() + got, want - got), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec || got > 0 || want == 0) break;
    if ((ec = co_await wait_for_bytes())) break;
  }
  body_left_ -= got;
  if (body_left_ == 0) body_done_ = true;
  co_return std::pair{ec, got};
}

// Copies the data that the buffer and the socket already hold; it waits for the network only
// while it has nothing to hand over (after wait_readable(), never).
asio::awaitable<std::pair<Connection::error_code, size_t>> Connection::read_chunked(
    std::span<char> into) {
  size_t got = 0;
  for (;;) {
    if (auto ec = parse_chunks(into, got)) co_return std::pair{ec, got};
    if (body_done_ || got == into.size()) co_return std::pair{error_code(), got};
    auto [ec, n] = take_arrived();
    if (ec) co_return std::pair{ec, got};
    if (n > 0) continue;
    if (got > 0) co_return std::pair{error_code(), got};
    if (auto wec = co_await wait_for_bytes()) co_return std::pair{wec, got};
  }
}

void Connection::abort() {
  aborted_ = true;
  error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
}

// The body is no longer read; the answer still goes out (and the connection closes after it,
// since the body was not read to its end).
void Connection::interrupt() {
  interrupted_ = true;
  reading_body_ = false;  // what the peer does now is not the body's stall
  error_code ignored;
  sock_.cancel(ignored);  // ends a wait for the body's bytes
}

// The peer's end shows as readable: at its closing (a read of 0 bytes), at a reset (an error),
// or when it sends more, which a peer may do ahead of the answer: those bytes go to the buffer
// that the next request head is read from, as far as a head may reach.
asio::awaitable<bool> Connection::wait_hang_up() {
  for (;;) {
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted) co_return false;
    if (ec) co_return true;
    char c;
    const ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return true;
    if (n < 0) continue;
    if (buf_.size() >= HEADER_LIMIT) co_return false;
    auto [rec, got] = take_arrived();
    if (rec) co_return true;
  }
}

asio::awaitable<Connection::Drained> Connection::drain_body(std::uint64_t limit) {
  if (!chunked_ && body_left_ > limit) co_return Drained::too_large;
  std::vector<char> scratch(SCRATCH_SIZE);
  std::uint64_t total = 0;
  while (!body_done_) {
    auto [ec, n] = co_await read(scratch);
    if (ec) co_return Drained::broken;
    total += n;
    if (total > limit) co_return Drained::too_large;
  }
  co_return Drained::whole;
}

}  // namespace vobrent::transport
