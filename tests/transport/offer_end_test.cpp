// How an offer ends when its file cannot become whole, how many offers one address may keep
// waiting, and what two offers of one partial file write.
#include <map>
#include <optional>
#include <vector>

#include "transport/names.h"
#include "transport/partial_owner.h"
#include "transport_fixture.h"

namespace vobrent::transport::testing {
namespace {

using Offers = ServerTest;

// What the user had answered when the sender's connection broke off in the middle of the body.
struct BreakCase {
  const char* name;
  std::optional<bool> answer;  // none: not answered yet
};

class BodyBrokenOff : public ServerTest, public ::testing::WithParamInterface<BreakCase> {};

// The offer ends at once, as a refusal would, so that the sender can offer again at once: only
// an accepted file keeps its bytes for a resume, and the page hears of every end it did not
// choose itself.
TEST_P(BodyBrokenOff, EndsTheOfferAtOnce) {
  const std::string data = random_bytes(20000);
  const auto& answer = GetParam().answer;
  {
    RawClient c(port());
    c.send(upload_head("mid=m1&name=b.bin&size=20000", data.size()) + data.substr(0, 5000));
    ASSERT_TRUE(app_.wait_for("incoming-transfer"));
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      return fs::file_size(partial("m1", "b.bin"), ec) == 5000;
    }));
    if (answer) {
      ASSERT_TRUE(deliver_decision(*state_, "m1", *answer).ok());
    }
    c.close();
  }
  // Well within the 120 s that the user's answer may take.
  EXPECT_TRUE(eventually([&] { return pending_is_empty() && decisions_is_empty(); }));
  EXPECT_EQ(deliver_decision(*state_, "m1", true).error(), "没有待确认的传输");
  const bool kept = answer && *answer;
  EXPECT_EQ(fs::exists(partial("m1", "b.bin")), kept);
  if (answer && !*answer) {
    EXPECT_TRUE(app_.events_named("incoming-ended").empty());
  } else {
    ASSERT_TRUE(app_.wait_for("incoming-ended"));
    EXPECT_EQ(app_.events_named("incoming-ended").at(0).payload.dump(),
              R"({"ip":"127.0.0.1","mid":"m1","name":"b.bin","reason":"sender-gone"})");
  }

  // The sender offers again at once, resuming where an accepted file stopped.
  RawClient again(port());
  const std::uint64_t offset = kept ? read_file(partial("m1", "b.bin")).size() : 0;
  again.send(upload_head("mid=m1&name=b.bin&size=20000&resume=true", data.size() - offset,
                         "x-vobrent-hash: " + hash_of(data) + "\r\n") +
             data.substr(offset));
  ASSERT_TRUE(app_.wait_for("incoming-transfer", 2));
  ASSERT_TRUE(deliver_decision(*state_, "m1", true).ok());
  const auto r = again.read();
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(read_file(save_dir_ / "b.bin"), data);
  EXPECT_EQ(app_.events_named("incoming-ended").size(), answer && !*answer ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, BodyBrokenOff,
                         ::testing::Values(BreakCase{"Unanswered", std::nullopt},
                                           BreakCase{"Accepted", true},
                                           BreakCase{"Refused", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One address keeps at most its share of offers waiting for the user; the next gets 503 at once,
// and an answer makes room again.
TEST_F(Offers, OneAddressKeepsABoundedNumberWaiting) {
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (size_t i = 0; i < MAX_WAITING_OFFERS_PER_ADDRESS; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port()));
    waiting.back()->send(upload_head("mid=m" + std::to_string(i) + "&name=f&size=1", 1) + "x");
  }
  ASSERT_TRUE(app_.wait_for("incoming-transfer", MAX_WAITING_OFFERS_PER_ADDRESS));
  RawClient more(port());
  const auto r = more.request(upload_head("mid=extra&name=f&size=1", 1) + "x");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"({"ok":false,"reason":"too-many-offers"})");
  EXPECT_EQ(app_.events_named("incoming-transfer").size(), MAX_WAITING_OFFERS_PER_ADDRESS);

  ASSERT_TRUE(deliver_decision(*state_, "m0", false).ok());
  EXPECT_EQ(waiting[0]->read().status, 403u);
  RawClient next(port());
  next.send(upload_head("mid=extra&name=f&size=1", 1) + "x");
  ASSERT_TRUE(app_.wait_for("incoming-transfer", MAX_WAITING_OFFERS_PER_ADDRESS + 1));
  ASSERT_TRUE(deliver_decision(*state_, "extra", true).ok());
  EXPECT_EQ(next.read().status, 200u);
}

// All addresses together keep a bounded number of offers waiting. Another address that holds
// fewer (registered here directly, as the test speaks from 127.0.0.1 only) takes the place of this
// address's oldest offer, whether its body is still arriving or the user is deciding: that offer
// ends with a 503 that blames no address, and its bytes go.
class SmallBound : public ServerTest {
 protected:
  void configure(ServerOptions& o) const override { o.max_waiting_offers = 2; }

  // An offer from `ip` that waits for the user.
  Admission offer_from(const std::string& ip, const std::string& mid) {
    PendingIncoming p{mid, "f",  save_dir_ / ("elsewhere-" + mid), save_dir_, 1,
                      ip,  true, std::make_shared<Decision>()};
    return register_pending(*state_, p, 2);
  }
};

// The newcomer's handler tells the page that the displaced offer ended before it shows its own,
// so that the page never shows more offers than wait.
TEST_F(SmallBound, ThePageHearsOfTheDisplacedOfferBeforeTheNewcomer) {
  ASSERT_EQ(offer_from("10.0.0.9", "x1"), Admission::Registered);
  ASSERT_EQ(offer_from("10.0.0.9", "x2"), Admission::Registered);
  RawClient c(port());
  c.send(upload_head("mid=m1&name=n.bin&size=1", 1) + "n");
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  const auto events = app_.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.at(0).name, "incoming-ended");
  EXPECT_EQ(events.at(0).payload.dump(),
            R"({"ip":"10.0.0.9","mid":"x1","name":"f","reason":"displaced"})");
  EXPECT_EQ(events.at(1).name, "incoming-transfer");
  ASSERT_TRUE(deliver_decision(*state_, "m1", true).ok());
  EXPECT_EQ(c.read().status, 200u);
}

TEST_F(SmallBound, NewcomersDisplaceTheBiggestHoldersOldestOffer) {
  RawClient arriving(port());
  arriving.send(upload_head("mid=m1&name=a.bin&size=100", 100) + std::string(10, 'a'));
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  RawClient deciding(port());
  deciding.send(upload_head("mid=m2&name=b.bin&size=3", 3) + "bbb");
  ASSERT_TRUE(app_.wait_for("incoming-transfer", 2));
  ASSERT_TRUE(body_stored(partial("m2", "b.bin"), 3));
  ASSERT_TRUE(eventually([&] { return fs::exists(partial("m1", "a.bin")); }));

  // This address holds the most: its next offer is refused, blaming it.
  RawClient third(port());
  const auto refused = third.request(upload_head("mid=m3&name=c.bin&size=1", 1) + "c");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"ok":false,"reason":"too-many-offers"})");

  ASSERT_EQ(offer_from("10.0.0.9", "x1"), Admission::Registered);
  auto r = arriving.read();  // its body is read no further
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"({"ok":false,"reason":"receiver-busy"})");
  EXPECT_TRUE(eventually([&] { return !fs::exists(partial("m1", "a.bin")); }));

  ASSERT_EQ(offer_from("10.0.0.8", "x2"), Admission::Registered);
  r = deciding.read();
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"({"ok":false,"reason":"receiver-busy"})");
  EXPECT_TRUE(r.keep_alive);  // its whole body had been read
  EXPECT_TRUE(eventually([&] { return !fs::exists(partial("m2", "b.bin")); }));
  EXPECT_EQ(deliver_decision(*state_, "m2", true).error(), "没有待确认的传输");
  // The page heard of them from the newcomers' handlers (see below), not twice.
  EXPECT_TRUE(app_.events_named("incoming-ended").empty());
}

// A save folder on a file system of 1,000 MiB (a reserve of 100 MiB) whose free space is
// `room` beyond the reserve less what the save folder holds.
class SmallDisk : public ServerTest {
 protected:
  static constexpr std::uint64_t MiB = 1 << 20;
  void configure(ServerOptions& o) const override {
    o.disk_space = [dir = save_dir_](const fs::path&) -> std::optional<DiskSpace> {
      std::uint64_t held = 0;
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        held += it->is_regular_file(ec) ? it->file_size(ec) : 0;
      return DiskSpace{1000 * MiB, 100 * MiB + 20000 - std::min<std::uint64_t>(held, 20000), 1};
    };
  }
};

// Unaccepted bytes stop at the reserve: the offer that would pass it ends with 507, its bytes go
// and the page hears why; an accepted upload may use the reserve.
TEST_F(SmallDisk, UnacceptedBytesStopAtTheReserve) {
  const std::string data = random_bytes(30000);
  RawClient c(port());
  c.send(upload_head("mid=m1&name=big.bin&size=30000", data.size()) + data.substr(0, 15000));
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(partial("m1", "big.bin"), ec) == 15000;
  }));
  c.send(data.substr(15000));
  const auto r = c.read();
  EXPECT_EQ(r.status, 507u);
  EXPECT_EQ(r.body, R"({"ok":false,"reason":"disk-full"})");
  ASSERT_TRUE(app_.wait_for("incoming-ended"));
  EXPECT_EQ(app_.events_named("incoming-ended").at(0).payload.dump(),
            R"({"ip":"127.0.0.1","mid":"m1","name":"big.bin","reason":"disk-full"})");
  EXPECT_FALSE(fs::exists(partial("m1", "big.bin")));
  EXPECT_TRUE(pending_is_empty());
  EXPECT_TRUE(decisions_is_empty());

  RawClient accepted(port());
  accepted.send(upload_head("mid=m2&name=big.bin&size=30000", data.size()) + data.substr(0, 1000));
  answer(2, "m2", true);
  accepted.send(data.substr(1000));
  EXPECT_EQ(accepted.read().status, 200u);
  EXPECT_EQ(read_file(save_dir_ / "big.bin"), data);
}

// Offers that filled the room lock nobody out: the one that holds the most unaccepted bytes makes
// way for a newcomer (ending as the disk being full), and the newcomer's bytes follow.
TEST_F(SmallDisk, TheBiggestUnacceptedOfferMakesWayForANewcomer) {
  const std::string held = random_bytes(15000), fresh = random_bytes(10000);
  RawClient first(port());
  first.send(upload_head("mid=m1&name=held.bin&size=15000", held.size()) + held);
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  ASSERT_TRUE(body_stored(partial("m1", "held.bin"), held.size()));

  RawClient newcomer(port());
  newcomer.send(upload_head("mid=m2&name=fresh.bin&size=10000", fresh.size()) + fresh);
  const auto r = first.read();
  EXPECT_EQ(r.status, 507u);
  EXPECT_EQ(r.body, R"({"ok":false,"reason":"disk-full"})");
  ASSERT_TRUE(app_.wait_for("incoming-ended"));
  EXPECT_EQ(app_.events_named("incoming-ended").at(0).payload.at("mid"), "m1");
  EXPECT_EQ(app_.events_named("incoming-ended").at(0).payload.at("reason"), "disk-full");
  EXPECT_FALSE(fs::exists(partial("m1", "held.bin")));
  ASSERT_TRUE(body_stored(partial("m2", "fresh.bin"), fresh.size()));
  answer(2, "m2", true);
  EXPECT_EQ(newcomer.read().status, 200u);
  EXPECT_EQ(read_file(save_dir_ / "fresh.bin"), fresh);
}

// Two offers whose partial files would share one name ("{mid}-{name}" reads alike for mid "a-b"
// with "c" and mid "a" with "b-c"): the second writes a file of its own, and each arrives whole.
TEST_F(Offers, TwoOffersOfOnePartialFileNeverWriteOneFile) {
  const std::string first = random_bytes(30000);
  const std::string second = random_bytes(30000);
  RawClient a(port());
  a.send(upload_head("mid=a-b&name=c&size=30000", first.size()) + first.substr(0, 10000));
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  RawClient b(port());
  b.send(upload_head("mid=a&name=b-c&size=30000", second.size()) + second);
  ASSERT_TRUE(app_.wait_for("incoming-transfer", 2));
  ASSERT_TRUE(deliver_decision(*state_, "a", true).ok());
  EXPECT_EQ(b.read().status, 200u);
  a.send(first.substr(10000));
  ASSERT_TRUE(deliver_decision(*state_, "a-b", true).ok());
  EXPECT_EQ(a.read().status, 200u);
  EXPECT_EQ(read_file(save_dir_ / "b-c"), second);
  EXPECT_EQ(read_file(save_dir_ / "c"), first);
}

// The second offer's own file is not one that a later upload resumes: when its sender breaks off
// it goes, accepted or not, and the first offer's file is untouched.
TEST_F(Offers, TheSecondOffersOwnFileIsNeverKept) {
  RawClient a(port());
  a.send(upload_head("mid=a-b&name=c&size=10", 10) + "12345");
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  {
    RawClient b(port());
    b.send(upload_head("mid=a&name=b-c&size=10", 10) + "abc");
    ASSERT_TRUE(app_.wait_for("incoming-transfer", 2));
    ASSERT_TRUE(deliver_decision(*state_, "a", true).ok());
    b.close();
  }
  ASSERT_TRUE(app_.wait_for("incoming-ended"));
  const std::string shared = partial("a-b", "c");
  const fs::path record = *owner_record_path(shared);  // whose the shared file is
  ASSERT_TRUE(eventually([&] {
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(save_dir_))
      files += e.path() != shared && e.path() != record;
    return files == 0;
  }));
  EXPECT_EQ(read_file(shared), "12345");
  a.send("67890");
  ASSERT_TRUE(deliver_decision(*state_, "a-b", true).ok());
  EXPECT_EQ(a.read().status, 200u);
  EXPECT_EQ(read_file(save_dir_ / "c"), "1234567890");
}

// The records behind the guard: one offer per address and id, a bound per address that counts
// only offers still waiting for the user, and a name of its own for a second writer of one file.
TEST(IncomingStateRecord, OffersAreKeptPerAddressAndId) {
  IncomingState state;
  const fs::path dir = "/save";
  const fs::path shared = partial_file_path(dir, "victim", "x.bin");
  auto offer = [&](const std::string& ip, const std::string& mid, const std::string& name,
                   std::shared_ptr<Decision> d = std::make_shared<Decision>()) {
    return PendingIncoming{mid, name, partial_file_path(dir, mid, name), dir, 1, ip, true, d};
  };

  PendingIncoming real = offer("10.0.0.5", "victim", "x.bin");
  ASSERT_EQ(register_pending(state, real), Admission::Registered);
  EXPECT_EQ(real.partial_path, shared);
  EXPECT_TRUE(real.resumable);
  // What /status tells a sender: bytes that another address writes are no start for it.
  EXPECT_TRUE(written_from_elsewhere(state, shared, "10.0.0.9"));
  EXPECT_FALSE(written_from_elsewhere(state, shared, "10.0.0.5"));

  PendingIncoming same = offer("10.0.0.5", "victim", "other.bin");
  EXPECT_EQ(register_pending(state, same), Admission::Duplicate);

  PendingIncoming stranger = offer("10.0.0.9", "victim", "x.bin");
  ASSERT_EQ(register_pending(state, stranger), Admission::Registered);
  EXPECT_NE(stranger.partial_path, shared);
  EXPECT_EQ(stranger.partial_path.parent_path(), dir);
  EXPECT_TRUE(stranger.partial_path.filename().string().starts_with(PARTIAL_FILE_PREFIX));
  EXPECT_FALSE(stranger.resumable);

  // The stranger fills its share; the victim's address still has room.
  for (size_t i = 1; i < MAX_WAITING_OFFERS_PER_ADDRESS; ++i) {
    auto d = std::make_shared<Decision>();
    PendingIncoming p = offer("10.0.0.9", "fake" + std::to_string(i), "f", d);
    ASSERT_EQ(register_pending(state, p), Admission::Registered) << i;
    open_decision(state, {p.ip, p.mid}, d);
  }
  PendingIncoming extra = offer("10.0.0.9", "extra", "f");
  EXPECT_EQ(register_pending(state, extra), Admission::TooMany);
  PendingIncoming victim_next = offer("10.0.0.5", "victim-2", "f");
  EXPECT_EQ(register_pending(state, victim_next), Admission::Registered);

  // An accepted offer no longer waits for the user.
  ASSERT_TRUE(deliver_decision(state, "fake1", true, std::string("10.0.0.9")).ok());
  EXPECT_EQ(register_pending(state, extra), Admission::Registered);

  // 15 offers wait from the two addresses: far from the bound on all of them.
  EXPECT_EQ(real.decision->state(), Decision::State::Waiting);

  remove_pending(state, {"10.0.0.9", "victim"});
  remove_pending(state, {"10.0.0.5", "victim"});
  PendingIncoming later = offer("10.0.0.9", "victim", "x.bin");
  ASSERT_EQ(register_pending(state, later), Admission::Registered);
  EXPECT_EQ(later.partial_path, shared);  // nobody writes it now
}

// The bound on all addresses together: an address that holds none, or two fewer than the biggest
// holder, takes the place of the oldest waiting offer among the biggest holders; one of the
// biggest holders is refused, blamed; one that holds one fewer is refused as the receiver being
// busy; accepted offers count for nobody; many addresses with full shares lock nobody out.
TEST(IncomingStateRecord, TheBoundOnAllAddressesMakesRoomForThoseThatHoldFewer) {
  IncomingState state;
  std::map<std::string, std::shared_ptr<Decision>> decisions;
  auto offer = [&](const std::string& ip, const std::string& mid, std::size_t bound) {
    auto d = std::make_shared<Decision>();
    PendingIncoming p{mid, "f", "/save/" + mid, "/save", 1, ip, true, d};
    const Admission a = register_pending(state, p, bound);
    if (a == Admission::Registered) {
      decisions[mid] = d;
      open_decision(state, {ip, mid}, d);
    }
    return a;
  };
  auto displaced = [&](const std::string& mid) {
    return decisions.at(mid)->state() == Decision::State::Displaced;
  };

  for (const char* mid : {"a1", "a2", "a3"})
    ASSERT_EQ(offer("A", mid, 6), Admission::Registered);
  for (const char* mid : {"b1", "b2", "b3"})
    ASSERT_EQ(offer("B", mid, 6), Admission::Registered);
  EXPECT_EQ(offer("A", "a4", 6), Admission::TooMany);  // A is among the biggest holders
  EXPECT_EQ(decisions.size(), 6u);

  ASSERT_EQ(offer("C", "c1", 6), Admission::Registered);  // C holds none: A's oldest goes
  EXPECT_TRUE(displaced("a1"));
  EXPECT_EQ(deliver_decision(state, "a1", true, std::string("A")).error(), "没有待确认的传输");
  // A holds 2, B 3: one fewer would take its place back, round and round.
  EXPECT_EQ(offer("A", "a5", 6), Admission::Busy);
  ASSERT_EQ(offer("C", "c2", 6), Admission::Registered);  // C holds 1, B 3: B's oldest goes
  EXPECT_TRUE(displaced("b1"));
  ASSERT_EQ(offer("D", "d1", 6), Admission::Registered);  // all hold 2: the oldest of all goes
  EXPECT_TRUE(displaced("a2"));
  for (const char* mid : {"a3", "b2", "b3", "c1", "c2"})
    EXPECT_FALSE(displaced(mid)) << mid;

  // An accepted offer waits no more: the bound has room again.
  ASSERT_TRUE(deliver_decision(state, "c1", true, std::string("C")).ok());
  ASSERT_EQ(offer("E", "e1", 6), Admission::Registered);
  for (const char* mid : {"a3", "b2", "b3", "c2", "d1", "e1"})
    EXPECT_FALSE(displaced(mid)) << mid;

  // Eight addresses with eight offers each fill a bound of 64; a ninth address still gets in.
  IncomingState full;
  for (int a = 0; a < 8; ++a)
    for (int k = 0; k < 8; ++k) {
      PendingIncoming p{"m" + std::to_string(k),
                        "f",
                        "/save/f",
                        "/save",
                        1,
                        "10.0.0." + std::to_string(a),
                        true,
                        std::make_shared<Decision>()};
      ASSERT_EQ(register_pending(full, p), Admission::Registered);
    }
  PendingIncoming newcomer{"n", "f",         "/save/f", "/save",
                           1,   "10.0.0.99", true,      std::make_shared<Decision>()};
  EXPECT_EQ(register_pending(full, newcomer), Admission::Registered);
  PendingIncoming again{"m0", "f",        "/save/f", "/save",
                        1,    "10.0.0.0", true,      std::make_shared<Decision>()};
  EXPECT_EQ(register_pending(full, again), Admission::Duplicate);
}

}  // namespace
}  // namespace vobrent::transport::testing
