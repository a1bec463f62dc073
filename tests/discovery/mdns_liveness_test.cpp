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
#include <map>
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

PeerReport heartbeat_report(const std::string& id, const std::string& ip, std::uint16_t port) {
  return PeerReport{id, "peer " + id, ip, {ip}, port, "3.2.0", SOURCE_UDP};
}

InterfaceAddress interface(std::uint32_t address, std::uint32_t netmask) {
  return InterfaceAddress{address, netmask, 1};
}

// This host: 10.0.0.2/24 and 192.168.1.7/16.
const std::vector<InterfaceAddress> LOCAL = {interface(0x0A000002, 0xFFFFFF00),
                                             interface(0xC0A80107, 0xFFFF0000)};

class LivenessTest : public ::testing::Test {
 protected:
  Clock::time_point mono{std::chrono::hours(1000)};
  DiscoveryState state{"self", Clocks{[this] { return mono; },
                                      [] { return std::chrono::system_clock::time_point{}; }}};
  MdnsLiveness liveness;
  LocalInterfaces local = [] { return LOCAL; };

  // What the mDNS thread does with a resolved service.
  void seen(const PeerReport& r, const std::string& instance = "svc") {
    upsert_device(state, r);
    liveness.on_report(r, instance, mono);
  }
  std::vector<ProbeTarget> due() { return liveness.due(state, local, mono); }
  std::vector<std::string> due_ids() {
    std::vector<std::string> ids;
    for (const auto& t : due())
      ids.push_back(t.id);
    return ids;
  }
  std::optional<PeerReport> answer(const ProbeTarget& probe, std::optional<std::string> id) {
    return liveness.answered(state, probe, id, mono);
  }
  using Ids = std::vector<std::string>;
  using Targets = std::vector<ProbeTarget>;
};

TEST_F(LivenessTest, APeerHeardOnlyOverMdnsIsAskedOnceItsLastSightingAges) {
  seen(mdns_report("m", {"10.0.0.5", "10.0.0.6"}, 53318));
  EXPECT_EQ(due_ids(), Ids{});
  mono += PROBE_AGE - 1ms;
  EXPECT_EQ(due_ids(), Ids{});
  mono += 1ms;
  const ProbeTarget first{"m", "10.0.0.5", 53318};
  EXPECT_EQ(due(), Targets{first});
  EXPECT_EQ(due_ids(), Ids{});  // one probe at a time

  // No answer: asked again a probe interval after the last question, at its next address.
  mono += 2s;
  EXPECT_FALSE(answer(first, std::nullopt));
  mono += PROBE_INTERVAL - 2s - 1ms;
  EXPECT_EQ(due_ids(), Ids{});
  mono += 1ms;
  const ProbeTarget second{"m", "10.0.0.6", 53318};
  EXPECT_EQ(due(), Targets{second});

  // An answer that carries its id is a sighting: the report goes back into the table, and the
  // age starts over.
  const auto report = answer(second, "m");
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, mdns_report("m", {"10.0.0.5", "10.0.0.6"}, 53318));
  EXPECT_FALSE(upsert_device(state, *report));
  mono += PROBE_AGE - 1ms;
  EXPECT_EQ(due_ids(), Ids{});
}

// Whatever carried its earlier sightings, a peer whose latest one is old is asked: one whose
// heartbeats stop (a firewall, client isolation) stays listed through mDNS and /ping.
TEST_F(LivenessTest, APeerWhoseHeartbeatsStopIsAskedOnceItsLatestSightingAges) {
  seen(mdns_report("both", {"10.0.0.5"}, 53318));
  upsert_device(state, heartbeat_report("both", "10.0.0.5", 53318));
  seen(mdns_report("portless", {"10.0.0.9"}, 0));
  // Heartbeats arrive every HEARTBEAT_INTERVAL: no probe, however long.
  for (int i = 0; i < 10; ++i) {
    mono += HEARTBEAT_INTERVAL;
    upsert_device(state, heartbeat_report("both", "10.0.0.5", 53318));
    EXPECT_EQ(due_ids(), Ids{}) << i;
  }
  // They stop.
  mono += PROBE_AGE - 1ms;
  EXPECT_EQ(due_ids(), Ids{});
  mono += 1ms;
  const ProbeTarget probe{"both", "10.0.0.5", 53318};
  ASSERT_EQ(due(), Targets{probe});
  const auto report = answer(probe, "both");
  ASSERT_TRUE(report);
  EXPECT_TRUE(upsert_device(state, *report));  // now heard over mDNS
  // Still asked once its table entry has expired; a peer without a port never is.
  mono += DEVICE_EXPIRY + 1s;
  EXPECT_EQ(remove_expired_devices(state), 2u);
  EXPECT_EQ(due_ids(), Ids{"both"});
}

TEST_F(LivenessTest, AnExpiredPeerIsAskedUntilItAnswersOrIsGivenUp) {
  seen(mdns_report("m", {"10.0.0.5"}, 53318));
  const Clock::time_point last_seen = mono;
  for (mono += PROBE_AGE; mono - last_seen <= PROBE_GIVE_UP; mono += PROBE_INTERVAL) {
    remove_expired_devices(state);
    const auto asked = due();
    ASSERT_EQ(asked, (Targets{{"m", "10.0.0.5", 53318}}));
    answer(asked.front(), std::nullopt);
  }
  EXPECT_TRUE(state.devices.empty());
  EXPECT_EQ(due_ids(), Ids{});
  EXPECT_EQ(liveness.size(), 0u);

  // A new report starts over; an answer then puts an expired peer back into the table.
  seen(mdns_report("m", {"10.0.0.5"}, 53318));
  mono += 20s;
  remove_expired_devices(state);
  const auto asked = due();
  ASSERT_EQ(asked.size(), 1u);
  const auto report = answer(asked.front(), "m");
  ASSERT_TRUE(report);
  EXPECT_TRUE(upsert_device(state, *report));
}

TEST_F(LivenessTest, AWithdrawnServiceIsNoLongerAskedAfter) {
  seen(mdns_report("m", {"10.0.0.5"}, 53318), "Desk-m");
  seen(mdns_report("n", {"10.0.0.6"}, 53318), "Other-n");
  liveness.on_removed("Desk-m");
  mono += PROBE_AGE;
  EXPECT_EQ(due_ids(), Ids{"n"});
  // An answer that comes late counts nothing.
  EXPECT_FALSE(answer({"m", "10.0.0.5", 53318}, "m"));

  // A rename: the new service reports before the old one's removal.
  seen(mdns_report("n", {"10.0.0.6"}, 53318), "Renamed-n");
  liveness.on_removed("Other-n");
  EXPECT_EQ(liveness.size(), 1u);
}

// Whoever answers at an address says who it is; only the peer it names is seen.
TEST_F(LivenessTest, AnAnswerCountsOnlyForThePeerWhoseIdItCarries) {
  seen(mdns_report("gone", {"10.0.0.5", "10.0.0.6"}, 53318));
  mono += PROBE_AGE;
  const auto asked = due();
  ASSERT_EQ(asked, (Targets{{"gone", "10.0.0.5", 53318}}));
  // Another program (or an older one, without an id) answers at its address: a failed probe,
  // so the next one goes to its next address.
  EXPECT_FALSE(answer(asked.front(), "someone-else"));
  mono += PROBE_INTERVAL;
  ASSERT_EQ(due(), (Targets{{"gone", "10.0.0.6", 53318}}));
  EXPECT_FALSE(answer({"gone", "10.0.0.6", 53318}, std::nullopt));
  // It expires like a peer that answers nothing.
  mono += DEVICE_EXPIRY;
  EXPECT_EQ(remove_expired_devices(state), 1u);
}

// A record for "Ghost LAN" at a real peer's address and port: the real peer answers, and its
// answer keeps the real peer listed (when it needs a sign of life), never the ghost.
TEST_F(LivenessTest, AGhostAtARealPeersAddressIsNotKeptAndTheRealPeerIs) {
  seen(mdns_report("real", {"10.0.0.5"}, 53318));
  seen(mdns_report("ghost", {"10.0.0.5"}, 53318));
  seen(mdns_report("elsewhere", {"10.0.0.8"}, 53318));
  mono += PROBE_AGE;
  auto asked = due();
  // One probe for the shared address and port, whichever peer it is for.
  ASSERT_EQ(asked.size(), 2u);
  const auto shared = asked.front().address == "10.0.0.5" ? asked.front() : asked.back();
  const auto other = asked.front().address == "10.0.0.5" ? asked.back() : asked.front();
  EXPECT_EQ(other, (ProbeTarget{"elsewhere", "10.0.0.8", 53318}));
  const auto report = answer(shared, "real");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->id, "real");
  // A peer that does not name that address and port is not seen through it.
  EXPECT_FALSE(answer(other, "real"));
  EXPECT_FALSE(answer(other, "ghost"));
  upsert_device(state, *report);
  for (int i = 0; i < 4; ++i) {
    mono += PROBE_AGE;
    for (const auto& t : due()) {
      if (auto r = answer(t, t.address == "10.0.0.5" ? "real" : std::optional<std::string>{})) {
        EXPECT_EQ(r->id, "real");
        upsert_device(state, *r);
      }
    }
    remove_expired_devices(state);
  }
  std::lock_guard lock(state.devices_mutex);
  EXPECT_EQ(state.devices.count("real"), 1u);
  EXPECT_EQ(state.devices.count("ghost"), 0u);
  EXPECT_EQ(state.devices.count("elsewhere"), 0u);
}

TEST_F(LivenessTest, AnAnswerIsNoSightingOfAPeerThatNeedsNone) {
  seen(mdns_report("ghost", {"10.0.0.5"}, 53318));
  seen(mdns_report("real", {"10.0.0.5"}, 53318));
  mono += PROBE_AGE;
  upsert_device(state, heartbeat_report("real", "10.0.0.5", 53318));
  const auto asked = due();
  ASSERT_EQ(asked, (Targets{{"ghost", "10.0.0.5", 53318}}));
  // Its heartbeats arrive: the ghost's probe does not turn it into an mDNS peer.
  EXPECT_FALSE(answer(asked.front(), "real"));
}

TEST_F(LivenessTest, OnlyAddressesOnALocalSubnetAreAsked) {
  // A peer is asked at its local addresses only, whatever its preferred one is.
  seen(mdns_report("mixed", {"172.16.0.9", "10.0.0.5", "8.8.4.4", "10.0.0.6"}, 53318));
  seen(mdns_report("far", {"8.8.8.8", "172.16.0.9"}, 53318));
  std::vector<std::string> asked;
  for (int i = 0; i < 4; ++i) {
    mono += PROBE_AGE;
    for (const auto& t : due()) {
      asked.push_back(t.id + "@" + t.address);
      answer(t, std::nullopt);
    }
  }
  EXPECT_EQ(asked, (Ids{"mixed@10.0.0.5", "mixed@10.0.0.6", "mixed@10.0.0.5", "mixed@10.0.0.6"}));
}

// 512 records naming one victim's address and port cost it one probe per probe period.
TEST_F(LivenessTest, AnAddressAndPortIsAskedOncePerPeriodHoweverManyPeersNameIt) {
  for (size_t i = 0; i < DEVICE_TABLE_MAX; ++i)
    seen(mdns_report("fake" + std::to_string(i), {"10.0.0.5", "10.0.0.6"}, 53318));
  mono += PROBE_AGE;
  const Clock::time_point start = mono;
  std::map<std::string, std::vector<Clock::duration>> asked_at;
  for (int second = 0; second < 12; ++second) {
    const auto asked = due();
    for (const auto& t : asked)
      asked_at[t.address + ":" + std::to_string(t.port)].push_back(mono - start);
    mono += 1s;
    for (const auto& t : asked)
      answer(t, std::nullopt);
  }
  ASSERT_EQ(asked_at.size(), 2u);
  for (const auto& [endpoint, times] : asked_at) {
    EXPECT_GE(times.size(), 2u) << endpoint;
    for (size_t i = 1; i < times.size(); ++i)
      EXPECT_GE(times[i] - times[i - 1], PROBE_INTERVAL) << endpoint;
  }
}

TEST_F(LivenessTest, ProbesInFlightAndKnownPeersAreBounded) {
  for (size_t i = 0; i < DEVICE_TABLE_MAX + 10; ++i) {
    liveness.on_report(
        mdns_report("m" + std::to_string(i), {"10.0.0.5"}, static_cast<std::uint16_t>(1 + i)), "s",
        mono);
  }
  EXPECT_EQ(liveness.size(), DEVICE_TABLE_MAX);
  mono += PROBE_AGE;
  const auto first = due();
  EXPECT_EQ(first.size(), PROBES_IN_FLIGHT_MAX);
  EXPECT_TRUE(due().empty());
  for (const auto& t : first)
    answer(t, std::nullopt);
  const auto next = due();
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

std::string ping_body(const std::string& id) {
  return R"({"id":")" + id + R"(","ok":true,"v":1})";
}

std::optional<std::string> ask(testing::FakeApp& app, const std::string& address,
                               std::uint16_t port, std::chrono::milliseconds timeout = 2000ms) {
  std::promise<std::optional<std::string>> done;
  probe_ping(app.runtime(), address, port, timeout,
             [&](std::optional<std::string> id) { done.set_value(std::move(id)); });
  return done.get_future().get();
}

TEST(PingProbeTest, OnlyTheAnswerOfARunningPeerCountsAndNamesIt) {
  const std::string good = ping_body("peer-1");
  using Id = std::optional<std::string>;
  struct Case {
    const char* what;
    std::string reply;
    Id id;
  };
  const Case cases[] = {
      {"the server's answer", answer("HTTP/1.1 200 OK", good), "peer-1"},
      {"after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n" + answer("HTTP/1.1 200 OK", good),
       "peer-1"},
      {"extra keys", answer("HTTP/1.1 200 OK", R"({"id":"p","ok":true,"v":1,"x":[]})"), "p"},
      {"no id (an older program)", answer("HTTP/1.1 200 OK", R"({"ok":true,"v":1})"), {}},
      {"an empty id", answer("HTTP/1.1 200 OK", ping_body("")), {}},
      {"an id that is no text", answer("HTTP/1.1 200 OK", R"({"id":7,"ok":true,"v":1})"), {}},
      {"ok false", answer("HTTP/1.1 200 OK", R"({"id":"p","ok":false,"v":1})"), {}},
      {"another version", answer("HTTP/1.1 200 OK", R"({"id":"p","ok":true,"v":2})"), {}},
      {"not JSON", answer("HTTP/1.1 200 OK", "pong"), {}},
      {"an error status", answer("HTTP/1.1 404 Not Found", good), {}},
      {"a huge body", answer("HTTP/1.1 200 OK", std::string(1 << 20, ' ') + good), {}},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", {}},
  };
  testing::FakeApp app;
  for (const auto& c : cases) {
    RawServer server(c.reply);
    EXPECT_EQ(ask(app, "127.0.0.1", server.port()), c.id) << c.what;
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

// Many probes that end by their time-out at once, on a runtime of many threads: the stream and
// its timer must never run on two of them together (without a strand this crashed within a few
// hundred probes, and ThreadSanitizer reports the race at once).
TEST(PingProbeTest, ProbesThatTimeOutTogetherOnManyThreadsAllEnd) {
  testing::FakeApp app(8);
  RawServer silent("");
  constexpr int ROUNDS = 60;
  constexpr int PROBES = 64;
  for (int round = 0; round < ROUNDS; ++round) {
    std::atomic<int> ended{0};
    std::atomic<int> answered{0};
    for (int i = 0; i < PROBES; ++i) {
      probe_ping(app.runtime(), "127.0.0.1", silent.port(), std::chrono::milliseconds(10 + i % 5),
                 [&](std::optional<std::string> id) {
                   answered += id.has_value();
                   ++ended;
                 });
    }
    ASSERT_TRUE(testing::eventually([&] { return ended == PROBES; })) << round;
    EXPECT_EQ(answered, 0) << round;
  }
}

// The mDNS thread's loop: a peer that answers /ping with its id stays in the table while its last
// mDNS report ages; a peer whose heartbeats arrive is never asked; a record at an address where
// another device answers, or where something answers with another id, is never refreshed.
// Loopback stands for the LAN here: this host is 127.0.0.2/8 on it.
TEST(MdnsBrowseLivenessTest, OnlyPeersThatAnswerWithTheirIdStayListed) {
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
      "me", Clocks{now, [] { return std::chrono::system_clock::now(); }}, [] {
        return std::vector{InterfaceAddress{0x7F000002, 0xFF000000}};
      });
  testing::FakeApp app;
  RawServer alive(answer("HTTP/1.1 200 OK", ping_body("alive")));
  RawServer hearty(answer("HTTP/1.1 200 OK", ping_body("hearty")));
  RawServer other(answer("HTTP/1.1 200 OK", ping_body("someone-else")));
  auto heartbeat = [&] {
    upsert_device(
        *state,
        PeerReport{"hearty", "H", "127.0.0.1", {"127.0.0.1"}, hearty.port(), "3.2.0", SOURCE_UDP});
  };
  heartbeat();
  auto txt = [](const std::string& id, std::uint16_t port) {
    return std::vector<TxtEntry>{{"id", id}, {"name", "N" + id}, {"http", std::to_string(port)}};
  };
  auto stream = std::make_shared<MdnsEventStream>();
  stream->push({MdnsEvent::Kind::Resolved, txt("alive", alive.port()), {"127.0.0.1"}, "A"});
  stream->push({MdnsEvent::Kind::Resolved, txt("hearty", hearty.port()), {"127.0.0.1"}, "H"});
  stream->push({MdnsEvent::Kind::Resolved, txt("ghost", alive.port()), {"127.0.0.1"}, "G"});
  stream->push({MdnsEvent::Kind::Resolved, txt("replaced", other.port()), {"127.0.0.1"}, "R"});
  std::thread loop([&] { follow_mdns_browse(app, "3.2.0", state, *stream, "me"); });

  auto last_seen = [&](const std::string& id) {
    std::lock_guard lock(state->devices_mutex);
    return state->devices.at(id).last_seen;
  };
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(state->devices_mutex);
    return state->devices.size() == 4;
  }));
  const Clock::time_point first_seen = now();
  for (int round = 1; round <= 3; ++round) {
    advance(PROBE_AGE + 1s);
    heartbeat();
    // One probe a round at the address and port that "alive" and "ghost" share.
    EXPECT_TRUE(testing::eventually([&] { return alive.requests() == round; })) << round;
    EXPECT_TRUE(testing::eventually([&] { return last_seen("alive") == now(); })) << round;
    EXPECT_TRUE(testing::eventually([&] { return other.requests() == round; })) << round;
  }
  EXPECT_EQ(hearty.requests(), 0);
  EXPECT_EQ(last_seen("ghost"), first_seen);
  EXPECT_EQ(last_seen("replaced"), first_seen);
  stream->close();
  loop.join();
}

}  // namespace
}  // namespace vobrent::discovery
