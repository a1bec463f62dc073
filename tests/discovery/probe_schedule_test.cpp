// Whom this device asks /ping and when: signs of life for peers that only mDNS reaches, proofs
// for the addresses that heartbeats come from, and what an answer counts for; then the probe
// itself against a raw server on 127.0.0.1, and the mDNS thread's loop that sends them.
#include "discovery/probe_schedule.h"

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

// This host: 10.0.0.2/24 and 192.168.1.7/16.
const std::vector<InterfaceAddress> PROBE_HOST = {{0x0A000002, 0xFFFFFF00, 1},
                                                  {0xC0A80107, 0xFFFF0000, 1}};

class ScheduleTest : public ::testing::Test {
 protected:
  Clock::time_point mono{std::chrono::hours(1000)};
  DiscoveryState state{
      "self",
      Clocks{[this] { return mono; }, [] { return std::chrono::system_clock::time_point{}; }},
      [] { return PROBE_HOST; }};
  ProbeSchedule schedule;

  // What the mDNS thread does with a resolved service (named after its peer unless told).
  void seen(const PeerReport& r, std::string instance = {}) {
    upsert_device(state, r);
    schedule.on_report(r, instance.empty() ? r.id : instance, mono);
  }
  // What the UDP listener does with a heartbeat that names its source.
  void heartbeat(const std::string& id, const std::string& ip, std::uint16_t port) {
    upsert_device(state, heartbeat_report(id, ip, port), {ip, Proof::Datagram, true});
  }
  std::vector<ProbeTarget> due() { return schedule.due(state, mono); }
  std::vector<std::string> due_ids() {
    std::vector<std::string> ids;
    for (const auto& t : due())
      ids.push_back(t.id);
    return ids;
  }
  std::optional<PeerReport> answer(const ProbeTarget& probe, std::optional<std::string> id) {
    return schedule.answered(state, probe, id, mono);
  }
  // What the mDNS thread does with an answer.
  void store(const ProbeTarget& probe, std::optional<std::string> id) {
    if (auto r = answer(probe, id)) upsert_device(state, *r, {probe.address, Proof::Answer});
  }
  bool listed(const std::string& id) { return state.devices.count(id) == 1; }
  // A peer that only mDNS reaches answers its first sign-of-life probe, then sends nothing for
  // PROBE_AGE.
  void answered_then_fell_silent(const std::string& id, const std::string& ip) {
    seen(mdns_report(id, {ip}, 53318));
    mono += PROBE_AGE;
    store(due().front(), id);
    mono += PROBE_AGE;
  }
  // The times (from the start) at which `id` was asked, over `seconds` of failed probes.
  std::vector<Clock::duration> asked_while_silent(const std::string& id, int seconds) {
    const Clock::time_point start = mono;
    std::vector<Clock::duration> at;
    for (int i = 0; i < seconds; ++i, mono += 1s) {
      remove_expired_devices(state);
      for (const auto& t : due()) {
        if (t.id == id) at.push_back(mono - start);
        answer(t, std::nullopt);
      }
    }
    return at;
  }
  using Ids = std::vector<std::string>;
  using Targets = std::vector<ProbeTarget>;
};

TEST_F(ScheduleTest, APeerHeardOnlyOverMdnsIsAskedOnceItsLastSightingAges) {
  seen(mdns_report("m", {"10.0.0.5", "10.0.0.6"}, 53318));
  EXPECT_EQ(due_ids(), Ids{});
  mono += PROBE_AGE - 1ms;
  EXPECT_EQ(due_ids(), Ids{});
  mono += 1ms;
  const ProbeTarget first{"m", "10.0.0.5", 53318, "m"};
  EXPECT_EQ(due(), Targets{first});
  EXPECT_EQ(due_ids(), Ids{});  // one probe at a time

  // No answer: asked again a probe interval after the last question, at its next address.
  mono += 2s;
  EXPECT_FALSE(answer(first, std::nullopt));
  mono += PROBE_INTERVAL - 2s - 1ms;
  EXPECT_EQ(due_ids(), Ids{});
  mono += 1ms;
  const ProbeTarget second{"m", "10.0.0.6", 53318, "m"};
  EXPECT_EQ(due(), Targets{second});

  // An answer that carries its id is a sighting proven by the address that answered: the report
  // goes back into the table at that address, and the age starts over.
  const auto report = answer(second, "m");
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, mdns_report("m", {"10.0.0.5", "10.0.0.6"}, 53318));
  EXPECT_TRUE(upsert_device(state, *report, {"10.0.0.6", Proof::Answer}));
  EXPECT_EQ(state.devices.at("m").ip, "10.0.0.6");
  EXPECT_EQ(state.devices.at("m").seen_from, "10.0.0.6");
  EXPECT_EQ(state.devices.at("m").proof, Proof::Answer);
  mono += PROBE_AGE - 1ms;
  EXPECT_EQ(due_ids(), Ids{});
}

// Whatever carried its earlier sightings, a peer whose latest one is old is asked: one whose
// heartbeats stop (a firewall, client isolation) stays listed through mDNS and /ping.
TEST_F(ScheduleTest, APeerWhoseHeartbeatsStopIsAskedOnceItsLatestSightingAges) {
  seen(mdns_report("both", {"10.0.0.5"}, 53318));
  upsert_device(state, heartbeat_report("both", "10.0.0.5", 53318), {"10.0.0.5", Proof::Datagram});
  seen(mdns_report("portless", {"10.0.0.9"}, 0));
  // Heartbeats arrive every HEARTBEAT_INTERVAL: no probe, however long.
  for (int i = 0; i < 10; ++i) {
    mono += HEARTBEAT_INTERVAL;
    upsert_device(state, heartbeat_report("both", "10.0.0.5", 53318),
                  {"10.0.0.5", Proof::Datagram});
    EXPECT_EQ(due_ids(), Ids{}) << i;
  }
  // They stop.
  mono += PROBE_AGE - 1ms;
  EXPECT_EQ(due_ids(), Ids{});
  mono += 1ms;
  const ProbeTarget probe{"both", "10.0.0.5", 53318, "both"};
  ASSERT_EQ(due(), Targets{probe});
  const auto report = answer(probe, "both");
  ASSERT_TRUE(report);
  EXPECT_TRUE(upsert_device(state, *report, {"10.0.0.5", Proof::Answer}));  // now over mDNS
  // Still asked once its table entry has expired; a peer without a port never is.
  mono += DEVICE_EXPIRY + 1s;
  EXPECT_EQ(remove_expired_devices(state), 2u);
  EXPECT_EQ(due_ids(), Ids{"both"});
}

// A record whose peer never answers is asked half as often after each failure, down to once per
// RETRY_MAX, and is given up once it has been missing from the table for PROBE_GIVE_UP.
TEST_F(ScheduleTest, ARecordThatNeverAnswersIsAskedLessAndLessOftenThenGivenUp) {
  seen(mdns_report("m", {"10.0.0.5"}, 53318));
  mono += PROBE_AGE;
  const auto at = asked_while_silent("m", int(std::chrono::seconds(PROBE_GIVE_UP).count()));
  ASSERT_GE(at.size(), 5u);
  std::vector<Clock::duration> pauses;
  for (size_t i = 1; i < at.size(); ++i)
    pauses.push_back(at[i] - at[i - 1]);
  EXPECT_EQ(pauses[0], PROBE_INTERVAL * 2);
  EXPECT_EQ(pauses[1], PROBE_INTERVAL * 4);
  EXPECT_EQ(pauses[2], PROBE_INTERVAL * 8);
  for (size_t i = 3; i < pauses.size(); ++i)
    EXPECT_EQ(pauses[i], RETRY_MAX) << i;
  EXPECT_TRUE(state.devices.empty());
  EXPECT_EQ(due_ids(), Ids{});
  EXPECT_EQ(schedule.services(), 0u);

  // A new report starts over; an answer then puts the expired peer back into the table.
  seen(mdns_report("m", {"10.0.0.5"}, 53318));
  mono += 20s;
  remove_expired_devices(state);
  const auto asked = due();
  ASSERT_EQ(asked.size(), 1u);
  const auto report = answer(asked.front(), "m");
  ASSERT_TRUE(report);
  EXPECT_TRUE(upsert_device(state, *report, {"10.0.0.5", Proof::Answer}));
}

// A peer that has answered is followed through a silence of any length, asked at least once per
// tenth of its silence: back from a long cut, it is listed again soon.
TEST_F(ScheduleTest, APeerThatAnsweredIsFollowedThroughALongSilence) {
  answered_then_fell_silent("m", "10.0.0.5");
  ASSERT_EQ(state.devices.at("m").proof, Proof::Answer);
  const auto at = asked_while_silent("m", 200);
  EXPECT_FALSE(listed("m"));
  ASSERT_GE(at.size(), 12u);
  const Clock::duration silent_before = PROBE_AGE;  // since its answer, when the loop starts
  for (size_t i = 1; i < at.size(); ++i) {
    const auto share = (silent_before + at[i]) / ANSWERED_RETRY_SHARE;
    EXPECT_LE(at[i] - at[i - 1], std::max<Clock::duration>(PROBE_INTERVAL, share) + 1s) << i;
  }
  EXPECT_EQ(schedule.services(), 1u);
  // The link is back.
  ProbeTarget next;
  for (int i = 0; i <= 21 && next.id.empty(); ++i, mono += 1s) {
    const auto asked = due();
    if (!asked.empty()) next = asked.front();
  }
  ASSERT_EQ(next.id, "m");
  store(next, "m");
  EXPECT_TRUE(listed("m"));
}

// A peer that restarts after a long silence: its service was asked less and less often, but its
// first heartbeat from the address where it answered before is proven at the next probe period,
// not after the silence's pause. That happens once until it answers again.
TEST_F(ScheduleTest, APeerThatComesBackIsProvenAtItsFirstHeartbeat) {
  answered_then_fell_silent("m", "10.0.0.5");
  ASSERT_EQ(state.devices.at("m").proof, Proof::Answer);
  // Silent until its asks are more than two probe periods apart.
  std::optional<Clock::time_point> last_ask;
  Clock::duration pause{};
  for (int i = 0; i < 300 && pause <= 2 * PROBE_INTERVAL; ++i, mono += 1s) {
    remove_expired_devices(state);
    for (const auto& t : due()) {
      if (last_ask) pause = mono - *last_ask;
      last_ask = mono;
      answer(t, std::nullopt);
    }
  }
  ASSERT_GT(pause, 2 * PROBE_INTERVAL);

  struct Case {
    const char* what;
    Clock::duration after_last_ask;
    bool heartbeat;
    bool asked;
  };
  const Case cases[] = {
      {"silent, one probe period after the last ask", PROBE_INTERVAL, false, false},
      {"a heartbeat, within a probe period of the last ask", PROBE_INTERVAL - 1s, true, false},
      {"a heartbeat, a probe period after the last ask", PROBE_INTERVAL, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mono = *last_ask + c.after_last_ask;
    if (c.heartbeat) heartbeat("m", "10.0.0.5", 53318);
    const auto asked = due();
    ASSERT_EQ(asked.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(asked.front(), (ProbeTarget{"m", "10.0.0.5", 53318, ""}));
      last_ask = mono;
      answer(asked.front(), std::nullopt);  // still starting up
    }
  }
  // Its next heartbeat brings nothing forward: the pauses go on.
  mono = *last_ask + PROBE_INTERVAL;
  heartbeat("m", "10.0.0.5", 53318);
  EXPECT_TRUE(due().empty());
  // It is asked again when the pause is over, and its answer proves it.
  for (int i = 0; i < 120 && state.devices.at("m").proof != Proof::Answer; ++i, mono += 1s) {
    for (const auto& t : due())
      store(t, "m");
  }
  EXPECT_EQ(state.devices.at("m").proof, Proof::Answer);
}

TEST_F(ScheduleTest, AWithdrawnServiceIsNoLongerAskedAfter) {
  seen(mdns_report("m", {"10.0.0.5"}, 53318), "Desk-m");
  seen(mdns_report("n", {"10.0.0.6"}, 53318), "Other-n");
  schedule.on_removed("Desk-m");
  mono += PROBE_AGE;
  EXPECT_EQ(due_ids(), Ids{"n"});
  // An answer that comes late counts nothing.
  EXPECT_FALSE(answer({"m", "10.0.0.5", 53318, "Desk-m"}, "m"));

  // A rename: the new service reports before the old one's removal.
  seen(mdns_report("n", {"10.0.0.6"}, 53318), "Renamed-n");
  schedule.on_removed("Other-n");
  EXPECT_EQ(schedule.services(), 1u);
}

// Whoever answers at an address says who it is; only the peer it names is seen.
TEST_F(ScheduleTest, AnAnswerCountsOnlyForThePeerWhoseIdItCarries) {
  seen(mdns_report("gone", {"10.0.0.5", "10.0.0.6"}, 53318));
  mono += PROBE_AGE;
  const auto asked = due();
  ASSERT_EQ(asked, (Targets{{"gone", "10.0.0.5", 53318, "gone"}}));
  // Another program (or an older one, without an id) answers at its address: a failed probe,
  // so the next one goes to its next address.
  EXPECT_FALSE(answer(asked.front(), "someone-else"));
  mono += PROBE_INTERVAL;
  ASSERT_EQ(due(), (Targets{{"gone", "10.0.0.6", 53318, "gone"}}));
  EXPECT_FALSE(answer({"gone", "10.0.0.6", 53318, "gone"}, std::nullopt));
  // It expires like a peer that answers nothing.
  mono += DEVICE_EXPIRY;
  EXPECT_EQ(remove_expired_devices(state), 1u);
}

// A record for "Ghost LAN" at a real peer's address and port: the real peer answers, and its
// answer keeps the real peer listed (when it needs a sign of life), never the ghost.
TEST_F(ScheduleTest, AGhostAtARealPeersAddressIsNotKeptAndTheRealPeerIs) {
  seen(mdns_report("real", {"10.0.0.5"}, 53318));
  seen(mdns_report("ghost", {"10.0.0.5"}, 53318));
  seen(mdns_report("elsewhere", {"10.0.0.8"}, 53318));
  mono += PROBE_AGE;
  auto asked = due();
  // One probe for the shared address and port, whichever peer it is for.
  ASSERT_EQ(asked.size(), 2u);
  const auto shared = asked.front().address == "10.0.0.5" ? asked.front() : asked.back();
  const auto other = asked.front().address == "10.0.0.5" ? asked.back() : asked.front();
  EXPECT_EQ(other, (ProbeTarget{"elsewhere", "10.0.0.8", 53318, "elsewhere"}));
  const auto report = answer(shared, "real");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->id, "real");
  // A peer that does not name that address and port is not seen through it.
  EXPECT_FALSE(answer(other, "real"));
  EXPECT_FALSE(answer(other, "ghost"));
  upsert_device(state, *report, {"10.0.0.5", Proof::Answer});
  for (int i = 0; i < 4; ++i) {
    mono += PROBE_AGE;
    for (const auto& t : due())
      store(t, t.address == "10.0.0.5" ? "real" : std::optional<std::string>{});
    remove_expired_devices(state);
  }
  EXPECT_TRUE(listed("real"));
  EXPECT_FALSE(listed("ghost"));
  EXPECT_FALSE(listed("elsewhere"));
}

// A record under a real peer's id at another address: both services are followed, the claim
// moves nothing, and the real one keeps its peer listed where it answers.
TEST_F(ScheduleTest, AClaimUnderAPeersIdElsewhereDoesNotTakeItsPlace) {
  seen(mdns_report("real", {"10.0.0.5"}, 53318), "Real");
  mono += PROBE_AGE;
  store(due().front(), "real");
  ASSERT_EQ(state.devices.at("real").proof, Proof::Answer);
  for (int i = 0; i < 10; ++i) {
    seen(mdns_report("real", {"10.0.0.66"}, 53318), "Claim");  // resolved again and again
    EXPECT_EQ(state.devices.at("real").ip, "10.0.0.5") << i;
    mono += 3s;
    for (const auto& t : due())
      store(t, t.address == "10.0.0.5" ? "real" : std::optional<std::string>{});
    remove_expired_devices(state);
    ASSERT_TRUE(listed("real")) << i;
  }
  EXPECT_EQ(state.devices.at("real").all_ips, Ids{"10.0.0.5"});
  EXPECT_EQ(schedule.services(), 2u);
}

TEST_F(ScheduleTest, AnAnswerIsNoSightingOfAPeerThatNeedsNone) {
  seen(mdns_report("ghost", {"10.0.0.5"}, 53318));
  seen(mdns_report("real", {"10.0.0.5"}, 53318));
  mono += PROBE_AGE;
  upsert_device(state, heartbeat_report("real", "10.0.0.5", 53318));
  const auto asked = due();
  ASSERT_EQ(asked, (Targets{{"ghost", "10.0.0.5", 53318, "ghost"}}));
  // Its heartbeats arrive: the ghost's probe does not turn it into an mDNS peer.
  EXPECT_FALSE(answer(asked.front(), "real"));
}

TEST_F(ScheduleTest, OnlyAddressesOnALocalSubnetAreAsked) {
  // A peer is asked at its local addresses only, whatever its preferred one is.
  seen(mdns_report("mixed", {"172.16.0.9", "10.0.0.5", "8.8.4.4", "10.0.0.6"}, 53318));
  seen(mdns_report("far", {"8.8.8.8", "172.16.0.9"}, 53318));
  upsert_device(state, heartbeat_report("beyond", "172.16.0.10", 53318),
                {"172.16.0.10", Proof::Datagram, true});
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
TEST_F(ScheduleTest, AnAddressAndPortIsAskedOncePerPeriodHoweverManyPeersNameIt) {
  for (size_t i = 0; i < DEVICE_TABLE_MAX; ++i)
    seen(mdns_report("fake" + std::to_string(i), {"10.0.0.5", "10.0.0.6"}, 53318));
  mono += PROBE_AGE;
  const Clock::time_point start = mono;
  std::map<std::string, std::vector<Clock::duration>> asked_at;
  for (int second = 0; second < 20; ++second) {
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

TEST_F(ScheduleTest, ProbesInFlightAndServicesFollowedAreBounded) {
  for (size_t i = 0; i < SERVICES_FOLLOWED_MAX + 10; ++i) {
    schedule.on_report(
        mdns_report("m" + std::to_string(i), {"10.0.0.5"}, static_cast<std::uint16_t>(1 + i)),
        "s" + std::to_string(i), mono);
  }
  EXPECT_EQ(schedule.services(), SERVICES_FOLLOWED_MAX);
  mono += PROBE_AGE;
  const auto first = due();
  EXPECT_EQ(first.size(), PROBES_IN_FLIGHT_MAX);
  EXPECT_TRUE(due().empty());
  for (const auto& t : first)
    answer(t, std::nullopt);
  const auto next = due();
  ASSERT_EQ(next.size(), PROBES_IN_FLIGHT_MAX);
  for (const auto& t : next)  // those never asked go first
    EXPECT_EQ(std::count(first.begin(), first.end(), t), 0) << t.id;
}

// 600 records at addresses that never answer: the peers that do keep their turn, and a new
// record (a peer just started) is asked at the next tick.
TEST_F(ScheduleTest, PeersThatAnswerKeepTheirTurnAmongRecordsThatNeverDo) {
  seen(mdns_report("real", {"10.0.0.5"}, 53318));
  mono += PROBE_AGE;
  store(due().front(), "real");
  for (int i = 0; i < 600; ++i) {
    seen(mdns_report("silent" + std::to_string(i), {"10.0.0." + std::to_string(20 + i % 230)},
                     static_cast<std::uint16_t>(53400 + i / 230)));
  }
  EXPECT_EQ(schedule.services(), SERVICES_FOLLOWED_MAX);  // "real" among them
  std::vector<Clock::time_point> real_asked, newcomer_asked;
  std::optional<Clock::time_point> newcomer_at;
  for (int second = 0; second < 120; ++second, mono += 1s) {
    if (second == 60) {
      newcomer_at = mono;
      seen(mdns_report("newcomer", {"10.0.0.6"}, 53318));
    }
    // Probes to silent addresses end by their 2 s time-out; the real peers answer at once.
    for (const auto& t : due()) {
      if (t.id == "real" || t.id == "newcomer") {
        (t.id == "real" ? real_asked : newcomer_asked).push_back(mono);
        store(t, t.id);
      } else {
        answer(t, std::nullopt);
      }
    }
    remove_expired_devices(state);
    ASSERT_TRUE(listed("real")) << second;
  }
  for (size_t i = 1; i < real_asked.size(); ++i)
    EXPECT_LE(real_asked[i] - real_asked[i - 1], PROBE_AGE + 1s) << i;
  ASSERT_FALSE(newcomer_asked.empty());
  EXPECT_LE(newcomer_asked.front() - *newcomer_at, PROBE_AGE + 1s);
  EXPECT_TRUE(listed("newcomer"));
}

// A heartbeat from the address it names asks for a proof there: one probe, and an answer with
// its id proves the address for good.
TEST_F(ScheduleTest, AHeartbeatAsksOnceForAProofOfItsAddress) {
  heartbeat("h", "10.0.0.5", 53318);
  EXPECT_EQ(state.devices.at("h").proof, Proof::Datagram);
  const auto asked = due();
  ASSERT_EQ(asked, (Targets{{"h", "10.0.0.5", 53318, ""}}));
  EXPECT_TRUE(state.proofs_wanted.empty());  // taken over by the schedule
  EXPECT_EQ(schedule.proofs_wanted(), 1u);
  heartbeat("h", "10.0.0.5", 53318);
  EXPECT_TRUE(due().empty());  // being asked

  const auto report = answer(asked.front(), "h");
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, heartbeat_report("h", "10.0.0.5", 53318));
  EXPECT_FALSE(upsert_device(state, *report, {"10.0.0.5", Proof::Answer}));  // nothing visible
  EXPECT_EQ(state.devices.at("h").proof, Proof::Answer);
  EXPECT_EQ(schedule.proofs_wanted(), 0u);
  for (int i = 0; i < 10; ++i) {
    mono += HEARTBEAT_INTERVAL;
    heartbeat("h", "10.0.0.5", 53318);
    EXPECT_TRUE(due().empty()) << i;
  }
  EXPECT_EQ(state.devices.at("h").proof, Proof::Answer);
}

TEST_F(ScheduleTest, AProofThatAnotherDeviceAnswersForIsNotAskedForAgainAtOnce) {
  heartbeat("forged", "10.0.0.5", 53318);
  const auto asked = due();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(answer(asked.front(), "the-real-one"));
  EXPECT_EQ(schedule.proofs_wanted(), 0u);
  EXPECT_EQ(state.devices.at("forged").proof, Proof::Datagram);
  // Its datagrams go on: asked again once a probe period has passed, never sooner.
  heartbeat("forged", "10.0.0.5", 53318);
  mono += PROBE_INTERVAL - 1ms;
  EXPECT_TRUE(due().empty());
  mono += 1ms;
  EXPECT_EQ(due_ids(), Ids{"forged"});
  // A source that stops sending is forgotten.
  mono += DEVICE_EXPIRY + 1s;
  EXPECT_TRUE(due().empty());
  EXPECT_EQ(schedule.proofs_wanted(), 0u);
}

// Forged sources that never answer cannot keep a new peer's proof waiting: never asked goes
// before asked again, the newest first.
TEST_F(ScheduleTest, ANewPeersProofGoesBeforeACrowdOfForgedSources) {
  for (int i = 0; i < 200; ++i)
    heartbeat("forged" + std::to_string(i), "10.0.0." + std::to_string(50 + i), 53999);
  std::vector<ProbeTarget> in_flight = due();
  EXPECT_EQ(in_flight.size(), PROBES_IN_FLIGHT_MAX);
  for (int second = 0; second < 30; ++second) {
    mono += 1s;
    if (second == 10) heartbeat("real", "10.0.0.9", 53318);
    // The forged sources go on; probes to them end by their time-out, two seconds later.
    for (int i = 0; i < 200; ++i)
      heartbeat("forged" + std::to_string(i), "10.0.0." + std::to_string(50 + i), 53999);
    if (second % 2 == 1) {
      for (const auto& t : in_flight)
        answer(t, std::nullopt);
      in_flight.clear();
    }
    for (auto& t : due()) {
      if (t.id == "real") {
        store(t, "real");
        EXPECT_EQ(second, 11);  // the next tick after its heartbeat that has a free slot
      } else {
        in_flight.push_back(std::move(t));
      }
    }
  }
  EXPECT_EQ(state.devices.at("real").proof, Proof::Answer);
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
