// The receiving HTTP server: GET /ping, GET /status and POST /upload on 0.0.0.0, served by a
// multi-thread Asio runtime of its own, with blocking file work on a separate pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "shell/app.h"
#include "transport/form_query.h"
#include "transport/incoming_state.h"
#include "transport/partial_sweep.h"
#include "transport/upload_receiver.h"

namespace vobrent::transport {

inline constexpr int LISTEN_BACKLOG = 128;
inline constexpr std::string_view QUERY_ERROR_PREFIX = "Failed to deserialize query string: ";
// The routes that take no body read and drop at most this much of one; a larger one is answered
// 413 at once and the connection closed.
inline constexpr std::uint64_t IGNORED_BODY_LIMIT = 64 * 1024;

struct ServerOptions {
  std::uint16_t port = 0;  // 0: the system picks one (tests)
  ReceiverTimings timings;
  // A connection that waits for a request head (a new one, or one kept alive after an answer)
  // is closed when the whole head has not arrived this long after the connection or the answer.
  std::chrono::milliseconds head_timeout{30'000};
  // Open connections at most (fewer where the descriptor limit is low). A connection beyond it
  // makes the oldest one that waits for a head close; while none waits, it waits in the backlog.
  std::size_t max_connections = 512;
  // Open connections from one source address at most. A new one beyond it makes the oldest of
  // that address's connections that waits for a head close; while none waits, the new one is
  // closed at once. So one host never holds more than its share, and others always find room.
  std::size_t max_per_address = 32;
  // Offers from all addresses that may wait for the user at once (see MAX_WAITING_OFFERS); at most
  // a quarter of the connections, so that the others stay free for /ping, /status and accepted
  // transfers.
  std::size_t max_waiting_offers = MAX_WAITING_OFFERS;
  // An answer not written within this long closes its connection (a peer that does not read).
  std::chrono::milliseconds write_timeout{30'000};
  unsigned io_threads = 0;    // 0: one per logical processor
  unsigned file_threads = 0;  // 0: a default pool for blocking file work
  std::chrono::milliseconds sweep_interval = PARTIAL_SWEEP_INTERVAL;  // see partial_sweep.h
  std::size_t upload_buffers = UPLOAD_BUFFERS;  // shared by all uploads, see buffer_pool.h
  DiskSpaceFn disk_space = disk_space_of;       // what the save folder's file system holds
};

class HttpServer {
 public:
  // Binds, logs "HTTP 服务器监听 0.0.0.0:{}" and starts serving. A bind failure is logged at
  // ERROR ("HTTP 服务器绑定 {} 失败: {}") and returned.
  static Result<std::unique_ptr<HttpServer>> start(shell::App& app,
                                                   std::shared_ptr<IncomingState> state,
                                                   ServerOptions options);
  ~HttpServer();  // stops serving and drops every connection
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // Blocks until the server stops, which only its destruction does.
  void wait();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Body of the thread `transport-server`: starts the server on `port` with the receiver's `state`,
// publishes the bound port in HTTP_PORT, announces it to discovery (the mDNS record and the
// heartbeats) and serves for the rest of the process. Returns only when the runtime cannot be created or the port cannot be bound.
void http_server_main(shell::App& app, std::shared_ptr<IncomingState> state, std::uint16_t port);

// The small routes.
nlohmann::json handle_ping();
nlohmann::json handle_status(const StatusQuery& query, IncomingState& state,
                             const std::string& source_ip);

}  // namespace vobrent::transport
