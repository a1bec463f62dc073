// One accepted connection of the HTTP server: the requests it carries one after another, and
// the body of the request being handled, as the handlers pull it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "transport/body_progress.h"
#include "transport/receiver_context.h"

namespace vobrent::transport {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The deadlines of a connection past its request head (the head's own is the connection
// table's): a body read follows the stall rule, and an answer must be written within
// `write_timeout` (the answers are small, so this is the same as that long without progress).
struct ConnectionLimits {
  StallRule stall;
  std::chrono::milliseconds write_timeout{30'000};
};

class Connection final : public RequestBody {
 public:
  using error_code = boost::system::error_code;
  using Clock = std::chrono::steady_clock;

  Connection(boost::asio::ip::tcp::socket sock, ConnectionLimits limits);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  boost::asio::ip::tcp::socket& socket() { return sock_; }
  boost::beast::flat_buffer& buffer() { return buf_; }

  // A fresh parser for the next request: no body limit.
  RequestParser& new_request();
  // After the head: how the body is framed, and whether the peer waits for "100 Continue".
  void begin_body();

  boost::asio::awaitable<std::pair<error_code, std::size_t>> read(std::span<char> into) override;
  Clock::time_point last_arrival() const override { return last_arrival_; }
  bool finished() const override { return body_done_; }
  std::uint64_t ready() const override;
  boost::asio::awaitable<void> wait_readable() override;
  void abort() override;
  void interrupt() override;
  boost::asio::awaitable<bool> wait_hang_up() override;
  bool stalled() const override { return stalled_; }

  enum class Drained { whole, too_large, broken };
  // Reads and drops the rest of a body of at most `limit` bytes (the GET routes ignore theirs).
  // A larger one is not read: a Content-Length beyond it is refused before any byte.
  boost::asio::awaitable<Drained> drain_body(std::uint64_t limit);

  // Writes an answer within the write deadline; past it the connection is closed.
  boost::asio::awaitable<error_code> write(
      boost::beast::http::response<boost::beast::http::string_body>& message);

 private:
  struct Watch;
  static boost::asio::awaitable<void> watchdog(std::shared_ptr<Watch> w);
  Clock::time_point due() const;
  void wake_watchdog();
  void body_ended();

  boost::asio::awaitable<error_code> send_continue();
  boost::asio::awaitable<error_code> wait_for_bytes();
  std::pair<error_code, std::size_t> take_arrived();
  error_code parse_chunks(std::span<char> into, std::size_t& got);
  boost::asio::awaitable<void> wait_chunk_data();
  boost::asio::awaitable<std::pair<error_code, std::size_t>> read_sized(std::span<char> into);
  boost::asio::awaitable<std::pair<error_code, std::size_t>> read_chunked(std::span<char> into);

  boost::asio::ip::tcp::socket sock_;
  const ConnectionLimits limits_;
  std::shared_ptr<Watch> watch_;
  BodyProgress progress_;
  bool reading_body_ = false;                   // timed by the stall rule
  std::optional<Clock::time_point> write_due_;  // while an answer is written
  bool need_bytes_ = false;                     // the chunk parser wants more than the buffer holds
  bool stalled_ = false;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  bool chunked_ = false;
  std::uint64_t body_left_ = 0;
  bool body_done_ = true;
  bool continue_pending_ = false;
  bool aborted_ = false;
  bool interrupted_ = false;
  Clock::time_point last_arrival_ = Clock::now();
};

}  // namespace vobrent::transport
