// A partial file kept for a resume belongs to the address that wrote it: from any other address it
// is never measured, continued, emptied, deleted or placed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "transport/names.h"
#include "transport/partial_owner.h"
#include "transport_fixture.h"

namespace vobrent::transport::testing {
namespace {

TEST(PartialOwner, RecordsLieBesideTheirPartialFiles) {
  const fs::path partial = "/save/.vobrent-incoming-m1-doc.bin";
  EXPECT_EQ(owner_record_path(partial), fs::path("/save/.vobrent-owner-m1-doc.bin"));
  EXPECT_EQ(partial_of_record("/save/.vobrent-owner-m1-doc.bin"), partial);
  EXPECT_FALSE(owner_record_path("/save/doc.bin"));
  EXPECT_FALSE(partial_of_record("/save/.vobrent-incoming-m1-doc.bin"));
}

TEST(PartialOwner, OnlyAnotherAddressesRecordKeepsAFile) {
  const vobrent::testing::TempDir dir{"owner"};
  const fs::path partial = dir.path / ".vobrent-incoming-m1-doc.bin";
  EXPECT_FALSE(kept_for_another(partial, "10.0.0.9"));  // nothing there
  ASSERT_TRUE(record_owner(partial, "10.0.0.5"));
  EXPECT_FALSE(kept_for_another(partial, "10.0.0.9"));  // a record without its file counts not
  write_file(partial, "x");
  EXPECT_EQ(partial_owner(partial), "10.0.0.5");
  EXPECT_FALSE(kept_for_another(partial, "10.0.0.5"));
  EXPECT_TRUE(kept_for_another(partial, "10.0.0.9"));
  forget_owner(partial);
  EXPECT_FALSE(partial_owner(partial));  // an older version's file: anyone's
  EXPECT_FALSE(kept_for_another(partial, "10.0.0.9"));

  // A record that is not one reads as none; a link in its place is neither read nor followed.
  write_file(*owner_record_path(partial), std::string(100, '1'));
  EXPECT_FALSE(partial_owner(partial));
  fs::remove(*owner_record_path(partial));
  write_file(dir.path / "elsewhere", "10.0.0.7\n");
  fs::create_symlink(dir.path / "elsewhere", *owner_record_path(partial));
  EXPECT_FALSE(partial_owner(partial));
  EXPECT_FALSE(record_owner(partial, "10.0.0.5"));
  EXPECT_EQ(read_file(dir.path / "elsewhere"), "10.0.0.7\n");
}

// The record goes on the partial file itself where the file system keeps extended attributes,
// and a record beside it then goes; elsewhere it is the file beside it.
TEST(PartialOwner, TheRecordOnTheFileItselfTakesThePlaceOfOneBesideIt) {
  const vobrent::testing::TempDir dir{"owner-mark"};
  const fs::path partial = dir.path / ".vobrent-incoming-m1-doc.bin";
  write_file(partial, "x");
  ASSERT_TRUE(record_owner(partial, "10.0.0.7"));
  const int fd = ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const bool attributes = ::fsetxattr(fd, "user.vobrent.probe", "1", 1, 0) == 0;
  EXPECT_TRUE(mark_owner(fd, partial, "10.0.0.5"));
  ::close(fd);
  EXPECT_EQ(partial_owner(partial), "10.0.0.5");
  EXPECT_TRUE(kept_for_another(partial, "10.0.0.7"));
  EXPECT_EQ(fs::exists(*owner_record_path(partial)), !attributes);

  // Placed under its final name, the file keeps no trace of the sender's address.
  const fs::path placed = dir.path / "doc.bin";
  fs::rename(partial, placed);
  clear_owner_mark(placed);
  EXPECT_LT(::lgetxattr(placed.c_str(), "user.vobrent.owner", nullptr, 0), 0);
}

class KeptPartial : public ServerTest {
 protected:
  // A partial file kept for the resume of the sender at `owner` (none: an older version's).
  void keep(const std::string& bytes, std::optional<std::string> owner) {
    write_partial("m1", "doc.bin", bytes);
    if (owner) {
      ASSERT_TRUE(record_owner(partial("m1", "doc.bin"), *owner));
    }
  }
  std::string status() {
    RawClient c(port());
    return c.request(get("/status?mid=m1&name=doc.bin")).body;
  }
  std::string kept() { return read_file(partial("m1", "doc.bin")); }
  std::string head(std::uint64_t size, std::uint64_t length, bool resume) {
    return upload_head("mid=m1&name=doc.bin&size=" + std::to_string(size) +
                           "&resume=" + (resume ? "true" : "false"),
                       length);
  }
};

// The stranger, as the receiver sees it, at 127.0.0.1: the kept file is another address's.
TEST_F(KeptPartial, AnotherAddressNeverTouchesIt) {
  const std::string real = random_bytes(4000), stranger = random_bytes(3000);
  keep(real, "10.0.0.5");
  EXPECT_EQ(status(), R"({"received":0})");

  // Its resume writes a file of its own, and its file alone is placed and recorded.
  RawClient c(port());
  c.send(head(3000, 3000, true) + stranger);
  answer(1, "m1", true);
  const auto r = c.read();
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(read_file(save_dir_ / "doc.bin"), stranger);
  EXPECT_FALSE(history::snapshot_history(std::nullopt).at(0).resumed);
  EXPECT_EQ(kept(), real);

  // Nor does a short body end it, nor an upload from the start empty it.
  RawClient shorter(port());
  EXPECT_EQ(shorter.request(head(3000, 10, true) + stranger.substr(0, 10)).status, 400u);
  RawClient fresh(port());
  fresh.send(head(5, 5, false) + "fresh");
  answer(3, "m1", false);
  EXPECT_EQ(fresh.read().status, 403u);
  EXPECT_EQ(kept(), real);
  EXPECT_EQ(partial_owner(partial("m1", "doc.bin")), "10.0.0.5");
  for (const auto& e : fs::directory_iterator(save_dir_)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "doc.bin" || e.path() == partial("m1", "doc.bin") ||
                e.path() == *owner_record_path(partial("m1", "doc.bin")))
        << name;
  }
}

// Its owner, and anyone where no record says whose it is (a file of an older version), resumes
// it as before; the record goes with the placed file.
TEST_F(KeptPartial, ItsOwnerOrAnyoneWithoutARecordResumesIt) {
  size_t offers = 0;
  for (const std::optional<std::string>& owner :
       {std::optional<std::string>("127.0.0.1"), std::optional<std::string>()}) {
    SCOPED_TRACE(owner.value_or("no record"));
    const std::string data = random_bytes(5000);
    keep(data.substr(0, 2000), owner);
    EXPECT_EQ(status(), R"({"received":2000})");
    RawClient c(port());
    c.send(head(5000, 3000, true) + data.substr(2000));
    ASSERT_TRUE(body_stored(partial("m1", "doc.bin"), 5000));
    EXPECT_EQ(partial_owner(partial("m1", "doc.bin")), "127.0.0.1");  // recorded as its own
    answer(++offers, "m1", true);
    ASSERT_EQ(c.read().status, 200u);
    const fs::path placed = owner ? save_dir_ / "doc.bin" : save_dir_ / "doc (1).bin";
    EXPECT_EQ(read_file(placed), data);
    EXPECT_FALSE(fs::exists(*owner_record_path(partial("m1", "doc.bin"))));
    EXPECT_LT(::lgetxattr(placed.c_str(), "user.vobrent.owner", nullptr, 0), 0);
  }
}

// Refused or ended, the owner's bytes go with their record.
TEST_F(KeptPartial, ItsRecordGoesWithItsFile) {
  RawClient c(port());
  c.send(head(10, 10, false) + "0123456789");
  ASSERT_TRUE(body_stored(partial("m1", "doc.bin"), 10));
  EXPECT_EQ(partial_owner(partial("m1", "doc.bin")), "127.0.0.1");
  answer(1, "m1", false);
  EXPECT_EQ(c.read().status, 403u);
  EXPECT_FALSE(fs::exists(partial("m1", "doc.bin")));
  EXPECT_FALSE(fs::exists(*owner_record_path(partial("m1", "doc.bin"))));
}

}  // namespace
}  // namespace vobrent::transport::testing
