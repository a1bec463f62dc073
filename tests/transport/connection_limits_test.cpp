// What the server keeps open for clients that send nothing: a request head has a deadline, and at
// the cap on open connections the oldest one that waits for a head makes room for a new one.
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

}  // namespace
}  // namespace vobrent::transport::testing
