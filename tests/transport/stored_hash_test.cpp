#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "transport/body_receiver.h"

namespace vobrent::transport {
namespace {

namespace fs = std::filesystem;

// The running hash stands for the stored file only while the file is as the upload left it.
class StoredFileHash : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vobrent-stored-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ / "partial";
    std::ofstream(path_, std::ios::binary) << "original";
    UniqueFd fd(::open(path_.c_str(), O_RDONLY));
    stamp_ = stamp_of_fd(fd.get());
    // Fed with other bytes on purpose, so that the tests see which way the hash was taken.
    running_.xxh.update("marker", 6);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string running_digest() const { return hash_hex(running_.xxh.digest()); }

  fs::path dir_;
  fs::path path_;
  std::optional<FileStamp> stamp_;
  RunningHash running_;
};

TEST_F(StoredFileHash, UnchangedFileUsesTheRunningHash) {
  ASSERT_TRUE(stamp_.has_value());
  EXPECT_EQ(*stored_file_hash(path_, running_, stamp_), running_digest());
}

TEST_F(StoredFileHash, RewrittenFileIsReadAgain) {
  std::ofstream(path_, std::ios::binary) << "tampered";  // same length
  const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_EQ(*stored_file_hash(path_, running_, stamp_), hash_hex(xxh3_of("tampered")));
}

TEST_F(StoredFileHash, ReplacedFileIsReadAgain) {
  fs::remove(path_);
  std::ofstream(path_, std::ios::binary) << "original";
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
