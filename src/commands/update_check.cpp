/*
 * Checks a configured HTTPS endpoint for a newer release: it fetches a JSON manifest over TLS with
 * Boost.Beast and compares its version with the running one by semantic-version rules.
 * check_update gets the endpoint from update_config and prepare_updater, then runs
 * run_update_check as a coroutine on a strand. fetch_manifest does the network work under one
 * overall deadline, and evaluate_manifest parses and compares. Every outcome, a failure included,
 * ends as an UpdateCheck that update_info_json turns into JSON for the responder, so the page sees
 * errors inside a resolved result; only a bad endpoint rejects.
 */
#include "commands/update_check.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <cstdlib>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "commands/update_build_config.h"
#include "core/constants.h"
#include "core/text.h"

namespace vobrent::commands {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Awaited operations hand back their error code in a tuple instead of throwing, so each step can
// add its own error prefix.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

UpdateCheck failed(std::string error) {
  UpdateCheck c;
  c.kind = UpdateCheck::Kind::Failed;
  c.error = std::move(error);
  return c;
}

// An empty string is not all digits.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Digits without a leading zero that fit 64 bits.
std::optional<std::uint64_t> plain_number(std::string_view s) {
  // Rejects "01" but allows "0"; a value above 2^64-1 fails in from_chars.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
  // A leading or trailing dot, two dots in a row or an empty string give an empty identifier and
  // fail: "1..2" is rejected.
  std::vector<std::string> out;
  for (;;) {
    const size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty() ||
        id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ-") != std::string_view::npos) {
      return std::nullopt;
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {  // numerically: no leading zeros, so the longer number is the larger
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (an != bn) {
    return an ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
  }
  // Equal-length numbers and pairs of alphanumeric identifiers compare by bytes: "12" before "13",
  // "RC" before "rc".
  return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

// Sets SNI and the name (or address) the peer's certificate must carry.
bool expect_peer(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  // For an IP literal only the certificate's address is checked and no SNI is sent, since SNI
  // carries host names only.
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  // For a host name, SNI is set and the certificate must match that name.
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

asio::awaitable<Result<std::string>> fetch_manifest(const UpdateEndpoint& ep,
                                                    std::chrono::steady_clock::duration timeout) {
  // The deadline is fixed before resolving, so time spent resolving shortens what connect,
  // handshake, write and read get.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ex = co_await asio::this_coro::executor;

  ssl::context ctx(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);  // the system's trust store; SSL_CERT_FILE/DIR are honoured
  if (ec) co_return make_error(format_text("trust store: {}", ec.message()));
  ctx.set_verify_mode(ssl::verify_peer);
  // Refuses TLS versions below 1.2.
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);

  beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
  // The expected name is set before the handshake so that OpenSSL checks the certificate against
  // it during the handshake.
  if (!expect_peer(stream.native_handle(), ep.host)) {
    co_return make_error(format_text("invalid host: {}", ep.host));
  }

  tcp::resolver resolver(ex);
  auto [rerr, results] = co_await resolver.async_resolve(ep.host, ep.port, as_result);
  if (rerr) co_return make_error(format_text("resolve {}: {}", ep.host, rerr.message()));

  auto& socket = beast::get_lowest_layer(stream);
  // Each step re-arms the stream's timer with the same absolute deadline, so the whole exchange
  // cannot run past it.
  socket.expires_at(deadline);
  auto [cerr, peer] = co_await socket.async_connect(results, as_result);
  if (cerr) co_return make_error(format_text("connect: {}", cerr.message()));

  socket.expires_at(deadline);
  auto [herr] = co_await stream.async_handshake(ssl::stream_base::client, as_result);
  if (herr) co_return make_error(format_text("TLS handshake: {}", herr.message()));

  // 11 selects HTTP/1.1.
  http::request<http::empty_body> req{http::verb::get, ep.target, 11};
  // The Host header uses the authority as written, port included, while ep.host is the bare name
  // used for DNS and TLS.
  req.set(http::field::host, ep.host_header);
  req.set(http::field::user_agent, format_text("Vobrent/{}", APP_VERSION));
  req.set(http::field::accept, "application/json");
  socket.expires_at(deadline);
  auto [werr, written] = co_await http::async_write(stream, req, as_result);
  if (werr) co_return make_error(format_text("request: {}", werr.message()));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body larger than MAX_MANIFEST_BYTES fails the read.
  parser.body_limit(MAX_MANIFEST_BYTES);
  socket.expires_at(deadline);
  auto [rderr, read] = co_await http::async_read(stream, buffer, parser, as_result);
  if (rderr) co_return make_error(format_text("response: {}", rderr.message()));

  const auto& res = parser.get();
  // Any status outside 2xx, a redirect included, is a failure.
  if (res.result_int() / 100 != 2) {
    co_return make_error(format_text("update server answered HTTP {}", res.result_int()));
  }
  co_return res.body();
}

// Turns an exception that escaped the coroutine into text for failed().
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "update check failed";
  }
}

}  // namespace

UpdateConfig update_config() {
  // Build-time defaults; only the endpoint can be overridden from the environment, not the key.
  UpdateConfig c{VOBRENT_UPDATE_ENDPOINT_DEFAULT, VOBRENT_UPDATE_PUBKEY_DEFAULT};
  if (const char* v = std::getenv(UPDATE_ENDPOINT_VARIABLE)) c.endpoint = v;
  return c;
}

Result<UpdateEndpoint> prepare_updater(const UpdateConfig& config) {
  std::string_view url = config.endpoint;
  if (url.empty()) return make_error("no update endpoint configured");
  const auto not_https = [&] {
    return make_error(format_text("update endpoint is not an https URL: {}", config.endpoint));
  };
  constexpr std::string_view scheme = "https://";
  if (!starts_with_ignoring_case(url, scheme)) return not_https();
  url.remove_prefix(scheme.size());
  url = url.substr(0, url.find('#'));
  // The authority ends at the first '/' or '?'.
  const size_t end = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? "" : url.substr(end);

  UpdateEndpoint ep;
  ep.host_header = std::string(authority);
  std::string_view host = authority, port;
  if (authority.find('@') != std::string_view::npos) return not_https();  // no credentials
  if (authority.starts_with('[')) {                                       // [IPv6]:port
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return not_https();
    // The host keeps the address without brackets: "[::1]:8443" gives host ::1 and port 8443.
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return not_https();
    if (!after.empty()) port = after.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return not_https();
  if (!port.empty()) {
    const auto n = plain_number(port);
    // The port must be 1 to 65535 without leading zeros: "8443" passes, "080" and "0" fail.
    if (!n || *n == 0 || *n > 65535) return not_https();
  }
  ep.host = std::string(host);
  ep.port = port.empty() ? "443" : std::string(port);
  ep.target = rest.empty()            ? "/"
              : rest.starts_with('?') ? "/" + std::string(rest)
                                      : std::string(rest);
  return ep;
}

// Strips one leading 'v', checks and drops build metadata after '+', then splits the pre-release
// at the first '-'; "v1.2.3-rc.1+b.5" gives 1, 2 and 3 with pre-release rc and 1.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    // Build metadata must be well formed but is otherwise dropped, so it never affects comparison.
    if (!identifiers(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (const auto& id : *pre)
      if (all_digits(id) && !plain_number(id)) return std::nullopt;  // leading zero
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  auto core = identifiers(text);
  if (!core || core->size() != 3) return std::nullopt;
  const auto major = plain_number((*core)[0]), minor = plain_number((*core)[1]),
             patch = plain_number((*core)[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  // Major, minor and patch decide first, in that order.
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release outranks any pre-release with the same numbers: 1.0.0 is greater than 1.0.0-rc.1.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    if (int c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  // When every shared identifier is equal, the longer list is greater: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

UpdateCheck evaluate_manifest(std::string_view body, std::string_view current_version) {
  // Parses without exceptions; malformed JSON gives a discarded value.
  const auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return failed("invalid update manifest: not a JSON object");
  }
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) {
    return failed("invalid update manifest: no version text");
  }
  std::string text = version->get<std::string>();
  const auto offered = parse_version(text);
  if (!offered) return failed(format_text("invalid update manifest: bad version {}", text));
  std::string notes;
  // Notes may be missing or null; any other non-text value fails the check.
  if (const auto n = manifest.find("notes"); n != manifest.end() && !n->is_null()) {
    if (!n->is_string()) return failed("invalid update manifest: notes is not a text");
    notes = n->get<std::string>();
  }
  // A current version that does not parse is not an error here; it ends the same way as an offer
  // that is not newer.
  const auto current = parse_version(current_version);
  if (!current || compare_versions(*offered, *current) <= 0) return {};
  // The reported version loses only the 'v': "v2.0.0+b1" is reported as "2.0.0+b1".
  if (text.starts_with('v')) text.erase(0, 1);
  return {UpdateCheck::Kind::Update, std::move(text), std::move(notes), {}};
}

shell::Json update_info_json(const UpdateCheck& check) {
  // nlohmann::json keeps its keys sorted; the ordered copy keeps that order.
  nlohmann::json info = nlohmann::json::object();
  info["hasUpdate"] = check.kind == UpdateCheck::Kind::Update;
  // Only an update carries notes and version, and only a failure carries error; any other result
  // has just hasUpdate false.
  if (check.kind == UpdateCheck::Kind::Update) {
    info["notes"] = check.notes;
    info["version"] = check.version;
  } else if (check.kind == UpdateCheck::Kind::Failed) {
    info["error"] = check.error;
  }
  return shell::Json(info);
}

asio::awaitable<UpdateCheck> run_update_check(UpdateEndpoint endpoint,
                                              std::chrono::steady_clock::duration timeout) {
  auto body = co_await fetch_manifest(endpoint, timeout);
  // Network failures become a failed check, so the caller always receives an UpdateCheck.
  if (!body) co_return failed(body.error());
  // Compared against the version this build carries.
  co_return evaluate_manifest(*body, APP_VERSION);
}

void check_update(shell::App& app, shell::Invocation inv) {
  auto endpoint = prepare_updater(update_config());
  if (!endpoint) {
    // A bad endpoint is the one case that rejects instead of resolving.
    return inv.responder->reject(format_text("updater 初始化失败: {}", endpoint.error()));
  }
  // On a strand: the stream and its expiry timer must not run on two of the runtime's threads at
  // once.
  asio::co_spawn(asio::make_strand(app.runtime()),
                 run_update_check(std::move(*endpoint), UPDATE_CHECK_TIMEOUT),
                 [responder = inv.responder](std::exception_ptr e, UpdateCheck result) {
                   // An exception inside the coroutine still resolves, with its text as the error.
                   if (e) result = failed(exception_text(e));
                   responder->resolve(update_info_json(result));
                 });
}

}  // namespace vobrent::commands
