/*
 * Tests heartbeat discovery from the wire format up: building the compact JSON a beat carries,
 * parsing it under ordered acceptance rules, reporting only changes in the sender's success, the
 * listener's handling of one datagram, and the sender's pause between beats. The listener tests
 * share a fixture whose DiscoveryState sees two fixed host interfaces and whose settings pin the
 * advertised address. Each handle_heartbeat_datagram call takes the app, the shared state, the
 * payload, the IPv4 source (if any) and this host's id. It returns the reply to send, if any, and
 * may change the device table, the wanted proofs and the app's events.
 */
#include "discovery/heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/identity.h"
#include "discovery/device_table.h"
#include "discovery/heartbeat_pace.h"
#include "discovery/source_quota.h"
#include "discovery/udp.h"
#include "settings/settings.h"
#include "support/fake_app.h"

namespace vobrent::discovery {
namespace {

// Keys come out sorted and without spaces, UTF-8 text is copied unescaped, and "v" is 1 even
// though no argument sets it.
TEST(HeartbeatBuildTest, CompactWithSortedKeysAndUnescapedUtf8) {
  EXPECT_EQ(build_heartbeat_json("ab12", "我的电脑", "192.168.1.2", 53318, 0),
            R"({"http":53318,"id":"ab12","ip":"192.168.1.2","name":"我的电脑","u":0,"v":1})");
  // The C++ literal is a, quote, b, backslash, newline; JSON escapes exactly those three, and
  // empty or zero arguments still produce their keys.
  EXPECT_EQ(build_heartbeat_json("", "a\"b\\\n", "", 0, 1),
            R"({"http":0,"id":"","ip":"","name":"a\"b\\\n","u":1,"v":1})");
}

// Each dropped case names the error text parse_heartbeat returns; fields left out fall back to the
// default name, the source address, port 0 and no reply flag, while any field of the wrong type
// falls back the same way without dropping the beat.
TEST(HeartbeatParseTest, AcceptanceRulesInOrder) {
  using namespace std::string_literals;
  // The source stands in for the address whenever "ip" is missing or empty.
  const std::optional<std::string> src = "10.0.0.7";
  struct Case {
    const char* what;
    std::string payload;
    std::optional<std::string> source;
    // An accepted case is compared field by field with the value the parser returns.
    std::optional<ReceivedHeartbeat> accepted;  // none: dropped
    const char* reason = "";
  };
  // Worked ports: 70000 wraps to 70000 - 65536 = 4464; 18446744073709551617 is 2^64 + 1, so it
  // wraps to 1; ten to the hundredth is divisible by 65536, so ten to the hundredth minus 2 wraps
  // to 65534; negative, fractional, exponent and string forms all give 0.
  const Case cases[] = {
      {"full", R"({"v":1,"id":"p","name":"n","ip":"192.168.1.9","http":8080,"u":0})", src,
       ReceivedHeartbeat{"p", "n", "192.168.1.9", 8080, false}},
      {"white space around", " \t\r\n{\"v\":1,\"id\":\"p\"}\n ", src,
       ReceivedHeartbeat{"p", "未知设备", "10.0.0.7", 0, false}},
      {"not UTF-8", "{\"v\":1,\"id\":\"p\xff\"}", src, std::nullopt, "not UTF-8"},
      {"trailing data", R"({"v":1,"id":"p"} x)", src, std::nullopt, "not JSON"},
      {"two values", R"({"v":1,"id":"p"}{})", src, std::nullopt, "not JSON"},
      {"array payload", R"([{"v":1,"id":"p"}])", src, std::nullopt, "not an object"},
      {"v 2", R"({"v":2,"id":"p"})", src, std::nullopt, "wrong v"},
      {"v string", R"({"v":"1","id":"p"})", src, std::nullopt, "wrong v"},
      {"v 1.0", R"({"v":1.0,"id":"p"})", src, std::nullopt, "wrong v"},
      {"v missing", R"({"id":"p"})", src, std::nullopt, "wrong v"},
      {"id missing", R"({"v":1})", src, std::nullopt, "no id"},
      {"id empty", R"({"v":1,"id":""})", src, std::nullopt, "no id"},
      {"id number", R"({"v":1,"id":7})", src, std::nullopt, "no id"},
      {"own id", R"({"v":1,"id":"me"})", src, std::nullopt, "own id"},
      {"http wraps", R"({"v":1,"id":"p","http":70000})", src,
       ReceivedHeartbeat{"p", "未知设备", "10.0.0.7", 4464, false}},
      {"http negative", R"({"v":1,"id":"p","http":-1})", src,
       ReceivedHeartbeat{"p", "未知设备", "10.0.0.7", 0, false}},
      {"http fraction", R"({"v":1,"id":"p","http":8080.5})", src,
       ReceivedHeartbeat{"p", "未知设备", "10.0.0.7", 0, false}},
      {"http string", R"({"v":1,"id":"p","http":"8080"})", src,
       ReceivedHeartbeat{"p", "未知设备", "10.0.0.7", 0, false}},
      {"empty name kept", R"({"v":1,"id":"p","name":""})", src,
       ReceivedHeartbeat{"p", "", "10.0.0.7", 0, false}},
      {"name not a string", R"({"v":1,"id":"p","name":5})", src,
       ReceivedHeartbeat{"p", "未知设备", "10.0.0.7", 0, false}},
      {"empty ip uses source", R"({"v":1,"id":"p","ip":""})", src,
       ReceivedHeartbeat{"p", "未知设备", "10.0.0.7", 0, false}},
      {"ip unvalidated", R"({"v":1,"id":"p","ip":"anything"})", src,
       ReceivedHeartbeat{"p", "未知设备", "anything", 0, false}},
      {"no ip, no IPv4 source", R"({"v":1,"id":"p"})", std::nullopt, std::nullopt, "no address"},
      {"reply", R"({"v":1,"id":"p","u":1})", src,
       ReceivedHeartbeat{"p", "未知设备", "10.0.0.7", 0, true}},
      {"u 1.0 is not a reply", R"({"v":1,"id":"p","u":1.0})", src,
       ReceivedHeartbeat{"p", "未知设备", "10.0.0.7", 0, false}},
      // The JSON reader alone would end the text at a NUL byte and skip a byte-order mark.
      {"NUL, then garbage", "{\"v\":1,\"id\":\"p\"}\0garbage"s, src, std::nullopt, "not JSON"},
      {"NUL at the end", "{\"v\":1,\"id\":\"p\"}\0"s, src, std::nullopt, "not JSON"},
      {"byte-order mark first", "\xEF\xBB\xBF{\"v\":1,\"id\":\"p\"}", src, std::nullopt,
       "not JSON"},
      // Integers beyond 64 bits: the port takes the value modulo 65536, and none of them is 1.
      {"http beyond 64 bits wraps", R"({"v":1,"id":"p","http":18446744073709551617})", src,
       ReceivedHeartbeat{"p", "未知设备", "10.0.0.7", 1, false}},
      {"http beyond 64 bits, 100 digits",
       R"({"v":1,"id":"p","http":)" + std::string(99, '9') + "8}", src,
       ReceivedHeartbeat{"p", "未知设备", "10.0.0.7", 65534, false}},
      {"http beyond 64 bits, negative", R"({"v":1,"id":"p","http":-18446744073709551617})", src,
       ReceivedHeartbeat{"p", "未知设备", "10.0.0.7", 0, false}},
      {"http beyond 64 bits, with exponent", R"({"v":1,"id":"p","http":18446744073709551617e0})",
       src, ReceivedHeartbeat{"p", "未知设备", "10.0.0.7", 0, false}},
      {"v beyond 64 bits", R"({"v":18446744073709551617,"id":"p"})", src, std::nullopt, "wrong v"},
      {"u beyond 64 bits is not a reply", R"({"v":1,"id":"p","u":18446744073709551617})", src,
       ReceivedHeartbeat{"p", "未知设备", "10.0.0.7", 0, false}},
  };
  // ASSERT ends the whole test at the first case whose outcome is wrong, so later cases only run
  // once the earlier ones pass.
  for (const auto& c : cases) {
    // "me" is this host's id, which is why the "own id" case is dropped.
    const auto got = parse_heartbeat(c.payload, c.source, "me");
    if (c.accepted) {
      // Checking ok() first keeps value() from being read off an error, and the error text is
      // printed to show why an expected acceptance failed.
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
      EXPECT_EQ(got.value(), *c.accepted) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error(), c.reason) << c.what;
    }
  }
}

// The atomic holds whether the last cycle succeeded; a call reports a change only when the new
// outcome differs from it, then stores the new one.
TEST(HeartbeatCycleTest, OnlyTransitionsAreReported) {
  std::atomic<bool> ok{true};
  EXPECT_EQ(record_heartbeat_cycle(ok, true), HeartbeatTransition::None);
  EXPECT_EQ(record_heartbeat_cycle(ok, false), HeartbeatTransition::AllFailed);
  EXPECT_EQ(record_heartbeat_cycle(ok, false), HeartbeatTransition::None);
  EXPECT_EQ(record_heartbeat_cycle(ok, true), HeartbeatTransition::Recovered);
  EXPECT_EQ(record_heartbeat_cycle(ok, true), HeartbeatTransition::None);
  // Starting the flag at true makes a failing first cycle count as a change, so it warns at once.
  std::atomic<bool> fresh{true};  // a first cycle that fails warns at once
  EXPECT_EQ(record_heartbeat_cycle(fresh, false), HeartbeatTransition::AllFailed);
}

// This host: 10.0.0.2/24 and 192.168.50.5/30.
const std::vector<InterfaceAddress> LISTENER_HOST = {{0x0A000002, 0xFFFFFF00, 1},
                                                     {0xC0A83205, 0xFFFFFFFC, 2}};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::Settings s = settings::default_settings();
    s.fixed_ip = "192.168.50.5";
    settings::set_current_settings(s);
  }
  // The interface callback makes every own-address and subnet check use LISTENER_HOST rather than
  // the machine's real interfaces.
  DiscoveryState state{"本机", Clocks{}, [] { return LISTENER_HOST; }};
  // FakeApp keeps the events the handler emits, so tests can count them by name.
  testing::FakeApp app;
};

// A broadcast (u 0) with an empty ip is answered with a reply (u 1) carrying this host's id, name,
// fixed address and current HTTP port.
TEST_F(ListenerTest, BroadcastIsRecordedAnsweredAndAnnouncedOnce) {
  const std::string hb = R"({"http":53320,"id":"peer","ip":"","name":"Peer","u":0,"v":1})";
  auto reply = handle_heartbeat_datagram(app, state, hb, "10.0.0.7", "me");
  ASSERT_TRUE(reply.has_value());
  const auto r = nlohmann::json::parse(*reply);
  EXPECT_EQ(r["id"], "me");
  EXPECT_EQ(r["name"], "本机");
  EXPECT_EQ(r["ip"], "192.168.50.5");
  EXPECT_EQ(r["u"], 1);
  // HTTP_PORT is an atomic, read at the moment of comparison.
  EXPECT_EQ(r["http"], HTTP_PORT.load());

  // A new device produces exactly one devices-changed event.
  ASSERT_EQ(app.events_named("devices-changed").size(), 1u);
  const auto entry = state.devices.at("peer");
  // The empty "ip" in the heartbeat is replaced by the datagram's source.
  EXPECT_EQ(entry.ip, "10.0.0.7");
  EXPECT_EQ(entry.all_ips, std::vector<std::string>{"10.0.0.7"});
  EXPECT_EQ(entry.http_port, 53320);
  EXPECT_EQ(entry.version, "3.2.0");
  EXPECT_EQ(entry.source, "udp");

  // The same heartbeat again changes nothing visible: still answered, no second event.
  EXPECT_TRUE(handle_heartbeat_datagram(app, state, hb, "10.0.0.7", "me").has_value());
  // Repeating an identical heartbeat still gets an answer, but produces no second event.
  EXPECT_EQ(app.events_named("devices-changed").size(), 1u);
}

// A reply (u 1) is recorded but never answered, so an exchange between two hosts ends after one
// round.
TEST_F(ListenerTest, ReplyIsRecordedButNotAnswered) {
  const std::string hb = R"({"http":1,"id":"peer","ip":"192.168.1.4","name":"P","u":1,"v":1})";
  EXPECT_FALSE(handle_heartbeat_datagram(app, state, hb, "10.0.0.7", "me").has_value());
  // A named address differing from the source is kept when it is a plausible peer address.
  EXPECT_EQ(state.devices.at("peer").ip, "192.168.1.4");
  EXPECT_EQ(app.events_named("devices-changed").size(), 1u);
}

// An own id, a wrong version and non-JSON bytes each leave the table, the events and the reply
// empty.
TEST_F(ListenerTest, DroppedDatagramLeavesNoTraceAndGetsNoAnswer) {
  for (const char* bad : {R"({"v":1,"id":"me"})", R"({"v":2,"id":"x"})", "garbage"}) {
    EXPECT_FALSE(handle_heartbeat_datagram(app, state, bad, "10.0.0.7", "me").has_value()) << bad;
  }
  EXPECT_TRUE(state.devices.empty());
  // events() covers every event name, not only devices-changed.
  EXPECT_TRUE(app.events().empty());
}

// The limit lambda counts how often it is consulted and answers with whatever allowed holds.
TEST_F(ListenerTest, OnlyADatagramThatCallsForAReplyAsksTheReplyLimit) {
  int asked = 0;
  bool allowed = false;
  const auto limit = [&] {
    ++asked;
    return allowed;
  };
  const std::string hb = R"({"http":1,"id":"peer","ip":"","name":"P","u":0,"v":1})";
  // Refused by the limit: recorded all the same, and no reply.
  EXPECT_FALSE(handle_heartbeat_datagram(app, state, hb, "10.0.0.7", "me", limit));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(state.devices.count("peer"), 1u);
  // What gets no reply anyway uses up nothing of the limit.
  for (const char* other : {R"({"http":1,"id":"peer","ip":"","name":"P","u":1,"v":1})",
                            R"({"v":1,"id":"me"})", "garbage"}) {
    EXPECT_FALSE(handle_heartbeat_datagram(app, state, other, "10.0.0.7", "me", limit)) << other;
  }
  // A loopback source is dropped before the limit is consulted.
  EXPECT_FALSE(handle_heartbeat_datagram(app, state, hb, "127.0.0.1", "me", limit));
  EXPECT_EQ(asked, 1);
  allowed = true;
  // Once the limit allows it, the same broadcast is answered and the limit has been consulted
  // twice in all.
  EXPECT_TRUE(handle_heartbeat_datagram(app, state, hb, "10.0.0.7", "me", limit));
  EXPECT_EQ(asked, 2);
}

// Every heartbeat this builds is a broadcast (u 0) from id "p" with port 1, so each accepted one
// gets an answer.
std::string heartbeat_with_ip(const std::string& ip) {
  return nlohmann::json{{"http", 1}, {"id", "p"}, {"ip", ip}, {"name", "P"}, {"u", 0}, {"v", 1}}
      .dump();
}

// Address checks happen in the handler, not in parse_heartbeat, which stores any "ip" string
// unchanged; a named address that is not a plausible IPv4 peer gives way to the source.
TEST_F(ListenerTest, AnIpThatIsNoPeerAddressGivesWayToTheSource) {
  struct Case {
    std::string ip;
    std::string stored;
  };
  const Case cases[] = {
      {"192.168.1.9", "192.168.1.9"},
      {std::string(500, 'x'), "10.0.0.7"},
      {"192.168.1.9 ", "10.0.0.7"},
      {"fe80::1", "10.0.0.7"},
      {"999.1.1.1", "10.0.0.7"},
      {"127.0.0.1", "10.0.0.7"},
      {"0.0.0.0", "10.0.0.7"},
      {"224.0.0.251", "10.0.0.7"},
      {"255.255.255.255", "10.0.0.7"},
      // This host's own addresses, and its subnets' network and broadcast addresses.
      {"10.0.0.2", "10.0.0.7"},
      {"10.0.0.0", "10.0.0.7"},
      {"10.0.0.255", "10.0.0.7"},
      {"192.168.50.5", "10.0.0.7"},
      {"192.168.50.4", "10.0.0.7"},
      {"192.168.50.7", "10.0.0.7"},
      {"192.168.50.6", "192.168.50.6"},  // a neighbour on the /30
  };
  for (const auto& c : cases) {
    // Clearing the table makes each stored address come from that case's heartbeat alone.
    state.devices.clear();
    EXPECT_TRUE(handle_heartbeat_datagram(app, state, heartbeat_with_ip(c.ip), "10.0.0.7", "me"));
    EXPECT_EQ(state.devices.at("p").ip, c.stored) << c.ip;
    EXPECT_EQ(state.devices.at("p").all_ips, std::vector<std::string>{c.stored}) << c.ip;
  }
  // Without an IPv4 source nothing can stand in: the datagram is dropped.
  state.devices.clear();
  // With no IPv4 source and an unusable "ip", no address is left, so nothing is recorded.
  EXPECT_FALSE(handle_heartbeat_datagram(app, state, heartbeat_with_ip("x"), std::nullopt, "me"));
  EXPECT_TRUE(state.devices.empty());
}

// Loopback, unspecified, multicast and broadcast sources, this host's own address and its subnet's
// edge addresses are dropped unanswered whatever address the heartbeat names.
TEST_F(ListenerTest, ADatagramFromAnAddressNoPeerCanHaveIsDroppedUnanswered) {
  for (const char* source :
       {"127.0.0.1", "127.9.9.9", "0.0.0.0", "224.0.0.251", "239.1.2.3", "255.255.255.255",
        "10.0.0.2", "10.0.0.0", "10.0.0.255", "192.168.50.7"}) {
    for (const char* ip : {"", "192.168.1.9"}) {
      EXPECT_FALSE(handle_heartbeat_datagram(app, state, heartbeat_with_ip(ip), source, "me"))
          << source << " " << ip;
    }
  }
  EXPECT_TRUE(state.devices.empty());
  EXPECT_TRUE(app.events().empty());
}

// A heartbeat proves the address it comes from when it names it; then, unless the peer's id has
// answered /ping there, it asks for that proof.
TEST_F(ListenerTest, AHeartbeatFromTheAddressItNamesProvesItAndAsksForAProbe) {
  struct Case {
    const char* what;
    std::string ip;
    std::string source;
    int http;
    Proof proof;
    bool wanted;
  };
  const Case cases[] = {
      {"its own address", "10.0.0.7", "10.0.0.7", 53320, Proof::Datagram, true},
      {"no ip: the source stands in", "", "10.0.0.7", 53320, Proof::Datagram, true},
      {"another address", "10.0.0.9", "10.0.0.7", 53320, Proof::Claim, false},
      {"no port to ask", "10.0.0.7", "10.0.0.7", 0, Proof::Datagram, false},
      {"from beyond this host's subnets", "172.16.5.5", "172.16.5.5", 53320, Proof::Datagram,
       false},
  };
  for (const auto& c : cases) {
    state.devices.clear();
    state.proofs_wanted.clear();
    const std::string hb = nlohmann::json{{"http", c.http}, {"id", "p"}, {"ip", c.ip},
                                          {"name", "P"},    {"u", 1},    {"v", 1}}
                               .dump();
    (void)handle_heartbeat_datagram(app, state, hb, c.source, "me");
    EXPECT_EQ(state.devices.at("p").proof, c.proof) << c.what;
    // Wanted proofs are keyed by the source address.
    EXPECT_EQ(state.proofs_wanted.count(c.source), c.wanted ? 1u : 0u) << c.what;
  }
  // Once the id has answered there, its heartbeats ask for nothing more.
  state.devices.clear();
  const std::string hb = R"({"http":53320,"id":"p","ip":"","name":"P","u":1,"v":1})";
  (void)handle_heartbeat_datagram(app, state, hb, "10.0.0.7", "me");
  // Clearing the wanted proofs and setting the proof to Answer stands for a probe that has already
  // succeeded.
  state.proofs_wanted.clear();
  state.devices.at("p").proof = Proof::Answer;
  (void)handle_heartbeat_datagram(app, state, hb, "10.0.0.7", "me");
  EXPECT_TRUE(state.proofs_wanted.empty());
}

// Another user's program on this computer sends from this host's own address: it asks for a
// proof there, and is listed only once its id has answered /ping at that address; it gets no
// answer (its listener would be this program's port).
TEST_F(ListenerTest, AHeartbeatFromThisHostIsListedOnlyWhereItsIdHasAnswered) {
  const std::string hb = R"({"http":53400,"id":"neighbour","ip":"","name":"N","u":0,"v":1})";
  EXPECT_FALSE(handle_heartbeat_datagram(app, state, hb, "10.0.0.2", "me"));
  EXPECT_TRUE(state.devices.empty());
  ASSERT_EQ(state.proofs_wanted.count("10.0.0.2"), 1u);
  // The wanted entry records which id is to be checked at that address.
  EXPECT_EQ(state.proofs_wanted.at("10.0.0.2").at(0).id, "neighbour");

  // Naming another address, or no port to ask, it asks nothing.
  state.proofs_wanted.clear();
  for (const char* other :
       {R"({"http":53400,"id":"neighbour","ip":"10.0.0.9","name":"N","u":0,"v":1})",
        R"({"http":0,"id":"neighbour","ip":"","name":"N","u":0,"v":1})"}) {
    EXPECT_FALSE(handle_heartbeat_datagram(app, state, other, "10.0.0.2", "me")) << other;
  }
  EXPECT_TRUE(state.proofs_wanted.empty());
  EXPECT_TRUE(state.devices.empty());

  // Proven there (the probe's answer stores it), its heartbeats keep it listed.
  ASSERT_TRUE(upsert_device(state,
                            {"neighbour", "N", "10.0.0.2", {"10.0.0.2"}, 53400, "3.2.0", "udp"},
                            {"10.0.0.2", Proof::Answer}));
  // last_seen is captured so the next heartbeat can be shown to refresh the entry.
  const auto proven_at = state.devices.at("neighbour").last_seen;
  state.proofs_wanted.clear();
  EXPECT_FALSE(handle_heartbeat_datagram(app, state, hb, "10.0.0.2", "me"));
  // GE rather than GT, since the clock may not advance between the two calls.
  EXPECT_GE(state.devices.at("neighbour").last_seen, proven_at);
  EXPECT_EQ(state.devices.at("neighbour").ip, "10.0.0.2");
  EXPECT_EQ(state.devices.at("neighbour").proof, Proof::Answer);
  // An id already proven by Answer asks for no further probe.
  EXPECT_TRUE(state.proofs_wanted.empty());
}

// 600 invented ids from one source, each naming a different off-subnet address, are capped at
// DEVICES_PER_SOURCE_MAX entries.
TEST_F(ListenerTest, IdsInventedByOneSourceHoldAFewPlacesWhateverTheirIp) {
  for (int i = 0; i < 600; ++i) {
    const std::string hb = nlohmann::json{
        {"http", 1},
        {"id", "fake-" + std::to_string(i)},
        {"ip", "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
        {"name", "F"},
        {"u", 0},
        {"v", 1}}.dump();
    (void)handle_heartbeat_datagram(app, state, hb, "10.0.0.66", "me");
  }
  EXPECT_EQ(state.devices.size(), DEVICES_PER_SOURCE_MAX);
  // The cap counts per source, so a heartbeat from another source is still listed after the first
  // source has filled its share.
  EXPECT_TRUE(handle_heartbeat_datagram(app, state, heartbeat_with_ip(""), "10.0.0.7", "me"));
  EXPECT_EQ(state.devices.count("p"), 1u);
}

// The sender's pause after a beat: the whole interval, cut short by the port's publication only
// when the beat named no port.
TEST(HeartbeatPaceTest, ABeatWithoutAPortIsFollowedOnceThePortIsPublished) {
  struct Case {
    const char* what;
    bool published_first;
  };
  // The two orders check that a publication before the wait still ends it, so the signal is kept
  // for a waiter that arrives later.
  for (const Case c : {Case{"published while the sender waits", false},
                       Case{"published before the sender waits", true}}) {
    SCOPED_TRACE(c.what);
    HeartbeatPace pace;
    if (c.published_first) pace.port_published();
    // Port 0 stands for a beat that named no port; the one-hour interval makes only the
    // publication able to end the wait within the test.
    auto waited = std::async(std::launch::async, [&] { pace.wait_next(0, std::chrono::hours(1)); });
    if (!c.published_first) {
      // After 50 ms the waiter should still be blocked, showing that only the publication releases
      // it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_NE(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      pace.port_published();
    }
    // The 30-second bound turns a missing wakeup into a failure instead of an hour-long hang.
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
}

TEST(HeartbeatPaceTest, ABeatThatNamedThePortWaitsTheWholeInterval) {
  HeartbeatPace pace;
  pace.port_published();
  const auto interval = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  // A beat that named its port ignores the earlier publication and waits the full 200 ms, measured
  // on the steady clock.
  pace.wait_next(53318, interval);
  EXPECT_GE(std::chrono::steady_clock::now() - start, interval);
}

}  // namespace
}  // namespace vobrent::discovery
