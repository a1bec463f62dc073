// A receiving server on 127.0.0.1 with a fresh save folder and history, a FakeApp that records
// its events, and a raw HTTP client that writes request bytes itself.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "history/history.h"
#include "settings/settings.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/files.h"
#include "support/scoped.h"
#include "transport/file_hash.h"
#include "transport/http_server.h"
#include "transport/incoming_state.h"

namespace vobrent::transport::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using vobrent::testing::eventually;
using vobrent::testing::random_bytes;
using vobrent::testing::read_file;
using vobrent::testing::write_file;

inline std::string hash_of(const std::string& bytes) {
  return hash_hex(xxh3_of(bytes));
}

struct RawResponse {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  bool keep_alive = false;
  bool ok = false;  // an answer was read
};

// A client that writes the request bytes given to it and reads answers, with a 20 s guard on both.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : sock_(io_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{20, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(bytes), ec);
  }
  RawResponse read() {
    RawResponse r;
    http::response_parser<http::string_body> p;
    p.body_limit(1 << 20);
    boost::system::error_code ec;
    http::read(sock_, buf_, p, ec);
    if (ec) return r;
    r.ok = true;
    r.status = p.get().result_int();
    r.content_type = std::string(p.get()[http::field::content_type]);
    r.body = p.get().body();
    r.keep_alive = p.get().keep_alive();
    return r;
  }
  RawResponse request(const std::string& bytes) {
    send(bytes);
    return read();
  }
  // Writes `bytes` one at a time, `gap` apart; false when a write fails (the server has closed).
  bool trickle(const std::string& bytes, std::chrono::milliseconds gap) {
    for (const char b : bytes) {
      boost::system::error_code ec;
      asio::write(sock_, asio::buffer(&b, 1), ec);
      if (ec) return false;
      std::this_thread::sleep_for(gap);
    }
    return true;
  }
  // True when nothing arrives (no answer, no closing) for `span`.
  bool silent_for(std::chrono::milliseconds span) {
    if (buf_.size() > 0) return false;
    pollfd p{sock_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(span.count())) == 0;
  }
  // True when the server has closed the connection (EOF or reset); false when it has not within
  // 20 s (Asio's blocking reads wait on through SO_RCVTIMEO).
  bool closed_by_peer() {
    if (buf_.size() > 0) return false;
    pollfd p{sock_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) return false;
    char c;
    boost::system::error_code ec;
    sock_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }
  // The next close() resets the connection rather than closing it.
  void reset() {
    boost::system::error_code ec;
    sock_.set_option(asio::socket_base::linger(true, 0), ec);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

inline std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

inline std::string upload_head(const std::string& query, std::uint64_t content_length,
                               const std::string& extra_headers = {}) {
  return "POST /upload?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::Settings s = settings::default_settings();
    s.save_dir = save_dir_.string();
    settings::set_current_settings(s);
    history::load_history_from(root_ / "history.json");
    state_ = std::make_shared<IncomingState>();
    state_->on_offer = [this](const auto&) { ++offers_; };
    start_server();
  }
  // Before the folder goes with the members.
  void TearDown() override {
    server_.reset();
    history::flush_history();
  }

  virtual ReceiverTimings timings() const { return {}; }
  // Server options other than the timings, for tests that need small limits.
  virtual void configure(ServerOptions&) const {}

  void start_server(std::uint16_t port = 0) {
    ServerOptions o;
    o.port = port;
    o.timings = timings();
    o.io_threads = 4;
    o.file_threads = 4;
    configure(o);
    auto s = HttpServer::start(app_, state_, o);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(*s);
  }
  std::uint16_t port() const { return server_->port(); }

  // Waits for the n-th "incoming-transfer" (counted from 1) and answers it.
  void answer(size_t nth, const std::string& mid, bool accept) {
    ASSERT_TRUE(app_.wait_for("incoming-transfer", nth));
    ASSERT_TRUE(deliver_decision(*state_, mid, accept).ok());
  }

  std::string partial(const std::string& mid, const std::string& name) const {
    return (save_dir_ / (".vobrent-incoming-" + mid + "-" + name)).string();
  }
  // Leaves the partial file of an earlier upload from `mid`.
  void write_partial(const std::string& mid, const std::string& name, std::string_view bytes) {
    fs::create_directories(save_dir_);
    write_file(partial(mid, name), bytes);
  }

  // A file to send, in the folder "out"; returns its path.
  std::string make_file(const std::string& name, std::string_view bytes) {
    const fs::path path = root_ / "out" / name;
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
    return path.string();
  }

  // True while this process (the server) holds the file open.
  static bool held_open(const fs::path& path) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code rec;
      if (fs::read_symlink(e.path(), rec) == path) return true;
    }
    return false;
  }
  // Waits until the body's `n` bytes are in the partial file and the receiver has closed it.
  bool body_stored(const std::string& partial_path, std::uintmax_t n) {
    return eventually([&] {
      std::error_code ec;
      return fs::file_size(partial_path, ec) == n && !held_open(partial_path);
    });
  }

  bool pending_is_empty() {
    std::lock_guard lock(state_->pending_mutex);
    return state_->pending.empty();
  }
  bool decisions_is_empty() {
    std::lock_guard lock(state_->decisions_mutex);
    return state_->decisions.empty();
  }

  vobrent::testing::FakeApp app_{4};
  vobrent::testing::TempDir tmp_{"transport"};
  const fs::path root_ = tmp_.path;
  const fs::path save_dir_ = root_ / "Inbox";
  std::shared_ptr<IncomingState> state_;
  std::atomic<int> offers_{0};  // calls of the offer hook
  std::unique_ptr<HttpServer> server_;
};

// A server whose uploads share one body buffer.
class OneBuffer : public ServerTest {
 protected:
  void configure(ServerOptions& o) const override { o.upload_buffers = 1; }
};

}  // namespace vobrent::transport::testing
