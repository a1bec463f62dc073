#include "core/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/scoped.h"

namespace vobrent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

struct LeftoverCase {
  std::string name;
  std::chrono::minutes age;  // since its last modification
  bool removed;
};

// What a process killed between writing and renaming leaves beside the file it replaces.
TEST(StaleTempFiles, GoByTheirExactNameOnceOldEnough) {
  testing::TempDir dir;
  const fs::path target = dir.path / "history.json";
  const std::vector<LeftoverCase> cases = {
      {temp_file_name(target), 60min, true},
      {".history.json.tmp-0123456789ab", STALE_TEMP_AGE, true},
      // Young: may be another instance's write in progress.
      {".history.json.tmp-00000000000f", STALE_TEMP_AGE - 1min, false},
      {".history.json.tmp-0123456789abc", 60min, false},
      {".history.json.tmp-0123456789aB", 60min, false},
      {".history.json.tmp-", 60min, false},
      {".settings.json.tmp-0123456789ab", 60min, false},
      // The flushed copy's own, where hard links are missing.
      {"..history.json.flushed.tmp-0123456789ab", 60min, true},
      {"..history.json.flushed.tmp-0123456789ab0", 60min, false},
      {"..history.json.flushed.tmp-00000000000f", STALE_TEMP_AGE - 1min, false},
      {".history.json.flushed", 60min, false},
      {"history.json", 60min, false},
  };
  const auto now = system_clock::now();
  for (const auto& c : cases) {
    testing::write_file(dir.path / c.name, "x");
    ASSERT_TRUE(testing::set_modified_time(dir.path / c.name, now - c.age)) << c.name;
  }
  size_t expected = 0;
  for (const auto& c : cases)
    expected += c.removed;

  EXPECT_EQ(remove_stale_temp_files(target, now, STALE_TEMP_AGE), expected);
  for (const auto& c : cases)
    EXPECT_EQ(!fs::exists(dir.path / c.name), c.removed) << c.name;
}

TEST(StaleTempFiles, MissingFolderRemovesNothing) {
  testing::TempDir dir;
  EXPECT_EQ(remove_stale_temp_files(dir.path / "none" / "settings.json", system_clock::now(),
                                    STALE_TEMP_AGE),
            0u);
}

// A write whose flush is left to the caller keeps the version last on disk beside the file until
// the caller has flushed: a power loss in between may empty the new file, never both.
TEST(FlushedCopy, HoldsTheLastVersionOnDiskUntilDropped) {
  testing::TempDir dir;
  const fs::path target = dir.path / "history.json";
  const fs::path copy = flushed_copy_path(target);
  EXPECT_EQ(copy, dir.path / ".history.json.flushed");

  ASSERT_TRUE(write_file_atomically(target, "v0", DiskFlush::ByCaller).ok());
  EXPECT_FALSE(fs::exists(copy)) << "nothing was on disk before the first version";
  drop_flushed_copy(target);

  ASSERT_TRUE(write_file_atomically(target, "v1", DiskFlush::ByCaller).ok());
  EXPECT_EQ(testing::read_file(copy), "v0");
  ASSERT_TRUE(write_file_atomically(target, "v2", DiskFlush::ByCaller).ok());
  EXPECT_EQ(testing::read_file(copy), "v0") << "v1 was never flushed: the copy stays at v0";
  EXPECT_EQ(testing::read_file(target), "v2");

  drop_flushed_copy(target);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"history.json"});

  // A write that flushes before its rename needs no copy.
  ASSERT_TRUE(write_file_atomically(target, "v3").ok());
  EXPECT_FALSE(fs::exists(copy));
}

// A file system as a write meets it: the calls that it lacks, and whether its journal replays
// name changes in the order they were made (elsewhere a name is sure to be on disk only once its
// folder has been flushed). `keeps_copy`: the old version stays beside the file as its copy;
// otherwise the new version is flushed before it takes the old one's place.
struct FileSystemCase {
  std::string name;
  PlacingFailures failures;
  bool ordered;
  bool keeps_copy;
};

// What a power loss at each step of a write leaves on such a file system: the flushed copy when
// its name is on disk, else the file; either must hold a version that is on disk.
class PowerLossModel {
 public:
  PowerLossModel(fs::path target, bool ordered)
      : target_(std::move(target)), copy_(flushed_copy_path(target_)), ordered_(ordered) {}

  // The file as it stands is on disk, and no copy is kept (a flush, then drop_flushed_copy).
  void all_flushed() {
    flushed_ = {testing::read_file(target_)};
    copy_on_disk_ = false;
  }
  void writing(std::string text) { text_ = std::move(text); }
  bool is_flushed(const std::string& text) const { return flushed_.count(text) > 0; }

  // The step just done; returns "copy TEXT" or "file TEXT", what a power loss now leaves.
  std::string after(PlacingStep step) {
    const bool has_copy = fs::exists(copy_);
    if (step == PlacingStep::CopyLinked || step == PlacingStep::CopyWritten)
      copy_on_disk_ = ordered_;
    if (step == PlacingStep::FolderFlushed) copy_on_disk_ = has_copy;
    if (step == PlacingStep::NewFlushed) flushed_.insert(text_);
    if (!has_copy) copy_on_disk_ = false;
    if (copy_on_disk_) return "copy " + testing::read_file(copy_);
    return "file " + testing::read_file(target_);
  }

 private:
  fs::path target_;
  fs::path copy_;
  bool ordered_;
  std::set<std::string> flushed_;
  std::string text_;
  bool copy_on_disk_ = false;
};

// Ends the observation and the failures of placing calls at the end of a scope.
struct UndoPlacingHooks {
  UndoPlacingHooks() = default;
  UndoPlacingHooks(const UndoPlacingHooks&) = delete;
  UndoPlacingHooks& operator=(const UndoPlacingHooks&) = delete;
  ~UndoPlacingHooks() {
    observe_placing_steps_for_tests({});
    fail_placing_calls_for_tests({});
  }
};

// At every step of putting a new version in place, a power loss leaves a version that is on disk:
// the last one flushed, as the flushed copy or, while there is none, as the file itself; where no
// copy can be kept, the new version once it is flushed. The same on every file system: ext4's
// swap of names, and the fallbacks where hard links, the swap, or both are missing.
TEST(FlushedCopy, EveryStepOfAWriteLeavesTheFlushedVersion) {
  const std::vector<FileSystemCase> cases = {
      {"every call (ext4, xfs, btrfs, tmpfs)", {}, true, true},
      {"no swap of names", {.exchange = EINVAL}, false, true},
      {"no hard links", {.link = EPERM}, false, true},
      {"neither links nor the swap", {.link = EPERM, .exchange = EINVAL}, false, true},
      {"no links, and the copy cannot be written",
       {.link = EPERM, .exchange = EINVAL, .copy = ENOSPC},
       false,
       false},
      {"no swap, and the folder cannot be flushed",
       {.exchange = EINVAL, .flush_folder = EINVAL},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path target = dir.path / "history.json";
    const fs::path copy = flushed_copy_path(target);
    PowerLossModel model(target, c.ordered);
    std::vector<std::string> seen;  // per step: what a power loss would leave
    fail_placing_calls_for_tests(c.failures);
    observe_placing_steps_for_tests(
        [&](const fs::path&, PlacingStep step) { seen.push_back(model.after(step)); });
    const UndoPlacingHooks undo;
    std::string flushed;  // the version last flushed before the write
    auto write = [&](const std::string& text) {
      seen.clear();
      model.writing(text);
      ASSERT_TRUE(write_file_atomically(target, text, DiskFlush::ByCaller).ok()) << text;
      ASSERT_FALSE(seen.empty());
      for (const auto& s : seen)
        EXPECT_TRUE(s == "copy " + flushed || s == "file " + flushed ||
                    (!c.keeps_copy && s == "file " + text && model.is_flushed(text)))
            << "writing " << text << ", a step leaves " << s << " where " << flushed
            << " was flushed";
      EXPECT_EQ(testing::read_file(target), text);
      if (c.keeps_copy) {
        EXPECT_EQ(testing::read_file(copy), flushed);
      } else {
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_TRUE(model.is_flushed(text)) << text;
        flushed = text;
      }
    };
    ASSERT_TRUE(write_file_atomically(target, "v0").ok());
    model.all_flushed();
    flushed = "v0";
    write("v1");  // the flushed file becomes the copy
    write("v2");  // the copy stays
    ASSERT_TRUE(sync_file_and_folder(target).ok());
    drop_flushed_copy(target);
    model.all_flushed();
    flushed = "v2";
    write("v3");

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    const std::vector<std::string> kept = {".history.json.flushed", "history.json"};
    EXPECT_EQ(names, c.keeps_copy ? kept : std::vector<std::string>{"history.json"})
        << "no temporary file is left";
  }
}

}  // namespace
}  // namespace vobrent
