// The upload client against receivers that stall at each step, or answer for good: a missed
// deadline moves on to the next address with its cause, a refusal ends the send at once.
#include <cstdio>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "scripted_peer.h"
#include "transport/upload_client.h"
#include "transport_fixture.h"

namespace vobrent::transport::testing {
namespace {

using std::chrono::milliseconds;
using Stall = ScriptedPeer::Stall;

// upload_to_device from "sender-1" of `path` to 127.0.0.1 at `port` through `addresses` (copies
// of 127.0.0.1: one attempt each), started straight on the multi-threaded pool of a runtime of
// its own: the client must keep each connection and its deadline's timer on one strand itself
// (under ThreadSanitizer the timer's expiry and the body's progress race without it).
Result<UploadOutcome> upload(std::uint16_t port, const std::string& path, int addresses,
                             UploadDeadlines deadlines) {
  std::promise<Result<UploadOutcome>> done;
  auto progress = std::make_shared<const ProgressFn>([](std::uint64_t, std::uint64_t) {});
  const std::vector<std::string> candidates(static_cast<size_t>(addresses), "127.0.0.1");
  vobrent::testing::FakeApp app(4);  // last: its runtime stops before the frame goes
  auto run = [&]() -> asio::awaitable<void> {
    done.set_value(co_await upload_to_device(candidates, port, path, progress, "sender-1",
                                             app.runtime().get_executor(), deadlines));
  };
  asio::co_spawn(app.runtime().get_executor(), run, asio::detached);
  auto result = done.get_future();
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return make_error("the upload did not end within 60 s");
  return result.get();
}

class ClientDeadlines : public ::testing::Test {
 protected:
  std::string file(size_t size) {
    const fs::path p = dir_.path / "f.bin";
    write_file(p, random_bytes(size));
    return p.string();
  }
  vobrent::testing::TempDir dir_{"deadlines"};
};

// Each step that a receiver can leave hanging ends at its own deadline, with a cause that names
// it; the other deadlines stay long, so nothing else can end the attempt.
TEST_F(ClientDeadlines, EachStalledStepEndsTheAttemptWithItsCause) {
  const struct {
    const char* what;
    Stall stall;
    milliseconds UploadDeadlines::*limit;
    std::string error;
  } cases[] = {
      {"no answer to /ping", Stall::ping_answer, &UploadDeadlines::answer,
       "全部 IP 均不可达: 无法连接设备: /ping 在 400 毫秒内没有应答"},
      {"no answer to /status", Stall::status_answer, &UploadDeadlines::answer,
       "全部 IP 均不可达: 无法连接设备: /status 在 400 毫秒内没有应答"},
      {"the body is not read", Stall::body, &UploadDeadlines::body_stall,
       "全部 IP 均不可达: 网络中断: 对方 400 毫秒未接收任何数据"},
      {"no answer after the body", Stall::upload_answer, &UploadDeadlines::final_answer,
       "全部 IP 均不可达: 网络中断: 文件发送完毕后 400 毫秒内没有应答"},
  };
  // Far more than the socket buffers hold: a body that is not read stops the sender.
  const std::string path = file(24 * 1024 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer({c.stall});
    UploadDeadlines d;  // long, except the one shortened here
    d.*c.limit = milliseconds(400);
    d.receiver_hash_rate = 0;
    const auto r = upload(peer.port(), path, 1, d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(ClientDeadlines, ConnectThatNeverCompletesEndsTheAttempt) {
  FullBacklog peer;
  UploadDeadlines d;  // long, except the one shortened here
  d.connect = milliseconds(300);
  const auto r = upload(peer.port(), file(10), 1, d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "全部 IP 均不可达: 无法连接设备: 300 毫秒内未能建立连接");
  d.connect = std::chrono::seconds(2);
  EXPECT_EQ(upload(peer.port(), file(10), 1, d).error(),
            "全部 IP 均不可达: 无法连接设备: 2 秒内未能建立连接");
}

// The first connection stalls; the next address (a new connection) is served and the send ends
// well.
TEST_F(ClientDeadlines, MissedDeadlineMovesOnToTheNextAddress) {
  const std::string path = file(6 * 1024 * 1024);
  for (const Stall stall : {Stall::ping_answer, Stall::body, Stall::upload_answer}) {
    SCOPED_TRACE(static_cast<int>(stall));
    ScriptedPeer peer({stall});
    UploadDeadlines d;  // long, except the one shortened here
    d.answer = d.body_stall = d.final_answer = milliseconds(500);
    d.receiver_hash_rate = 0;
    const auto r = upload(peer.port(), path, 2, d);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(peer.connections(), 2);
  }
}

// After its user accepts, the receiver hashes the whole file before it answers: the final answer's
// deadline grows by the time that takes at the slowest rate expected.
TEST_F(ClientDeadlines, FinalAnswerWaitsLongerForABiggerFile) {
  ScriptedPeer peer({Stall::upload_answer});
  UploadDeadlines d;
  d.final_answer = milliseconds(300);
  d.receiver_hash_rate = 4 * 1024 * 1024;  // 2 MiB: 500 ms more
  const auto r = upload(peer.port(), file(2 * 1024 * 1024), 1, d);
  EXPECT_EQ(r.error(), "全部 IP 均不可达: 网络中断: 文件发送完毕后 800 毫秒内没有应答");
}

// The body's deadline counts time without progress, not the whole body: a receiver that reads
// slowly but steadily for longer than the limit is not cut off.
TEST_F(ClientDeadlines, SlowButSteadyBodyIsNotCutOff) {
  ScriptedPeer peer({Stall::none, 200, 64 * 1024, milliseconds(25)});
  UploadDeadlines d;  // long, except the one shortened here
  d.body_stall = milliseconds(400);
  const auto r = upload(peer.port(), file(8 * 1024 * 1024), 1, d);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(peer.uploads(), 1);
}

// A reachable receiver that refuses, still holds an upload from this device, holds too many
// offers (from this address, or from all senders), or has no room on its disk has answered for
// good: the next address would only ask its user again. Other failures still move on.
TEST(ClientAnswers, RefusalsEndTheSendAndOtherFailuresMoveOn) {
  const struct {
    unsigned status;
    std::string reason;
    std::string error;
    int uploads;
  } cases[] = {
      {403, "rejected", "对方拒绝了此文件（或未在 120 秒内确认）", 1},
      {409, "duplicate", "对方仍有一个来自本机的传输在等待确认", 1},
      {503, "too-many-offers", "对方有太多来自本机地址的传输在等待确认，请稍后再试", 1},
      {503, "receiver-busy", "对方等待确认的传输过多，请稍后再试", 1},
      {503, "scripted", "对方有太多来自本机地址的传输在等待确认，请稍后再试", 1},
      {507, "disk-full", "对方磁盘空间不足，无法接收此文件", 1},
      {412, "hash-mismatch", "全部 IP 均不可达: HTTP 412 Precondition Failed", 2},
      {500, "write: x", "全部 IP 均不可达: HTTP 500 Internal Server Error", 2},
  };
  const vobrent::testing::TempDir dir{"answers"};
  const fs::path path = dir.path / "a.bin";
  write_file(path, random_bytes(100 * 1024));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.reason);
    ScriptedPeer::Script script;
    script.upload_status = c.status;
    script.reason = c.reason;
    ScriptedPeer peer(script);
    const auto r = upload(peer.port(), path.string(), 2, UploadDeadlines{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(peer.uploads(), c.uploads);
  }
}

// A 2xx answer whose body cannot be read whole still ends the send (the receiver may have placed
// the file, and another address would ask its user again), with a text that says why.
TEST(ClientAnswers, SuccessAnswerThatCannotBeReadEndsTheSendWithItsCause) {
  using Then = ScriptedPeer::Script::Then;
  const std::string chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  const std::string big(1536 * 1024, 'x');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", big.size());
  const struct {
    const char* what;
    std::string raw;
    Then then;
    std::string error;
  } cases[] = {
      {"a declared length over the limit", "HTTP/1.1 200 OK\r\ncontent-length: 2000000\r\n\r\n{",
       Then::hold, "对方的应答无法读取: 应答正文超过 1 MiB"},
      {"a body sent beyond the limit", chunked + size_line + big + "\r\n", Then::hold,
       "对方的应答无法读取: 应答正文超过 1 MiB"},
      {"a body that never ends", chunked, Then::trickle,
       "对方的应答无法读取: 文件发送完毕后 400 毫秒内没有收到完整的应答"},
      {"a body broken off", "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{\"ok\":", Then::close,
       "对方的应答无法读取: 应答正文不完整: partial message"},
  };
  const vobrent::testing::TempDir dir{"answers"};
  const fs::path path = dir.path / "a.bin";
  write_file(path, random_bytes(100 * 1024));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer::Script script;
    script.raw_answer = c.raw;
    script.then = c.then;
    ScriptedPeer peer(script);
    UploadDeadlines d;
    d.final_answer = milliseconds(400);
    d.receiver_hash_rate = 0;
    const auto r = upload(peer.port(), path.string(), 2, d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(peer.uploads(), 1);
  }
}

}  // namespace
}  // namespace vobrent::transport::testing
