#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "support/files.h"
#include "support/scoped.h"
#include "transport/body_receiver.h"

namespace vobrent::transport {
namespace {

namespace fs = std::filesystem;
using vobrent::testing::wait_past_change_time;
using vobrent::testing::write_file;

// The running hash stands for the stored file only while the file is as the upload left it.
class StoredFileHash : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(path_, "original");
    UniqueFd fd(::open(path_.c_str(), O_RDONLY));
    stamp_ = stamp_of_fd(fd.get());
    // Fed with other bytes on purpose, so that the tests see which way the hash was taken.
    running_.xxh.update("marker", 6);
  }

  std::string running_digest() const { return hash_hex(running_.xxh.digest()); }

  vobrent::testing::TempDir tmp_{"stored"};
  const fs::path path_ = tmp_.path / "partial";
  std::optional<FileStamp> stamp_;
  RunningHash running_;
};

TEST_F(StoredFileHash, UnchangedFileUsesTheRunningHash) {
  ASSERT_TRUE(stamp_.has_value());
  EXPECT_EQ(*stored_file_hash(path_, running_, stamp_), running_digest());
}

TEST_F(StoredFileHash, RewrittenFileIsReadAgain) {
  write_file(path_, "tampered");  // same length
  const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_EQ(*stored_file_hash(path_, running_, stamp_), hash_hex(xxh3_of("tampered")));
}

// A program can set the modification time back, but not the change time.
TEST_F(StoredFileHash, RewrittenFileWithItsModificationTimeRestoredIsReadAgain) {
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  wait_past_change_time(path_);
  write_file(path_, "tampered");  // same length, same inode
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_EQ(*stored_file_hash(path_, running_, stamp_), hash_hex(xxh3_of("tampered")));
}

TEST_F(StoredFileHash, ReplacedFileIsReadAgain) {
  fs::remove(path_);
  write_file(path_, "original");
  EXPECT_EQ(*stored_file_hash(path_, running_, stamp_), hash_hex(xxh3_of("original")));
}

TEST_F(StoredFileHash, UnreadablePrefixOrMissingStampReadsTheFile) {
  RunningHash broken;
  broken.usable = false;
  EXPECT_EQ(*stored_file_hash(path_, broken, stamp_), hash_hex(xxh3_of("original")));
  EXPECT_EQ(*stored_file_hash(path_, running_, std::nullopt), hash_hex(xxh3_of("original")));
}

TEST_F(StoredFileHash, FolderInItsPlaceFailsWithTheSystemText) {
  fs::remove(path_);
  fs::create_directory(path_);
  const auto h = stored_file_hash(path_, running_, stamp_);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace vobrent::transport
