/*
 * Tests `place_received_file`, which moves a finished partial file into the save folder under the
 * requested name without ever overwriting an existing file. On a clash the mover tries numbered
 * names such as `a (1).txt`; after those run out, it tries one last name built from the hash of
 * the requested name. Other tests cover uploads of one name finishing together, each of which must
 * get its own name. When placement fails, the result carries an OS-style error text and the
 * partial file is left where it was. The fixture gives every test a fresh temporary folder and a
 * helper that writes a file into it.
 */
#include "transport/placement.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/scoped.h"
#include "transport/file_hash.h"

namespace vobrent::transport {
namespace {

namespace fs = std::filesystem;

using vobrent::testing::read_file;

// Gives every test its own temporary folder, so the names the tests place never clash across
// tests.
class Placement : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    vobrent::testing::write_file(dir_ / name, bytes);
    return dir_ / name;
  }

  vobrent::testing::TempDir tmp_{"place"};
  // Declared after `tmp_`, so it is initialised from a folder that already exists; reversing the
  // two members would read an unconstructed `tmp_`.
  const fs::path dir_ = tmp_.path;
};

TEST_F(Placement, NeverReplacesAnExistingFile) {
  write("a.txt", "old");
  const auto partial = write(".vobrent-incoming-m-a.txt", "new");
  const auto placed = place_received_file(partial, dir_, "a.txt");
  ASSERT_TRUE(placed.ok()) << placed.error();
  // The taken name `a.txt` pushes placement to the first numbered name, with the number inserted
  // before the extension.
  EXPECT_EQ(*placed, dir_ / "a (1).txt");
  EXPECT_EQ(read_file(dir_ / "a.txt"), "old");
  EXPECT_EQ(read_file(*placed), "new");
  EXPECT_FALSE(fs::exists(partial));
}

// Each of the 16 placements writes distinct content. Checking every result's bytes therefore
// proves that no two placements landed on the same name, and that none replaced another's file.
TEST_F(Placement, UploadsOfOneNameFinishingTogetherGetNamesOfTheirOwn) {
  constexpr int kUploads = 16;
  std::vector<fs::path> partials;
  for (int i = 0; i < kUploads; ++i)
    partials.push_back(write(".vobrent-incoming-m" + std::to_string(i) + "-same.txt",
                             "content " + std::to_string(i)));
  // Every slot starts as an error, so a thread that never stored its result fails the `ok()` check
  // instead of passing unnoticed.
  std::vector<Result<fs::path>> results(kUploads, Result<fs::path>(make_error("unset")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i)
    threads.emplace_back(
        [&, i] { results[i] = place_received_file(partials[i], dir_, "same.txt"); });
  for (auto& t : threads)
    t.join();
  std::set<fs::path> names;
  for (int i = 0; i < kUploads; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error();
    names.insert(*results[i]);
    EXPECT_EQ(read_file(*results[i]), "content " + std::to_string(i));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kUploads));
}

TEST_F(Placement, FailureKeepsTheReceivedData) {
  const auto partial = write(".vobrent-incoming-m-b.txt", "precious");
  // The destination folder does not exist, so the move fails, and the data must remain in the
  // partial file.
  const auto placed = place_received_file(partial, dir_ / "missing-folder", "b.txt");
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(partial), "precious");
}

TEST_F(Placement, TakenLastResortNameIsAnErrorNotAReplacement) {
  write("r.pdf", "0");
  // Occupies `r.pdf` and `r (1).pdf` through `r (998).pdf`, using up every numbered name, so
  // placement reaches its last-resort name.
  for (int n = 1; n <= 998; ++n)
    write("r (" + std::to_string(n) + ").pdf", "n");
  const std::string last = "vobrent-" + hash_hex(xxh3_of("r.pdf")) + ".bin";
  write(last, "older");
  const auto partial = write(".vobrent-incoming-m-r.pdf", "newer");
  const auto placed = place_received_file(partial, dir_, "r.pdf");
  ASSERT_FALSE(placed.ok());
  // The last-resort name is taken too, so placement reports errno 17 and leaves both the existing
  // file and the partial file as they were.
  EXPECT_EQ(placed.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(dir_ / last), "older");
  EXPECT_EQ(read_file(partial), "newer");
}

}  // namespace
}  // namespace vobrent::transport
