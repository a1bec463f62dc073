/*
 * Sends one HTTP GET to a peer's ping route and turns the answer into the answering device's id.
 * probe_ping parses the address and spawns ask on a fresh strand. ask connects, writes the
 * request, reads past interim 1xx responses and hands the final status and body to ping_answer_id.
 * That function accepts only a 200 JSON object with ok true, the current protocol version and a
 * non-empty id. A failed step or a thrown exception reaches done as none.
 */
#include "discovery/ping_probe.h"

#include <exception>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/protocol.h"

namespace vobrent::discovery {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// as_tuple returns error codes instead of throwing, so each step below can end the ask with none
// on its own.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The real answer is a few dozen bytes; anything much larger is not our server.
constexpr std::uint32_t ANSWER_HEADER_LIMIT = 8 * 1024;
constexpr std::uint64_t ANSWER_BODY_LIMIT = 4 * 1024;
constexpr int INTERIM_ANSWERS_MAX = 4;

using AnswerId = std::optional<std::string>;

// Runs on a strand: the stream's operations and its expiry timer's completion must never run at
// the same time, and the io_context behind the strand is run by several threads.
asio::awaitable<AnswerId> ask(tcp::endpoint peer, std::chrono::milliseconds timeout) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(timeout);  // one deadline for the whole exchange
  if (auto [ec] = co_await stream.async_connect(peer, use_tuple); ec) co_return std::nullopt;
  http::request<http::empty_body> request{http::verb::get, PING_ROUTE, 11};
  request.set(http::field::host, peer.address().to_string() + ":" + std::to_string(peer.port()));
  request.set(http::field::connection, "close");
  if (auto [ec, n] = co_await http::async_write(stream, request, use_tuple); ec) {
    co_return std::nullopt;
  }
  // The buffer outlives each parser because bytes read past one interim response belong to the
  // next one.
  beast::flat_buffer buffer;
  // The loop reads up to INTERIM_ANSWERS_MAX + 1 responses: with 4, a fifth 1xx answer in a row
  // ends the ask with none.
  for (int i = 0; i <= INTERIM_ANSWERS_MAX; ++i) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(ANSWER_HEADER_LIMIT);
    parser.body_limit(ANSWER_BODY_LIMIT);
    if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple); ec) {
      co_return std::nullopt;
    }
    const unsigned status = parser.get().result_int();
    // Any non-1xx status ends the exchange; a status other than 200 then yields none in
    // ping_answer_id.
    if (status / 100 != 1) co_return ping_answer_id(status, parser.get().body());
  }
  co_return std::nullopt;
}

}  // namespace

std::optional<std::string> ping_answer_id(unsigned status, std::string_view body) {
  if (status != 200) return std::nullopt;
  // With exceptions off, malformed JSON yields a discarded value, which fails the is_object check
  // below.
  const auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  const auto ok = j.find("ok");
  const auto v = j.find("v");
  const auto id = j.find(PING_ID_KEY);
  // v must be an unsigned JSON number equal to PROTOCOL_VERSION, so a negative or fractional
  // version is refused.
  const bool running = ok != j.end() && ok->is_boolean() && ok->get<bool>() && v != j.end() &&
                       v->is_number_unsigned() && v->get<std::uint64_t>() == PROTOCOL_VERSION;
  if (!running || id == j.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return id->get<std::string>();
}

void probe_ping(asio::io_context& io, const std::string& address, std::uint16_t port,
                std::chrono::milliseconds timeout,
                std::function<void(std::optional<std::string> id)> done) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address_v4(address, ec);
  if (ec || port == 0) {
    // A bad address or port 0 still completes through the io_context, so done never runs inside
    // probe_ping's own call, the same as after a real exchange.
    asio::post(io, [done = std::move(done)] { done(std::nullopt); });
    return;
  }
  asio::co_spawn(asio::make_strand(io), ask(tcp::endpoint(ip, port), timeout),
                 [done = std::move(done)](std::exception_ptr e, AnswerId id) {
                   // An exception escaping ask arrives as e, and it counts as no answer, like any
                   // other failure.
                   done(e ? std::nullopt : std::move(id));
                 });
}

}  // namespace vobrent::discovery
