// The server's listening port across a restart of the program, and against a second instance.
#include "support/test_log.h"
#include "transport_fixture.h"

namespace vobrent::transport::testing {
namespace {

using vobrent::testing::logged_text;
using vobrent::testing::start_test_log;

using Listener = ServerTest;

TEST_F(Listener, RestartBindsThePortThatItsClosedConnectionsStillHold) {
  const std::uint16_t p = port();
  {
    RawClient c(p);
    // The server closes first, so its end of the connection stays in TIME_WAIT for a minute.
    const auto r = c.request("GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(r.status, 200u);
    ASSERT_TRUE(c.closed_by_peer());
  }
  server_.reset();
  start_server(p);
  ASSERT_TRUE(server_);
  EXPECT_EQ(port(), p);
  RawClient c(p);
  EXPECT_EQ(c.request(get("/ping")).status, 200u);
}

TEST_F(Listener, PortOfALiveServerIsRefusedToASecondOne) {
  start_test_log();
  ServerOptions o;
  o.port = port();
  o.io_threads = 1;
  o.file_threads = 1;
  auto second = HttpServer::start(app_, state_, o);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Address already in use");
  EXPECT_NE(logged_text().find(" ERROR vobrent_lib::transport: HTTP 服务器绑定 " +
                               std::to_string(port()) + " 失败: Address already in use\n"),
            std::string::npos);
  RawClient c(port());
  EXPECT_EQ(c.request(get("/ping")).status, 200u);  // the first one serves on
}

}  // namespace
}  // namespace vobrent::transport::testing
