/*
 * Tests the sweep that deletes stale partial-upload files from a folder. The first test builds a
 * table of entries: files, a folder and a link, with and without the partial-file prefix, each
 * aged through its modification time. It registers one entry as the partial file of an upload in
 * progress, then compares the count that `sweep_partial_files` returns and which entries remain
 * against the table. The second test checks that owner records written by `record_owner` are
 * deleted or kept in step with their partial files. The last checks that a missing folder yields
 * zero instead of an error.
 */
#include "transport/partial_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/scoped.h"
#include "transport/partial_owner.h"

namespace vobrent::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using vobrent::testing::TempDir;
using vobrent::testing::write_file;

// Chooses which kind of filesystem entry a table row creates before the sweep runs.
enum class Kind { File, Folder, Link };

struct SweepCase {
  std::string name;
  Kind kind;
  std::chrono::minutes age;  // since its last modification
  bool in_use;               // the partial file of an upload in progress
  // The expected outcome for the row; the rows with `true` are summed into the count the sweep
  // must return.
  bool removed;
};

// The rows pin the age threshold. At exactly 24h the file goes, and at 23h59 it stays, so an age
// equal to one day counts as stale. A 48h file stays while a registered upload uses it. A link
// with the prefix goes, but its target does not. A prefixed folder, an unprefixed file and the
// bare prefix with nothing after it all stay.
TEST(PartialSweep, RemovesPartialFilesUntouchedForADayThatNoUploadUses) {
  const std::vector<SweepCase> cases = {
      {".vobrent-incoming-m1-old.bin", Kind::File, 25h, false, true},
      {".vobrent-incoming-m1-day.bin", Kind::File, 24h, false, true},
      {".vobrent-incoming-m1-young.bin", Kind::File, 23h + 59min, false, false},
      {".vobrent-incoming-m2-busy.bin", Kind::File, 48h, true, false},
      {".vobrent-incoming-m3-link", Kind::Link, 48h, false, true},
      {".vobrent-incoming-folder", Kind::Folder, 48h, false, false},
      {"report.pdf", Kind::File, 48h, false, false},
      {".vobrent-incoming", Kind::File, 48h, false, false},
  };
  TempDir dir{"sweep"};
  // The file every link row points at; the last check proves that removing a link leaves its
  // target alone.
  write_file(dir.path / "target", "kept");
  IncomingState state;
  // One `now` both backdates the entries and is passed to the sweep, so the 24h and 23h59 boundary
  // rows are measured exactly, with no clock drift between the two steps.
  const auto now = system_clock::now();
  for (const auto& c : cases) {
    const fs::path p = dir.path / c.name;
    if (c.kind == Kind::File) write_file(p, "x");
    if (c.kind == Kind::Folder) fs::create_directory(p);
    if (c.kind == Kind::Link) fs::create_symlink(dir.path / "target", p);
    ASSERT_TRUE(vobrent::testing::set_modified_time(p, now - c.age)) << c.name;
    if (c.in_use) {
      // The upload names `p` as its partial path, so registering it is what marks this entry as in
      // use for the sweep.
      PendingIncoming upload{"m2", "busy.bin", p, dir.path, 1, "10.0.0.5", true, nullptr};
      ASSERT_EQ(register_pending(state, upload), Admission::Registered);
    }
  }
  // The table yields 3: the 25h file, the 24h file and the link.
  size_t expected = 0;
  for (const auto& c : cases)
    expected += c.removed;

  EXPECT_EQ(sweep_partial_files(dir.path, state, now), expected);
  for (const auto& c : cases) {
    std::error_code ec;
    // `symlink_status` inspects the link itself rather than its target, so a link counts as gone
    // only when the link entry is gone.
    const bool gone = fs::symlink_status(dir.path / c.name, ec).type() == fs::file_type::not_found;
    EXPECT_EQ(gone, c.removed) << c.name;
  }
  EXPECT_EQ(vobrent::testing::read_file(dir.path / "target"), "kept");  // a link's target stays
}

// The record of whose a kept partial file is goes with the file, and once the file has gone; the
// record of a partial file that an upload is about to write stays.
TEST(PartialSweep, OwnerRecordsGoWithTheirPartialFiles) {
  TempDir dir{"sweep"};
  IncomingState state;
  const auto now = system_clock::now();
  const fs::path old = dir.path / ".vobrent-incoming-m1-old.bin";
  const fs::path young = dir.path / ".vobrent-incoming-m1-young.bin";
  const fs::path gone = dir.path / ".vobrent-incoming-m1-gone.bin";
  const fs::path coming = dir.path / ".vobrent-incoming-m2-coming.bin";
  for (const auto& p : {old, young})
    write_file(p, "x");
  // Owner records are written for four paths. Two of them have no partial file: `gone` has no
  // upload behind it, while `coming` is a registered upload that has not written yet.
  for (const auto& p : {old, young, gone, coming})
    ASSERT_TRUE(record_owner(p, "10.0.0.5"));
  ASSERT_TRUE(vobrent::testing::set_modified_time(old, now - 25h));
  PendingIncoming upload{"m2", "coming.bin", coming, dir.path, 1, "10.0.0.5", true, nullptr};
  ASSERT_EQ(register_pending(state, upload), Admission::Registered);

  // Only `old` is a partial file old enough to delete, so the count is 1. The record of `gone` is
  // also removed, though no file is counted for it.
  EXPECT_EQ(sweep_partial_files(dir.path, state, now), 1u);
  EXPECT_FALSE(fs::exists(*owner_record_path(old)));
  EXPECT_FALSE(fs::exists(*owner_record_path(gone)));
  EXPECT_EQ(partial_owner(young), "10.0.0.5");
  EXPECT_EQ(partial_owner(coming), "10.0.0.5");
}

TEST(PartialSweep, MissingFolderRemovesNothing) {
  TempDir dir{"sweep"};
  IncomingState state;
  // A folder that does not exist makes the sweep return 0 rather than fail.
  EXPECT_EQ(sweep_partial_files(dir.path / "none", state, system_clock::now()), 0u);
}

}  // namespace
}  // namespace vobrent::transport
