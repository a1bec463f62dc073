// What the server keeps open for clients that send nothing, too little or read nothing: a request
// head has a deadline, a body the stall rule, an answer a write deadline; at the cap on open
// connections (or on one address's share of them) the oldest one that waits for a head makes room
// for a new one.
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "transport_fixture.h"

namespace vobrent::transport::testing {
namespace {

using std::chrono::milliseconds;

class HeadDeadline : public ServerTest {
 protected:
  void configure(ServerOptions& o) const override { o.head_timeout = milliseconds(300); }
};

// What a client does before it waits for the server.
struct Idler {
  const char* name;
  bool answered_first;   // a request answered before the client goes quiet
  bool trickles_a_head;  // a byte every 50 ms: its head would take two seconds
};

class HeadDeadlines : public HeadDeadline, public ::testing::WithParamInterface<Idler> {};

TEST_P(HeadDeadlines, CloseTheConnection) {
  RawClient c(port());
  if (GetParam().answered_first) {
    ASSERT_EQ(c.request(get("/ping")).status, 200u);
  }
  if (GetParam().trickles_a_head) {
    c.trickle(get("/ping"), milliseconds(50));
    EXPECT_FALSE(c.read().ok);  // closed before its head was whole: no answer
  } else {
    EXPECT_TRUE(c.closed_by_peer());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HeadDeadlines,
                         ::testing::Values(Idler{"NothingSent", false, false},
                                           Idler{"KeptAliveAfterAnAnswer", true, false},
                                           Idler{"HeadTrickled", false, true},
                                           Idler{"NextHeadTrickled", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeadDeadline, BodyPausesAndTheDecisionWaitOutlastIt) {
  RawClient c(port());
  c.send(upload_head("mid=m1&name=slow.bin&size=6", 6) + "abc");
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  std::this_thread::sleep_for(milliseconds(900));  // three head deadlines
  c.send("def");
  std::this_thread::sleep_for(milliseconds(900));
  ASSERT_TRUE(deliver_decision(*state_, "m1", true).ok());
  EXPECT_EQ(c.read().status, 200u);
  EXPECT_EQ(read_file(save_dir_ / "slow.bin"), "abcdef");
}

class ConnectionCap : public ServerTest {
 protected:
  void configure(ServerOptions& o) const override { o.max_connections = 3; }
};

TEST_F(ConnectionCap, NewConnectionsCloseTheOldestThatWaitForAHead) {
  std::vector<std::unique_ptr<RawClient>> quiet;
  for (int i = 0; i < 6; ++i)
    quiet.push_back(std::make_unique<RawClient>(port()));
  RawClient sender(port());
  EXPECT_EQ(sender.request(get("/ping")).status, 200u);
  // Each connection beyond three closed the oldest quiet one.
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(quiet[i]->closed_by_peer()) << i;
  for (int i = 4; i < 6; ++i)
    EXPECT_EQ(quiet[i]->request(get("/ping")).status, 200u) << i;
}

TEST_F(ConnectionCap, WhileNoneWaitsForAHeadANewOneWaitsForRoom) {
  std::vector<std::unique_ptr<RawClient>> uploads;
  for (int i = 0; i < 3; ++i) {
    uploads.push_back(std::make_unique<RawClient>(port()));
    uploads.back()->send(upload_head("mid=m" + std::to_string(i) + "&name=f&size=1", 1) + "x");
  }
  ASSERT_TRUE(app_.wait_for("incoming-transfer", 3));
  RawClient late(port());
  late.send(get("/ping"));
  EXPECT_TRUE(late.silent_for(milliseconds(300)));  // uploads waiting for the user are not cut
  ASSERT_TRUE(deliver_decision(*state_, "m0", true).ok());
  EXPECT_EQ(uploads[0]->read().status, 200u);
  // Answered, that connection waits for a head: it makes room for the late one.
  EXPECT_EQ(late.read().status, 200u);
  EXPECT_TRUE(uploads[0]->closed_by_peer());
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(deliver_decision(*state_, "m" + std::to_string(i), true).ok());
    EXPECT_EQ(uploads[i]->read().status, 200u) << i;
  }
}

// A body must deliver 1 KiB in each second that the server waits for it.
class StallRule : public ServerTest {
 protected:
  ReceiverTimings timings() const override {
    ReceiverTimings t;
    t.body_stall_timeout = milliseconds(1000);
    t.body_stall_bytes = 1024;
    return t;
  }
};

std::string chunked_upload_head(const std::string& query) {
  return "POST /upload?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         "Transfer-Encoding: chunked\r\n\r\n";
}

// Each row's body is sent a byte every 100 ms (10 bytes a second): never silent for long, but
// far below the rule.
struct Trickle {
  const char* name;
  std::string head;
  std::string body;
};

class Trickles : public StallRule, public ::testing::WithParamInterface<Trickle> {};

TEST_P(Trickles, AreCutByTheStallRule) {
  RawClient c(port());
  c.send(GetParam().head);
  // Four seconds of bytes; the connection is closed after about one.
  EXPECT_FALSE(c.trickle(GetParam().body, milliseconds(100)));
  EXPECT_TRUE(eventually([&] { return pending_is_empty() && decisions_is_empty(); }));
  RawClient next(port());
  EXPECT_EQ(next.request(get("/ping")).status, 200u);
}

std::string chunks_of_one(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s += "1\r\nx\r\n";
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Trickles,
    ::testing::Values(
        Trickle{"Upload", upload_head("mid=m1&name=t.bin&size=100", 100), std::string(40, 'x')},
        // Six bytes of framing for each byte of data: framing is no progress.
        Trickle{"ChunkedUpload", chunked_upload_head("mid=m1&name=t.bin&size=100"),
                chunks_of_one(7)},
        Trickle{"PingBody", "GET /ping HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n",
                std::string(40, 'x')},
        Trickle{"ChunkedStatusBody",
                "GET /status?mid=a&name=b HTTP/1.1\r\nHost: a\r\n"
                "Transfer-Encoding: chunked\r\n\r\n",
                chunks_of_one(7)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StallRule, ASteadyBodyWithPausesIsNotCut) {
  const std::string data = random_bytes(8 * 1024);
  RawClient c(port());
  c.send(upload_head("mid=m1&name=s.bin&size=8192", data.size()));
  for (size_t at = 0; at < data.size(); at += 2048) {
    c.send(data.substr(at, 2048));
    std::this_thread::sleep_for(milliseconds(300));
  }
  answer(1, "m1", true);
  EXPECT_EQ(c.read().status, 200u);
  EXPECT_EQ(read_file(save_dir_ / "s.bin"), data);
}

// The routes that take no body refuse a large one before reading it, and close.
class LargeIgnoredBodies : public ServerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(LargeIgnoredBodies, AreRefusedAtOnce) {
  RawClient c(port());
  const auto r = c.request(GetParam());
  EXPECT_EQ(r.status, 413u);
  EXPECT_FALSE(r.keep_alive);
  EXPECT_TRUE(c.closed_by_peer());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LargeIgnoredBodies,
    ::testing::Values(
        "GET /ping HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000000\r\n\r\n",
        "GET /status?mid=a&name=b HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000000\r\n\r\n",
        "GET /ping HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n" +
            std::string(0x20000, 'x')));

// One buffer for all uploads: an upload whose next chunk size is still on its way holds none.
TEST_F(OneBuffer, AChunkedBodyWaitingForItsNextSizeLineHoldsNoBuffer) {
  RawClient slow(port());
  slow.send(chunked_upload_head("mid=m1&name=c.bin&size=10") + "5\r\nhello\r\n5");
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(partial("m1", "c.bin"), ec) == 5;
  }));
  RawClient other(port());
  other.send(upload_head("mid=m2&name=o.bin&size=3", 3) + "abc");
  answer(2, "m2", true);
  EXPECT_EQ(other.read().status, 200u);
  slow.send("\r\nworld\r\n0\r\n\r\n");
  answer(1, "m1", true);
  EXPECT_EQ(slow.read().status, 200u);
  EXPECT_EQ(read_file(save_dir_ / "c.bin"), "helloworld");
}

// A peer that sends requests and reads none of the answers: once an answer cannot be written
// for the write deadline, its connection closes and frees its address's one place.
class WriteDeadline : public ServerTest {
 protected:
  void configure(ServerOptions& o) const override {
    o.write_timeout = milliseconds(300);
    o.max_per_address = 1;
  }
};

TEST_F(WriteDeadline, APeerThatReadsNoAnswerIsClosed) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string requests;
  for (int i = 0; i < 1000; ++i)
    requests += get("/ping");
  // Until the server stops reading: its answers fill both sides' buffers.
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quiet_since < milliseconds(500)) {
    if (::send(fd, requests.data(), requests.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
      quiet_since = std::chrono::steady_clock::now();
    else
      std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(eventually([&] {
    RawClient c(port());
    return c.request(get("/ping")).status == 200u;
  }));
  ::close(fd);
}

// Two connections at most from one address.
class AddressShare : public ServerTest {
 protected:
  void configure(ServerOptions& o) const override { o.max_per_address = 2; }
};

TEST_F(AddressShare, BeyondItTheOldestIdleConnectionMakesRoom) {
  RawClient first(port());
  RawClient second(port());
  RawClient third(port());
  EXPECT_EQ(third.request(get("/ping")).status, 200u);
  EXPECT_TRUE(first.closed_by_peer());
  EXPECT_EQ(second.request(get("/ping")).status, 200u);
}

TEST_F(AddressShare, WhileNoneIsIdleANewConnectionIsClosedAtOnce) {
  std::vector<std::unique_ptr<RawClient>> uploads;
  for (int i = 0; i < 2; ++i) {
    uploads.push_back(std::make_unique<RawClient>(port()));
    uploads.back()->send(upload_head("mid=m" + std::to_string(i) + "&name=f&size=2", 2) + "x");
  }
  ASSERT_TRUE(app_.wait_for("incoming-transfer", 2));
  RawClient late(port());
  EXPECT_TRUE(late.closed_by_peer());
  uploads[0]->send("y");
  answer(1, "m0", true);
  EXPECT_EQ(uploads[0]->read().status, 200u);
  // Answered, that connection waits for a head: a new one takes its place.
  RawClient later(port());
  EXPECT_EQ(later.request(get("/ping")).status, 200u);
}

}  // namespace
}  // namespace vobrent::transport::testing
