// The room that unaccepted bytes may take on the save folder's file system.
#include "transport/disk_reserve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vobrent::transport {
namespace {

constexpr std::uint64_t GiB = 1ULL << 30;
using Verdict = DiskReserve::Verdict;

TEST(DiskReserve, IsATenthOfTheFileSystemAtMostFourGiB) {
  EXPECT_EQ(disk_reserve(0), 0u);
  EXPECT_EQ(disk_reserve(1000), 100u);
  EXPECT_EQ(disk_reserve(20 * GiB), 2 * GiB);
  EXPECT_EQ(disk_reserve(40 * GiB), 4 * GiB);
  EXPECT_EQ(disk_reserve(2000 * GiB), 4 * GiB);
}

// File systems of 1,000 bytes (a reserve of 100) whose free bytes the test sets: "/1" and "/2"
// are two of them, "" one that cannot be asked.
struct FakeDisks {
  std::uint64_t available = 300;
  DiskReserve reserve{[this](const std::filesystem::path& dir) -> std::optional<DiskSpace> {
    if (dir.empty()) return std::nullopt;
    return DiskSpace{1000, available, static_cast<dev_t>(dir.string().back() - '0')};
  }};
  // An upload and its user's decision.
  struct Upload {
    std::shared_ptr<Decision> decision = std::make_shared<Decision>();
    std::shared_ptr<DiskReserve::Holder> holder;
  };
  Upload upload() {
    Upload u;
    u.holder = reserve.join(u.decision);
    return u;
  }
  // A write of n bytes on device 1, claimed first unless the user accepted them.
  Verdict write(Upload& u, std::uint64_t n) {
    if (u.decision->state() == Decision::State::Accepted) {
      available -= n;
      return Verdict::Granted;
    }
    auto c = reserve.claim(*u.holder, "/1", n);
    if (c.granted()) {
      available -= n;
      reserve.written(*u.holder, c);
    }
    return c.verdict;
  }
};

// A file takes whole blocks: small writes in flight, each of which may start a new block, count
// a block each, and an upload's first claim a block more for its owner record, so that many
// offers writing a few bytes at once cannot take the reserve.
TEST(DiskReserve, ClaimsCountWholeBlocks) {
  constexpr std::uint64_t block = 4096;
  DiskReserve reserve{[](const std::filesystem::path&) -> std::optional<DiskSpace> {
    return DiskSpace{100 * block, 10 * block + 3 * block, 3, block, block};  // room: 3 blocks
  }};
  auto decision = std::make_shared<Decision>();
  auto holder = reserve.join(decision);
  auto first = reserve.claim(*holder, "/3", 1);
  ASSERT_TRUE(first.granted());
  EXPECT_EQ(first.bytes, 2 * block);
  reserve.shrink(first, 1);
  EXPECT_EQ(first.bytes, 2 * block) << "the owner record's block stays claimed";
  auto second = reserve.claim(*holder, "/3", block + 1);
  EXPECT_FALSE(second.granted()) << "one block is left, the write may take two";
  auto third = reserve.claim(*holder, "/3", block);
  ASSERT_TRUE(third.granted());
  // What came is fewer bytes than claimed: the claim keeps the block they take.
  reserve.shrink(third, 10);
  EXPECT_EQ(third.bytes, block);
  reserve.release(first);
  reserve.release(third);
  auto after = reserve.claim(*holder, "/3", 2 * block);
  EXPECT_TRUE(after.granted());
  reserve.release(after);
}

TEST(DiskReserve, ClaimsInFlightCountAsTaken) {
  FakeDisks disks;
  auto u = disks.upload();
  auto& r = disks.reserve;
  auto first = r.claim(*u.holder, "/1", 150);
  ASSERT_TRUE(first.granted());
  EXPECT_EQ(r.claim(*u.holder, "/1", 51).verdict, Verdict::Full);  // 50 left
  auto second = r.claim(*u.holder, "/1", 50);
  EXPECT_TRUE(second.granted());
  auto other = r.claim(*u.holder, "/2", 200);  // another file system
  EXPECT_TRUE(other.granted());
  disks.available = 150;  // the first write has landed
  r.written(*u.holder, first);
  EXPECT_EQ(r.claim(*u.holder, "/1", 1).verdict, Verdict::Full);  // 50 still in flight
  r.shrink(second, 20);                                           // only 20 bytes came
  auto third = r.claim(*u.holder, "/1", 30);
  EXPECT_TRUE(third.granted());
  r.release(second);  // those 20 were not written
  r.release(third);
  EXPECT_TRUE(r.claim(*u.holder, "/1", 50).granted());
  disks.available = 40;  // below already (accepted bytes may use the reserve)
  EXPECT_EQ(r.claim(*u.holder, "/1", 1).verdict, Verdict::Full);
  EXPECT_TRUE(r.claim(*u.holder, "", 1 << 30).granted());  // the write will tell
}

// Room that runs out goes to the newcomer: the upload that holds the most unaccepted bytes makes
// way (its handler ends it), and the newcomer waits for the room; an upload that holds the most
// itself is the one to end. Accepted uploads neither count nor make way.
TEST(DiskReserve, TheBiggestUnacceptedHolderMakesWay) {
  FakeDisks disks;
  disks.available = 500;  // 400 above the reserve
  auto big = disks.upload(), small = disks.upload(), accepted = disks.upload();
  ASSERT_EQ(disks.write(big, 250), Verdict::Granted);
  ASSERT_EQ(disks.write(small, 100), Verdict::Granted);
  ASSERT_EQ(disks.write(accepted, 40), Verdict::Granted);
  DecisionSender(accepted.decision).send(true);
  ASSERT_EQ(disks.write(accepted, 60), Verdict::Granted);  // into the reserve: 50 left
  auto fresh = disks.upload();
  EXPECT_EQ(disks.write(fresh, 20), Verdict::Wait);
  EXPECT_EQ(big.decision->state(), Decision::State::NoRoom);
  EXPECT_EQ(small.decision->state(), Decision::State::Waiting);
  EXPECT_EQ(disks.write(fresh, 20), Verdict::Wait);  // what big frees is enough: nobody else goes
  EXPECT_EQ(small.decision->state(), Decision::State::Waiting);
  big.holder.reset();  // its file deleted
  disks.available += 250;
  EXPECT_EQ(disks.write(fresh, 20), Verdict::Granted);

  // small (100) now holds the most: its own next write ends it, fresh's makes it make way.
  EXPECT_EQ(disks.write(small, 300), Verdict::Full);
  EXPECT_EQ(disks.write(fresh, 300), Verdict::Wait);
  EXPECT_EQ(small.decision->state(), Decision::State::NoRoom);
}

// However many writers claim at once, the free space never falls below the reserve: each claim
// sees what the others have claimed but not yet written.
TEST(DiskReserve, HoldsAgainstManyWritersAtOnce) {
  constexpr std::uint64_t size = 100'000, keep = 10'000;
  std::atomic<std::uint64_t> used{0};
  std::atomic<std::uint64_t> least_free{size};
  DiskReserve reserve([&](const std::filesystem::path&) -> std::optional<DiskSpace> {
    return DiskSpace{size, size - used.load(), 7};
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&] {
      auto holder = reserve.join(std::make_shared<Decision>());
      for (int i = 0; i < 2000; ++i) {
        auto room = reserve.claim(*holder, "/", 37);
        if (!room.granted()) continue;
        const std::uint64_t now_used = used.fetch_add(37) + 37;  // the write
        std::uint64_t seen = least_free.load();
        while (size - now_used < seen && !least_free.compare_exchange_weak(seen, size - now_used)) {
        }
        std::this_thread::yield();
        reserve.written(*holder, room);
      }
    });
  for (auto& w : writers)
    w.join();
  EXPECT_GE(least_free.load(), keep);
  EXPECT_LT(least_free.load(), keep + 37);  // and the room above it was used
}

}  // namespace
}  // namespace vobrent::transport
