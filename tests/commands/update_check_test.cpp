// The update check against a local HTTPS server whose certificates are made for the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "commands/command_support.h"
#include "commands/update_check.h"

namespace vobrent::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using commands::UpdateCheck;

// Awaited operations hand back their error code in a tuple instead of throwing, so the server can
// drop a bad connection quietly.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// A test CA, a server certificate it signs for 127.0.0.1, one it signs for another name only,
// and one signed by a CA that nobody trusts. Made once with the openssl tool.
struct Certificates {
  TempDir dir;
  fs::path trusted_ca() const { return dir.path / "ca.pem"; }
  fs::path cert(const std::string& name) const { return dir.path / (name + ".pem"); }
  fs::path key(const std::string& name) const { return dir.path / (name + ".key"); }

  Certificates() {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -keyout ca.key -out ca.pem -subj '/CN=Vobrent Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -keyout other-ca.key -out other-ca.pem -subj '/CN=Untrusted CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    leaf("server", "ca", "IP:127.0.0.1");
    leaf("wrong-name", "ca", "DNS:updates.example.invalid");
    leaf("untrusted", "other-ca", "IP:127.0.0.1");
  }
  // The extension file marks the leaf as a non-CA and sets its subjectAltName. A key and request
  // are made first, then signed by the given CA, and -CAcreateserial makes the serial file on
  // first use.
  void leaf(const std::string& name, const std::string& ca, const std::string& san) {
    write_file(dir.path / (name + ".ext"),
               "basicConstraints=CA:FALSE\nsubjectAltName=" + san + "\n");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
        ".key -out " + name + ".csr -subj '/CN=" + name + "'");
    run("openssl x509 -req -days 2 -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
        ".key -CAcreateserial -extfile " + name + ".ext -out " + name + ".pem");
  }
  void run(const std::string& cmd) {
    // Runs inside the temporary folder so relative file names land there. Output is discarded, and
    // only the exit status is checked.
    const std::string full = "cd '" + dir.path.string() + "' && " + cmd + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  }
};

// Answers every request with one status and body, on 127.0.0.1, and records what it was asked.
class TlsServer {
 public:
  // Port 0 lets the system choose a free port. The accept loop is queued before the thread starts
  // io_.run(), so it begins as soon as the thread runs.
  TlsServer(const fs::path& cert, const fs::path& key, unsigned status, std::string body)
      : ctx_(ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        status_(status),
        body_(std::move(body)) {
    ctx_.use_certificate_chain_file(cert.string());
    ctx_.use_private_key_file(key.string(), ssl::context::pem);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    // Stopping the context ends the accept loop and any open connections before the thread is
    // joined.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path = "/downloads/vobrent/latest.json") const {
    return "https://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(as_result);
      // An accept error, such as one caused by stopping, ends the loop.
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), ctx_);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, as_result);
    // A failed handshake or read just closes the connection, so the client reports its own error.
    if (hec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(stream, buffer, req, as_result);
    if (rec) co_return;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::string(req[http::field::host]) + std::string(req.target()));
    }
    // Every request gets the same status and body. 11 selects HTTP/1.1, and keep-alive is off so
    // each connection carries one response.
    http::response<http::string_body> res{static_cast<http::status>(status_), 11};
    res.set(http::field::content_type, "application/json");
    res.body() = body_;
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, as_result);
    co_await stream.async_shutdown(as_result);
  }

  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  unsigned status_;
  std::string body_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  // The certificates are shared by the whole suite and made before any fixture instance exists, so
  // trust's initializer finds certs set.
  static void SetUpTestSuite() { certs = new Certificates(); }
  static void TearDownTestSuite() { delete certs; }

  // The command's answer with the endpoint pointing at `url`.
  std::string check(const std::string& url) {
    // The endpoint variable is set only for the duration of this one call.
    EnvVar endpoint(commands::UPDATE_ENDPOINT_VARIABLE, url.c_str());
    return invoke(app, "check_update").text();
  }
  std::string check_against(const std::string& leaf, unsigned status, const std::string& body) {
    // The server lives only for one check and stops when it goes out of scope.
    TlsServer server(certs->cert(leaf), certs->key(leaf), status, body);
    return check(server.url());
  }

  static Certificates* certs;
  // Points the client's default trust file at the test CA.
  EnvVar trust{"SSL_CERT_FILE", certs ? certs->trusted_ca().c_str() : ""};
  FakeApp app;
};
Certificates* UpdateCheckTest::certs = nullptr;

TEST_F(UpdateCheckTest, AnswersWithSortedKeysForEachManifest) {
  const struct {
    const char* manifest;
    const char* answer;
  } cases[] = {
      {R"({"version":"3.3.0","notes":"修复若干问题"})",
       R"({"hasUpdate":true,"notes":"修复若干问题","version":"3.3.0"})"},
      {R"({"version":"4.0.0"})", R"({"hasUpdate":true,"notes":"","version":"4.0.0"})"},
      {R"({"version":"v3.2.1","notes":null,"pub_date":"2026-01-01"})",
       R"({"hasUpdate":true,"notes":"","version":"3.2.1"})"},
      {R"({"version":"3.2.0","notes":"same"})", R"({"hasUpdate":false})"},
      {R"({"version":"3.1.9"})", R"({"hasUpdate":false})"},
      {R"({"version":"3.2.0-rc.1"})", R"({"hasUpdate":false})"},  // before its release
      {R"({"version":"3.2.1-beta"})", R"({"hasUpdate":true,"notes":"","version":"3.2.1-beta"})"},
  };
  // The cases place the running version at 3.2.0, since equal, lower and a 3.2.0 prerelease all
  // mean no update. A leading "v" is dropped, null notes become "", unknown fields are ignored,
  // and the answer's keys come sorted.
  for (const auto& c : cases)
    EXPECT_EQ(check_against("server", 200, c.manifest), std::string("ok:") + c.answer)
        << c.manifest;
}

TEST_F(UpdateCheckTest, AsksForTheConfiguredManifest) {
  TlsServer server(certs->cert("server"), certs->key("server"), 200, R"({"version":"3.2.0"})");
  // Only the configured host, port and path are requested, exactly once.
  EXPECT_EQ(check(server.url()), R"(ok:{"hasUpdate":false})");
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port()) +
                                      "/downloads/vobrent/latest.json"}));
}

TEST_F(UpdateCheckTest, AFailedCheckAnswersNoUpdateWithTheCause) {
  const struct {
    const char* leaf;
    unsigned status;
    const char* body;
    const char* error_start;
  } cases[] = {
      {"server", 200, "not json", "invalid update manifest: not a JSON object"},
      {"server", 200, R"({"notes":"x"})", "invalid update manifest: no version text"},
      {"server", 200, R"({"version":"three"})", "invalid update manifest: bad version three"},
      {"server", 200, R"({"version":"3.3.0","notes":5})", "invalid update manifest: notes"},
      {"server", 404, "{}", "update server answered HTTP 404"},
      {"untrusted", 200, R"({"version":"9.0.0"})", "TLS handshake: certificate verify failed"},
      {"wrong-name", 200, R"({"version":"9.0.0"})", "TLS handshake: certificate verify failed"},
  };
  for (const auto& c : cases) {
    // A failed check still answers ok, so substr(3) drops the "ok:" prefix. Both the untrusted CA
    // and the wrong name fail at certificate verification.
    const Json answer = Json::parse(check_against(c.leaf, c.status, c.body).substr(3));
    EXPECT_EQ(answer["hasUpdate"], false) << c.body;
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error_start)) << answer.dump();
    EXPECT_EQ(answer.begin().key(), "error");  // sorted keys
  }
}

TEST_F(UpdateCheckTest, AnUnreachableServerIsAFailedCheck) {
  std::uint16_t closed = 0;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Binds a free port, then closes the acceptor when this scope ends, so connecting to it is
    // expected to be refused.
    closed = a.local_endpoint().port();
  }
  const std::string text = check("https://127.0.0.1:" + std::to_string(closed) + "/latest.json");
  ASSERT_TRUE(text.starts_with("ok:")) << text;
  const Json answer = Json::parse(text.substr(3));
  EXPECT_EQ(answer["hasUpdate"], false);
  // A refused connection is reported as a failed check with a "connect: " cause, not as a command
  // error.
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("connect: ")) << text;
}

// Unlike fetch failures, a bad endpoint is a command error with the "error:" prefix. An empty
// value, plain http, user info and a port over 65535 are all refused.
TEST_F(UpdateCheckTest, WithoutAnHttpsEndpointTheUpdaterCannotStart) {
  const struct {
    const char* endpoint;
    const char* error;
  } cases[] = {
      {"", "updater 初始化失败: no update endpoint configured"},
      {"http://127.0.0.1/downloads/vobrent/latest.json",
       "updater 初始化失败: update endpoint is not an https URL: "
       "http://127.0.0.1/downloads/vobrent/latest.json"},
      {"https://user@127.0.0.1/x",
       "updater 初始化失败: update endpoint is not an https URL: https://user@127.0.0.1/x"},
      {"https://127.0.0.1:99999/x",
       "updater 初始化失败: update endpoint is not an https URL: https://127.0.0.1:99999/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check(c.endpoint), std::string("error:") + c.error) << c.endpoint;
}

TEST(UpdateEndpoint, SplitsTheUrl) {
  const struct {
    const char* url;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"https://dl.example.com/downloads/vobrent/latest.json", "dl.example.com", "443",
       "/downloads/vobrent/latest.json"},
      {"HTTPS://dl.example.com:8443/downloads/vobrent/latest.json?ch=stable#x", "dl.example.com",
       "8443", "/downloads/vobrent/latest.json?ch=stable"},
      {"https://[::1]:9000/latest.json", "::1", "9000", "/latest.json"},
      {"https://dl.example.com", "dl.example.com", "443", "/"},
  };
  for (const auto& c : cases) {
    // The scheme is matched case-insensitively and the default port is 443. The fragment is
    // dropped and the query kept, IPv6 brackets are removed, and an empty path becomes "/".
    auto ep = commands::prepare_updater({c.url, ""});
    ASSERT_TRUE(ep) << c.url << ": " << ep.error();
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->target, c.target);
  }
}

// Numeric parts compare as numbers, so beta.2 is below beta.11 and 1.2.0 below 1.10.0. A
// prerelease sorts below its release, a shorter prerelease below a longer one with the same start,
// and numeric identifiers below alphanumeric ones.
TEST(Versions, CompareBySemanticVersionPrecedence) {
  // Each is lower than the next.
  const char* ordered[] = {"0.9.9",         "1.0.0-alpha",
                           "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",    "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0",         "1.0.1",
                           "1.2.0",         "1.10.0",
                           "10.0.0",        "18446744073709551615.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = commands::parse_version(ordered[i]), b = commands::parse_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(commands::compare_versions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(commands::compare_versions(*b, *a), 0);
  }
  // Build metadata after "+" plays no part in the comparison.
  EXPECT_EQ(commands::compare_versions(*commands::parse_version("1.0.0+build.7"),
                                       *commands::parse_version("1.0.0")),
            0);
  // Refused inputs include wrong part counts, leading zeros, empty prerelease or build parts, an
  // empty part, non-digits, and spaces. The largest unsigned 64-bit value parses, but one more
  // does not.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+",
                          "1..0", "a.b.c", "1.0.0-be ta", "18446744073709551616.0.0"})
    EXPECT_FALSE(commands::parse_version(bad)) << bad;
}

}  // namespace
}  // namespace vobrent::testing
