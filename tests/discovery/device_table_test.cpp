#include "discovery/device_table.h"

#include <gtest/gtest.h>

#include "discovery/source_quota.h"
#include "discovery/unicode_lower.h"
#include "support/fake_app.h"

namespace vobrent::discovery {
namespace {

using namespace std::chrono_literals;

// A state whose clocks the test moves by hand.
class DeviceTableTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1'700'000'000'000)};
  DiscoveryState state{"self", Clocks{[this] { return mono; }, [this] { return wall; }}};
  testing::FakeApp app;

  void advance(std::chrono::nanoseconds d) {
    mono += d;
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

  static PeerReport report(std::string id, std::string name = "peer", std::string ip = "10.0.0.1",
                           std::vector<std::string> all = {}, std::uint16_t port = 8080,
                           std::string version = "3.2.0", std::string_view source = SOURCE_UDP) {
    if (all.empty()) all = {ip};
    return PeerReport{std::move(id), std::move(name),    std::move(ip), std::move(all),
                      port,          std::move(version), source};
  }

  std::vector<std::string> all_ips(const std::string& id) { return state.devices.at(id).all_ips; }
};

TEST_F(DeviceTableTest, NewPeerIsAChangeAndKeepsItsAddressListAsGiven) {
  EXPECT_TRUE(upsert_device(state, report("a", "A", "10.0.0.1", {"10.0.0.1", "10.0.0.1"})));
  EXPECT_EQ(all_ips("a"), (std::vector<std::string>{"10.0.0.1", "10.0.0.1"}));
}

TEST_F(DeviceTableTest, EachVisibleFieldCountsAsAChangeButANewAddressAloneDoesNot) {
  struct Case {
    const char* what;
    PeerReport next;
    bool changed;
  };
  const Case cases[] = {
      {"identical", report("a"), false},
      {"name", report("a", "other"), true},
      {"ip", report("a", "peer", "10.0.0.2"), true},
      {"port", report("a", "peer", "10.0.0.1", {}, 9090), true},
      {"version", report("a", "peer", "10.0.0.1", {}, 8080, "3.3.0"), true},
      {"source", report("a", "peer", "10.0.0.1", {}, 8080, "3.2.0", SOURCE_MDNS), true},
      {"address only", report("a", "peer", "10.0.0.1", {"10.0.0.9"}), false},
  };
  for (const auto& c : cases) {
    state.devices.clear();
    ASSERT_TRUE(upsert_device(state, report("a")));
    EXPECT_EQ(upsert_device(state, c.next), c.changed) << c.what;
  }
}

TEST_F(DeviceTableTest, AddressesMergeInFirstSeenOrderAndNeverShrink) {
  upsert_device(state, report("a", "peer", "10.0.0.1", {"10.0.0.1", "10.0.0.1"}));
  EXPECT_FALSE(upsert_device(
      state, report("a", "peer", "10.0.0.1", {"10.0.0.3", "10.0.0.2", "10.0.0.3", "10.0.0.1"})));
  EXPECT_FALSE(upsert_device(state, report("a", "peer", "10.0.0.1", {"10.0.0.2"})));
  EXPECT_EQ(all_ips("a"),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.1", "10.0.0.3", "10.0.0.2"}));
  // The next snapshot shows the merged list.
  EXPECT_EQ(snapshot_devices(state).at(0).all_ips, all_ips("a"));
}

TEST_F(DeviceTableTest, AlternatingChannelsChangeTheEntryEveryTime) {
  ASSERT_TRUE(upsert_device(state, report("a")));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        upsert_device(state, report("a", "peer", "10.0.0.1", {}, 8080, "3.2.0", SOURCE_MDNS)));
    EXPECT_TRUE(upsert_device(state, report("a")));
  }
}

TEST_F(DeviceTableTest, SnapshotCarriesTheEntryAndDatesTheLastReport) {
  upsert_device(state, report("a", "peer", "10.0.0.1", {"10.0.0.1", "10.0.0.2"}, 53318));
  advance(2500ms);
  const std::vector<Device> devices = snapshot_devices(state);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], (Device{"a",
                                "peer",
                                "10.0.0.1",
                                {"10.0.0.1", "10.0.0.2"},
                                53318,
                                "3.2.0",
                                "udp",
                                1'700'000'000'000}));
}

TEST_F(DeviceTableTest, LastSeenIsZeroWhileTheWallClockIsBefore1970) {
  wall = std::chrono::system_clock::time_point(-std::chrono::hours(24));
  upsert_device(state, report("a"));
  EXPECT_EQ(snapshot_devices(state).at(0).last_seen_ms, 0u);
}

TEST_F(DeviceTableTest, SortsByLowerCasedNameWithUnicodeMapping) {
  const char* names[] = {"beta", "Alpha", "Émile", "alpha", "zed", "éclair", "Борис", "анна"};
  int n = 0;
  for (const char* name : names)
    upsert_device(state, report("id" + std::to_string(n++), name));
  std::vector<std::string> sorted;
  for (const auto& d : snapshot_devices(state))
    sorted.push_back(to_lower_unicode(d.name));
  EXPECT_EQ(sorted, (std::vector<std::string>{"alpha", "alpha", "beta", "zed", "éclair", "émile",
                                              "анна", "борис"}));
}

TEST_F(DeviceTableTest, NameOrderIsStrictOnLowerCasedBytes) {
  struct Case {
    const char* p;
    const char* q;
    std::vector<std::string> order;  // empty: the table's own (neither sorts first)
  };
  const Case cases[] = {
      {"Alpha", "alpha", {}},
      {"alpha", "Alpha", {}},
      {"ABC", "ab", {"ab", "ABC"}},  // a proper prefix sorts first
      {"σοφιαα", "ΣΟΦΙΑ", {"ΣΟΦΙΑ", "σοφιαα"}},
  };
  for (const auto& c : cases) {
    state.devices.clear();
    upsert_device(state, report("p", c.p));
    upsert_device(state, report("q", c.q));
    std::vector<std::string> expected = c.order;
    if (expected.empty()) {
      for (const auto& [id, entry] : state.devices)
        expected.push_back(entry.name);
    }
    std::vector<std::string> got;
    for (const auto& d : snapshot_devices(state))
      got.push_back(d.name);
    EXPECT_EQ(got, expected) << c.p << " / " << c.q;
  }
}

TEST(UnicodeLowerTest, MapsTheWholeNameByTheDefaultRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"ÀÉÎÕÜ Þ", "àéîõü þ"},                    // Latin-1
      {"ĀŁŒŸǄǅ", "āłœÿǆǆ"},                      // Latin Extended, including title case
      {"ΑΒΓ ΣΟΦΟΣ Σ", "αβγ σοφος σ"},            // Greek, final sigma only at a word's end
      {"ΟΔΟΣ.", "οδος."},                        // ... also before punctuation
      {"ПРИВЕТ Ёж", "привет ёж"},                // Cyrillic
      {"ＡＢＣ", "ａｂｃ"},                      // fullwidth forms
      {"İ", "i\xCC\x87"},                        // the one mapping to two code points
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
      {"我的电脑", "我的电脑"},
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},  // invalid bytes pass unchanged
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
}

TEST_F(DeviceTableTest, DeviceListJsonIsCompactWithKeysInFieldOrder) {
  EXPECT_EQ(device_list_json({}).dump(), "[]");
  const Device d{"id-1", "名字 \"q\"", "192.168.1.2", {"192.168.1.2", "10.0.0.2"},
                 53318,  "3.2.0",      "mdns",        1700000000123};
  EXPECT_EQ(device_list_json({d}).dump(),
            R"([{"id":"id-1","name":"名字 \"q\"","ip":"192.168.1.2",)"
            R"("allIps":["192.168.1.2","10.0.0.2"],"httpPort":53318,"version":"3.2.0",)"
            R"("source":"mdns","lastSeenMs":1700000000123}])");
}

TEST_F(DeviceTableTest, EmitSendsTheSortedListToThePage) {
  upsert_device(state, report("b", "beta"));
  upsert_device(state, report("a", "alpha"));
  emit_devices_changed(app, state);
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "devices-changed");
  EXPECT_EQ(events[0].payload.dump(), device_list_json(snapshot_devices(state)).dump());
  EXPECT_EQ(events[0].payload.at(0).at("id"), "a");
}

TEST_F(DeviceTableTest, JanitorKeepsAPeerOfExactlyFifteenSecondsAndDropsOneJustOlder) {
  upsert_device(state, report("old"));
  advance(5s);
  upsert_device(state, report("young"));
  advance(10s);  // "old" is exactly 15 s old
  EXPECT_FALSE(run_janitor_pass(app, state));
  EXPECT_TRUE(app.events().empty());
  advance(1ns);
  EXPECT_TRUE(run_janitor_pass(app, state));
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].payload.size(), 1u);
  EXPECT_EQ(state.devices.count("young"), 1u);
}

TEST_F(DeviceTableTest, AnyReportRefreshesTheAgeAndARemovedPeerStartsAfresh) {
  upsert_device(state, report("a", "peer", "10.0.0.1", {"10.0.0.1", "10.0.0.7"}));
  advance(14s);
  EXPECT_FALSE(upsert_device(state, report("a")));  // identical, yet refreshes
  advance(14s);
  EXPECT_EQ(remove_expired_devices(state), 0u);
  advance(2s);
  EXPECT_EQ(remove_expired_devices(state), 1u);
  EXPECT_TRUE(upsert_device(state, report("a")));
  EXPECT_EQ(all_ips("a"), std::vector<std::string>{"10.0.0.1"});
}

TEST_F(DeviceTableTest, AClockThatGoesBackDoesNotAgeOrDatePeersBadly) {
  upsert_device(state, report("a"));
  mono -= 1h;
  EXPECT_EQ(remove_expired_devices(state), 0u);
  EXPECT_EQ(snapshot_devices(state).at(0).last_seen_ms, 1'700'000'000'000u);
}

// How a sighting's proof shapes the entry: where it points, and what moves it.
TEST_F(DeviceTableTest, AProvenEntryPointsWhereItIsProvenAndOnlyItsOwnDatagramsMoveIt) {
  using Ids = std::vector<std::string>;
  // An mDNS record lists the peer with every address it names.
  const PeerReport record =
      report("p", "P", "192.168.1.5", {"10.0.0.5", "192.168.1.5"}, 53318, "3.2.0", SOURCE_MDNS);
  ASSERT_TRUE(upsert_device(state, record));
  EXPECT_EQ(state.devices.at("p").seen_from, "192.168.1.5");
  EXPECT_EQ(state.devices.at("p").proof, Proof::Claim);

  // An answer at one of them proves it: the entry points there.
  ASSERT_TRUE(upsert_device(state, record, {"10.0.0.5", Proof::Answer}));
  EXPECT_EQ(state.devices.at("p").ip, "10.0.0.5");
  EXPECT_EQ(state.devices.at("p").seen_from, "10.0.0.5");
  EXPECT_EQ(all_ips("p"), (Ids{"10.0.0.5", "192.168.1.5"}));
  EXPECT_EQ(state.devices.at("p").proof, Proof::Answer);

  // The same record again counts for the proven address that it names: it refreshes the name and
  // the age, and may add addresses, but moves nothing.
  advance(1s);
  PeerReport renamed = record;
  renamed.name = "P2";
  renamed.all_ips.push_back("10.0.0.99");
  EXPECT_TRUE(upsert_device(state, renamed));
  EXPECT_EQ(state.devices.at("p").name, "P2");
  EXPECT_EQ(state.devices.at("p").ip, "10.0.0.5");
  EXPECT_EQ(all_ips("p"), (Ids{"10.0.0.5", "192.168.1.5", "10.0.0.99"}));
  EXPECT_EQ(state.devices.at("p").last_seen, mono);

  // A record that does not name it, or names another port, is not stored at all.
  advance(1s);
  EXPECT_FALSE(
      upsert_device(state, report("p", "Evil", "10.0.0.66", {}, 53318, "3.2.0", SOURCE_MDNS)));
  PeerReport other_port = record;
  other_port.http_port = 1;
  EXPECT_FALSE(upsert_device(state, other_port));
  // Nor is a heartbeat from elsewhere, whatever it names.
  EXPECT_FALSE(
      upsert_device(state, report("p", "Evil", "10.0.0.66"), {"10.0.0.66", Proof::Datagram}));
  EXPECT_FALSE(upsert_device(state, report("p", "Evil", "10.0.0.5"), {"10.0.0.66"}));
  EXPECT_EQ(state.devices.at("p").name, "P2");
  EXPECT_EQ(state.devices.at("p").http_port, 53318);
  EXPECT_EQ(all_ips("p"), (Ids{"10.0.0.5", "192.168.1.5", "10.0.0.99"}));
  EXPECT_EQ(state.devices.at("p").last_seen, mono - 1s);

  // A heartbeat from the proven address itself speaks for the peer: it may name its fixed address,
  // and keeps the proof of the address it comes from.
  advance(PROOF_HOLD - 3s);  // its proof still holds
  EXPECT_TRUE(upsert_device(state, report("p", "P2", "10.0.0.200"), {"10.0.0.5"}));
  EXPECT_EQ(state.devices.at("p").ip, "10.0.0.200");
  EXPECT_EQ(state.devices.at("p").seen_from, "10.0.0.5");
  EXPECT_EQ(state.devices.at("p").standing(mono), Proof::Answer);
  advance(PROOF_HOLD);
  upsert_device(state, report("p", "P2", "10.0.0.200"), {"10.0.0.5"});
  EXPECT_EQ(state.devices.at("p").standing(mono), Proof::Answer);

  // Once its own sightings stop, the proof lapses and the latest claim wins again.
  advance(PROOF_HOLD + 1s);
  EXPECT_TRUE(
      upsert_device(state, report("p", "Moved", "10.0.0.66", {}, 53318, "3.2.0", SOURCE_MDNS)));
  EXPECT_EQ(state.devices.at("p").ip, "10.0.0.66");
  EXPECT_EQ(state.devices.at("p").proof, Proof::Claim);
  EXPECT_TRUE(
      upsert_device(state, report("p", "Moved", "10.0.0.66"), {"10.0.0.66", Proof::Datagram}));
  EXPECT_EQ(state.devices.at("p").standing(mono), Proof::Datagram);
  EXPECT_EQ(all_ips("p"), (Ids{"10.0.0.5", "192.168.1.5", "10.0.0.99", "10.0.0.200", "10.0.0.66"}));

  // An answer elsewhere takes it from there: what was listed while it stood there goes.
  EXPECT_TRUE(upsert_device(state, report("p", "Moved", "10.0.0.5"), {"10.0.0.5", Proof::Answer}));
  EXPECT_EQ(state.devices.at("p").ip, "10.0.0.5");
  EXPECT_EQ(all_ips("p"), Ids{"10.0.0.5"});
}

// Heartbeats that want a proof wait by address, a few ids each, and only until their id has
// answered there.
TEST_F(DeviceTableTest, ProofsWantedAreBoundedAndEndOnceAnswered) {
  const Sighting wants{"10.0.0.5", Proof::Datagram, true};
  for (int i = 0; i < 20; ++i)
    upsert_device(state, report("id" + std::to_string(i), "n", "10.0.0.5"), wants);
  const auto& at = state.proofs_wanted.at("10.0.0.5");
  ASSERT_EQ(at.size(), DEVICES_PER_SOURCE_MAX);
  EXPECT_EQ(at.front().id, "id12");  // the latest ones
  EXPECT_EQ(at.back().id, "id19");
  upsert_device(state, report("id19", "renamed", "10.0.0.5"), wants);
  EXPECT_EQ(state.proofs_wanted.at("10.0.0.5").size(), DEVICES_PER_SOURCE_MAX);
  EXPECT_EQ(state.proofs_wanted.at("10.0.0.5").back().name, "renamed");

  state.proofs_wanted.clear();
  for (size_t i = 0; i < PROOFS_WANTED_MAX + 10; ++i) {
    const std::string ip = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    upsert_device(state, report("w" + std::to_string(i), "n", ip), {ip, Proof::Datagram, true});
  }
  EXPECT_EQ(state.proofs_wanted.size(), PROOFS_WANTED_MAX);

  state.proofs_wanted.clear();
  state.devices.clear();
  upsert_device(state, report("id19", "n", "10.0.0.5"), {"10.0.0.5", Proof::Answer});
  upsert_device(state, report("id19", "n", "10.0.0.5"), wants);
  EXPECT_TRUE(state.proofs_wanted.empty());
  // A sighting refused where the peer stands proven elsewhere still asks: a proof at its own
  // address is how a real peer takes its place back from an impostor.
  upsert_device(state, report("id19", "n", "10.0.0.6"), {"10.0.0.6", Proof::Datagram, true});
  EXPECT_EQ(state.devices.at("id19").ip, "10.0.0.5");
  EXPECT_EQ(state.proofs_wanted.count("10.0.0.6"), 1u);
}

TEST(DiscoveryStateTest, LocalAddressesAreSetOnce) {
  DiscoveryState state("me");
  EXPECT_TRUE(state.local_ips().empty());
  EXPECT_TRUE(state.set_local_ips({"192.168.1.2", "10.0.0.2"}));
  EXPECT_FALSE(state.set_local_ips({"1.1.1.1"}));
  EXPECT_EQ(state.local_ips(), (std::vector<std::string>{"192.168.1.2", "10.0.0.2"}));
}

}  // namespace
}  // namespace vobrent::discovery
