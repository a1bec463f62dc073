/*
 * Tests the mDNS side of discovery: reading the TXT "http" port, building the record this device
 * advertises, turning resolved browse events into peer reports, registering through a fake
 * responder that records every call, the event stream's queue, and the loop that registers and
 * then feeds resolved peers into the device table. Tests that check log lines call
 * testing::start_test_log first, then search the whole captured log through logged. A registration
 * test's steps depend on each other: each register_now sees the registration that the previous one
 * left behind.
 */
#include "discovery/mdns.h"

#include <gtest/gtest.h>

#include "core/identity.h"
#include "support/fake_app.h"
#include "support/test_log.h"

namespace vobrent::discovery {
namespace {

// True when the log has a line "<level> vobrent_lib::discovery: <message>" (the level
// right-aligned in five).
bool logged(std::string_view level, std::string_view message) {
  const std::string want =
      std::string(level) + " vobrent_lib::discovery: " + std::string(message) + "\n";
  // A plain substring search over everything logged so far, so a line written by an earlier test
  // in the same process also matches. The trailing newline makes the message match only up to the
  // end of its line, never as a prefix of a longer message.
  return testing::logged_text().find(want) != std::string::npos;
}

// Accepted is an optional single '+' followed by decimal digits, with leading zeros allowed:
// "00080" gives 80. Anything else gives 0: a minus sign, a second '+', a leading space, trailing
// letters, a missing value, or a number above 65535 (65536, or twenty nines that overflow any
// integer).
TEST(MdnsTxtTest, HttpPortIsAPlainDecimalUpTo65535) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"0", 0},
      {"65535", 65535},
      {"00080", 80},
      {"65536", 0},
      {"-1", 0},
      {"80a", 0},
      {"", 0},
      {"+", 0},
      {"++80", 0},
      {" 80", 0},
      {"99999999999999999999", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_txt_port(c.value), c.port) << c.value.value_or("<none>");
  }
}

// The instance and host names take the first 8 characters of the id ("3f2a9c1b-77aa-4d0e" gives
// "3f2a9c1b"). The port passed in, 53318, shows up only in the TXT "http" entry; the record's own
// port is expected to be 47418. The TXT entries are expected in the order id, name, v, http.
TEST(MdnsServiceTest, RecordCarriesNameIdVersionAndHttpPort) {
  const MdnsService s = build_mdns_service("客厅电脑", "3f2a9c1b-77aa-4d0e", 53318);
  EXPECT_EQ(s.instance_name, "客厅电脑-3f2a9c1b");
  EXPECT_EQ(s.full_name(), "客厅电脑-3f2a9c1b._vobrent._tcp.local.");
  EXPECT_EQ(s.host_name, "vobrent-3f2a9c1b.local.");
  EXPECT_EQ(s.port, 47418);
  EXPECT_EQ(
      s.txt,
      (std::vector<TxtEntry>{
          {"id", "3f2a9c1b-77aa-4d0e"}, {"name", "客厅电脑"}, {"v", "1"}, {"http", "53318"}}));
}

// An id shorter than 8 characters is used whole. A non-ASCII id is cut after 8 characters, not 8
// bytes: "设备标识一二三四五六" contributes "设备标识一二三四".
TEST(MdnsServiceTest, ShortAndNonAsciiIdsContributeWholeCharacters) {
  EXPECT_EQ(build_mdns_service("n", "abc", 0).instance_name, "n-abc");
  EXPECT_EQ(build_mdns_service("n", "abc", 0).host_name, "vobrent-abc.local.");
  EXPECT_EQ(build_mdns_service("n", "设备标识一二三四五六", 0).instance_name, "n-设备标识一二三四");
  EXPECT_EQ(mdns_host_label("0123456789"), "vobrent-01234567");
}

// The instance name must stay within 63 bytes. The suffix "-abcdefgh" takes 9, which leaves 54
// bytes for the name. Twenty 3-byte characters make 60 bytes, cut to 18 characters (54 bytes).
// With 53 ASCII bytes followed by a 3-byte character, cutting at byte 54 would split that
// character, so the name drops to 53 bytes. The TXT "name" keeps the full text.
TEST(MdnsServiceTest, LongNamesAreCutInTheInstanceNameOnlyAtACharacterBoundary) {
  const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";  // 60 bytes
  const MdnsService s = build_mdns_service(twenty, "abcdefgh-1", 0);
  EXPECT_EQ(s.instance_name, twenty.substr(0, 54) + "-abcdefgh");  // 18 characters, 63 bytes
  EXPECT_EQ(find_txt(s.txt, "name")->value, twenty);
  const std::string ascii_then_cjk = std::string(53, 'a') + "一";  // 56 bytes; 54 would split
  EXPECT_EQ(build_mdns_service(ascii_then_cjk, "abcdefgh", 0).instance_name,
            std::string(53, 'a') + "-abcdefgh");
  const std::string fits = std::string(54, 'a');
  EXPECT_EQ(build_mdns_service(fits, "abcdefgh", 0).instance_name, fits + "-abcdefgh");
}

// This host: 192.168.7.1/24 and 10.9.0.5/30.
const std::vector<InterfaceAddress> MDNS_HOST = {{0xC0A80701, 0xFFFFFF00, 1},
                                                 {0x0A090005, 0xFFFFFFFC, 2}};

// Every event built here carries the service instance "svc".
MdnsEvent resolved(std::vector<TxtEntry> txt, std::vector<std::string> addresses) {
  return MdnsEvent{MdnsEvent::Kind::Resolved, std::move(txt), std::move(addresses), "svc"};
}

// Each case breaks exactly one rule of the valid record. The last case is a Removed event that
// carries the same data, so it fails only on its kind.
TEST(MdnsPeerTest, ResolvedRecordBecomesAReportOrIsIgnored) {
  const std::vector<std::string> ips = {"10.0.0.3", "192.168.7.3", "10.0.0.3"};
  struct Case {
    const char* what;
    MdnsEvent event;
    bool accepted;
  };
  const Case cases[] = {
      {"valid", resolved({{"id", "peer"}, {"name", "P"}, {"http", "+8080"}}, ips), true},
      {"own id", resolved({{"id", "me"}, {"name", "P"}}, ips), false},
      {"no id", resolved({{"name", "P"}}, ips), false},
      {"empty id", resolved({{"id", ""}, {"name", "P"}}, ips), false},
      {"id without value", resolved({{"id", std::nullopt}, {"name", "P"}}, ips), false},
      {"id not UTF-8", resolved({{"id", "p\xC3"}, {"name", "P"}}, ips), false},
      {"no name", resolved({{"id", "peer"}}, ips), false},
      {"empty name", resolved({{"id", "peer"}, {"name", ""}}, ips), false},
      {"name not UTF-8", resolved({{"id", "peer"}, {"name", "\xFF"}}, ips), false},
      {"no IPv4 address", resolved({{"id", "peer"}, {"name", "P"}}, {}), false},
      {"only addresses that name this host",
       resolved({{"id", "peer"}, {"name", "P"}}, {"192.168.7.1", "192.168.7.0", "192.168.7.255",
                                                  "10.9.0.5", "10.9.0.4", "10.9.0.7"}),
       false},
      {"not a resolution",
       MdnsEvent{MdnsEvent::Kind::Removed, {{"id", "peer"}, {"name", "P"}}, ips, "svc"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_from_mdns(c.event, "me", "3.2.0", MDNS_HOST).has_value(), c.accepted) << c.what;
  }
  const auto report = peer_from_mdns(cases[0].event, "me", "3.2.0", MDNS_HOST);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->id, "peer");
  EXPECT_EQ(report->name, "P");
  EXPECT_EQ(report->ip, "192.168.7.3");
  EXPECT_EQ(report->all_ips, (std::vector<std::string>{"10.0.0.3", "192.168.7.3"}));
  EXPECT_EQ(report->http_port, 8080);
  EXPECT_EQ(report->version, "3.2.0");
  EXPECT_EQ(report->source, "mdns");

  // This host's own addresses, and its subnets' network and broadcast addresses, are left out;
  // the neighbours of those on the /30 are peers' addresses like any other.
  const auto mixed = peer_from_mdns(
      resolved({{"id", "peer"}, {"name", "P"}},
               {"192.168.7.255", "10.9.0.6", "192.168.7.1", "192.168.7.9", "10.9.0.4"}),
      "me", "3.2.0", MDNS_HOST);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->all_ips, (std::vector<std::string>{"10.9.0.6", "192.168.7.9"}));
  EXPECT_EQ(mixed->ip, "192.168.7.9");
}

// A record whose addresses all name this host may be another user's program here: the report
// keeps this host's own addresses (never its subnets' network or broadcast addresses), to be
// asked /ping there. A record that names any other peer address is peer_from_mdns's.
TEST(MdnsPeerTest, ARecordAtThisHostsOwnAddressIsAReportToProveThere) {
  const auto txt = std::vector<TxtEntry>{{"id", "peer"}, {"name", "P"}, {"http", "53400"}};
  const auto here =
      peer_on_this_host(resolved(txt, {"192.168.7.255", "10.9.0.5", "192.168.7.1", "192.168.7.0"}),
                        "me", "3.2.0", MDNS_HOST);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->id, "peer");
  EXPECT_EQ(here->all_ips, (std::vector<std::string>{"10.9.0.5", "192.168.7.1"}));
  EXPECT_EQ(here->http_port, 53400);
  EXPECT_EQ(here->source, "mdns");

  struct Case {
    const char* what;
    MdnsEvent event;
  };
  // Each of these is refused: a record that also names a real peer address, one with no address of
  // this host at all, one carrying this device's own id, and one with no name.
  const Case none[] = {
      {"another peer address too", resolved(txt, {"192.168.7.1", "192.168.7.9"})},
      {"only network and broadcast addresses", resolved(txt, {"192.168.7.0", "10.9.0.7"})},
      {"own id", resolved({{"id", "me"}, {"name", "P"}}, {"192.168.7.1"})},
      {"no name", resolved({{"id", "peer"}}, {"192.168.7.1"})},
  };
  for (const auto& c : none)
    EXPECT_FALSE(peer_on_this_host(c.event, "me", "3.2.0", MDNS_HOST)) << c.what;
}

// Keys match without regard to case ("ID", "HTTP"). Of the two name keys, the earlier "Name" wins.
TEST(MdnsPeerTest, TxtKeysIgnoreCaseAndTheFirstOccurrenceCounts) {
  const auto report = peer_from_mdns(
      resolved({{"ID", "peer"}, {"Name", "first"}, {"name", "second"}, {"HTTP", "8081"}},
               {"10.0.0.3"}),
      "me", "3.2.0", MDNS_HOST);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->name, "first");
  EXPECT_EQ(report->http_port, 8081);
}

// Records what registration asks of the responder; each answer can be made to fail.
class FakeResponder : public MdnsResponder {
 public:
  Status check_service(const MdnsService& s) override {
    calls.push_back("check " + s.instance_name);
    return fail_check ? Status(make_error("Invalid service name")) : Status();
  }
  Status register_service(const MdnsService& s) override {
    calls.push_back("register " + s.full_name());
    last = s;
    return fail_register ? Status(make_error("Local name collision")) : Status();
  }
  Status unregister_service(const std::string& full_name) override {
    calls.push_back("unregister " + full_name);
    return fail_unregister ? Status(make_error("Not found")) : Status();
  }
  // With no stream set, browse fails. Only the loop test gives the fake a stream.
  Result<std::shared_ptr<MdnsEventStream>> browse(const std::string&) override {
    if (!stream) return make_error("browse refused");
    return stream;
  }
  std::vector<std::string> calls;
  MdnsService last;
  bool fail_check = false, fail_register = false, fail_unregister = false;
  std::shared_ptr<MdnsEventStream> stream;
};

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::start_test_log(); }
  void register_now() {
    // The fixed id "abcdefgh12" yields the suffix "abcdefgh". The port is atomic and is read on
    // each call, so a test can change it between registrations.
    register_mdns_service_with(responder, registration, state, "abcdefgh12", port);
  }
  // Clears the recorded calls, so each step checks only the calls it caused itself.
  std::vector<std::string> take_calls() { return std::exchange(responder.calls, {}); }
  FakeResponder responder;
  MdnsRegistration registration;
  DiscoveryState state{"Desk"};
  std::atomic<std::uint16_t> port{0};
};

// check always comes first. From the second registration on, the previous full name is
// unregistered before registering, even when only the port changed and the full name stays the
// same.
TEST_F(RegistrationTest, EachRegistrationWithdrawsThePreviousOne) {
  register_now();
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{"check Desk-abcdefgh",
                                      "register Desk-abcdefgh._vobrent._tcp.local."}));
  EXPECT_EQ(find_txt(responder.last.txt, "http")->value, "0");

  port = 53318;  // the HTTP server has bound: same full name, new port
  register_now();
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{"check Desk-abcdefgh",
                                      "unregister Desk-abcdefgh._vobrent._tcp.local.",
                                      "register Desk-abcdefgh._vobrent._tcp.local."}));
  EXPECT_EQ(find_txt(responder.last.txt, "http")->value, "53318");

  state.set_device_name("Sofa");  // a rename
  register_now();
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{"check Sofa-abcdefgh",
                                      "unregister Desk-abcdefgh._vobrent._tcp.local.",
                                      "register Sofa-abcdefgh._vobrent._tcp.local."}));
  EXPECT_EQ(registration.full_name, "Sofa-abcdefgh._vobrent._tcp.local.");
  EXPECT_TRUE(logged(" INFO", "mDNS 已注册: Desk-abcdefgh"));
  EXPECT_TRUE(logged(" INFO", "mDNS 已注册: Sofa-abcdefgh"));
}

// A failed check stops everything before any unregister or register, and the recorded full name
// stays the old one.
TEST_F(RegistrationTest, RejectedRecordChangesNothing) {
  register_now();
  take_calls();
  responder.fail_check = true;
  state.set_device_name("Other");
  register_now();
  EXPECT_EQ(take_calls().size(), 1u);  // the check only
  EXPECT_EQ(registration.full_name, "Desk-abcdefgh._vobrent._tcp.local.");
  EXPECT_TRUE(logged(" WARN", "mDNS ServiceInfo 构造失败: Invalid service name"));
}

// Both the unregister and the register fail here, yet full_name still moves to "Sofa-…". Because
// of that, the next registration withdraws the Sofa name. at(1) is that withdrawal, since at(0) is
// the check.
TEST_F(RegistrationTest, FailuresToWithdrawOrRegisterStillRecordTheNewName) {
  register_now();
  responder.fail_unregister = true;
  responder.fail_register = true;
  state.set_device_name("Sofa");
  register_now();
  EXPECT_EQ(registration.full_name, "Sofa-abcdefgh._vobrent._tcp.local.");
  EXPECT_TRUE(logged(" WARN", "mDNS 旧服务注销失败: Not found"));
  EXPECT_TRUE(logged(" WARN", "mDNS 注册失败: Local name collision"));
  responder.fail_unregister = responder.fail_register = false;
  take_calls();
  register_now();  // the failed one is withdrawn first
  EXPECT_EQ(take_calls().at(1), "unregister Sofa-abcdefgh._vobrent._tcp.local.");
}

// With an empty id, the responder is never called and full_name stays empty.
TEST_F(RegistrationTest, NothingHappensWithoutADeviceId) {
  register_mdns_service_with(responder, registration, state, "", port);
  EXPECT_TRUE(responder.calls.empty());
  EXPECT_FALSE(registration.full_name);
}

// A push after close is dropped. Events queued before close are still delivered in order, and only
// once they are drained does next return nothing and ended become true.
TEST(MdnsEventStreamTest, DeliversQueuedEventsInOrderThenEnds) {
  MdnsEventStream stream;
  stream.push(resolved({{"id", "1"}}, {}));
  stream.push(resolved({{"id", "2"}}, {}));
  stream.close();
  stream.push(resolved({{"id", "3"}}, {}));
  EXPECT_EQ(stream.next(std::chrono::steady_clock::now())->txt[0].value, "1");
  EXPECT_EQ(stream.next(std::chrono::steady_clock::now())->txt[0].value, "2");
  EXPECT_FALSE(stream.next(std::chrono::steady_clock::now()));
  EXPECT_TRUE(stream.ended());
}

TEST(MdnsLoopTest, ResponderThatCannotStartLeavesMdnsOff) {
  testing::start_test_log();
  testing::FakeApp app;
  auto state = std::make_shared<DiscoveryState>("me");
  // The factory fails at once, so the loop returns without publishing a daemon.
  mdns_discovery_loop(app, "3.2.0", state, [](const std::string&) {
    return Result<std::shared_ptr<MdnsResponder>>(make_error("no sockets"));
  });
  EXPECT_FALSE(state->mdns_ok);
  EXPECT_FALSE(mdns_daemon());
  EXPECT_TRUE(logged(" WARN", "mDNS 守护进程启动失败（发现仅剩 UDP 兜底）: no sockets"));
}

// Uses the process-wide responder cell and DEVICE_ID: the one test in this program that does.
TEST(MdnsLoopTest, RegistersThenFeedsResolvedPeersIntoTheTableUntilTheStreamEnds) {
  testing::start_test_log();
  // The loop reads the process-wide id, which is why it is set before the loop starts.
  set_device_id("own-id-0001");
  testing::FakeApp app;
  // The interface list is MDNS_HOST, so the 10.0.0.x addresses are not this host's and are taken
  // as peer addresses.
  auto state = std::make_shared<DiscoveryState>("Me", Clocks{}, [] { return MDNS_HOST; });
  auto responder = std::make_shared<FakeResponder>();
  responder->stream = std::make_shared<MdnsEventStream>();
  responder->stream->push(resolved({{"id", "peer"}, {"name", "P"}, {"http", "1"}}, {"10.0.0.3"}));
  responder->stream->push(resolved({{"id", "own-id-0001"}, {"name", "Me"}}, {"10.0.0.4"}));
  responder->stream->push(
      resolved({{"id", "peer"}, {"name", "P"}, {"http", "1"}}, {"10.0.0.3", "10.0.0.5"}));
  responder->stream->push(resolved({{"id", "peer"}, {"name", "P2"}, {"http", "1"}}, {"10.0.0.3"}));
  responder->stream->close();
  std::string host_label;
  mdns_discovery_loop(app, "3.2.0", state, [&](const std::string& label) {
    host_label = label;
    return Result<std::shared_ptr<MdnsResponder>>(responder);
  });
  // "vobrent-" plus the first 8 characters of "own-id-0001".
  EXPECT_EQ(host_label, "vobrent-own-id-0");
  EXPECT_TRUE(state->mdns_ok);
  EXPECT_EQ(mdns_daemon(), responder);
  // at(0) is the check that precedes this register.
  EXPECT_EQ(responder->calls.at(1), "register Me-own-id-0._vobrent._tcp.local.");
  // New peer, then a new address only (no event), then a rename (which follows the first event
  // within the pacing interval, so it goes out a moment later).
  ASSERT_TRUE(app.wait_for("devices-changed", 2));
  ASSERT_EQ(app.events_named("devices-changed").size(), 2u);
  EXPECT_EQ(state->devices.at("peer").all_ips, (std::vector<std::string>{"10.0.0.3", "10.0.0.5"}));
  EXPECT_EQ(state->devices.at("peer").name, "P2");
  // The record carrying this device's own id never enters the table.
  EXPECT_EQ(state->devices.count("own-id-0001"), 0u);
  EXPECT_TRUE(logged(" WARN", "mDNS browse 通道退出"));
}

}  // namespace
}  // namespace vobrent::discovery
