// One accepted connection of the HTTP server: the requests it carries one after another, and
// the body of the request being handled, as the handlers pull it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "transport/receiver_context.h"

namespace vobrent::transport {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

class Connection final : public RequestBody {
 public:
  using error_code = boost::system::error_code;
  using Clock = std::chrono::steady_clock;

  explicit Connection(boost::asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}

  boost::asio::ip::tcp::socket& socket() { return sock_; }
  boost::beast::flat_buffer& buffer() { return buf_; }

  // A fresh parser for the next request: no body limit.
  RequestParser& new_request();
  // After the head: how the body is framed, and whether the peer waits for "100 Continue".
  void begin_body();

  boost::asio::awaitable<std::pair<error_code, std::size_t>> read(std::span<char> into) override;
  Clock::time_point last_arrival() const override { return last_arrival_; }
  bool finished() const override { return body_done_; }
  boost::asio::awaitable<void> wait_readable() override;
  void abort() override;

  // Reads and drops whatever remains of the body (the GET routes ignore theirs); false when the
  // connection failed meanwhile.
  boost::asio::awaitable<bool> drain_body();

 private:
  boost::asio::awaitable<error_code> send_continue();
  boost::asio::awaitable<std::pair<error_code, std::size_t>> read_sized(std::span<char> into);
  boost::asio::awaitable<std::pair<error_code, std::size_t>> read_chunked(std::span<char> into);

  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  bool chunked_ = false;
  std::uint64_t body_left_ = 0;
  bool body_done_ = true;
  bool continue_pending_ = false;
  bool aborted_ = false;
  Clock::time_point last_arrival_ = Clock::now();
};

}  // namespace vobrent::transport
