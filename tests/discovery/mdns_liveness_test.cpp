// Peers that only mDNS reaches: when and whom this device asks for a sign of life, what an answer
// counts for, and the probe itself against a raw server on 127.0.0.1.
#include "discovery/mdns_liveness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "discovery/mdns.h"
#include "discovery/ping_probe.h"
#include "support/eventually.h"
#include "support/fake_app.h"

namespace vobrent::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

PeerReport mdns_report(const std::string& id, std::vector<std::string> ips, std::uint16_t port) {
  std::string ip = ips.front();
  return PeerReport{id, "peer " + id, std::move(ip), std::move(ips), port, "3.2.0", SOURCE_MDNS};
}

class LivenessTest : public ::testing::Test {
 protected:
  Clock::time_point mono{std::chrono::hours(1000)};
  DiscoveryState state{"self", Clocks{[this] { return mono; },
                                      [] { return std::chrono::system_clock::time_point{}; }}};
  MdnsLiveness liveness;

  // What the mDNS thread does with a resolved service.
  void seen(const PeerReport& r, const std::string& instance = "svc") {
    upsert_device(state, r);
    liveness.on_report(r, instance, mono);
  }
  std::vector<std::string> due_ids() {
    std::vector<std::string> ids;
    for (const auto& t : liveness.due(state, mono))
      ids.push_back(t.id);
    return ids;
  }
  using Ids = std::vector<std::string>;
};

TEST_F(LivenessTest, APeerHeardOnlyOverMdnsIsAskedOnceItsLastSightingAges) {
  seen(mdns_report("m", {"10.0.0.5", "10.0.0.6"}, 53318));
  EXPECT_EQ(due_ids(), Ids{});
  mono += PROBE_INTERVAL - 1ms;
  EXPECT_EQ(due_ids(), Ids{});
  mono += 1ms;
  const auto asked = liveness.due(state, mono);
  EXPECT_EQ(asked, (std::vector<ProbeTarget>{{"m", "10.0.0.5", 53318}}));
  EXPECT_EQ(due_ids(), Ids{});  // one probe at a time

  // No answer: asked again a probe interval after the last question, at its next address.
  EXPECT_FALSE(liveness.answered("m", false, mono + 2s));
  mono += PROBE_INTERVAL - 1ms;
  EXPECT_EQ(due_ids(), Ids{});
  mono += 1ms;
  EXPECT_EQ(liveness.due(state, mono), (std::vector<ProbeTarget>{{"m", "10.0.0.6", 53318}}));

  // A good answer is a sighting: the report goes back into the table, and the age starts over.
  const auto report = liveness.answered("m", true, mono);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, mdns_report("m", {"10.0.0.5", "10.0.0.6"}, 53318));
  EXPECT_FALSE(upsert_device(state, *report));
  mono += PROBE_INTERVAL - 1ms;
  EXPECT_EQ(due_ids(), Ids{});
}

TEST_F(LivenessTest, PeersThatSendHeartbeatsOrHaveNoPortAreNeverAsked) {
  seen(mdns_report("both", {"10.0.0.5"}, 53318));
  upsert_device(
      state, PeerReport{"both", "peer both", "10.0.0.5", {"10.0.0.5"}, 53318, "3.2.0", SOURCE_UDP});
  seen(mdns_report("both", {"10.0.0.5"}, 53318));  // mDNS was heard last
  seen(mdns_report("portless", {"10.0.0.9"}, 0));
  for (int i = 0; i < 10; ++i) {
    mono += PROBE_INTERVAL;
    EXPECT_EQ(due_ids(), Ids{});
  }
  // Still not once its table entry has expired: it had shown that its heartbeats get through.
  EXPECT_EQ(remove_expired_devices(state), 2u);
  mono += PROBE_INTERVAL;
  EXPECT_EQ(due_ids(), Ids{});
}

TEST_F(LivenessTest, AnExpiredPeerIsAskedUntilItAnswersOrIsGivenUp) {
  seen(mdns_report("m", {"10.0.0.5"}, 53318));
  const Clock::time_point last_seen = mono;
  for (mono += PROBE_INTERVAL; mono - last_seen <= PROBE_GIVE_UP; mono += PROBE_INTERVAL) {
    remove_expired_devices(state);
    ASSERT_EQ(due_ids(), Ids{"m"});
    liveness.answered("m", false, mono);
  }
  EXPECT_TRUE(state.devices.empty());
  EXPECT_EQ(due_ids(), Ids{});
  EXPECT_EQ(liveness.size(), 0u);

  // A new report starts over; an answer then puts an expired peer back into the table.
  seen(mdns_report("m", {"10.0.0.5"}, 53318));
  mono += 20s;
  remove_expired_devices(state);
  ASSERT_EQ(due_ids(), Ids{"m"});
  const auto report = liveness.answered("m", true, mono);
  ASSERT_TRUE(report);
  EXPECT_TRUE(upsert_device(state, *report));
}

TEST_F(LivenessTest, AWithdrawnServiceIsNoLongerAskedAfter) {
  seen(mdns_report("m", {"10.0.0.5"}, 53318), "Desk-m");
  seen(mdns_report("n", {"10.0.0.6"}, 53318), "Other-n");
  liveness.on_removed("Desk-m");
  mono += PROBE_INTERVAL;
  EXPECT_EQ(due_ids(), Ids{"n"});
  EXPECT_FALSE(liveness.answered("m", true, mono));  // an answer that comes late counts nothing

  // A rename: the new service reports before the old one's removal.
  seen(mdns_report("n", {"10.0.0.6"}, 53318), "Renamed-n");
  liveness.on_removed("Other-n");
  EXPECT_EQ(liveness.size(), 1u);
}

TEST_F(LivenessTest, ProbesInFlightAndKnownPeersAreBounded) {
  for (size_t i = 0; i < DEVICE_TABLE_MAX + 10; ++i)
    liveness.on_report(mdns_report("m" + std::to_string(i), {"10.0.0.5"}, 1), "s", mono);
  EXPECT_EQ(liveness.size(), DEVICE_TABLE_MAX);
  mono += PROBE_INTERVAL;
  const auto first = liveness.due(state, mono);
  EXPECT_EQ(first.size(), PROBES_IN_FLIGHT_MAX);
  EXPECT_TRUE(liveness.due(state, mono).empty());
  for (const auto& t : first)
    liveness.answered(t.id, false, mono);
  const auto next = liveness.due(state, mono);
  ASSERT_EQ(next.size(), PROBES_IN_FLIGHT_MAX);
  EXPECT_NE(next.front().id, first.front().id);  // those never asked go first
}

// A TCP server on 127.0.0.1 that answers every connection with `answer` after reading a request
// head (an empty answer: it reads and stays silent until the client leaves).
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[512];
      ssize_t n = 0;
      while (head.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
        head.append(buf, static_cast<size_t>(n));
      if (head.starts_with("GET /ping ")) ++requests_;
      if (!answer_.empty()) (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

std::string answer(const std::string& status_line, const std::string& body) {
  return status_line +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

bool ask(testing::FakeApp& app, const std::string& address, std::uint16_t port,
         std::chrono::milliseconds timeout = 2000ms) {
  std::promise<bool> done;
  probe_ping(app.runtime(), address, port, timeout, [&](bool good) { done.set_value(good); });
  return done.get_future().get();
}

TEST(PingProbeTest, OnlyTheAnswerOfARunningPeerCounts) {
  const std::string good = R"({"ok":true,"v":1})";
  struct Case {
    const char* what;
    std::string reply;
    bool good;
  };
  const Case cases[] = {
      {"the server's answer", answer("HTTP/1.1 200 OK", good), true},
      {"after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n" + answer("HTTP/1.1 200 OK", good),
       true},
      {"extra keys", answer("HTTP/1.1 200 OK", R"({"ok":true,"v":1,"x":[]})"), true},
      {"ok false", answer("HTTP/1.1 200 OK", R"({"ok":false,"v":1})"), false},
      {"another version", answer("HTTP/1.1 200 OK", R"({"ok":true,"v":2})"), false},
      {"not JSON", answer("HTTP/1.1 200 OK", "pong"), false},
      {"an error status", answer("HTTP/1.1 404 Not Found", good), false},
      {"a huge body", answer("HTTP/1.1 200 OK", std::string(1 << 20, ' ') + good), false},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false},
  };
  testing::FakeApp app;
  for (const auto& c : cases) {
    RawServer server(c.reply);
    EXPECT_EQ(ask(app, "127.0.0.1", server.port()), c.good) << c.what;
    EXPECT_EQ(server.requests(), 1) << c.what;
  }
}

TEST(PingProbeTest, SilenceRefusalAndBadAddressesAreNoAnswer) {
  testing::FakeApp app;
  RawServer silent("");  // stays connected until the client leaves: only the time-out ends it
  EXPECT_FALSE(ask(app, "127.0.0.1", silent.port(), 300ms));
  std::uint16_t closed = 0;
  {
    RawServer gone("");
    closed = gone.port();
  }
  EXPECT_FALSE(ask(app, "127.0.0.1", closed));
  EXPECT_FALSE(ask(app, "not an address", 80));
  EXPECT_FALSE(ask(app, "127.0.0.1", 0));
}

// The mDNS thread's loop: a peer that answers /ping stays in the table while its last mDNS
// report ages; a peer that sends heartbeats is never asked.
TEST(MdnsBrowseLivenessTest, AnsweringPeersStayListedAndHeartbeatPeersAreNotAsked) {
  Clock::time_point mono{std::chrono::hours(1000)};
  std::mutex clock_mutex;
  auto now = [&] {
    std::lock_guard lock(clock_mutex);
    return mono;
  };
  auto advance = [&](Clock::duration d) {
    std::lock_guard lock(clock_mutex);
    mono += d;
  };
  auto state = std::make_shared<DiscoveryState>(
      "me", Clocks{now, [] { return std::chrono::system_clock::now(); }});
  testing::FakeApp app;
  RawServer alive(answer("HTTP/1.1 200 OK", R"({"ok":true,"v":1})"));
  RawServer hearty(answer("HTTP/1.1 200 OK", R"({"ok":true,"v":1})"));
  upsert_device(
      *state,
      PeerReport{"hearty", "H", "127.0.0.1", {"127.0.0.1"}, hearty.port(), "3.2.0", SOURCE_UDP});
  auto txt = [](const std::string& id, std::uint16_t port) {
    return std::vector<TxtEntry>{{"id", id}, {"name", "N" + id}, {"http", std::to_string(port)}};
  };
  auto stream = std::make_shared<MdnsEventStream>();
  stream->push({MdnsEvent::Kind::Resolved, txt("alive", alive.port()), {"127.0.0.1"}, "A"});
  stream->push({MdnsEvent::Kind::Resolved, txt("hearty", hearty.port()), {"127.0.0.1"}, "H"});
  std::thread loop([&] { follow_mdns_browse(app, "3.2.0", state, *stream, "me"); });

  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(state->devices_mutex);
    return state->devices.count("alive") == 1;
  }));
  for (int round = 1; round <= 3; ++round) {
    advance(PROBE_INTERVAL + 1s);
    EXPECT_TRUE(testing::eventually([&] { return alive.requests() == round; })) << round;
    EXPECT_TRUE(testing::eventually([&] {
      std::lock_guard lock(state->devices_mutex);
      return state->devices.at("alive").last_seen == now();
    })) << round;
  }
  EXPECT_EQ(hearty.requests(), 0);
  stream->close();
  loop.join();
}

}  // namespace
}  // namespace vobrent::discovery
