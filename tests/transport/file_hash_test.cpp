/*
 * Checks that file_hash, which reads a file in pieces, gives the same value as a one-shot XXH3-64
 * of its bytes, and that hash_hex always prints sixteen lower-case digits. A missing path or a
 * folder gives an error whose text carries the system's message and error number.
 */
#include "transport/file_hash.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>

#include "support/files.h"
#include "support/scoped.h"

namespace vobrent::transport {
namespace {

class FileHash : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& bytes) {
    const auto p = tmp_.path / "f.bin";
    vobrent::testing::write_file(p, bytes);
    return p;
  }

  vobrent::testing::TempDir tmp_{"hash"};
};

TEST_F(FileHash, EmptyFileHasTheKnownDigest) {
  EXPECT_EQ(*file_hash(write("")), "2d06800538d394c2");
}

TEST_F(FileHash, MatchesOneShotXxh3AroundTheChunkSize) {
  // These sizes are one below the chunk size, at it, one above it, and several chunks plus a tail.
  // Reading in pieces must agree with hashing the whole buffer at every chunk edge.
  for (size_t n : {size_t{1}, HASH_CHUNK - 1, HASH_CHUNK, HASH_CHUNK + 1, 3 * HASH_CHUNK + 7}) {
    const std::string bytes = vobrent::testing::random_bytes(n, n);
    const auto h = file_hash(write(bytes));
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(*h, hash_hex(XXH3_64bits(bytes.data(), bytes.size()))) << n;
  }
}

TEST_F(FileHash, HexIsSixteenLowerCaseDigits) {
  // Zero is padded with leading zeros to the full width.
  EXPECT_EQ(hash_hex(0), "0000000000000000");
  EXPECT_EQ(hash_hex(0xABCDEF0123456789ull), "abcdef0123456789");
}

TEST_F(FileHash, MissingFileGivesTheSystemText) {
  const auto h = file_hash(tmp_.path / "missing");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), "No such file or directory (os error 2)");
}

TEST_F(FileHash, FolderFailsToRead) {
  const auto h = file_hash(tmp_.path);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace vobrent::transport
