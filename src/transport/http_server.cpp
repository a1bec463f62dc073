#include "transport/http_server.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/constants.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/protocol.h"
#include "transport/async_util.h"
#include "transport/connection_table.h"
#include "transport/file_hash.h"
#include "transport/port_announce.h"
#include "transport/names.h"
#include "transport/partial_owner.h"
#include "transport/server_connection.h"

namespace vobrent::transport {

namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr size_t SCRATCH_SIZE = 64 * 1024;
constexpr auto LINGER_TIME = std::chrono::seconds(5);
constexpr auto ACCEPT_PAUSE = std::chrono::seconds(1);

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

unsigned default_threads() {
  return std::max(1u, std::thread::hardware_concurrency());
}

struct Response {
  http::status status = http::status::ok;
  std::string content_type;
  std::string body;
  bool abandoned = false;
  std::string allow;  // for 405
};

Response make_response(http::status status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

Response json_response(unsigned status, const nlohmann::json& body) {
  return make_response(static_cast<http::status>(status), "application/json",
                       body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response plain_text(http::status status, std::string text) {
  return make_response(status, "text/plain; charset=utf-8", std::move(text));
}

Response query_error(const std::string& text) {
  return plain_text(http::status::bad_request, std::string(QUERY_ERROR_PREFIX) + text);
}

Response empty_response(http::status s) {
  return make_response(s, {}, {});
}

Response not_allowed(const char* allow) {
  Response r = empty_response(http::status::method_not_allowed);
  r.allow = allow;
  return r;
}

// The answer to a request head that the parser refused; none when the connection ended (or was
// closed by the server) before a whole head arrived.
std::optional<Response> head_refusal(const error_code& ec) {
  static const auto& parser_errors = http::make_error_code(http::error::bad_method).category();
  if (ec == http::error::header_limit)
    return plain_text(http::status::request_header_fields_too_large,
                      "Request header fields too large");
  if (ec.category() != parser_errors || ec == http::error::end_of_stream ||
      ec == http::error::partial_message)
    return std::nullopt;
  return plain_text(http::status::bad_request, "Malformed request: " + ec.message());
}

// The dotted address of the connection's peer; "" when it cannot be read.
std::string peer_address(const tcp::socket& sock) {
  error_code ec;
  const auto ep = sock.remote_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

}  // namespace

nlohmann::json handle_ping() {
  nlohmann::json j;
  j[PING_ID_KEY] = device_id();  // so that a prober knows whose server answered
  j["ok"] = true;
  j["v"] = PROTOCOL_VERSION;
  return j;
}

nlohmann::json handle_status(const StatusQuery& query, IncomingState& state,
                             const std::string& source_ip) {
  const fs::path path =
      partial_file_path(resolve_save_dir(), query.mid, sanitize_file_name(query.name));
  std::error_code ec;
  const auto len = fs::file_size(path, ec);  // none yet (or unreadable): 0
  nlohmann::json j;
  // Bytes that another address's offer is writing, or that are kept for another address's
  // resume, are no start for this sender.
  j[RECEIVED_KEY] =
      ec || written_from_elsewhere(state, path, source_ip) || kept_for_another(path, source_ip)
          ? 0
          : len;
  return j;
}

// A connection's place in the connection table, which it leaves when the coroutine that serves
// it ends (after its socket has closed). Its socket is touched on the connection's own thread
// only, so a cut is carried out there.
class Seat final : public ConnectionTable::Member {
 public:
  explicit Seat(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // The socket while a head is being read, when a cut closes it; the connection's thread only.
  tcp::socket* reading = nullptr;
  bool was_cut = false;  // a cut has reached the connection's thread

 private:
  void cut() override {
    asio::post(ex_, [self = std::static_pointer_cast<Seat>(shared_from_this())] {
      self->was_cut = true;
      error_code ignored;
      if (self->reading) self->reading->close(ignored);
    });
  }

  asio::any_io_executor ex_;
};

// The runtime: one single-threaded io_context per I/O thread (a connection and its handler never
// change threads, so they need no strand and wake no other thread), and one shared pool for
// blocking file work. Every stream and timer of a connection (its socket, its watchdog, the
// upload's ticker and write slot, the signals it waits on) is created on its connection's
// io_context; other threads reach them only by posting there (a cut, a finished file job, a
// buffer given back, the user's answer). The pool runs plain jobs and holds no stream or timer. A
// new connection stays on the accepting thread, which is awake already, unless another thread
// serves fewer connections: waking an idle thread costs more than a small request, and busy ones
// still spread over all threads.
struct HttpServer::Impl {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  Impl(shell::App& app, std::shared_ptr<IncomingState> state, ServerOptions options)
      : app(app),
        state(std::move(state)),
        options(options),
        table(connection_cap(options.max_connections), options.head_timeout,
              options.max_per_address),
        max_waiting_offers(std::min(
            options.max_waiting_offers,
            std::max(MAX_WAITING_OFFERS_PER_ADDRESS, connection_cap(options.max_connections) / 4))),
        reserve(options.disk_space) {
    const unsigned n = options.io_threads ? options.io_threads : default_threads();
    for (unsigned i = 0; i < n; ++i)
      ios.push_back(std::make_unique<asio::io_context>(1));
    served = std::make_unique<std::atomic<unsigned>[]>(n);
    acceptor.emplace(*ios.front());
    buffers = BufferPool::create(options.upload_buffers, HASH_CHUNK, IDLE_UPLOAD_BUFFERS);
  }

  shell::App& app;
  std::shared_ptr<IncomingState> state;
  ServerOptions options;
  // Both declared before the contexts: connections destroyed with them leave both.
  ConnectionTable table;
  const std::size_t max_waiting_offers;
  DiskReserve reserve;
  // Open connections per I/O thread.
  std::unique_ptr<std::atomic<unsigned>[]> served;
  // Declared before the contexts, whose uploads hold buffers until they go.
  std::shared_ptr<BufferPool> buffers;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  asio::io_context files;
  std::vector<Guard> guards;
  std::vector<std::thread> io_threads;
  std::vector<std::thread> file_threads;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;

  ConnectionLimits connection_limits() const {
    return ConnectionLimits{
        StallRule{options.timings.body_stall_timeout, options.timings.body_stall_bytes},
        options.write_timeout};
  }

  // What a route that takes no body does with one: a small one is read and dropped, a larger one
  // refused at once (the connection closes after the answer), a broken one ends the connection.
  static asio::awaitable<std::optional<Response>> refuse_body(Connection& conn) {
    switch (co_await conn.drain_body(IGNORED_BODY_LIMIT)) {
      case Connection::Drained::whole:
        co_return std::nullopt;
      case Connection::Drained::too_large:
        co_return plain_text(http::status::payload_too_large, "This route takes no request body");
      case Connection::Drained::broken:
        break;
    }
    Response gone;
    gone.abandoned = true;
    co_return gone;
  }

  UploadContext upload_context() {
    return UploadContext{app,     *state,          files.get_executor(), *buffers,
                         reserve, options.timings, max_waiting_offers};
  }

  asio::awaitable<Response> dispatch(Connection& conn, RequestParser& parser) {
    const auto& req = parser.get();
    const std::string_view target(req.target().data(), req.target().size());
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query =
        q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    const auto method = req.method();

    if (path == PING_ROUTE) {
      if (method != http::verb::get) co_return not_allowed("GET");
      if (auto refused = co_await refuse_body(conn)) co_return std::move(*refused);
      co_return json_response(200, handle_ping());
    }
    if (path == STATUS_ROUTE) {
      if (method != http::verb::get) co_return not_allowed("GET");
      auto parsed = parse_status_query(query);
      if (!parsed) co_return query_error(parsed.error());
      if (auto refused = co_await refuse_body(conn)) co_return std::move(*refused);
      co_return json_response(200, handle_status(*parsed, *state, peer_address(conn.socket())));
    }
    if (path == UPLOAD_ROUTE) {
      if (method != http::verb::post) co_return not_allowed("POST");
      auto parsed = parse_upload_query(query);
      if (!parsed) co_return query_error(parsed.error());
      std::optional<std::string> hash;
      if (auto it = req.find(HASH_HEADER); it != req.end())
        hash = std::string(it->value().data(), it->value().size());
      const UploadContext ctx = upload_context();
      Reply r = co_await handle_upload(ctx, peer_address(conn.socket()), std::move(*parsed),
                                       std::move(hash), conn);
      if (r.abandoned) {
        Response gone;
        gone.abandoned = true;
        co_return gone;
      }
      co_return json_response(r.status, r.body);
    }
    co_return empty_response(http::status::not_found);
  }

  static asio::awaitable<error_code> write_response(Connection& conn, Response res,
                                                    unsigned version, bool keep) {
    http::response<http::string_body> out{res.status, version};
    if (!res.allow.empty()) out.set(http::field::allow, res.allow);
    if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
    out.body() = std::move(res.body);
    out.keep_alive(keep);
    out.prepare_payload();
    co_return co_await conn.write(out);
  }

  // After an answer sent before the body was read: stop sending, let the peer read the answer,
  // and drop what it still sends for a while before closing.
  static asio::awaitable<void> linger_close(Connection& conn) {
    using namespace asio::experimental::awaitable_operators;
    error_code ec;
    conn.socket().shutdown(tcp::socket::shutdown_send, ec);
    auto drain = [&conn]() -> asio::awaitable<void> {
      std::vector<char> scratch(SCRATCH_SIZE);
      for (;;) {
        auto [e, n] = co_await conn.socket().async_read_some(asio::buffer(scratch), use_tuple);
        if (e) co_return;
      }
    };
    asio::steady_timer timer(conn.socket().get_executor(), LINGER_TIME);
    co_await (drain() || timer.async_wait(asio::use_awaitable));
    conn.socket().close(ec);
  }

  // The I/O thread with the fewest connections; the accepting one (0) on a tie.
  size_t least_served() const {
    size_t best = 0;
    for (size_t i = 1; i < ios.size(); ++i)
      if (served[i].load() < served[best].load()) best = i;
    return best;
  }

  // Hands an accepted socket over to I/O thread `io`; where that fails it stays on the accepting
  // one. Returns the thread that serves it.
  size_t move_to(size_t io, tcp::socket& sock) {
    if (io == 0) return 0;
    error_code ec;
    const auto protocol = sock.local_endpoint(ec).protocol();
    if (ec) return 0;
    const int fd = sock.release(ec);
    if (ec) return 0;
    tcp::socket moved(*ios[io]);
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);  // `sock` is closed now: its serving ends at the first read
      return 0;
    }
    sock = std::move(moved);
    return io;
  }

  asio::awaitable<void> serve_connection(tcp::socket sock, size_t io, std::shared_ptr<Seat> seat) {
    struct Count {
      std::atomic<unsigned>& n;
      ~Count() { --n; }
    } count{served[io]};
    Connection conn(std::move(sock), connection_limits());
    for (bool first = true;; first = false) {
      if (!first) table.await_head(*seat);  // the first one waits from its acceptance
      if (seat->was_cut) break;
      RequestParser& parser = conn.new_request();
      seat->reading = &conn.socket();
      auto [ec, n] =
          co_await http::async_read_header(conn.socket(), conn.buffer(), parser, use_tuple);
      seat->reading = nullptr;
      if (!table.got_head(*seat)) break;  // its deadline passed, or a new connection needed room
      if (ec) {
        // What else the peer sent cannot be framed: answer, then close.
        if (auto refusal = head_refusal(ec);
            refusal && !co_await write_response(conn, std::move(*refusal), 11, false))
          co_await linger_close(conn);
        break;
      }
      conn.begin_body();
      Response res = co_await dispatch(conn, parser);
      if (res.abandoned) break;
      const bool keep = parser.get().keep_alive() && conn.finished();
      if (auto wec = co_await write_response(conn, std::move(res), parser.get().version(), keep))
        break;
      if (keep) continue;
      if (!conn.finished()) {
        co_await linger_close(conn);
      } else {
        error_code ignored;
        conn.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
      break;
    }
    error_code ignored;
    conn.socket().close(ignored);
  }

  static bool skippable(const error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
  }

  static bool out_of_descriptors(const error_code& ec) {
    return ec == asio::error::no_descriptors ||
           ec == boost::system::errc::too_many_files_open_in_system;
  }

  // At the cap: once a connection waits in the backlog, the one that has waited longest for a
  // head makes room for it; while none waits for a head, until one does or one ends.
  asio::awaitable<void> make_room() {
    co_await acceptor->async_wait(tcp::acceptor::wait_read, use_tuple);
    auto ex = co_await asio::this_coro::executor;
    while (table.full()) {
      auto room = std::make_shared<Signal>(ex);
      table.on_change([room] { room->raise(); });
      if (!table.cut_oldest_waiting()) co_await room->wait();
    }
    table.on_change(nullptr);
  }

  asio::awaitable<void> accept_loop() {
    error_code failing;  // logged once while it lasts, not once a second
    for (;;) {
      if (table.full()) co_await make_room();
      auto [ec, sock] = co_await acceptor->async_accept(use_tuple);
      if (ec == asio::error::operation_aborted && !acceptor->is_open()) co_return;
      if (ec) {
        if (skippable(ec)) continue;
        if (ec != failing) log::error(log::TRANSPORT, "accept error: {}", ec.message());
        failing = ec;
        if (out_of_descriptors(ec)) table.cut_oldest_waiting();
        asio::steady_timer pause(co_await asio::this_coro::executor, ACCEPT_PAUSE);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      failing = {};
      error_code ignored;
      const auto from = sock.remote_endpoint(ec).address();
      if (ec) continue;  // gone already
      sock.set_option(tcp::no_delay(true), ignored);
      const size_t io = move_to(least_served(), sock);
      auto ex = sock.get_executor();
      auto seat = std::make_shared<Seat>(ex);
      if (!table.join(*seat, from)) continue;  // beyond its address's share: closed at once
      ++served[io];
      asio::co_spawn(ex, serve_connection(std::move(sock), io, std::move(seat)), asio::detached);
    }
  }

  // Closes the connections whose head is overdue, each at its deadline.
  asio::awaitable<void> sweep_heads() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_at(table.cut_overdue(ConnectionTable::Clock::now()));
      co_await timer.async_wait(use_tuple);
    }
  }

  // Partial files that no upload will finish: at start, then every sweep interval.
  asio::awaitable<void> sweep_partials() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      auto sweep = [state = state] {
        return sweep_partial_files(resolve_save_dir(), *state, std::chrono::system_clock::now());
      };
      const size_t removed = co_await run_blocking(files.get_executor(), std::move(sweep));
      if (removed > 0)
        log::info(log::TRANSPORT, "已删除 {} 个超过 24 小时无人续传的未完成文件", removed);
      timer.expires_after(options.sweep_interval);
      co_await timer.async_wait(use_tuple);
    }
  }

  Status bind() {
    error_code ec;
    const tcp::endpoint ep(asio::ip::address_v4::any(), options.port);
    acceptor->open(ep.protocol(), ec);
    // The connections of an earlier run that closed first linger in TIME_WAIT for a minute and
    // would block the bind of a restarted program; a live listener still refuses it.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(LISTEN_BACKLOG, ec);
    if (ec) {
      log::error(log::TRANSPORT, "HTTP 服务器绑定 {} 失败: {}", options.port, ec.message());
      return make_error(ec.message());
    }
    const auto local = acceptor->local_endpoint(ec);
    port = ec ? options.port : local.port();
    log::info(log::TRANSPORT, "HTTP 服务器监听 0.0.0.0:{}", port);
    return {};
  }

  void run_threads() {
    guards.emplace_back(files.get_executor());
    for (auto& io : ios)
      guards.emplace_back(io->get_executor());
    const unsigned n_files =
        options.file_threads ? options.file_threads : std::max(8u, 2 * default_threads());
    for (unsigned i = 0; i < n_files; ++i)
      file_threads.emplace_back([this] {
        pthread_setname_np(pthread_self(), "transport-file");
        files.run();
      });
    for (auto& io : ios)
      io_threads.emplace_back([ctx = io.get()] {
        pthread_setname_np(pthread_self(), "transport-io");
        ctx->run();
      });
    asio::co_spawn(*ios.front(), accept_loop(), asio::detached);
    asio::co_spawn(*ios.front(), sweep_heads(), asio::detached);
    asio::co_spawn(*ios.front(), sweep_partials(), asio::detached);
  }

  // Stops the connections first, then the file pool, whose jobs post back to them.
  void stop() {
    guards.clear();
    for (auto& io : ios)
      io->stop();
    for (auto& t : io_threads)
      if (t.joinable()) t.join();
    table.on_change(nullptr);  // connections destroyed with their contexts wake nobody
    files.stop();
    for (auto& t : file_threads)
      if (t.joinable()) t.join();
    buffers->close();  // the uploads that still hold buffers go with their contexts
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  impl_->stop();
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(shell::App& app,
                                                      std::shared_ptr<IncomingState> state,
                                                      ServerOptions options) {
  auto impl = std::make_unique<Impl>(app, std::move(state), options);
  if (auto s = impl->bind(); !s) return make_error(s.error());
  try {
    impl->run_threads();
  } catch (...) {
    impl->stop();  // join the threads that did start
    throw;
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}

void HttpServer::wait() {
  for (auto& t : impl_->io_threads)
    if (t.joinable()) t.join();
}

void http_server_main(shell::App& app, std::shared_ptr<IncomingState> state, std::uint16_t port) {
  std::unique_ptr<HttpServer> server;
  try {
    ServerOptions options;
    options.port = port;
    auto started = HttpServer::start(app, std::move(state), options);
    if (!started) return;
    server = std::move(*started);
  } catch (const std::exception& e) {
    log::error(log::TRANSPORT, "无法创建异步运行时: {}", e.what());
    return;
  }
  HTTP_PORT.store(server->port());
  announce_http_port();
  server->wait();
}

}  // namespace vobrent::transport
