// The upload client against a peer that disappears in the middle of the body, as a receiving
// program does when it is killed: the attempt fails, the sending program lives on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "scripted_peer.h"
#include "transport/upload_client.h"
#include "transport_fixture.h"

namespace vobrent::transport::testing {
namespace {

// Answers /ping and /status on one kept-alive connection, reads the head of POST /upload and a
// little of its body, lets the sender fill its buffers, then closes with bytes unread: the
// kernel answers the sender with a reset.
class VanishingPeer {
 public:
  VanishingPeer() {
    // Small buffers fill at once: the sender waits for room.
    listener_ = listen_on_loopback(4, port_, 64 * 1024);
    thread_ = std::thread([this] { serve(); });
  }
  ~VanishingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  bool cut_off_upload() const { return cut_.load(); }

 private:
  void serve() {
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string pending;
    for (;;) {
      const std::string head = read_head(c, pending);
      if (head.rfind("GET /ping", 0) == 0) {
        reply(c, 200, R"({"ok":true,"v":1})");
      } else if (head.rfind("GET /status", 0) == 0) {
        reply(c, 200, R"({"received":0})");
      } else if (head.rfind("POST /upload", 0) == 0) {
        char buf[64 * 1024];
        (void)::recv(c, buf, sizeof buf, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cut_ = true;
        break;
      } else {
        break;
      }
    }
    ::close(c);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

TEST(ClientPeerGone, PeerGoneMidBodyFailsTheAttemptAndTheProgramLivesOn) {
  const vobrent::testing::TempDir dir{"peer-gone"};
  const fs::path file = dir.path / "big.bin";
  write_file(file, random_bytes(32 * 1024 * 1024));

  VanishingPeer peer;
  asio::io_context io;
  auto progress = std::make_shared<const ProgressFn>([](std::uint64_t, std::uint64_t) {});
  const std::vector<std::string> candidates{"127.0.0.1"};
  std::promise<Result<UploadOutcome>> promise;
  auto result = promise.get_future();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        promise.set_value(co_await upload_to_device(candidates, peer.port(), file.string(),
                                                    progress, "sender-1", io.get_executor()));
      },
      asio::detached);
  std::thread runner([&io] { io.run(); });
  const auto ready = result.wait_for(std::chrono::seconds(30));
  if (ready != std::future_status::ready) io.stop();
  runner.join();

  ASSERT_EQ(ready, std::future_status::ready);
  EXPECT_TRUE(peer.cut_off_upload());
  const auto r = result.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("全部 IP 均不可达: 网络中断: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace vobrent::transport::testing
