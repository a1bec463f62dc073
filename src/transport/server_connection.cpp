#include "transport/server_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/text.h"

namespace vobrent::transport {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t HEADER_LIMIT = 64 * 1024;
constexpr size_t SCRATCH_SIZE = 64 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

RequestParser& Connection::new_request() {
  parser_.emplace();
  parser_->body_limit(boost::none);
  parser_->header_limit(HEADER_LIMIT);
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
}

asio::awaitable<std::pair<Connection::error_code, size_t>> Connection::read(std::span<char> into) {
  if (body_done_) co_return std::pair{error_code(), size_t{0}};
  if (aborted_) co_return std::pair{error_code(asio::error::operation_aborted), size_t{0}};
  if (auto ec = co_await send_continue()) co_return std::pair{ec, size_t{0}};
  if (chunked_) co_return co_await read_chunked(into);
  co_return co_await read_sized(into);
}

// The peer that asked for "100 Continue" sends nothing before it.
asio::awaitable<Connection::error_code> Connection::send_continue() {
  if (!continue_pending_) co_return error_code();
  continue_pending_ = false;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(kContinue), use_tuple);
  co_return ec;
}

// Readiness is tested with a peek: a wake-up can be stale, its bytes read meanwhile.
asio::awaitable<void> Connection::wait_readable() {
  if (body_done_ || aborted_ || buf_.size() > 0) co_return;
  if (auto ec = co_await send_continue()) co_return;  // the read that follows fails
  for (;;) {
    char c;
    const ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return;  // bytes, end or error
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) co_return;
  }
}

// Waits for the first bytes, then takes whatever else has already arrived without waiting, so
// that a fast sender gives large chunks and a pause hands over what came before it.
asio::awaitable<std::pair<Connection::error_code, size_t>> Connection::read_sized(
    std::span<char> into) {
  const size_t want = static_cast<size_t>(std::min<std::uint64_t>(into.size(), body_left_));
  size_t got = std::min(buf_.size(), want);
  if (got > 0) {
    std::memcpy(into.data(), buf_.data().data(), got);
    buf_.consume(got);
  }
  error_code ec;
  if (got == 0 && want > 0) {
    auto [e, n] = co_await sock_.async_read_some(asio::buffer(into.data(), want), use_tuple);
    ec = e;
    got = n;
  }
  if (!ec && got < want) {
    sock_.non_blocking(true, ec);
    while (!ec && got < want)
      got += sock_.read_some(asio::buffer(into.data() + got, want - got), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  }
  if (got > 0) last_arrival_ = Clock::now();
  body_left_ -= got;
  if (body_left_ == 0) body_done_ = true;
  co_return std::pair{ec, got};
}

// Also parses whatever is already buffered after the data (the last chunk, say), so that a body
// whose end came with its data is seen to end.
asio::awaitable<std::pair<Connection::error_code, size_t>> Connection::read_chunked(
    std::span<char> into) {
  auto& body = parser_->get().body();
  size_t got = 0;
  for (;;) {
    body.data = into.data() + got;
    body.size = into.size() - got;
    body.more = true;
    const size_t room = body.size;
    auto [ec, n] = co_await http::async_read_some(sock_, buf_, *parser_, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    got += room - body.size;
    if (got > 0) last_arrival_ = Clock::now();
    if (parser_->is_done()) body_done_ = true;
    if (ec || body_done_ || room == 0) co_return std::pair{ec, got};
    if (got > 0 && buf_.size() == 0) co_return std::pair{ec, got};
  }
}

void Connection::abort() {
  aborted_ = true;
  error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
}

asio::awaitable<bool> Connection::drain_body() {
  std::vector<char> scratch(SCRATCH_SIZE);
  while (!body_done_) {
    auto [ec, n] = co_await read(scratch);
    if (ec) co_return false;
  }
  co_return true;
}

}  // namespace vobrent::transport
