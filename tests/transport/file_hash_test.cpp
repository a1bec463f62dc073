#include "transport/file_hash.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <xxhash.h>

#include <fstream>
#include <random>
#include <string>

namespace vobrent::transport {
namespace {

class FileHash : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vobrent-hash-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& bytes) {
    const auto p = dir_ / "f.bin";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string random_bytes(size_t n) {
    std::mt19937_64 rng(n);
    std::string s(n, '\0');
    for (auto& c : s)
      c = static_cast<char>(rng());
    return s;
  }

  std::filesystem::path dir_;
};

TEST_F(FileHash, EmptyFileHasTheKnownDigest) {
  EXPECT_EQ(*file_hash(write("")), "2d06800538d394c2");
}

TEST_F(FileHash, MatchesOneShotXxh3AroundTheChunkSize) {
  for (size_t n : {size_t{1}, HASH_CHUNK - 1, HASH_CHUNK, HASH_CHUNK + 1, 3 * HASH_CHUNK + 7}) {
    const std::string bytes = random_bytes(n);
    const auto h = file_hash(write(bytes));
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(*h, hash_hex(XXH3_64bits(bytes.data(), bytes.size()))) << n;
  }
}

TEST_F(FileHash, HexIsSixteenLowerCaseDigits) {
  EXPECT_EQ(hash_hex(0), "0000000000000000");
  EXPECT_EQ(hash_hex(0xABCDEF0123456789ull), "abcdef0123456789");
}

TEST_F(FileHash, MissingFileGivesTheSystemText) {
  const auto h = file_hash(dir_ / "missing");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), "No such file or directory (os error 2)");
}

TEST_F(FileHash, FolderFailsToRead) {
  const auto h = file_hash(dir_);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace vobrent::transport
