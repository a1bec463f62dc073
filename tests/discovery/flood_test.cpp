// What one host of the LAN can make this device keep or send: addresses that are no addresses,
// endless address lists, endless device ids, an event per datagram, a reply per datagram.
#include <gtest/gtest.h>

#include <chrono>

#include "discovery/addresses.h"
#include "discovery/change_coalescer.h"
#include "discovery/device_table.h"
#include "discovery/peer_address.h"
#include "discovery/reply_limit.h"
#include "discovery/source_quota.h"
#include "support/fake_app.h"
#include "support/test_log.h"

namespace vobrent::discovery {
namespace {

using namespace std::chrono_literals;

TEST(DottedIpv4Test, OnlyFourPlainOctetsCount) {
  struct Case {
    const char* text;
    bool dotted;
  };
  const Case cases[] = {
      {"192.168.1.20", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"10.0.0.7", true},
      {"", false},
      {"anything", false},
      {"192.168.1", false},
      {"192.168.1.2.3", false},
      {"192.168.1.256", false},
      {"192.168.01.2", false},
      {"1.2.3.4 ", false},
      {" 1.2.3.4", false},
      {"1.2.3.4\n", false},
      {"1..3.4", false},
      {"1.2.3.", false},
      {".1.2.3", false},
      {"+1.2.3.4", false},
      {"1.2.3.-4", false},
      {"1234.1.1.1", false},
      {"0x7f.0.0.1", false},
      {"::1", false},
      {"1.2.3.4:80", false},
      {"00000xxxxx", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_dotted_ipv4(c.text), c.dotted) << '"' << c.text << '"';
  EXPECT_FALSE(is_dotted_ipv4(std::string_view("1.2.3.4\0", 8)));
}

TEST(PeerAddressTest, AddressesThatNameNoOtherHostAreNoPeerAddresses) {
  struct Case {
    const char* text;
    bool peer;
  };
  const Case cases[] = {
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"127.1.2.3", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"224.0.0.251", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"255.255.255.255", false},
      {"192.168.1.20", true},
      {"10.0.0.7", true},
      {"1.0.0.0", true},
      {"126.255.255.255", true},
      {"128.0.0.1", true},
      {"223.255.255.255", true},
      {"169.254.10.20", true},  // a cable between two computers, no DHCP server
      {"192.168.1.255", true},  // a host's address in a wider subnet: the mask is unknown here
      {"240.0.0.1", true},      // reserved, but some hosts do run on it
      {"255.255.255.254", true},
      {"", false},
      {"localhost", false},
      {"127.0.0.01", false},
      {"0x7f.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_peer_address(std::string_view(c.text)), c.peer) << c.text;
}

// This host's own addresses and its subnets' network and broadcast addresses name no peer; a /31
// or /32 has neither, and its neighbours are peers' addresses like any other.
TEST(PeerAddressTest, AddressesThatNameThisHostAreNoPeerAddressesHere) {
  const std::vector<InterfaceAddress> local = {{0xC0A80114, 0xFFFFFF00, 1},   // 192.168.1.20/24
                                               {0x0A000005, 0xFFFFFFFE, 2},   // 10.0.0.5/31
                                               {0xAC100001, 0xFFFFFFFF, 3},   // 172.16.0.1/32
                                               {0xA9FE0A03, 0xFFFF0000, 4}};  // 169.254.10.3/16
  struct Case {
    const char* text;
    bool peer;
    bool own;  // an interface's own address: another user's program here can stand there
  };
  const Case cases[] = {
      {"192.168.1.20", false, true},    {"192.168.1.0", false, false},
      {"192.168.1.255", false, false},  {"192.168.1.21", true, false},
      {"192.168.2.255", true, false},   {"10.0.0.5", false, true},
      {"10.0.0.4", true, false},        {"172.16.0.1", false, true},
      {"172.16.0.0", true, false},      {"169.254.10.3", false, true},
      {"169.254.0.0", false, false},    {"169.254.255.255", false, false},
      {"169.254.10.4", true, false},    {"127.0.0.1", false, false},
      {"not an address", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_peer_address(std::string_view(c.text), local), c.peer) << c.text;
    EXPECT_EQ(is_own_address(std::string_view(c.text), local), c.own) << c.text;
  }
  EXPECT_TRUE(is_peer_address(std::string_view("192.168.1.20"), {}));
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at)
    ++n;
  return n;
}

// A table whose clocks the test moves by hand.
class TableLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::start_test_log(); }
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
  DiscoveryState state{"self", Clocks{[this] { return mono; },
                                      [] { return std::chrono::system_clock::time_point{}; }}};

  static PeerReport report(std::string id, std::vector<std::string> ips,
                           std::string_view source = SOURCE_UDP) {
    std::string ip = ips.empty() ? "10.0.0.1" : ips.back();
    return PeerReport{std::move(id), "peer", std::move(ip), std::move(ips), 8080, "3.2.0", source};
  }
  static std::string addr(int i) {
    return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  }
  static size_t full_warnings() { return count_of(testing::logged_text(), "设备表已满"); }
};

TEST_F(TableLimitTest, AddressListKeepsTheMostRecentlySeenInFirstSeenOrder) {
  ASSERT_TRUE(upsert_device(state, report("a", {addr(0)})));
  for (int i = 1; i < 1000; ++i)
    upsert_device(state, report("a", {addr(i)}));
  std::vector<std::string> newest;
  for (int i = 1000 - int(DEVICE_ADDRESSES_MAX); i < 1000; ++i)
    newest.push_back(addr(i));
  EXPECT_EQ(state.devices.at("a").all_ips, newest);

  // An address seen again counts as recent: the real one survives a stream of new ones as long as
  // fewer than the limit arrive between two of its own reports.
  const std::string real = "192.168.9.9";
  upsert_device(state, report("a", {real}));
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < int(DEVICE_ADDRESSES_MAX) - 1; ++i)
      upsert_device(state, report("a", {addr(2000 + round * 100 + i)}));
    upsert_device(state, report("a", {real}));
  }
  const auto& kept = state.devices.at("a").all_ips;
  EXPECT_EQ(kept.size(), DEVICE_ADDRESSES_MAX);
  EXPECT_NE(std::find(kept.begin(), kept.end(), real), kept.end());
}

TEST_F(TableLimitTest, NewEntryTakesAtMostTheLimitOfItsList) {
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i)
    many.push_back(addr(i));
  upsert_device(state, report("a", many));
  EXPECT_EQ(state.devices.at("a").all_ips,
            std::vector<std::string>(many.begin(), many.begin() + DEVICE_ADDRESSES_MAX));
}

size_t source_full_warnings() {
  return count_of(testing::logged_text(), "暂不记录来自它的更多设备");
}

size_t held_by(const DiscoveryState& state, const std::string& source) {
  return static_cast<size_t>(
      std::count_if(state.devices.begin(), state.devices.end(),
                    [&](const auto& d) { return d.second.seen_from == source; }));
}

TEST_F(TableLimitTest, OneAddressHoldsAFewDevicesWithOneWarningPerMinute) {
  const size_t before = source_full_warnings();
  const std::string flooder = "10.0.0.66";
  // Each fake id names an address of its own in `ip`: the entry counts for the datagram's source.
  for (int i = 0; i < 600; ++i) {
    const bool stored =
        upsert_device(state, report("fake-" + std::to_string(i), {addr(i)}), {flooder});
    EXPECT_EQ(stored, i < int(DEVICES_PER_SOURCE_MAX)) << i;
  }
  EXPECT_EQ(state.devices.size(), DEVICES_PER_SOURCE_MAX);
  EXPECT_EQ(source_full_warnings(), before + 1);
  const auto warning = testing::logged_text();
  EXPECT_NE(warning.find("地址 10.0.0.66 已有 8 台设备"), std::string::npos);

  // What it holds goes on being refreshed; other addresses are not held back.
  mono += 10s;
  EXPECT_FALSE(upsert_device(state, report("fake-0", {addr(0)}), {flooder}));
  EXPECT_EQ(state.devices.at("fake-0").last_seen, mono);
  EXPECT_TRUE(upsert_device(state, report("real", {"10.0.0.5"}), {"10.0.0.5", Proof::Datagram}));
  // A known peer's id sighted from the full address is not taken over by it.
  EXPECT_FALSE(upsert_device(
      state, PeerReport{"real", "impostor", "10.0.0.66", {"10.0.0.66"}, 1, "3.2.0", SOURCE_UDP},
      {flooder, Proof::Datagram}));
  EXPECT_EQ(state.devices.at("real").name, "peer");
  EXPECT_EQ(held_by(state, flooder), DEVICES_PER_SOURCE_MAX);

  mono += 49s;
  EXPECT_FALSE(upsert_device(state, report("fake-x", {addr(700)}), {flooder}));
  EXPECT_EQ(source_full_warnings(), before + 1);  // within the minute
  mono += 1s;
  EXPECT_FALSE(upsert_device(state, report("fake-y", {addr(701)}), {flooder}));
  EXPECT_EQ(source_full_warnings(), before + 2);

  // Once what it held has expired, it may hold as many anew.
  EXPECT_EQ(remove_expired_devices(state), DEVICES_PER_SOURCE_MAX + 1);
  EXPECT_TRUE(upsert_device(state, report("fake-z", {addr(702)}), {flooder}));
}

TEST_F(TableLimitTest, AnEntryCountsForTheAddressOfItsLatestSighting) {
  const std::string a = "10.0.0.1", b = "10.0.0.2";
  for (size_t i = 0; i < DEVICES_PER_SOURCE_MAX; ++i)
    ASSERT_TRUE(upsert_device(state, report("a" + std::to_string(i), {a})));
  ASSERT_TRUE(upsert_device(state, report("moving", {b})));
  EXPECT_FALSE(upsert_device(state, report("moving", {a})));  // would give `a` one too many
  EXPECT_EQ(state.devices.at("moving").seen_from, b);
  mono += 1s;
  EXPECT_TRUE(upsert_device(state, report("a0", {b})));  // a peer whose address changed
  EXPECT_EQ(state.devices.at("a0").seen_from, b);
  EXPECT_EQ(state.devices.at("a0").last_seen, mono);
  EXPECT_TRUE(upsert_device(state, report("moving", {a})));  // `a` has room again
  EXPECT_EQ(held_by(state, a), DEVICES_PER_SOURCE_MAX);
  EXPECT_EQ(held_by(state, b), 1u);
}

TEST_F(TableLimitTest, AFullTableGivesANewcomerThePlaceOfTheBiggestHoldersOldestEntry) {
  // One address holds the most, DEVICES_PER_SOURCE_MAX; the others one fewer each. The biggest
  // holder's entries are the newest of all.
  const size_t others = (DEVICE_TABLE_MAX - DEVICES_PER_SOURCE_MAX) / (DEVICES_PER_SOURCE_MAX - 1);
  ASSERT_EQ(DEVICES_PER_SOURCE_MAX + others * (DEVICES_PER_SOURCE_MAX - 1), DEVICE_TABLE_MAX);
  for (size_t s = 1; s <= others; ++s) {
    for (size_t i = 0; i + 1 < DEVICES_PER_SOURCE_MAX; ++i) {
      mono += 1ms;
      ASSERT_TRUE(upsert_device(
          state, report(std::to_string(s) + "-" + std::to_string(i), {addr(int(s))})));
    }
  }
  for (size_t i = 0; i < DEVICES_PER_SOURCE_MAX; ++i) {
    mono += 1ms;
    ASSERT_TRUE(upsert_device(state, report("big-" + std::to_string(i), {addr(0)})));
  }
  mono += 1ms;
  ASSERT_FALSE(upsert_device(state, report("big-0", {addr(0)})));  // now big-1 is its oldest
  ASSERT_EQ(state.devices.size(), DEVICE_TABLE_MAX);

  const std::string newcomer = "192.168.5.5";
  EXPECT_TRUE(upsert_device(state, report("new-a", {newcomer})));
  EXPECT_EQ(state.devices.count("new-a"), 1u);
  EXPECT_EQ(state.devices.count("big-1"), 0u);
  EXPECT_EQ(state.devices.count("1-0"), 1u);  // older, but its address held fewer
  EXPECT_EQ(state.devices.size(), DEVICE_TABLE_MAX);

  // Now every old address holds as many: the oldest entry among them goes.
  EXPECT_TRUE(upsert_device(state, report("new-b", {newcomer})));
  EXPECT_EQ(state.devices.count("1-0"), 0u);
  EXPECT_EQ(state.devices.size(), DEVICE_TABLE_MAX);

  // A newcomer from an address that holds as many as any other finds no room: one warning a
  // minute. Known ids go on being refreshed.
  const size_t before = full_warnings();
  mono += 10s;
  ASSERT_TRUE(upsert_device(state, report("big-0", {addr(0)}, SOURCE_MDNS)));  // known ids go on
  for (int i = 0; i < 100; ++i)
    EXPECT_FALSE(upsert_device(state, report("late-" + std::to_string(i), {addr(2)})));
  EXPECT_EQ(state.devices.count("late-0"), 0u);
  EXPECT_EQ(state.devices.size(), DEVICE_TABLE_MAX);
  EXPECT_EQ(full_warnings(), before + 1);
  mono += 59s;
  EXPECT_FALSE(upsert_device(state, report("late-x", {addr(2)})));
  EXPECT_EQ(full_warnings(), before + 1);
  mono += 1s;
  EXPECT_FALSE(upsert_device(state, report("late-y", {addr(2)})));
  EXPECT_EQ(full_warnings(), before + 2);

  ASSERT_FALSE(upsert_device(state, report("big-0", {addr(0)}, SOURCE_MDNS)));
  EXPECT_EQ(remove_expired_devices(state), DEVICE_TABLE_MAX - 1);  // silent for 70 s
  EXPECT_TRUE(upsert_device(state, report("late-0", {addr(2)})));
}

// Who makes room for whom, on a small full table. Entries are named source-number; within each
// source, lower numbers were seen longer ago, and the sources were seen in the order given. Each
// entry stands on the proof given with its source (a stale one has not been proven for longer
// than PROOF_HOLD).
TEST(SourceQuotaTest, WhoMakesRoomForWhom) {
  using V = Admission::Verdict;
  constexpr Proof C = Proof::Claim, D = Proof::Datagram, A = Proof::Answer;
  struct Holding {
    std::string source;
    size_t count;
    Proof proof = C;
    bool stale = false;
    std::uint16_t port = 53318;
  };
  struct Case {
    const char* what;
    std::vector<Holding> holdings;  // in the order they were seen
    std::string id;
    std::string source;
    V verdict;
    const char* evict;  // the id that the sighting replaces, if any
    Proof proof = C;
    std::string ip = "";  // the address that the sighting names (entries name none)
    std::uint16_t port = 0;
    bool from_source = false;  // a heartbeat from `source`, not a record naming it
  };
  const Case cases[] = {
      // A full table, sightings of equal proof: the evenness rule.
      {"a new address takes the biggest holder's oldest",
       {{"a", 1}, {"b", 8}},
       "new",
       "n",
       V::Store,
       "b-0"},
      {"among equal holders, the oldest of all", {{"a", 3}, {"b", 3}}, "new", "n", V::Store, "a-0"},
      {"every address holds one: a new address still gets in",
       {{"a", 1}, {"b", 1}, {"c", 1}},
       "new",
       "n",
       V::Store,
       "a-0"},
      {"two more than the newcomer's address", {{"a", 4}, {"b", 2}}, "new", "b", V::Store, "a-0"},
      {"one more only: no swap", {{"a", 3}, {"b", 2}}, "new", "b", V::TableFull, nullptr},
      {"the newcomer's address holds the most",
       {{"a", 2}, {"b", 3}},
       "new",
       "b",
       V::TableFull,
       nullptr},
      // A full table: an entry gives way only to a newcomer with as much proof.
      {"a datagram never takes the place of an address that answered",
       {{"a", 1, A}, {"b", 1, D}},
       "new",
       "n",
       V::Store,
       "b-0",
       D},
      {"nor does a claim take a datagram's",
       {{"a", 1, D}, {"b", 1, D}},
       "new",
       "n",
       V::TableFull,
       nullptr},
      {"an answer may take one", {{"a", 1, A}, {"b", 1, D}}, "new", "n", V::Store, "b-0", A},
      {"every entry answered: a datagram waits",
       {{"a", 1, A}, {"b", 1, A}},
       "new",
       "n",
       V::TableFull,
       nullptr,
       D},
      {"a proof that no longer holds is a claim",
       {{"a", 1, A, true}, {"b", 1, A}},
       "new",
       "n",
       V::Store,
       "a-0",
       D},
      {"the weakest of the biggest holders' go first, not the oldest",
       {{"b", 2, D}, {"a", 2, C}, {"c", 1, C}},
       "new",
       "n",
       V::Store,
       "a-0",
       D},
      // One address's share.
      {"an address at its bound, full table or not",
       {{"a", 1}, {"b", 8}},
       "new",
       "b",
       V::SourceFull,
       nullptr},
      {"a datagram from an address takes the place of a claim there",
       {{"v", 8, C}},
       "new",
       "v",
       V::Store,
       "v-0",
       D},
      {"a datagram takes the place of proofs that no longer hold",
       {{"v", 8, D, true}},
       "new",
       "v",
       V::Store,
       "v-0",
       D},
      {"an answer takes the place of a datagram", {{"v", 8, D}}, "new", "v", V::Store, "v-0", A},
      {"a datagram does not take another datagram's",
       {{"v", 8, D}},
       "new",
       "v",
       V::SourceFull,
       nullptr,
       D},
      {"a known id from its address needs no room", {{"a", 8}}, "a-3", "a", V::Store, nullptr},
      {"a known id from another address moves without room",
       {{"a", 8}},
       "a-3",
       "b",
       V::Store,
       nullptr},
      {"a known id cannot move to a full address",
       {{"a", 8}, {"b", 1}},
       "b-0",
       "a",
       V::SourceFull,
       nullptr},
      // Where a proven peer stands.
      {"a proven peer does not move on a claim", {{"a", 1, D}}, "a-0", "b", V::Held, nullptr, C},
      {"nor on a datagram from elsewhere", {{"a", 1, D}}, "a-0", "b", V::Held, nullptr, D},
      {"an answer elsewhere moves it", {{"a", 1, D}}, "a-0", "b", V::Store, nullptr, A},
      {"an answered peer does not move on a datagram",
       {{"a", 1, A}},
       "a-0",
       "b",
       V::Held,
       nullptr,
       D},
      {"nor on another answer", {{"a", 1, A}}, "a-0", "b", V::Held, nullptr, A},
      {"once its own sightings stop, it may",
       {{"a", 1, A, true}},
       "a-0",
       "b",
       V::Store,
       nullptr,
       D},
      {"a claim from its own address for another port does not move it",
       {{"a", 1, D}},
       "a-0",
       "a",
       V::Held,
       nullptr,
       C,
       "",
       8080},
      {"a claim from there may tell a port still unknown",
       {{"a", 1, D, false, 0}},
       "a-0",
       "a",
       V::Store,
       nullptr,
       C,
       "",
       53318},
      {"a datagram from there may change the port",
       {{"a", 1, D}},
       "a-0",
       "a",
       V::Store,
       nullptr,
       D,
       "",
       8080},
      {"a claim from its address for another address does not move it",
       {{"a", 1, D}},
       "a-0",
       "a",
       V::Held,
       nullptr,
       C,
       "10.0.0.9"},
      {"a heartbeat from where it stands proven may name another address for it",
       {{"a", 1, A}},
       "a-0",
       "a",
       V::Store,
       nullptr,
       C,
       "10.0.0.9",
       8080,
       true},
      {"a heartbeat from elsewhere may not",
       {{"a", 1, A}},
       "a-0",
       "b",
       V::Held,
       nullptr,
       C,
       "10.0.0.9",
       8080,
       true},
      {"an unproven peer goes where the latest claim says",
       {{"a", 1, C}},
       "a-0",
       "b",
       V::Store,
       nullptr,
       C},
  };
  for (const auto& c : cases) {
    DeviceMap devices;
    std::chrono::steady_clock::time_point seen{std::chrono::hours(1)};
    for (const auto& h : c.holdings) {
      for (size_t i = 0; i < h.count; ++i) {
        DeviceEntry e;
        e.seen_from = h.source;
        e.last_seen = seen += 1s;
        e.proof = h.proof;
        e.http_port = h.port;
        e.proved_at = h.stale ? seen - PROOF_HOLD - 1s : seen;
        devices.emplace(h.source + "-" + std::to_string(i), std::move(e));
      }
    }
    const SightingAt at{c.source, c.ip, c.port, c.proof, c.from_source};
    const Admission expected{c.verdict,
                             c.evict ? std::optional<std::string>(c.evict) : std::nullopt};
    EXPECT_EQ(admit_sighting(devices, c.id, at, seen + 1s, devices.size()), expected) << c.what;
  }
  // With room to spare, a new address is stored and nobody goes.
  DeviceMap devices{{"a-0", DeviceEntry{}}};
  devices.at("a-0").seen_from = "a";
  EXPECT_EQ(admit_sighting(devices, "new", {"n", "", 0, Proof::Claim}, {}, 2), Admission{})
      << "room";
}

// devices-changed under a burst: the first change goes out at once, the rest of the burst
// becomes one more event, built after the burst with the latest list.
class CoalescingTest : public ::testing::Test {
 protected:
  DiscoveryState state{"self"};
  testing::FakeApp app;

  // Each peer from an address of its own, as peers on a LAN are.
  void add(const std::string& id) {
    const std::string ip =
        "10.0." + std::to_string(added / 256) + "." + std::to_string(added % 256);
    ++added;
    if (upsert_device(state, PeerReport{id, id, ip, {ip}, 1, "3.2.0", SOURCE_UDP}))
      emit_devices_changed(app, state);
  }
  int added = 0;
  size_t emitted() { return app.events_named(DEVICES_CHANGED_EVENT).size(); }
};

TEST_F(CoalescingTest, ASingleChangeReachesThePageAtOnce) {
  add("a");
  EXPECT_EQ(emitted(), 1u);  // no waiting: emitted before add() returned
  std::this_thread::sleep_for(DEVICES_CHANGED_INTERVAL + 50ms);
  add("b");
  EXPECT_EQ(emitted(), 2u);
}

TEST_F(CoalescingTest, ABurstCostsThePageOneMoreEventCarryingTheLatestList) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i)
    add("id" + std::to_string(i));
  // On a slow machine the burst may outlast an interval: each interval may add one event.
  const auto took = std::chrono::steady_clock::now() - start;
  const size_t allowed = 2 + static_cast<size_t>(took / DEVICES_CHANGED_INTERVAL);
  ASSERT_TRUE(app.wait_for(DEVICES_CHANGED_EVENT, 2));
  std::this_thread::sleep_for(2 * DEVICES_CHANGED_INTERVAL);
  const auto events = app.events_named(DEVICES_CHANGED_EVENT);
  ASSERT_GE(events.size(), 2u);
  EXPECT_LE(events.size(), allowed);
  EXPECT_EQ(events.front().payload.size(), 1u);
  EXPECT_EQ(events.back().payload.size(), 300u);
}

TEST(ChangeCoalescerTest, AGatheredEventDiesWithItsOwner) {
  testing::FakeApp app;
  std::atomic<int> sent{0};
  {
    ChangeCoalescer c(100ms);
    c.request(app.runtime(), [&] { ++sent; });
    c.request(app.runtime(), [&] { ++sent; });
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sent, 1);
}

TEST(ChangeCoalescerTest, SendsNeverOverlapAndTheLastOneIsTheNewest) {
  testing::FakeApp app(4);
  ChangeCoalescer c(5ms);
  std::atomic<int> running{0}, overlaps{0}, last{-1};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int stamp = t * 1000 + i;
        c.request(app.runtime(), [&, stamp] {
          if (running++ != 0) ++overlaps;
          last = stamp;
          std::this_thread::sleep_for(100us);
          --running;
        });
      }
    });
  }
  for (auto& th : threads)
    th.join();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(last % 1000, 199);  // the final request of some thread went out last
}

TEST(ReplyLimiterTest, OneReplyPerSourceAndSecond) {
  ReplyLimiter limit;
  const std::chrono::steady_clock::time_point t0{std::chrono::hours(5)};
  struct Step {
    std::uint32_t source;
    std::chrono::milliseconds at;
    bool allowed;
  };
  const Step steps[] = {
      {1, 0ms, true},    {1, 1ms, false},    {2, 1ms, true},     {1, 999ms, false},
      {1, 1000ms, true}, {2, 1000ms, false}, {2, 1001ms, true},  {1, 1500ms, false},
      {1, 2000ms, true}, {3, 5000ms, true},  {3, 5999ms, false}, {1, 9000ms, true},
  };
  for (const auto& s : steps)
    EXPECT_EQ(limit.allow(s.source, t0 + s.at), s.allowed) << s.source << " at " << s.at.count();
}

TEST(ReplyLimiterTest, ForgedSourcesBeyondTheLimitWaitForOthersToAge) {
  ReplyLimiter limit;
  const std::chrono::steady_clock::time_point t0{std::chrono::hours(5)};
  for (std::uint32_t s = 0; s < REPLY_SOURCES_MAX; ++s)
    ASSERT_TRUE(limit.allow(s, t0));
  EXPECT_FALSE(limit.allow(0xFFFFFF, t0 + 500ms));
  EXPECT_TRUE(limit.allow(0xFFFFFF, t0 + 1s));  // the others have aged out
  EXPECT_TRUE(limit.allow(7, t0 + 1s));
}

}  // namespace
}  // namespace vobrent::discovery
